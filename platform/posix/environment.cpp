#include "platform/environment.h"

#include <cstdlib>
#include <cwctype>

namespace platform {

// Natively the environment is 8-bit; values are widened byte by byte, which
// is exact for the ASCII values the profiler reads.
std::optional<std::wstring> ReadEnvironment(const wchar_t* name) {
  std::string narrow;
  for (const wchar_t* c = name; *c; ++c) narrow.push_back(static_cast<char>(*c));
  const char* value = std::getenv(narrow.c_str());
  if (value == nullptr) return std::nullopt;
  std::wstring wide;
  for (const char* c = value; *c; ++c) wide.push_back(static_cast<unsigned char>(*c));
  return wide;
}

bool EqualsIgnoreCase(const std::wstring& a, const wchar_t* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return i == a.size() && b[i] == L'\0';
}

}  // namespace platform
