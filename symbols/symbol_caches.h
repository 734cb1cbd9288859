#pragma once
// Turning code addresses into function names, modules and source lines,
// with the per-report caches that make each distinct address cost at most
// one debug-help question of each kind.
//
// A SymbolCaches belongs to one report call on one thread and takes no lock
// of its own; every question to the library is asked under gSymbolLock, and
// a cache hit takes no lock at all. Failed questions are cached like answers.
#include <cstdint>
#include <map>
#include <string>

#include "platform/debug_help.h"
#include "symbols/image_symbols.h"

struct SymbolEntry {
  std::uint64_t address = 0;
  std::uint64_t displacement = 0;  // from the start of the containing symbol
  std::wstring name;               // empty when the lookup failed
};

// The module that holds [start, end), or for a failed lookup the one-unit
// range at the address asked about, with an empty name.
struct ModuleEntry {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::wstring name;
};

struct LineEntry {
  std::uint64_t address = 0;
  std::wstring file;       // empty when the lookup failed
  std::uint32_t line = 0;  // 0 when the lookup failed
};

struct ResolvedAddress {
  std::wstring functionName;
  std::wstring moduleName;
  std::wstring fileName;
  std::uint64_t displacement = 0;
  std::uint32_t line = 0;
};

// A key of the module cache: the range from `first` to `last`, both
// included, so that a range may end at the top of the address space. Ranges
// that overlap are the same key; the cache holds disjoint ranges only.
struct ModuleRange {
  std::uint64_t first;
  std::uint64_t last;
};
struct ModuleRangeOrder {
  bool operator()(const ModuleRange& a, const ModuleRange& b) const { return a.last < b.first; }
};

// With full names: a module's own symbol table, read once per report
// (empty when the module has none, or its file cannot be read); for an
// address in no module, the one-unit range at it.
struct ImageEntry {
  std::uint64_t base = 0;
  ImageSymbols symbols;
};

class SymbolCaches {
 public:
  std::map<std::uint64_t, SymbolEntry> symbols;
  std::map<ModuleRange, ModuleEntry, ModuleRangeOrder> modules;
  std::map<std::uint64_t, LineEntry> lines;
  std::map<ModuleRange, ImageEntry, ModuleRangeOrder> images;
  // Source file names as the library gives them, to the names shown; and
  // the current folder, read for the first of them.
  std::map<std::wstring, std::wstring> files;
  std::wstring currentFolder;
  bool currentFolderRead = false;
};

// The name and displacement of `address`, and with `withModule` its module
// and source position; without it neither the module nor the line cache is
// touched. `process` is gSymProcess as the report read it (null before
// InitProfiler, when every question fails).
ResolvedAddress ResolveAddress(SymbolCaches& caches, platform::ProcessHandle process,
                               std::uint64_t address, bool withModule);

// Each returns the cache's entry for `address`, asking the library on a
// miss. They never fail: a failed question yields empty text. Entries are
// never removed, so the references stay valid while the caches live.
//
// With `names=full` (gReportOptions), a symbol's name is the function's
// whole C++ name: demangled from the module's own symbol table where it has
// one that covers the address, else the library's name undecorated in full;
// its displacement is from that function's start.
const SymbolEntry& LookupSymbol(SymbolCaches& caches, platform::ProcessHandle process,
                                std::uint64_t address);
const ModuleEntry& LookupModule(SymbolCaches& caches, platform::ProcessHandle process,
                                std::uint64_t address);
// A source file's name is the one the library gives, except where the
// library made one up: a file that the debug information names relative to
// the folder it was built in (Wine's own DLLs: dlls\kernel32\sync.c), the
// library puts under the current folder. Where no such file is there, the
// name is shown as the debug information gives it, relative.
const LineEntry& LookupLine(SymbolCaches& caches, platform::ProcessHandle process,
                            std::uint64_t address);
