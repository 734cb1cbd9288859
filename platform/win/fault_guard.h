#pragma once
// Containing faults of the debug-help library (Windows only).
//
// tupo calls the library on the host's behalf, on the controller's thread
// and, for the entry hook's walk, on every hooked thread, so a processor
// fault inside one of its calls is tupo's to contain: the call is abandoned
// where it faulted, and the caller treats it as a question that found
// nothing.
#include <cstdint>

#include "platform/compiler.h"

namespace platform {
namespace win {

// Runs call(context). Returns 0 when it returned, or the code of the
// processor fault (an access violation, say) that ended it: its frames are
// then unwound up to here, as an exception handler of this frame would
// unwind them, and the caller goes on.
//
// Why that is sound. The containment is a frame of the system's own
// table-based exception handling, below the call: the dispatcher reaches it
// only after every frame inside the call had its chance to handle the
// exception (so a fault the library handles itself, as a probe of memory
// does, works as before), and it unwinds with the system's unwinder, which
// runs every termination handler of the frames it removes. What it cannot
// undo is state those frames left without such a handler: a lock taken and
// not yet released. Wine's dbghelp (8.0) takes no lock of its own (it
// imports no lock function); a fault inside the system functions it calls
// (the heap, the loader) could leave theirs held, but those are not where
// the library's parsers fail. After a fault the caller stops asking the
// library about the module concerned, whose state inside the library is
// then unknown.
//
// The frames a fault removes are unwound without running C++ destructors
// (GCC's handlers leave such exceptions alone), so a call holds nothing
// that needs destroying: the library's call and plain values. Costs a call
// and a return; nothing on the way in or out is written but the stack.
//
// A stack overflow inside the call is contained too; the thread's guard page
// is then put back, so that a later overflow is noticed again.
std::uint32_t CallContainingFaults(void (*call)(void*), void* context);

template <typename Call>
TUPO_NEVER_INSTRUMENT void RunContained(void* context) {
  (*static_cast<Call*>(context))();
}

// `call` is a lambda (or any callable) without locals that need destroying;
// `call()` is run as above. (On the hook path its body is marked
// TUPO_NEVER_INSTRUMENT too, as it is called through a pointer.)
template <typename Call>
TUPO_NEVER_INSTRUMENT std::uint32_t ContainFaults(Call& call) {
  return CallContainingFaults(RunContained<Call>, &call);
}

}  // namespace win
}  // namespace platform
