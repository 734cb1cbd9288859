#include "platform/win/module_tracking.h"

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <map>
#include <new>

#include "platform/compiler.h"

// The unloads reported so far: the walk's answers hold until the next one.
// Also read by the hooks' fast path (hooks_x64.S), hence its plain name.
extern "C" {
std::atomic<std::uint32_t> tupo_module_unloads{0};
}

namespace platform {
namespace win {

namespace {

struct LoadedModule {
  std::uint64_t size;
  std::wstring path;
};

// Both maps and the serial are guarded by gRecordsLock, which is taken by
// the loader's reports (under the loader's lock) and by readers that hold
// no lock the loader's thread could wait for; nothing is called under it
// but the heap.
CRITICAL_SECTION gRecordsLock;
std::map<std::uint64_t, LoadedModule> gLoaded;    // by base
std::map<std::uint64_t, ModuleChange> gChanges;  // by base, since the last take
std::uint64_t gSerial = 0;
std::atomic<bool> gChangesWaiting{false};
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
using ShutdownInProgress = BOOLEAN(NTAPI*)();
ShutdownInProgress gShutdownInProgress = nullptr;

template <typename Function>
Function NtdllProc(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC proc = ntdll ? GetProcAddress(ntdll, name) : nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(proc));
}

// Under gRecordsLock.
void RecordLoad(std::uint64_t base, std::uint64_t size, std::wstring path, bool isChange) {
  gLoaded[base] = LoadedModule{size, path};
  if (!isChange) return;
  gChanges[base] = ModuleChange{base, true, size, ++gSerial, std::move(path)};
  gChangesWaiting.store(true, std::memory_order_release);
}

void RecordUnload(std::uint64_t base) {
  gLoaded.erase(base);
  gChanges[base] = ModuleChange{base, false, 0, 0, std::wstring()};
  gChangesWaiting.store(true, std::memory_order_release);
}

TUPO_NEVER_INSTRUMENT VOID CALLBACK OnDllNotification(ULONG reason, const DllNotificationData* data, PVOID) {
  if (reason == kDllUnloaded) tupo_module_unloads.fetch_add(1, std::memory_order_release);
  if ((reason != kDllLoaded && reason != kDllUnloaded) || data == nullptr) return;
  // At the process's end nobody asks for names any more: the maps may be
  // gone with the library's static objects (the loader goes on reporting
  // other modules' unloads), and an ended thread may have held the lock.
  if (gShutdownInProgress && gShutdownInProgress()) return;
  const auto base = reinterpret_cast<std::uint64_t>(data->dllBase);
  EnterCriticalSection(&gRecordsLock);
  try {
    if (reason == kDllLoaded) {
      std::wstring path;
      if (data->fullName && data->fullName->buffer)
        path.assign(data->fullName->buffer, data->fullName->length / sizeof(wchar_t));
      RecordLoad(base, data->sizeOfImage, std::move(path), true);
    } else {
      RecordUnload(base);
    }
  } catch (...) {
    // Without memory the module stays unknown to the library: its names
    // do not resolve, nothing worse.
  }
  LeaveCriticalSection(&gRecordsLock);
}

// The modules loaded before tupo, from the loader's list. At tupo's load,
// under the loader's lock, so the list holds still.
std::vector<std::pair<HMODULE, LoadedModule>> ModulesLoadedSoFar() {
  std::vector<std::pair<HMODULE, LoadedModule>> loaded;
  HANDLE process = GetCurrentProcess();
  std::vector<HMODULE> modules(256);
  DWORD needed = 0;
  for (;;) {
    const DWORD bytes = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
    if (!K32EnumProcessModules(process, modules.data(), bytes, &needed)) return loaded;
    if (needed <= bytes) break;
    modules.resize(needed / sizeof(HMODULE) + 16);
  }
  modules.resize(needed / sizeof(HMODULE));
  for (HMODULE module : modules) {
    MODULEINFO info = {};
    if (!K32GetModuleInformation(process, module, &info, sizeof(info))) continue;
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length = GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
      if (length == 0) {
        path.clear();
        break;
      }
      if (length < path.size()) {
        path.resize(length);
        break;
      }
      if (path.size() >= 32768) break;
      path.resize(path.size() * 2);
    }
    loaded.emplace_back(module, LoadedModule{info.SizeOfImage, std::move(path)});
  }
  return loaded;
}

}  // namespace

void StartModuleRecords() {
  InitializeCriticalSection(&gRecordsLock);
  tupo_module_unloads.store(0);
  // Taken before the lock: the loader's functions take the loader's lock,
  // which the loader's reports hold when they take ours.
  // Without memory, modules not recorded have no file to read names from.
  std::vector<std::pair<HMODULE, LoadedModule>> loaded;
  try {
    loaded = ModulesLoadedSoFar();
  } catch (...) {
    loaded.clear();
  }
  EnterCriticalSection(&gRecordsLock);
  try {
    for (auto& module : loaded)
      RecordLoad(reinterpret_cast<std::uint64_t>(module.first), module.second.size, std::move(module.second.path),
                 false);
  } catch (...) {
    // as above
  }
  LeaveCriticalSection(&gRecordsLock);
  // Registration takes the loader's lock: it happens here, at load, never
  // from inside a hook.
  gShutdownInProgress = NtdllProc<ShutdownInProgress>("RtlDllShutdownInProgress");
  auto registerProc = NtdllProc<RegisterDllNotification>("LdrRegisterDllNotification");
  if (!registerProc || registerProc(0, OnDllNotification, nullptr, &gNotificationCookie) != 0)
    gNotificationCookie = nullptr;
}

void StopModuleRecords() {
  auto unregisterProc = NtdllProc<UnregisterDllNotification>("LdrUnregisterDllNotification");
  if (gNotificationCookie && unregisterProc) unregisterProc(gNotificationCookie);
  gNotificationCookie = nullptr;
  gLoaded.clear();
  gChanges.clear();
  gChangesWaiting.store(false);
  DeleteCriticalSection(&gRecordsLock);
}

TUPO_NEVER_INSTRUMENT bool ModuleRecordsActive() { return gNotificationCookie != nullptr; }

TUPO_NEVER_INSTRUMENT std::uint32_t UnloadsReported() { return tupo_module_unloads.load(std::memory_order_acquire); }

bool ModuleChangesWaiting() { return gChangesWaiting.load(std::memory_order_acquire); }

TUPO_NEVER_INSTRUMENT std::vector<ModuleChange> TakeModuleChanges() {
  std::vector<ModuleChange> changes;
  EnterCriticalSection(&gRecordsLock);
  try {
    changes.reserve(gChanges.size());
    for (auto& entry : gChanges) changes.push_back(std::move(entry.second));
  } catch (...) {
    // Without memory the changes are dropped: the library's list stays as
    // it was, and names in those modules may not resolve.
  }
  gChanges.clear();
  gChangesWaiting.store(false, std::memory_order_relaxed);
  LeaveCriticalSection(&gRecordsLock);
  return changes;
}

bool LoadedModuleOf(std::uint64_t address, std::uint64_t& base, std::uint64_t& size, std::wstring& path) {
  bool found = false;
  EnterCriticalSection(&gRecordsLock);
  try {
    auto at = gLoaded.upper_bound(address);
    if (at != gLoaded.begin()) {
      --at;
      if (address - at->first < at->second.size) {
        base = at->first;
        size = at->second.size;
        path = at->second.path;
        found = true;
      }
    }
  } catch (...) {
    found = false;
  }
  LeaveCriticalSection(&gRecordsLock);
  return found;
}

}  // namespace win
}  // namespace platform
