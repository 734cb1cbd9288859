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

namespace {

// Where the walk of an entry starts: inside the entry trampoline, at its
// call of the handler.
struct WalkStart {
  std::uint64_t stackPointer;
  std::uint64_t framePointer;
  std::uint64_t instruction;
};

// Called with no other lock held: the record lookup, which may take
// gThreadTableLock, has come and gone, so no code takes the two locks in
// the other order than the report does.
TUPO_NEVER_INSTRUMENT bool Walk(const void* context, platform::EntryWalk& answer) {
  const auto& start = *static_cast<const WalkStart*>(context);
  gSymbolLock.EnterQuietly();
  const bool found = platform::WalkFromEntryHook(start.stackPointer, start.framePointer, start.instruction, answer);
  gSymbolLock.Leave();
  return found;
}

}  // namespace

// `stackPointer` is the trampoline's stack pointer at its call to this
// handler and `framePointer` its frame-pointer register, where the walk
// starts; `functionStack` the instrumented function's stack pointer at its
// call of the hook.
extern "C" TUPO_NEVER_INSTRUMENT std::int64_t* PenterHandler(std::uint64_t stackPointer, std::uint64_t framePointer,
                                                             std::uint64_t functionStack,
                                                             std::int64_t entryStamp) noexcept {
  const HookEntryWords words = WordsAtEntry(functionStack);
  if (gCaptureOptions.entry == EntryMode::kFrame)
    return RecordEntry(words.functionReturn, words.callSite, functionStack, entryStamp);
  // The walk, when one is needed, starts at the trampoline's call
  // instruction to this handler.
  const WalkStart start{stackPointer, framePointer, TUPO_HANDLER_CALL_INSTRUCTION()};
  return RecordWalkedEntry(words, platform::WalkAnswersEpoch(), Walk, &start, functionStack, entryStamp);
}

// `functionStack` is the instrumented function's stack pointer at its call
// of the hook.
extern "C" TUPO_NEVER_INSTRUMENT std::int64_t* PexitHandler(std::uint64_t functionStack,
                                                            std::int64_t exitStamp) noexcept {
  return RecordExit(functionStack, exitStamp);
}

// The same with time=samples: no counter reading, nothing to store after.
extern "C" TUPO_NEVER_INSTRUMENT void SampledPenterHandler(std::uint64_t stackPointer, std::uint64_t framePointer,
                                                           std::uint64_t functionStack) noexcept {
  const HookEntryWords words = WordsAtEntry(functionStack);
  if (gCaptureOptions.entry == EntryMode::kFrame) {
    RecordSampledEntry(words.functionReturn, words.callSite, functionStack);
    return;
  }
  const WalkStart start{stackPointer, framePointer, TUPO_HANDLER_CALL_INSTRUCTION()};
  RecordSampledWalkedEntry(words, platform::WalkAnswersEpoch(), Walk, &start, functionStack);
}

extern "C" TUPO_NEVER_INSTRUMENT void SampledPexitHandler(std::uint64_t functionStack) noexcept {
  RecordSampledExit(functionStack);
}
