#include "platform/environment.h"

#include <windows.h>

#include <cwchar>
#include <vector>

namespace platform {

std::optional<std::wstring> ReadEnvironment(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    // 0 means unset, or set to the empty text.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::vector<wchar_t> buffer(size);
  DWORD length = GetEnvironmentVariableW(name, buffer.data(), size);
  if (length >= size) return std::nullopt;  // changed meanwhile
  return std::wstring(buffer.data(), length);
}

bool EqualsIgnoreCase(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

}  // namespace platform
