/*
 * Answers symbol, module, line and module file questions from lists that a test fills beforehand.
 * The Add functions append ranges, and each lookup counts itself in gCalls and then returns the
 * first entry whose range holds the address. Session calls only record what they were given, and
 * module tracking does nothing. The lists and counts are plain globals shared by the whole
 * process, so Reset has to run between tests to keep them independent.
 */
#include "tests/support/fake_debug_help.h"

#include "platform/debug_help.h"
#include "platform/module_file.h"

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

// The opens flag keeps a file that cannot be opened apart from one that opens and is empty, since
// both have empty bytes.
struct ModuleFileEntry {
  std::uint64_t base, size;
  bool opens;
  std::string bytes;
};

class MemoryFile : public platform::ModuleFile {
 public:
  explicit MemoryFile(const std::string& bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) override {
    // Reads are all or nothing. Testing the offset first keeps the subtraction from wrapping, and
    // no sum can overflow: with 10 bytes, offset 8 and size 4 fail because only 2 remain.
    if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
    bytes_.copy(static_cast<char*>(buffer), size, static_cast<std::size_t>(offset));
    return true;
  }

 private:
  std::string bytes_;
};

std::vector<Symbol> gSymbols;
std::vector<Symbol> gFullNames;
std::vector<ModuleFileEntry> gModuleFiles;
std::vector<Module> gModules;
std::vector<Line> gLines;
fake_debug_help::Calls gCalls;
// Only its address matters, as a process handle that is not null.
int gProcess;

// The range is half open: start 100 and size 10 hold 109 but not 110, and size 0 holds nothing.
// Subtracting after the first test avoids overflow for ranges near the top of the address space.
bool Inside(std::uint64_t address, std::uint64_t start, std::uint64_t size) {
  return address >= start && address - start < size;
}

}  // namespace

namespace fake_debug_help {

void Reset() {
  gSymbols.clear();
  gFullNames.clear();
  gModuleFiles.clear();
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
void AddFullName(std::uint64_t start, std::uint64_t size, const std::wstring& name) {
  gFullNames.push_back({start, size, name});
}
void AddModuleFile(std::uint64_t base, std::uint64_t size, const std::string* bytes) {
  gModuleFiles.push_back({base, size, bytes != nullptr, bytes ? *bytes : std::string()});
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
  // A null path is stored as an empty string, so searchPathWasNull is what tells the two apart.
  gCalls.searchPath = searchPath ? searchPath : L"";
  return true;
}

void SymbolsCleanup(ProcessHandle) { ++gCalls.cleanup; }
bool SymbolsSessionOurs() { return gCalls.initialize > gCalls.cleanup; }
void StartModuleTracking() {}
void StopModuleTracking() {}
std::uint32_t LibraryModuleChanges() { return 0; }

bool SymbolFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& name,
                       std::uint64_t& displacement) {
  // Counted before the handle is checked, so refused questions show up in the counts too.
  ++gCalls.symbol;
  if (process == nullptr) return false;
  for (const Symbol& symbol : gSymbols) {
    if (!Inside(address, symbol.start, symbol.size)) continue;
    // The outputs are written only on a hit; after a miss the caller's values are unchanged.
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
    // A module of size 0 is still found at exactly its base address, and its reported size stays
    // 0.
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

// Searches only the names given to AddFullName. It does not fall back to gSymbols, so a symbol
// without a full name is a miss here.
bool FullSymbolFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& name,
                           std::uint64_t& displacement) {
  ++gCalls.full;
  if (process == nullptr) return false;
  for (const Symbol& symbol : gFullNames) {
    if (!Inside(address, symbol.start, symbol.size)) continue;
    name = symbol.name;
    displacement = address - symbol.start;
    return true;
  }
  return false;
}

std::unique_ptr<ModuleFile> OpenModuleFile(std::uint64_t address, std::uint64_t& base, std::uint64_t& size) {
  ++gCalls.files;
  // Unlike the other lookups, this one clears its outputs on a miss. Where the range is known but
  // the file does not open, the result is null while base and size are still filled in.
  base = size = 0;
  for (const ModuleFileEntry& entry : gModuleFiles) {
    if (!Inside(address, entry.base, entry.size)) continue;
    base = entry.base;
    size = entry.size;
    return entry.opens ? std::make_unique<MemoryFile>(entry.bytes) : nullptr;
  }
  return nullptr;
}

bool EnumerateModules(ProcessHandle process, ModuleCallback callback, void* context) {
  ++gCalls.enumerate;
  if (process == nullptr) return false;
  for (const Module& module : gModules) callback(context, module.name.c_str(), module.base);
  return true;
}

}  // namespace platform
