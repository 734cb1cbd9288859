#pragma once
#include <optional>
#include <string>

namespace platform {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::wstring> ReadEnvironment(const wchar_t* name);

// Case-insensitive comparison of two wide texts, as the C runtime does it.
bool EqualsIgnoreCase(const std::wstring& a, const wchar_t* b);

}  // namespace platform
