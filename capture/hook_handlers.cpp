// The handlers the hook trampolines call while capture runs. The
// trampolines take the first counter reading of each event before they
// call, and the last one after the handler returns, where the handler says;
// they also keep the host's last-error value. So the walk, the locks and
// the bookkeeping are booked to no function.
#include <cstdint>

#include "capture/attribution.h"
#include "capture/hook_abi_x64.h"
#include "platform/compiler.h"
#include "platform/stack_walk.h"
#include "state/profiler_state.h"

// `stackPointer` is the trampoline's stack pointer at its call to this
// handler and `framePointer` its frame-pointer register, where the walk
// starts; `functionStack` the instrumented function's stack pointer at its
// call of the hook.
extern "C" TUPO_NEVER_INSTRUMENT std::int64_t* PenterHandler(std::uint64_t stackPointer, std::uint64_t framePointer,
                                                             std::uint64_t functionStack,
                                                             std::int64_t entryStamp) noexcept {
  platform::EntryWalk walk;
  bool identified;
  if (gCaptureOptions.entry == EntryMode::kFrame) {
    const HookEntryWords words = WordsAtEntry(functionStack);
    walk.functionReturn = words.functionReturn;
    walk.callSite = words.callSite;
    identified = true;
  } else {
    // The walk starts at the trampoline's call instruction to this handler.
    const std::uint64_t callInstruction = TUPO_HANDLER_CALL_INSTRUCTION();
    gSymbolLock.EnterQuietly();
    identified = platform::WalkFromEntryHook(stackPointer, framePointer, callInstruction, walk);
    gSymbolLock.Leave();
  }
  // gSymbolLock is left before the record lookup may take gThreadTableLock:
  // nothing takes the two in that order.
  if (identified && walk.functionReturn != 0)
    return RecordEntry(walk.functionReturn, walk.callSite, functionStack, entryStamp);
  return RecordUnidentifiedEntry(functionStack, entryStamp);
}

// `functionStack` is the instrumented function's stack pointer at its call
// of the hook.
extern "C" TUPO_NEVER_INSTRUMENT std::int64_t* PexitHandler(std::uint64_t functionStack,
                                                            std::int64_t exitStamp) noexcept {
  return RecordExit(functionStack, exitStamp);
}
