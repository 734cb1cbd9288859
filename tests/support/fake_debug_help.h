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

Calls& Counts();

}  // namespace fake_debug_help
