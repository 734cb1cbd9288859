#pragma once
// Finding, beginning and ending the debug-help library's session for the
// process (Windows only): SymbolsSetOptions, SymbolsInitialize,
// SymbolsCleanup and SymbolsSessionOurs (platform/debug_help.h), and the
// stack walk's part here. The states they move between are in
// session_state.h.
#include <windows.h>

namespace platform {
namespace win {

// Under gSymbolLock, before a walk: the first walk without a session looks
// for one the host holds on the handle, and begins its own if there is none.
// The walk itself needs no session (it answers the library's questions
// about function tables and module bases itself), so it goes on either way.
void PrepareSymbolsForWalk(HANDLE process);

}  // namespace win
}  // namespace platform
