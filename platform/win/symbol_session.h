#pragma once
// Shared by the debug-help wrappers and the stack walk (Windows only).
#include <windows.h>

#include <cstdint>

#include "platform/compiler.h"
#include "platform/win/fault_guard.h"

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

// Under gSymbolLock (or at load and unload): runs `call`, a call into the
// library, inside the fault containment (fault_guard.h), and returns as
// ContainFaults does. While it runs the call is marked as under way: should
// the calling thread end inside it, the next holder of the lock finds the
// mark, and the library is asked nothing more, as after a fault.
std::uint32_t CallLibrary(void (*call)(void*), void* context);
template <typename Call>
TUPO_NEVER_INSTRUMENT std::uint32_t CallLibrary(Call& call) {
  return CallLibrary(RunContained<Call>, &call);
}

}  // namespace win
}  // namespace platform
