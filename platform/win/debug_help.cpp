#include "platform/debug_help.h"

#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/compiler.h"
#include "platform/host.h"
#include "platform/win/symbol_session.h"

namespace platform {

namespace {

// Whether the library is initialised for this process. Changed under
// gSymbolLock, or at load and unload when nothing else runs.
bool gSession = false;

// The library learns of modules only when it is initialised; modules loaded
// later must be added to it one by one, or walks through their code fail
// and their names never resolve. The loader tells us of every load and
// unload, on the loading thread and under its own lock, where taking
// gSymbolLock could deadlock with a walk. So the notification only queues
// the change (under a lock that guards nothing else), and the next user of
// the library, holding gSymbolLock, applies the queue.
struct ModuleChange {
  bool loaded;
  DWORD64 base;
  DWORD size;
  std::wstring path;
};
CRITICAL_SECTION gPendingLock;
std::vector<ModuleChange> gPending;
std::atomic<bool> gHasPending{false};
std::atomic<std::uint32_t> gUnloads{0};
void* gNotificationCookie = nullptr;

struct CountedText {
  USHORT length;  // bytes
  USHORT maximumLength;
  PWSTR buffer;
};
struct DllNotificationData {
  ULONG flags;
  const CountedText* fullName;
  const CountedText* baseName;
  PVOID dllBase;
  ULONG sizeOfImage;
};
constexpr ULONG kDllLoaded = 1;
constexpr ULONG kDllUnloaded = 2;
using DllNotification = VOID(CALLBACK*)(ULONG reason, const DllNotificationData* data, PVOID context);
using RegisterDllNotification = LONG(NTAPI*)(ULONG flags, DllNotification callback, PVOID context,
                                             PVOID* cookie);
using UnregisterDllNotification = LONG(NTAPI*)(PVOID cookie);

template <typename Function>
Function NtdllProc(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC proc = ntdll ? GetProcAddress(ntdll, name) : nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(proc));
}

TUPO_NEVER_INSTRUMENT VOID CALLBACK OnDllNotification(ULONG reason, const DllNotificationData* data, PVOID) {
  if (reason == kDllUnloaded) gUnloads.fetch_add(1, std::memory_order_release);
  if ((reason != kDllLoaded && reason != kDllUnloaded) || data == nullptr) return;
  try {
    ModuleChange change{reason == kDllLoaded, reinterpret_cast<DWORD64>(data->dllBase), data->sizeOfImage,
                        std::wstring()};
    if (data->fullName && data->fullName->buffer)
      change.path.assign(data->fullName->buffer, data->fullName->length / sizeof(wchar_t));
    EnterCriticalSection(&gPendingLock);
    gPending.push_back(std::move(change));
    gHasPending.store(true, std::memory_order_release);
    LeaveCriticalSection(&gPendingLock);
  } catch (...) {
    // Without memory the module stays unknown to the library: walks through
    // it are dropped, nothing worse.
  }
}

TUPO_NEVER_INSTRUMENT std::vector<ModuleChange> TakePending() {
  std::vector<ModuleChange> changes;
  EnterCriticalSection(&gPendingLock);
  changes.swap(gPending);
  gHasPending.store(false, std::memory_order_relaxed);
  LeaveCriticalSection(&gPendingLock);
  return changes;
}

// Under gSymbolLock. Always for this process: a report may pass a null
// handle, which must not swallow the queue.
TUPO_NEVER_INSTRUMENT void ApplyModuleChanges(HANDLE) {
  if (!gSession || !gNotificationCookie || !gHasPending.load(std::memory_order_acquire)) return;
  HANDLE process = GetCurrentProcess();
  for (const ModuleChange& change : TakePending()) {
    if (change.loaded)
      SymLoadModuleExW(process, nullptr, change.path.c_str(), nullptr, change.base, change.size, nullptr, 0);
    else
      SymUnloadModule64(process, change.base);
  }
}

// Under gSymbolLock. The process's modules as of now replace anything queued.
TUPO_NEVER_INSTRUMENT bool InitializeSession(HANDLE process, const wchar_t* searchPath) {
  if (gNotificationCookie) TakePending();
  gSession = SymInitializeW(process, searchPath, TRUE) != FALSE;
  return gSession;
}

// The symbol record: the fixed part followed by a 1024-byte name area, of
// which the library may use 512 characters.
constexpr DWORD kSymbolRecordSize = 1056;
constexpr DWORD kSymbolNameLimit = 512;
static_assert(sizeof(IMAGEHLP_SYMBOL64) == 32, "unexpected IMAGEHLP_SYMBOL64 layout");
static_assert(sizeof(IMAGEHLP_MODULE64) == 1680, "unexpected IMAGEHLP_MODULE64 layout");
static_assert(sizeof(IMAGEHLP_LINE64) == 40, "unexpected IMAGEHLP_LINE64 layout");

// Symbol names come as 8-bit text whose code page is a fact of the library:
// Windows' dbghelp reads PDB files and answers in the ANSI code page, while
// Wine's passes the bytes of the debug information on as they are, and GCC
// writes DWARF names in UTF-8 (its wide functions only widen those bytes
// from the ANSI code page, so they do not help). Module and file names Wine
// converts to the ANSI code page itself, as Windows does.
bool SymbolNamesAreUtf8() {
  // Wine's ntdll exports its version; Windows' does not. Asked once.
  static const bool underWine = NtdllProc<const char*(CDECL*)()>("wine_get_version") != nullptr;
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

BOOL CALLBACK ForwardModule(PCSTR name, DWORD64 base, PVOID context) {
  auto* forward = static_cast<std::pair<ModuleCallback, void*>*>(context);
  forward->first(forward->second, name, base);
  return TRUE;
}

}  // namespace

ProcessHandle CurrentProcess() { return GetCurrentProcess(); }

void SymbolsSetOptions(std::uint32_t options) { SymSetOptions(options); }

bool SymbolsInitialize(ProcessHandle process, const wchar_t* searchPath) {
  if (gSession) return SymSetSearchPathW(static_cast<HANDLE>(process), searchPath) != FALSE;
  return InitializeSession(static_cast<HANDLE>(process), searchPath);
}

void SymbolsCleanup(ProcessHandle process) {
  SymCleanup(static_cast<HANDLE>(process));
  gSession = false;
}

bool SymbolsActive() { return gSession; }

void StartModuleTracking() {
  InitializeCriticalSection(&gPendingLock);
  gUnloads.store(0);
  // Registration takes the loader's lock: it happens here, at load, never
  // from inside a hook.
  auto registerProc = NtdllProc<RegisterDllNotification>("LdrRegisterDllNotification");
  if (!registerProc || registerProc(0, OnDllNotification, nullptr, &gNotificationCookie) != 0)
    gNotificationCookie = nullptr;
}

void StopModuleTracking() {
  auto unregisterProc = NtdllProc<UnregisterDllNotification>("LdrUnregisterDllNotification");
  if (gNotificationCookie && unregisterProc) unregisterProc(gNotificationCookie);
  gNotificationCookie = nullptr;
  TakePending();
  DeleteCriticalSection(&gPendingLock);
}

namespace win {

TUPO_NEVER_INSTRUMENT bool PrepareSymbolsForWalk(HANDLE process) {
  if (!gSession) {
    // Capture runs before InitProfiler (started at load, or the host never
    // calls it): the walk needs the library all the same. The options are
    // those InitProfiler sets.
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    if (!InitializeSession(process, nullptr)) return false;
  }
  ApplyModuleChanges(process);
  return true;
}

TUPO_NEVER_INSTRUMENT std::uint32_t ModuleUnloads() { return gUnloads.load(std::memory_order_acquire); }

TUPO_NEVER_INSTRUMENT bool ModuleTrackingActive() { return gNotificationCookie != nullptr; }

}  // namespace win

bool SymbolFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& name,
                       std::uint64_t& displacement) {
  alignas(IMAGEHLP_SYMBOL64) unsigned char buffer[kSymbolRecordSize] = {};
  auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL64*>(buffer);
  symbol->SizeOfStruct = kSymbolRecordSize;
  symbol->MaxNameLength = kSymbolNameLimit;
  ApplyModuleChanges(static_cast<HANDLE>(process));
  DWORD64 offset = 0;
  if (!SymGetSymFromAddr64(static_cast<HANDLE>(process), address, &offset, symbol)) return false;
  // The library fills at most MaxNameLength characters; keep the text terminated.
  buffer[kSymbolRecordSize - 1] = 0;
  name = WidenSymbolName(symbol->Name);
  displacement = offset;
  return true;
}

bool ModuleFromAddress(ProcessHandle process, std::uint64_t address, std::uint64_t& base,
                       std::uint64_t& size, std::wstring& name) {
  IMAGEHLP_MODULE64 module = {};
  module.SizeOfStruct = sizeof(module);
  ApplyModuleChanges(static_cast<HANDLE>(process));
  if (!SymGetModuleInfo64(static_cast<HANDLE>(process), address, &module)) return false;
  module.ModuleName[sizeof(module.ModuleName) - 1] = 0;
  base = module.BaseOfImage;
  size = module.ImageSize;
  name = WidenFromAnsi(module.ModuleName);
  return true;
}

bool LineFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& file,
                     std::uint32_t& line) {
  IMAGEHLP_LINE64 record = {};
  record.SizeOfStruct = sizeof(record);
  DWORD displacement = 0;
  ApplyModuleChanges(static_cast<HANDLE>(process));
  if (!SymGetLineFromAddr64(static_cast<HANDLE>(process), address, &displacement, &record))
    return false;
  line = record.LineNumber;
  file = record.FileName ? WidenFromAnsi(record.FileName) : std::wstring();
  return true;
}

bool EnumerateModules(ProcessHandle process, ModuleCallback callback, void* context) {
  std::pair<ModuleCallback, void*> forward(callback, context);
  ApplyModuleChanges(static_cast<HANDLE>(process));
  return SymEnumerateModules64(static_cast<HANDLE>(process), ForwardModule, &forward) != FALSE;
}

}  // namespace platform
