#pragma once
// Shared by the debug-help wrappers and the stack walk (Windows only).
#include <windows.h>

#include <cstdint>

namespace platform {
namespace win {

// Under gSymbolLock, before a walk: the first walk without a session looks
// for one the host holds on the handle, and begins its own if there is none.
// The walk itself needs no session (it answers the library's questions
// about function tables and module bases itself), so it goes on either way.
void PrepareSymbolsForWalk(HANDLE process);

// Under gSymbolLock. Whether a walk may step through code at `address`:
// not in a module the library has faulted on.
bool MayWalkThrough(std::uint64_t address);
// Under gSymbolLock: a walk step from `address` faulted inside the library.
void WalkFaulted(std::uint64_t address);

}  // namespace win
}  // namespace platform
