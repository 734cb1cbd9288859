#include "platform/host.h"

#include <windows.h>

#include <ardo/ArdoCore.h>
#include <ardo/ArdoUtil.h>

#include "platform/ending.h"

namespace platform {

namespace {

// At the process's end the host's conversions are not asked: they allocate
// from the C runtime's heap, whose lock an ended thread may hold. The
// system's functions convert as the host's library does, with `?` for a
// character the code page lacks (UTF-8 and UTF-7 take none).
std::string SystemConversion(const wchar_t* text, std::uint32_t codePage) {
  const bool utf = codePage == CP_UTF8 || codePage == CP_UTF7;
  const int size = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string converted(static_cast<std::size_t>(size), '\0');
  BOOL usedDefault = FALSE;
  const int written = WideCharToMultiByte(codePage, 0, text, -1, &converted[0], size, utf ? nullptr : "?",
                                          utf ? nullptr : &usedDefault);
  if (written <= 0) return std::string();
  converted.resize(static_cast<std::size_t>(written - 1));
  return converted;
}

std::wstring SystemWidening(const char* text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], size);
  wide.resize(static_cast<std::size_t>(size - 1));
  return wide;
}

}  // namespace

void UseHostLocale() { ArdoSDK::Util::UseLanguagePackLocale(); }

std::uint32_t ReportCodePage() {
  ArdoInterface* host = GetArdoInterface();
  if (host->IsUtf8Text()) return kCodePageUtf8;
  return host->GetCodePageOfLanguage(host->GetTextLanguageId());
}

std::string ConvertToCodePage(const wchar_t* text, std::uint32_t codePage) {
  if (ProcessEnding()) return SystemConversion(text, codePage);
  WStr wide(text);
  ArdoSDK::Util::ArdoString host;
  wide.ToArdoString(host);
  ArdoSDK::Util::ArdoStringCastCP converted = host.ToCP(codePage, nullptr);
  return converted.Text() ? std::string(converted.Text()) : std::string();
}

std::wstring WidenFromAnsi(const char* text) {
  if (ProcessEnding()) return text ? SystemWidening(text) : std::wstring();
  WStr wide = WStr::FromACP(text, static_cast<std::size_t>(-1));
  const wchar_t* chars = wide;
  return chars ? std::wstring(chars) : std::wstring();
}

}  // namespace platform
