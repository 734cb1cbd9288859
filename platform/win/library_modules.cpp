#include "platform/win/library_modules.h"

#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/compiler.h"
#include "platform/debug_help.h"
#include "platform/win/faulted_modules.h"
#include "platform/win/module_tracking.h"
#include "platform/win/session_state.h"

namespace platform {

namespace {

// The modules the library holds, by base, with the serial of the load tupo
// told it of (0: found by its own scan when the session began).
std::map<std::uint64_t, std::uint64_t> gLibraryModules;
std::atomic<std::uint32_t> gLibraryModuleChanges{0};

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
  if (!win::Contained([&] { listed = SymEnumerateModules64(process, CollectModule, &modules); })) {
    win::GiveUpLibrary();
    return false;
  }
  return listed != FALSE;
}

}  // namespace

namespace win {

TUPO_NEVER_INSTRUMENT bool SessionExists(HANDLE process) {
  std::vector<CollectedModule> modules;
  return LibraryModules(process, modules);
}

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

void ForgetLibraryModules() { gLibraryModules.clear(); }

// One unload and one load at most per address a module was seen at, however
// many loads and unloads came and went, so the cost does not grow with the
// process's past. Always for this process: a report may pass a null handle,
// which must not swallow the changes.
void ApplyModuleChanges() {
  if (!SessionKeptCurrent() || LibraryGivenUp() || !ModuleChangesWaiting()) return;
  HANDLE process = GetCurrentProcess();
  const std::vector<ModuleChange> changes = TakeModuleChanges();
  // Unloads first, so that a load into a range another module left finds
  // it free.
  for (const ModuleChange& change : changes) {
    auto held = gLibraryModules.find(change.base);
    if (held == gLibraryModules.end() || (change.loaded && held->second == change.serial)) continue;
    gLibraryModules.erase(held);
    gLibraryModuleChanges.fetch_add(1, std::memory_order_relaxed);
    if (!Contained([&] { SymUnloadModule64(process, change.base); })) GiveUpLibrary();
  }
  for (const ModuleChange& change : changes) {
    if (LibraryGivenUp()) return;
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

}  // namespace win

void StartModuleTracking() { win::StartModuleRecords(); }

void StopModuleTracking() { win::StopModuleRecords(); }

std::uint32_t LibraryModuleChanges() { return gLibraryModuleChanges.load(std::memory_order_relaxed); }

bool EnumerateModules(ProcessHandle process, ModuleCallback callback, void* context) {
  win::ApplyModuleChanges();
  if (win::LibraryGivenUp()) return false;
  // Collected first and passed on after the library's call, so that a
  // fault inside it never unwinds the caller's writing.
  std::vector<CollectedModule> modules;
  const bool listed = LibraryModules(static_cast<HANDLE>(process), modules);
  for (const CollectedModule& module : modules) callback(context, module.name.c_str(), module.base);
  return listed;
}

}  // namespace platform
