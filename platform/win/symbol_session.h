#pragma once
// Shared by the debug-help wrappers and the stack walk (Windows only).
#include <windows.h>

#include <cstdint>

namespace platform {
namespace win {

// Under gSymbolLock: makes the library usable for a walk, initialising it
// for the process when nothing has yet, and brings its module list up to
// date. False when the library cannot be used.
bool PrepareSymbolsForWalk(HANDLE process);

// How many modules the process has unloaded since tracking started; cached
// knowledge of loaded images is stale once this moves.
std::uint32_t ModuleUnloads();
// Whether unloads are being counted at all (without it nothing may be cached).
bool ModuleTrackingActive();

}  // namespace win
}  // namespace platform
