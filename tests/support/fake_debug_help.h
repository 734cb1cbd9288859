#pragma once
// A debug-help library with contents chosen by the test, which counts every
// question it is asked (replaces platform/debug_help at link time).
#include <cstdint>
#include <string>
#include <vector>

namespace fake_debug_help {

struct Calls {
  int setOptions = 0;
  int initialize = 0;
  int cleanup = 0;
  int symbol = 0;
  int module = 0;
  int line = 0;
  int enumerate = 0;
  int full = 0;   // FullSymbolFromAddress
  int files = 0;  // OpenModuleFile
  std::uint32_t options = 0;
  std::wstring searchPath;
  bool searchPathWasNull = false;
};

// Forgets every symbol, module and line, and the counts.
void Reset();
// [start, start + size) belongs to `name`.
void AddSymbol(std::uint64_t start, std::uint64_t size, const std::wstring& name);
void AddModule(std::uint64_t base, std::uint64_t size, const std::string& name);
void AddLine(std::uint64_t start, std::uint64_t size, const std::wstring& file, std::uint32_t line);
// FullSymbolFromAddress's answer for [start, start + size), instead of the
// symbol's name.
void AddFullName(std::uint64_t start, std::uint64_t size, const std::wstring& name);
// The module at [base, base + size) was loaded from a file of these bytes
// (null: from a file that cannot be opened).
void AddModuleFile(std::uint64_t base, std::uint64_t size, const std::string* bytes);

Calls& Counts();

}  // namespace fake_debug_help
