// The handlers the hook trampolines call while capture runs. Both read the
// counter first, so the walk, the locks and the bookkeeping that follow are
// booked to no function. Both give the host its thread's last-error value
// back unchanged: the walk and the thread slot may set it, and the host may
// read it right after the instrumented call returns.
#include <cstdint>

#include "capture/attribution.h"
#include "control/profiler_state.h"
#include "platform/clock.h"
#include "platform/stack_walk.h"
#include "platform/thread.h"

// The length of the trampoline's call instruction to the handler.
constexpr std::uint64_t kHandlerCallLength = 5;

// `stackPointer` is the trampoline's stack pointer at its call to this
// handler, `framePointer` its frame-pointer register.
extern "C" void PenterHandler(std::uint64_t stackPointer, std::uint64_t framePointer) noexcept {
  const std::int64_t entryStamp = platform::ReadStamp();
  const std::uint32_t hostError = platform::ThreadErrorValue();
  // The walk starts at the trampoline's call instruction to this handler.
  const auto callInstruction =
      reinterpret_cast<std::uint64_t>(__builtin_return_address(0)) - kHandlerCallLength;

  platform::EntryWalk walk;
  gSymbolLock.Enter();
  const bool walked = platform::WalkFromEntryHook(stackPointer, framePointer, callInstruction, walk);
  gSymbolLock.Leave();

  // gSymbolLock is left before the record lookup takes gThreadTableLock:
  // nothing takes the two in that order.
  if (walked && walk.functionReturn != 0)
    RecordEntry(walk.functionReturn, walk.callSite, entryStamp);
  else
    RecordUnidentifiedEntry(entryStamp);
  platform::SetThreadErrorValue(hostError);
}

extern "C" void PexitHandler() noexcept {
  const std::int64_t exitStamp = platform::ReadStamp();
  const std::uint32_t hostError = platform::ThreadErrorValue();
  RecordExit(exitStamp);
  platform::SetThreadErrorValue(hostError);
}
