#pragma once
// The debug-help library's list of the process's modules (Windows only):
// what it holds, and bringing it up to date with what the loader reported
// (module_tracking.h) before it is next asked about names. Under
// gSymbolLock.
#include <windows.h>

namespace platform {
namespace win {

// Whether the library holds a session for the process: it lists modules
// only then.
bool SessionExists(HANDLE process);
// After a session began, or was found by InitProfiler: the modules the
// library's own scan found are the ones it holds.
void TakeLibraryModules(HANDLE process);
// At the unload, with the session.
void ForgetLibraryModules();

// Brings the library's module list up to what the loader reported since it
// was last brought up to date, in a session kept current.
void ApplyModuleChanges();

}  // namespace win
}  // namespace platform
