#include "tests/support/environment.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace test_env {

void Set(const char* name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value);
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

static bool Get(const char* name, char* buffer, std::size_t size) {
#ifdef _WIN32
  DWORD length = GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(size));
  if (length == 0) {
    buffer[0] = '\0';
    return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  }
  return length < size;
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::strncpy(buffer, value, size - 1);
  buffer[size - 1] = '\0';
  return true;
#endif
}

Scoped::Scoped(const char* name, const char* value) : name_(name) {
  had_ = Get(name, saved_, sizeof(saved_));
  Set(name, value);
}

Scoped::~Scoped() { Set(name_, had_ ? saved_ : nullptr); }

}  // namespace test_env
