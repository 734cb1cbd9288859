#pragma once
// Stand-in for the host application's utility library: locale switch and
// text conversions. Every object owns its text and frees it in this library.
#include <cstddef>
#include <cstdint>

#if defined(ARDO_UTIL_BUILDING)
#define ARDO_UTIL_API __declspec(dllexport)
#else
#define ARDO_UTIL_API __declspec(dllimport)
#endif

namespace ArdoSDK {
namespace Util {

ARDO_UTIL_API void UseLanguagePackLocale();

// Zero-terminated 8-bit text in one code page, as ArdoString::ToCP gives it.
class ARDO_UTIL_API ArdoStringCastCP {
 public:
  explicit ArdoStringCastCP(char* text);  // takes ownership
  ArdoStringCastCP(ArdoStringCastCP&& other) noexcept;
  ArdoStringCastCP(const ArdoStringCastCP&) = delete;
  ArdoStringCastCP& operator=(const ArdoStringCastCP&) = delete;
  ~ArdoStringCastCP();

  // Null when the conversion produced no text.
  const char* Text() const { return text_; }

 private:
  char* text_;
};

class ARDO_UTIL_API ArdoString {
 public:
  ArdoString();
  ArdoString(const ArdoString&) = delete;
  ArdoString& operator=(const ArdoString&) = delete;
  ~ArdoString();

  // The text in `codePage`; stores its length in bytes (without the
  // terminator) in *length when length is not null.
  ArdoStringCastCP ToCP(std::uint32_t codePage, std::uint64_t* length) const;

  void Assign(const wchar_t* text);  // copies

 private:
  wchar_t* text_;
};

}  // namespace Util
}  // namespace ArdoSDK

class ARDO_UTIL_API WStr {
 public:
  explicit WStr(const wchar_t* text);  // copies; null is the empty text
  WStr(WStr&& other) noexcept;
  WStr(const WStr&) = delete;
  WStr& operator=(const WStr&) = delete;
  ~WStr();

  operator const wchar_t*() const { return text_; }

  // From 8-bit text in the process's ANSI code page. `length` in bytes;
  // all bits set means "up to the terminating zero".
  static WStr FromACP(const char* text, std::size_t length);

  void ToArdoString(ArdoSDK::Util::ArdoString& target) const;

 private:
  WStr() = default;
  wchar_t* text_ = nullptr;
};
