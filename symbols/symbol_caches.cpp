#include "symbols/symbol_caches.h"

#include "platform/file.h"
#include "platform/module_file.h"
#include "state/profiler_state.h"

namespace {

// The module's own symbol table for `address`, read on the first question
// about the module in this report. Reading the file takes no lock.
const ImageEntry& ImageOf(SymbolCaches& caches, std::uint64_t address) {
  auto place = caches.images.lower_bound(ModuleRange{address, address});
  if (place != caches.images.end() && place->first.first <= address) return place->second;
  ImageEntry entry;
  std::uint64_t base = 0, size = 0;
  std::unique_ptr<platform::ModuleFile> file = platform::OpenModuleFile(address, base, size);
  ModuleRange range{address, address};
  if (size != 0 && address >= base && address - base < size) {
    range = ModuleRange{base, size - 1 > ~base ? ~std::uint64_t{0} : base + (size - 1)};
    entry.base = base;
    if (file) entry.symbols = ImageSymbols::Read(*file);
  }
  place = caches.images.lower_bound(range);
  if (place != caches.images.end() && place->first.first <= range.last) return place->second;
  return caches.images.emplace_hint(place, range, std::move(entry))->second;
}

// Whether `text` begins with `prefix`, letters compared without case (as
// Windows compares paths).
bool BeginsWithFolder(const std::wstring& text, const std::wstring& prefix) {
  if (prefix.empty() || text.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    wchar_t a = text[i], b = prefix[i];
    if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a - L'A' + L'a');
    if (b >= L'A' && b <= L'Z') b = static_cast<wchar_t>(b - L'A' + L'a');
    if (a != b) return false;
  }
  const wchar_t next = text[prefix.size()];
  return prefix.back() == platform::kPathSeparator || next == platform::kPathSeparator || next == L'/';
}

// The name shown for the source file `file` (see LookupLine).
const std::wstring& ShownFile(SymbolCaches& caches, const std::wstring& file) {
  auto place = caches.files.lower_bound(file);
  if (place != caches.files.end() && place->first == file) return place->second;
  if (!caches.currentFolderRead) {
    caches.currentFolder = platform::CurrentFolder();
    caches.currentFolderRead = true;
  }
  std::wstring shown = file;
  const std::wstring& here = caches.currentFolder;
  if (BeginsWithFolder(file, here) && !platform::PathExists(file.c_str())) {
    std::size_t start = here.size();
    if (here.back() != platform::kPathSeparator) ++start;
    shown = file.substr(start);
  }
  return caches.files.emplace_hint(place, file, std::move(shown))->second;
}

// The function's whole C++ name, into `entry`.
void LookupFullName(SymbolCaches& caches, platform::ProcessHandle process, std::uint64_t address,
                    SymbolEntry& entry) {
  // Without InitProfiler every question fails, in both name styles.
  if (process == nullptr) return;
  const ImageEntry& image = ImageOf(caches, address);
  std::string_view linkageName;
  std::uint64_t displacement = 0;
  if (!image.symbols.empty() && image.symbols.Find(address - image.base, linkageName, displacement)) {
    entry.name = WidenName(DemangledName(linkageName));
    entry.displacement = displacement;
    return;
  }
  // No table of its own (a module built by MSVC), or none of its functions
  // holds the address: the library's name, undecorated in full.
  {
    platform::LockGuard guard(gSymbolLock);
    if (!platform::FullSymbolFromAddress(process, address, entry.name, displacement)) {
      entry.name.clear();
      displacement = 0;
    }
  }
  entry.displacement = displacement;
  // The library names an address after the nearest symbol before it, which
  // may belong to a function that ended before the address: where the
  // module's unwind table tells the extent of the address's function, a
  // symbol that begins before it is none of that function's.
  if (!entry.name.empty() && image.symbols.HasUnwindTable()) {
    std::uint64_t begin = 0, end = 0;
    const std::uint64_t rva = address - image.base;
    if (!image.symbols.UnwoundFunction(rva, begin, end) || displacement > rva - begin) {
      entry.name.clear();
      entry.displacement = 0;
    }
  }
}

}  // namespace

ResolvedAddress ResolveAddress(SymbolCaches& caches, platform::ProcessHandle process,
                               std::uint64_t address, bool withModule) {
  ResolvedAddress resolved;
  const SymbolEntry& symbol = LookupSymbol(caches, process, address);
  resolved.functionName = symbol.name;
  resolved.displacement = symbol.displacement;
  if (withModule) {
    resolved.moduleName = LookupModule(caches, process, address).name;
    const LineEntry& line = LookupLine(caches, process, address);
    resolved.fileName = line.file;
    resolved.line = line.line;
  }
  return resolved;
}

const SymbolEntry& LookupSymbol(SymbolCaches& caches, platform::ProcessHandle process,
                                std::uint64_t address) {
  auto place = caches.symbols.lower_bound(address);
  if (place != caches.symbols.end() && place->first == address) return place->second;

  SymbolEntry entry;
  entry.address = address;
  if (gReportOptions.names == NameStyle::kFull) {
    LookupFullName(caches, process, address, entry);
  } else {
    platform::LockGuard guard(gSymbolLock);
    std::uint64_t displacement = 0;
    if (platform::SymbolFromAddress(process, address, entry.name, displacement))
      entry.displacement = displacement;
    else
      entry.name.clear();
  }
  return caches.symbols.emplace_hint(place, address, std::move(entry))->second;
}

const ModuleEntry& LookupModule(SymbolCaches& caches, platform::ProcessHandle process,
                                std::uint64_t address) {
  // The first range not wholly below the address; it holds the address when
  // it begins at or below it.
  auto place = caches.modules.lower_bound(ModuleRange{address, address});
  if (place != caches.modules.end() && place->first.first <= address) return place->second;

  ModuleEntry entry;
  ModuleRange range{address, address};
  {
    platform::LockGuard guard(gSymbolLock);
    std::uint64_t base = 0, size = 0;
    if (platform::ModuleFromAddress(process, address, base, size, entry.name)) {
      if (size == 0) size = 1;
      entry.start = base;
      entry.end = base + size;
      // An image reaching the top of the address space ends there.
      range = ModuleRange{base, size - 1 > ~base ? ~std::uint64_t{0} : base + (size - 1)};
    } else {
      entry.name.clear();
      entry.start = address;
      entry.end = address + 1;
    }
  }
  // A range that overlaps one already cached adds nothing: the cached entry
  // stands. The ranges held stay disjoint, which the ordering relies on.
  place = caches.modules.lower_bound(range);
  if (place != caches.modules.end() && place->first.first <= range.last) return place->second;
  return caches.modules.emplace_hint(place, range, std::move(entry))->second;
}

const LineEntry& LookupLine(SymbolCaches& caches, platform::ProcessHandle process,
                            std::uint64_t address) {
  auto place = caches.lines.lower_bound(address);
  if (place != caches.lines.end() && place->first == address) return place->second;

  LineEntry entry;
  entry.address = address;
  {
    platform::LockGuard guard(gSymbolLock);
    std::uint32_t line = 0;
    if (platform::LineFromAddress(process, address, entry.file, line)) {
      entry.line = line;
    } else {
      entry.file.clear();
      entry.line = 0;
    }
  }
  // Outside gSymbolLock: the file system is no question to the library.
  if (!entry.file.empty()) entry.file = ShownFile(caches, entry.file);
  return caches.lines.emplace_hint(place, address, std::move(entry))->second;
}
