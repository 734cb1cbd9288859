#include "tests/support/fake_debug_help.h"

#include "platform/debug_help.h"

namespace {

struct Symbol {
  std::uint64_t start, size;
  std::wstring name;
};
struct Module {
  std::uint64_t base, size;
  std::string name;
};
struct Line {
  std::uint64_t start, size;
  std::wstring file;
  std::uint32_t line;
};

std::vector<Symbol> gSymbols;
std::vector<Module> gModules;
std::vector<Line> gLines;
fake_debug_help::Calls gCalls;
int gProcess;

bool Inside(std::uint64_t address, std::uint64_t start, std::uint64_t size) {
  return address >= start && address - start < size;
}

}  // namespace

namespace fake_debug_help {

void Reset() {
  gSymbols.clear();
  gModules.clear();
  gLines.clear();
  gCalls = Calls();
}
void AddSymbol(std::uint64_t start, std::uint64_t size, const std::wstring& name) {
  gSymbols.push_back({start, size, name});
}
void AddModule(std::uint64_t base, std::uint64_t size, const std::string& name) {
  gModules.push_back({base, size, name});
}
void AddLine(std::uint64_t start, std::uint64_t size, const std::wstring& file, std::uint32_t line) {
  gLines.push_back({start, size, file, line});
}
Calls& Counts() { return gCalls; }

}  // namespace fake_debug_help

namespace platform {

ProcessHandle CurrentProcess() { return &gProcess; }

void SymbolsSetOptions(std::uint32_t options) {
  ++gCalls.setOptions;
  gCalls.options = options;
}

bool SymbolsInitialize(ProcessHandle, const wchar_t* searchPath) {
  ++gCalls.initialize;
  gCalls.searchPathWasNull = searchPath == nullptr;
  gCalls.searchPath = searchPath ? searchPath : L"";
  return true;
}

void SymbolsCleanup(ProcessHandle) { ++gCalls.cleanup; }
bool SymbolsSessionOurs() { return gCalls.initialize > gCalls.cleanup; }
void StartModuleTracking() {}
void StopModuleTracking() {}
std::uint32_t ModuleUnloads() { return 0; }
std::uint32_t LibraryModuleChanges() { return 0; }

bool SymbolFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& name,
                       std::uint64_t& displacement) {
  ++gCalls.symbol;
  if (process == nullptr) return false;
  for (const Symbol& symbol : gSymbols) {
    if (!Inside(address, symbol.start, symbol.size)) continue;
    name = symbol.name;
    displacement = address - symbol.start;
    return true;
  }
  return false;
}

bool ModuleFromAddress(ProcessHandle process, std::uint64_t address, std::uint64_t& base,
                       std::uint64_t& size, std::wstring& name) {
  ++gCalls.module;
  if (process == nullptr) return false;
  for (const Module& module : gModules) {
    if (!Inside(address, module.base, module.size == 0 ? 1 : module.size)) continue;
    base = module.base;
    size = module.size;
    name.assign(module.name.begin(), module.name.end());
    return true;
  }
  return false;
}

bool LineFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& file,
                     std::uint32_t& line) {
  ++gCalls.line;
  if (process == nullptr) return false;
  for (const Line& entry : gLines) {
    if (!Inside(address, entry.start, entry.size)) continue;
    file = entry.file;
    line = entry.line;
    return true;
  }
  return false;
}

bool EnumerateModules(ProcessHandle process, ModuleCallback callback, void* context) {
  ++gCalls.enumerate;
  if (process == nullptr) return false;
  for (const Module& module : gModules) callback(context, module.name.c_str(), module.base);
  return true;
}

}  // namespace platform
