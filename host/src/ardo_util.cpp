/*
 * Converts text between wide characters and 8-bit code pages, each object holding one heap array
 * that its destructor frees. Narrow text enters through WStr::FromACP, passes to an ArdoString by
 * ToArdoString, and leaves through ToCP as an ArdoStringCastCP. Both conversions ask for the size
 * first, then fill a buffer allocated from it.
 */
#include "ardo/ArdoUtil.h"

#include <windows.h>

#include <clocale>
#include <cwchar>
#include <new>

namespace {

wchar_t* CopyWide(const wchar_t* text) {
  if (text == nullptr) text = L"";
  std::size_t length = std::wcslen(text);
  auto* copy = new wchar_t[length + 1];
  std::wmemcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

namespace ArdoSDK {
namespace Util {

void UseLanguagePackLocale() {
  // The host's language pack decides character classification of the C
  // runtime; number formats stay those of the classic locale.
  std::setlocale(LC_CTYPE, "");
}

ArdoStringCastCP::ArdoStringCastCP(char* text) : text_(text) {}
ArdoStringCastCP::ArdoStringCastCP(ArdoStringCastCP&& other) noexcept : text_(other.text_) {
  // Clearing the source leaves its destructor a null delete, so the array is freed once.
  other.text_ = nullptr;
}
ArdoStringCastCP::~ArdoStringCastCP() { delete[] text_; }

ArdoString::ArdoString() : text_(CopyWide(L"")) {}
ArdoString::~ArdoString() { delete[] text_; }

void ArdoString::Assign(const wchar_t* text) {
  // Copying before the delete keeps the old text if the allocation throws, and allows `text` to
  // point into this string.
  wchar_t* copy = CopyWide(text);
  delete[] text_;
  text_ = copy;
}

ArdoStringCastCP ArdoString::ToCP(std::uint32_t codePage, std::uint64_t* length) const {
  if (length) *length = 0;
  // UTF-8 and UTF-7 take no default character.
  bool utf = codePage == CP_UTF8 || codePage == CP_UTF7;
  // Length -1 makes the count include the terminator, so even empty text gives 1 and zero means
  // failure.
  int size = WideCharToMultiByte(codePage, 0, text_, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return ArdoStringCastCP(nullptr);
  char* bytes = new (std::nothrow) char[size];
  if (bytes == nullptr) return ArdoStringCastCP(nullptr);
  BOOL usedDefault = FALSE;
  int written = WideCharToMultiByte(codePage, 0, text_, -1, bytes, size, utf ? nullptr : "?",
                                    utf ? nullptr : &usedDefault);
  if (written <= 0) {
    delete[] bytes;
    return ArdoStringCastCP(nullptr);
  }
  // For "abc" in code page 1252, `written` is 4 and the stored length 3.
  if (length) *length = static_cast<std::uint64_t>(written - 1);
  return ArdoStringCastCP(bytes);
}

}  // namespace Util
}  // namespace ArdoSDK

WStr::WStr(const wchar_t* text) : text_(CopyWide(text)) {}
WStr::WStr(WStr&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
WStr::~WStr() { delete[] text_; }

WStr WStr::FromACP(const char* text, std::size_t length) {
  WStr result;
  if (text == nullptr) {
    result.text_ = CopyWide(L"");
    return result;
  }
  int count = length == static_cast<std::size_t>(-1) ? -1 : static_cast<int>(length);
  int size = MultiByteToWideChar(CP_ACP, 0, text, count, nullptr, 0);
  // An explicit length of 0 makes the call fail, so it too ends as the empty text.
  if (size <= 0) {
    result.text_ = CopyWide(L"");
    return result;
  }
  // With an explicit length the converter adds no terminator.
  result.text_ = new wchar_t[size + 1];
  MultiByteToWideChar(CP_ACP, 0, text, count, result.text_, size);
  result.text_[size] = L'\0';
  return result;
}

void WStr::ToArdoString(ArdoSDK::Util::ArdoString& target) const { target.Assign(text_); }
