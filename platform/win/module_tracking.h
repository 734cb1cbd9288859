#pragma once
// The process's modules as the loader reports their loads and unloads, from
// tupo's load to its unload (Windows only).
//
// The loader reports on the loading thread, under its own lock, where
// nothing may wait for a lock that a walk or a report holds; so a report
// only records the module's new state, under a lock that guards nothing
// else, and whoever next uses the debug-help library applies the changes
// (ApplyModuleChanges in library_modules.cpp). A change replaces any
// earlier one of the same base, so what waits to be applied is one entry
// per address a module was seen at, however often modules came and went
// there.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace win {

struct ModuleChange {
  std::uint64_t base = 0;
  bool loaded = false;       // the latest report: a load (still loaded) or an unload
  std::uint64_t size = 0;    // of the load
  std::uint64_t serial = 0;  // tells one load at a base from the next; 0 for an unload
  std::wstring path;         // of the load
};

// At load and unload of tupo only. Start takes the modules loaded so far.
void StartModuleRecords();
void StopModuleRecords();
// Whether the loader reports to us (without it, nothing is known of later
// loads and unloads).
bool ModuleRecordsActive();

// How many unloads the loader has reported so far.
std::uint32_t UnloadsReported();

// The changes since the last take, one per base, and whether there are any.
bool ModuleChangesWaiting();
std::vector<ModuleChange> TakeModuleChanges();

// The module loaded now that holds `address`: its base, size and file.
bool LoadedModuleOf(std::uint64_t address, std::uint64_t& base, std::uint64_t& size, std::wstring& path);

}  // namespace win
}  // namespace platform
