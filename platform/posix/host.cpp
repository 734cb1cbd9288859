#include "platform/host.h"

#include <cstdlib>
#include <cstring>

#include "platform/posix/utf8.h"

// Natively there is no host: the same environment settings as the Windows
// stand-in decide the policy, and the conversions know UTF-8 and, for every
// other code page, Latin-1 with '?' for what it lacks.
namespace platform {

namespace {

unsigned long Setting(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 0);
  return *end == '\0' ? value : fallback;
}

}  // namespace

void UseHostLocale() {}

std::uint32_t ReportCodePage() {
  const char* utf8 = std::getenv("ARDO_TEXT_UTF8");
  if (utf8 && std::strcmp(utf8, "1") == 0) return kCodePageUtf8;
  (void)Setting("ARDO_TEXT_LANGUAGE", 0x0409);
  return static_cast<std::uint32_t>(Setting("ARDO_LANGUAGE_CODEPAGE", 1252));
}

std::string ConvertToCodePage(const wchar_t* text, std::uint32_t codePage) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    if (codePage == kCodePageUtf8)
      AppendUtf8(out, c);
    else
      out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  }
  return out;
}

std::wstring WidenFromAnsi(const char* text) {
  std::wstring out;
  if (text == nullptr) return out;
  for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

}  // namespace platform
