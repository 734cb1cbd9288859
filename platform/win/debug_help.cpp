#include "platform/debug_help.h"

#include <windows.h>
#include <dbghelp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/compiler.h"
#include "platform/host.h"
#include "platform/image_header.h"
#include "platform/win/fault_guard.h"
#include "platform/win/loaded_image.h"
#include "platform/win/module_tracking.h"
#include "platform/win/symbol_session.h"

namespace platform {

namespace {

// The session. Changed under gSymbolLock, or at load and unload when
// nothing else runs.
//
// Whether the library answers for this process: a session tupo began, or
// one the host holds on the same handle.
bool gSessionReady = false;
// Whether tupo's own initialisation began it: only such a session is
// tupo's to end (besides InitProfiler's, which the unload always ends).
bool gSessionOurs = false;
// Whether a walk has looked for a session already (it looks once).
bool gWalkAsked = false;
// Whether tupo keeps the library's module list current: in its own session,
// or in any once InitProfiler has asked for names. A session only the host
// uses is left as the host keeps it.
bool gFollowModules = false;
// A fault inside the session's own calls (initialisation, module loads),
// or a caller that ended inside a call (below): the library's state is
// unknown, and it is asked nothing more.
bool gLibraryBroken = false;

// Whether a call into the library is under way: set before each call and
// cleared when it returns, faulted or not, under gSymbolLock. Found set by
// the next holder of the lock, it says that the caller ended inside the
// library (a walking thread killed from outside, or ended by the process's
// exit), which may then hold a lock of its own that no one will give back,
// or have left its state half changed.
bool gCallUnderWay = false;

// Whether the library is not to be asked any more. Under gSymbolLock.
TUPO_NEVER_INSTRUMENT bool LibraryGivenUp() {
  if (gCallUnderWay) gLibraryBroken = true;
  return gLibraryBroken;
}

// The modules the library holds, by base, with the serial of the load tupo
// told it of (0: found by its own scan when the session began). Under
// gSymbolLock.
std::map<std::uint64_t, std::uint64_t> gLibraryModules;
std::atomic<std::uint32_t> gLibraryModuleChanges{0};

// Modules the library faulted on, by the range of their image: asked
// nothing more while the same image stays loaded there. Under gSymbolLock.
struct FaultedImage {
  win::ImageRange image;
  std::uint32_t unloads;  // UnloadsReported() when last known to be the same image
};
std::vector<FaultedImage> gFaulted;

// The symbol record: the fixed part followed by a 1024-byte name area, of
// which the library may use 512 characters.
constexpr DWORD kSymbolRecordSize = 1056;
constexpr DWORD kSymbolNameLimit = 512;
static_assert(sizeof(IMAGEHLP_SYMBOL64) == 32, "unexpected IMAGEHLP_SYMBOL64 layout");
static_assert(sizeof(IMAGEHLP_MODULE64) == 1680, "unexpected IMAGEHLP_MODULE64 layout");
static_assert(sizeof(IMAGEHLP_LINE64) == 40, "unexpected IMAGEHLP_LINE64 layout");
static_assert(kSymbolOptions == (SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES),
              "kSymbolOptions names other options");

TUPO_NEVER_INSTRUMENT bool Contains(const win::ImageRange& image, std::uint64_t address) {
  return address >= image.start && address < image.end;
}

// Whether the library may be asked about `address`. Under gSymbolLock.
TUPO_NEVER_INSTRUMENT bool MayAsk(std::uint64_t address) {
  if (LibraryGivenUp()) return false;
  if (gFaulted.empty()) return true;
  const std::uint32_t unloads = win::UnloadsReported();
  for (std::size_t i = 0; i < gFaulted.size(); ++i) {
    FaultedImage& faulted = gFaulted[i];
    if (faulted.unloads != unloads) {
      // Modules came and went since: the image may be another one now.
      win::ImageRange now;
      if (!win::QueryImage(faulted.image.start, now) || now.start != faulted.image.start ||
          now.end != faulted.image.end || now.timeStamp != faulted.image.timeStamp) {
        gFaulted.erase(gFaulted.begin() + static_cast<std::ptrdiff_t>(i--));
        continue;
      }
      faulted.unloads = unloads;
    }
    if (Contains(faulted.image, address)) return false;
  }
  return true;
}

// A question about `address` faulted: the module that holds it is asked
// nothing more (an address in no image stands for itself).
TUPO_NEVER_INSTRUMENT void RememberFault(std::uint64_t address) {
  FaultedImage faulted;
  if (!win::QueryImage(address, faulted.image)) faulted.image = win::ImageRange{address, address + 1, 0};
  faulted.unloads = win::UnloadsReported();
  try {
    gFaulted.push_back(faulted);
  } catch (...) {
    // Without memory for the record the library is asked nothing more at all.
    gLibraryBroken = true;
  }
}

// Runs `call`, a call into the library, as win::CallLibrary does; false
// when it faulted.
template <typename Call>
TUPO_NEVER_INSTRUMENT bool Contained(Call&& call) {
  return win::CallLibrary(call) == 0;
}

struct CollectedModule {
  std::string name;
  std::uint64_t base;
};

TUPO_NEVER_INSTRUMENT BOOL CALLBACK CollectModule(PCSTR name, DWORD64 base, PVOID context) {
  try {
    static_cast<std::vector<CollectedModule>*>(context)->push_back(
        CollectedModule{name ? name : "", static_cast<std::uint64_t>(base)});
    return TRUE;
  } catch (...) {
    return FALSE;  // out of memory: the list ends here
  }
}

// The library's modules for the process; false when there is no session
// for it (or the question faulted).
TUPO_NEVER_INSTRUMENT bool LibraryModules(HANDLE process, std::vector<CollectedModule>& modules) {
  BOOL listed = FALSE;
  if (!Contained([&] { listed = SymEnumerateModules64(process, CollectModule, &modules); })) {
    gLibraryBroken = true;
    return false;
  }
  return listed != FALSE;
}

// After a session began: the modules its own scan found.
TUPO_NEVER_INSTRUMENT void TakeLibraryModules(HANDLE process) {
  gLibraryModules.clear();
  std::vector<CollectedModule> modules;
  if (!LibraryModules(process, modules)) return;
  try {
    for (const CollectedModule& module : modules) gLibraryModules.emplace(module.base, 0);
  } catch (...) {
    gLibraryModules.clear();
  }
}

// Whether the library already has a session for the process (the host's).
TUPO_NEVER_INSTRUMENT bool SessionExists(HANDLE process) {
  std::vector<CollectedModule> modules;
  return LibraryModules(process, modules);
}

// Under gSymbolLock: begins a session for the process. Where none existed,
// what the loader reported so far is covered by the library's own scan;
// a session the host began keeps the reports, to be brought up to date.
TUPO_NEVER_INSTRUMENT bool BeginSession(HANDLE process, const wchar_t* searchPath, bool existed) {
  if (!existed) win::TakeModuleChanges();
  BOOL ok = FALSE;
  if (!Contained([&] { ok = SymInitializeW(process, searchPath, TRUE); })) {
    gLibraryBroken = true;
    return false;
  }
  return ok != FALSE;
}

// Under gSymbolLock. Brings the library's module list up to what the loader
// reported since it was last brought up to date: one unload and one load at
// most per address a module was seen at, however many loads and unloads
// came and went, so the cost does not grow with the process's past.
// Always for this process: a report may pass a null handle, which must not
// swallow the changes.
void ApplyModuleChanges() {
  if (!gFollowModules || LibraryGivenUp() || !win::ModuleChangesWaiting()) return;
  HANDLE process = GetCurrentProcess();
  const std::vector<win::ModuleChange> changes = win::TakeModuleChanges();
  // Unloads first, so that a load into a range another module left finds
  // it free.
  for (const win::ModuleChange& change : changes) {
    auto held = gLibraryModules.find(change.base);
    if (held == gLibraryModules.end() || (change.loaded && held->second == change.serial)) continue;
    gLibraryModules.erase(held);
    gLibraryModuleChanges.fetch_add(1, std::memory_order_relaxed);
    if (!Contained([&] { SymUnloadModule64(process, change.base); })) gLibraryBroken = true;
  }
  for (const win::ModuleChange& change : changes) {
    if (gLibraryBroken) return;
    if (!change.loaded || gLibraryModules.count(change.base) != 0) continue;
    try {
      gLibraryModules.emplace(change.base, change.serial);
    } catch (...) {
      continue;  // not held: the module's names stay unknown
    }
    gLibraryModuleChanges.fetch_add(1, std::memory_order_relaxed);
    if (!Contained([&] {
          SymLoadModuleExW(process, nullptr, change.path.c_str(), nullptr, change.base,
                           static_cast<DWORD>(change.size), nullptr, 0);
        }))
      RememberFault(change.base);
  }
}

// A module the library is not asked about (it faulted on it) is still known
// by tupo's own records of the loader's reports: its range, and its name as
// the library gives module names, the file's name without its extension.
bool ModuleFromRecords(ProcessHandle process, std::uint64_t address, std::uint64_t& base, std::uint64_t& size,
                       std::wstring& name) {
  std::wstring path;
  if (process == nullptr || !gSessionReady || !win::LoadedModuleOf(address, base, size, path)) return false;
  const std::size_t slash = path.find_last_of(L"\\/");
  name = path.substr(slash == std::wstring::npos ? 0 : slash + 1);
  const std::size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) name.resize(dot);
  return true;
}

// Symbol names come as 8-bit text whose code page is a fact of the library:
// Windows' dbghelp reads PDB files and answers in the ANSI code page, while
// Wine's passes the bytes of the debug information on as they are, and GCC
// writes DWARF names in UTF-8 (its wide functions only widen those bytes
// from the ANSI code page, so they do not help). Module and file names Wine
// converts to the ANSI code page itself, as Windows does.
bool SymbolNamesAreUtf8() {
  // Wine's ntdll exports its version; Windows' does not. Asked once.
  static const bool underWine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return underWine;
}

std::wstring WidenSymbolName(const char* name) {
  if (SymbolNamesAreUtf8()) {
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (size > 0) {
      std::wstring wide(static_cast<std::size_t>(size), L'\0');
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, &wide[0], size);
      wide.resize(static_cast<std::size_t>(size) - 1);  // without the terminator
      return wide;
    }
    // Not UTF-8, so not written by GCC: an 8-bit export name of a DLL
    // without debug information, say. Read as Windows would read it.
  }
  return WidenFromAnsi(name);
}

}  // namespace

ProcessHandle CurrentProcess() { return GetCurrentProcess(); }

void SymbolsSetOptions(std::uint32_t options) {
  if (!LibraryGivenUp()) Contained([options] { SymSetOptions(options); });
}

bool SymbolsInitialize(ProcessHandle process, const wchar_t* searchPath) {
  HANDLE handle = static_cast<HANDLE>(process);
  if (LibraryGivenUp()) return false;
  if (gSessionOurs) {
    // The first walk began it, without a search path.
    BOOL ok = FALSE;
    return Contained([&] { ok = SymSetSearchPathW(handle, searchPath); }) && ok;
  }
  // Where the host holds a session on this handle (found by a walk, or
  // found now), the library's initialisation begins nothing; it is asked
  // all the same, as InitProfiler always asks it.
  const bool existed = gSessionReady || SessionExists(handle);
  const bool begun = BeginSession(handle, searchPath, existed);
  gSessionReady = begun || existed;
  gSessionOurs = begun && !existed;
  // InitProfiler asks for names: from now on tupo keeps the session's
  // module list current, whoever began it.
  gFollowModules = gSessionReady;
  if (gSessionReady) TakeLibraryModules(handle);
  return begun;
}

void SymbolsCleanup(ProcessHandle process) {
  if (!LibraryGivenUp()) Contained([&] { SymCleanup(static_cast<HANDLE>(process)); });
  gSessionReady = gSessionOurs = gWalkAsked = gFollowModules = gLibraryBroken = gCallUnderWay = false;
  gLibraryModules.clear();
  gFaulted.clear();
}

bool SymbolsSessionOurs() { return gSessionOurs; }

void StartModuleTracking() { win::StartModuleRecords(); }

void StopModuleTracking() { win::StopModuleRecords(); }


std::uint32_t LibraryModuleChanges() { return gLibraryModuleChanges.load(std::memory_order_relaxed); }

namespace win {

TUPO_NEVER_INSTRUMENT void PrepareSymbolsForWalk(HANDLE process) {
  if (gWalkAsked || gSessionReady || LibraryGivenUp()) return;
  gWalkAsked = true;
  // Capture runs before InitProfiler (started at load, or the host never
  // calls it). A session the host holds on this handle serves the walk as
  // it is; otherwise the walk begins one, with the options InitProfiler
  // sets, and only then is it tupo's to end.
  if (SessionExists(process)) {
    gSessionReady = true;
    return;
  }
  Contained([] { SymSetOptions(kSymbolOptions); });
  gSessionReady = gSessionOurs = gFollowModules = BeginSession(process, nullptr, false);
  if (gSessionReady) TakeLibraryModules(process);
}

TUPO_NEVER_INSTRUMENT bool MayWalkThrough(std::uint64_t address) { return MayAsk(address); }

TUPO_NEVER_INSTRUMENT void WalkFaulted(std::uint64_t address) { RememberFault(address); }

TUPO_NEVER_INSTRUMENT std::uint32_t CallLibrary(void (*call)(void*), void* context) {
  gCallUnderWay = true;
  const std::uint32_t fault = CallContainingFaults(call, context);
  gCallUnderWay = false;
  return fault;
}

}  // namespace win

bool SymbolFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& name,
                       std::uint64_t& displacement) {
  ApplyModuleChanges();
  if (!MayAsk(address)) return false;
  alignas(IMAGEHLP_SYMBOL64) unsigned char buffer[kSymbolRecordSize] = {};
  auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL64*>(buffer);
  symbol->SizeOfStruct = kSymbolRecordSize;
  symbol->MaxNameLength = kSymbolNameLimit;
  DWORD64 offset = 0;
  BOOL found = FALSE;
  if (!Contained([&] { found = SymGetSymFromAddr64(static_cast<HANDLE>(process), address, &offset, symbol); })) {
    RememberFault(address);
    return false;
  }
  if (!found) return false;
  // The library fills at most MaxNameLength characters; keep the text terminated.
  buffer[kSymbolRecordSize - 1] = 0;
  name = WidenSymbolName(symbol->Name);
  displacement = offset;
  return true;
}

bool ModuleFromAddress(ProcessHandle process, std::uint64_t address, std::uint64_t& base,
                       std::uint64_t& size, std::wstring& name) {
  ApplyModuleChanges();
  if (!MayAsk(address)) return ModuleFromRecords(process, address, base, size, name);
  IMAGEHLP_MODULE64 module = {};
  module.SizeOfStruct = sizeof(module);
  BOOL found = FALSE;
  if (!Contained([&] { found = SymGetModuleInfo64(static_cast<HANDLE>(process), address, &module); })) {
    RememberFault(address);
    return ModuleFromRecords(process, address, base, size, name);
  }
  if (!found) return false;
  module.ModuleName[sizeof(module.ModuleName) - 1] = 0;
  base = module.BaseOfImage;
  size = module.ImageSize;
  name = WidenFromAnsi(module.ModuleName);
  return true;
}

bool LineFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& file,
                     std::uint32_t& line) {
  ApplyModuleChanges();
  if (!MayAsk(address)) return false;
  IMAGEHLP_LINE64 record = {};
  record.SizeOfStruct = sizeof(record);
  DWORD displacement = 0;
  BOOL found = FALSE;
  if (!Contained([&] {
        found = SymGetLineFromAddr64(static_cast<HANDLE>(process), address, &displacement, &record);
      })) {
    RememberFault(address);
    return false;
  }
  if (!found) return false;
  line = record.LineNumber;
  file = record.FileName ? WidenFromAnsi(record.FileName) : std::wstring();
  return true;
}

bool FullSymbolFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& name,
                           std::uint64_t& displacement) {
  // Not testable here (there is no MSVC on the build machines, and Wine's
  // library gives DWARF names, which have no decoration): kept small.
  ApplyModuleChanges();
  if (!MayAsk(address)) return false;
  HANDLE handle = static_cast<HANDLE>(process);
  constexpr DWORD kNameChars = 8192;  // MSVC cuts decorated names at 4,096 characters
  std::vector<unsigned char> buffer(sizeof(SYMBOL_INFO) + kNameChars);
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer.data());
  auto ask = [&](DWORD64& offset) {
    std::fill(buffer.begin(), buffer.end(), 0);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = kNameChars;
    BOOL found = FALSE;
    if (!Contained([&] { found = SymFromAddr(handle, address, &offset, symbol); })) {
      RememberFault(address);
      return false;
    }
    buffer.back() = 0;
    return found != FALSE;
  };
  // The function's symbol, whose name the library gives without parameters.
  DWORD64 offset = 0;
  if (!ask(offset)) return false;
  const DWORD64 start = symbol->Address;
  name = WidenSymbolName(symbol->Name);
  displacement = offset;
  // The public symbol at the same start keeps the decoration, which the
  // library undecorates in full.
  const DWORD options = SymGetOptions();
  SymSetOptions((options & ~static_cast<DWORD>(SYMOPT_UNDNAME)) | SYMOPT_PUBLICS_ONLY);
  DWORD64 publicOffset = 0;
  const bool found = ask(publicOffset);
  SymSetOptions(options);
  if (!found || symbol->Address != start || symbol->Name[0] != '?') return true;
  std::vector<char> undecorated(kNameChars);
  DWORD length = 0;
  if (!Contained([&] { length = UnDecorateSymbolName(symbol->Name, undecorated.data(), kNameChars, UNDNAME_COMPLETE); }))
    return true;
  if (length > 0) name = WidenFromAnsi(undecorated.data());
  return true;
}

bool EnumerateModules(ProcessHandle process, ModuleCallback callback, void* context) {
  ApplyModuleChanges();
  if (LibraryGivenUp()) return false;
  // Collected first and passed on after the library's call, so that a
  // fault inside it never unwinds the caller's writing.
  std::vector<CollectedModule> modules;
  const bool listed = LibraryModules(static_cast<HANDLE>(process), modules);
  for (const CollectedModule& module : modules) callback(context, module.name.c_str(), module.base);
  return listed;
}

namespace {

class WindowsModuleFile : public ModuleFile {
 public:
  WindowsModuleFile(HANDLE file, std::uint64_t size) : file_(file), size_(size) {}
  ~WindowsModuleFile() override { CloseHandle(file_); }
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) override {
    auto* to = static_cast<unsigned char*>(buffer);
    while (size > 0) {
      OVERLAPPED at = {};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      DWORD got = 0;
      if (!ReadFile(file_, to, chunk, &got, &at) || got == 0) return false;
      to += got;
      offset += got;
      size -= got;
    }
    return true;
  }

 private:
  HANDLE file_;
  std::uint64_t size_;
};

// Whether the file's headers are those of the image loaded at `base`: the
// file header (machine, sections, time stamp, symbol table, optional-header
// size, characteristics) and the optional header's entry point, image size
// and checksum. The loaded ones are read through the system, which fails
// instead of faulting should the module be unloaded meanwhile.
bool SameImage(ModuleFile& file, std::uint64_t base) {
  unsigned char fromFile[kImageHeaderSpan], loaded[kImageHeaderSpan];
  const std::size_t fileBytes = static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), kImageHeaderSpan));
  SIZE_T got = 0;
  if (!file.Read(0, fromFile, fileBytes) ||
      !ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(base), loaded, sizeof(loaded), &got) ||
      got != sizeof(loaded))
    return false;
  ImageHeader a, b;
  if (!ReadImageHeader(fromFile, fileBytes, a) || !ReadImageHeader(loaded, sizeof(loaded), b)) return false;
  return a.machine == b.machine && a.sectionCount == b.sectionCount && a.timeStamp == b.timeStamp &&
         a.symbolTable == b.symbolTable && a.symbolCount == b.symbolCount &&
         a.optionalHeaderSize == b.optionalHeaderSize && a.characteristics == b.characteristics &&
         a.entryPoint == b.entryPoint && a.imageSize == b.imageSize && a.checksum == b.checksum;
}

}  // namespace

std::unique_ptr<ModuleFile> OpenModuleFile(std::uint64_t address, std::uint64_t& base, std::uint64_t& size) {
  std::wstring path;
  if (!win::LoadedModuleOf(address, base, size, path)) {
    base = size = 0;
    return nullptr;
  }
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER fileSize;
  if (!GetFileSizeEx(handle, &fileSize)) {
    CloseHandle(handle);
    return nullptr;
  }
  std::unique_ptr<ModuleFile> file;
  try {
    file.reset(new WindowsModuleFile(handle, static_cast<std::uint64_t>(fileSize.QuadPart)));
  } catch (...) {
    CloseHandle(handle);
    return nullptr;
  }
  if (!SameImage(*file, base)) return nullptr;
  return file;
}

}  // namespace platform
