#include "platform/host.h"

#include <ardo/ArdoCore.h>
#include <ardo/ArdoUtil.h>

namespace platform {

void UseHostLocale() { ArdoSDK::Util::UseLanguagePackLocale(); }

std::uint32_t ReportCodePage() {
  ArdoInterface* host = GetArdoInterface();
  if (host->IsUtf8Text()) return kCodePageUtf8;
  return host->GetCodePageOfLanguage(host->GetTextLanguageId());
}

std::string ConvertToCodePage(const wchar_t* text, std::uint32_t codePage) {
  WStr wide(text);
  ArdoSDK::Util::ArdoString host;
  wide.ToArdoString(host);
  ArdoSDK::Util::ArdoStringCastCP converted = host.ToCP(codePage, nullptr);
  return converted.Text() ? std::string(converted.Text()) : std::string();
}

std::wstring WidenFromAnsi(const char* text) {
  WStr wide = WStr::FromACP(text, static_cast<std::size_t>(-1));
  const wchar_t* chars = wide;
  return chars ? std::wstring(chars) : std::wstring();
}

}  // namespace platform
