// The handlers the hook trampolines call while capture runs. Both read the
// counter first, so the walk, the locks and the bookkeeping that follow are
// booked to no function. Both give the host its thread's last-error value
// back unchanged: the walk and the thread slot may set it, and the host may
// read it right after the instrumented call returns.
#include <cstdint>

#include "capture/attribution.h"
#include "capture/hook_abi_x64.h"
#include "platform/clock.h"
#include "platform/compiler.h"
#include "platform/stack_walk.h"
#include "platform/thread.h"
#include "state/profiler_state.h"

// `stackPointer` is the trampoline's stack pointer at its call to this
// handler, `framePointer` its frame-pointer register.
extern "C" TUPO_NEVER_INSTRUMENT void PenterHandler(std::uint64_t stackPointer,
                                                    std::uint64_t framePointer) noexcept {
  const std::int64_t entryStamp = platform::ReadStamp();
  const std::uint32_t hostError = platform::LastError();
  // The walk starts at the trampoline's call instruction to this handler.
  const std::uint64_t callInstruction = TUPO_HANDLER_CALL_INSTRUCTION();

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
  platform::SetLastError(hostError);
}

extern "C" TUPO_NEVER_INSTRUMENT void PexitHandler() noexcept {
  const std::int64_t exitStamp = platform::ReadStamp();
  const std::uint32_t hostError = platform::LastError();
  RecordExit(exitStamp);
  platform::SetLastError(hostError);
}
