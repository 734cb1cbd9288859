// The handlers the hook trampolines call while capture runs. The
// trampolines take the first counter reading of each event before they
// call, and the last one after the handler returns, where the handler says;
// they also keep the host's last-error value. So the walk, the locks and
// the bookkeeping are booked to no function.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "capture/attribution.h"
#include "capture/hook_abi_x64.h"
#include "capture/hook_layout.h"
#include "capture/thread_table.h"
#include "platform/compiler.h"
#include "platform/stack_walk.h"
#include "state/profiler_state.h"

#ifdef _WIN32
// Where the hooks' fast path of time=samples finds the fields (hooks_x64.S,
// capture/hook_layout.h). offsetof on the record, which holds maps, is
// what GCC computes for any class without virtual bases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct HookLayout {
  static_assert(offsetof(ThreadProfile, frames) == TUPO_RECORD_FRAMES);
  static_assert(offsetof(ThreadProfile, top) == TUPO_RECORD_TOP);
  static_assert(offsetof(ThreadProfile, pushes) == TUPO_RECORD_PUSHES);
  static_assert(offsetof(ThreadProfile, unbookedDepth) == TUPO_RECORD_UNBOOKED_DEPTH);
  static_assert(offsetof(ThreadProfile, access) + offsetof(RecordAccess, busy) == TUPO_RECORD_MARKS);
  static_assert(offsetof(ThreadProfile, access) + offsetof(RecordAccess, hookActive) == TUPO_RECORD_MARKS + 1);
  static_assert(offsetof(ThreadProfile, sites) + offsetof(CallSiteIndex, verdictEpoch) == TUPO_RECORD_SITES_EPOCH);
  static_assert(offsetof(ThreadProfile, sites) + offsetof(CallSiteIndex, slots_) == TUPO_RECORD_SITES_SLOTS);
  static_assert(offsetof(ThreadProfile, sites) + offsetof(CallSiteIndex, mask_) == TUPO_RECORD_SITES_MASK);
  static_assert(kFrameCount == 1000, "TUPO_RECORD_DEEPEST_FRAME");
  static_assert(sizeof(CallFrame) == TUPO_FRAME_SIZE);
  static_assert(offsetof(CallFrame, stats) == TUPO_FRAME_STATS);
  static_assert(offsetof(CallFrame, stackAddress) == TUPO_FRAME_STACK_ADDRESS);
  static_assert(offsetof(CallFrame, node) == TUPO_FRAME_NODE);
  static_assert(offsetof(CallFrame, serial) == TUPO_FRAME_SERIAL);
  static_assert(sizeof(CallSiteIndex::Slot) == std::size_t{1} << TUPO_SLOT_SIZE_SHIFT);
  static_assert(offsetof(CallSiteIndex::Slot, functionReturn) == TUPO_SLOT_FUNCTION_RETURN);
  static_assert(offsetof(CallSiteIndex::Slot, callSite) == TUPO_SLOT_CALL_SITE);
  static_assert(offsetof(CallSiteIndex::Slot, stats) == TUPO_SLOT_STATS);
  static_assert(offsetof(CallSiteIndex::Slot, counterAndVerdict) == TUPO_SLOT_COUNTER);
  static_assert(offsetof(FunctionStats, count) == TUPO_STATS_COUNT);
  static_assert(offsetof(FunctionStats, openCount) == TUPO_STATS_OPEN_COUNT);
  static_assert(offsetof(FunctionStats, recursions) == TUPO_STATS_RECURSIONS);
  static_assert(offsetof(CaptureOptions, hooks) == TUPO_OPTIONS_HOOKS && sizeof(HookPath) == 1);
  static_assert(static_cast<int>(HookPath::kSampled) == TUPO_HOOKS_SAMPLED);
  static_assert(static_cast<int>(HookPath::kSampledFrameWords) == TUPO_HOOKS_SAMPLED_FRAME_WORDS);
  static_assert(static_cast<int>(HookPath::kSampledWalked) == TUPO_HOOKS_SAMPLED_WALKED);
  static_assert(static_cast<int>(WalkVerdict::kFrameWords) == TUPO_VERDICT_FRAME_WORDS);
  static_assert(FMT_CALLERS == TUPO_FMT_CALLERS);
};
#pragma GCC diagnostic pop
#endif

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

#ifdef TUPO_HOOK_SEAM
// A test's own copy of this file counts the events that the trampolines'
// fast path of time=samples leaves to these handlers.
extern std::atomic<int> gSampledHandlerEntries, gSampledHandlerExits;
#define TUPO_SEAM_COUNT(counter) counter.fetch_add(1, std::memory_order_relaxed)
#else
#define TUPO_SEAM_COUNT(counter)
#endif

// The same with time=samples: no counter reading, nothing to store after.
extern "C" TUPO_NEVER_INSTRUMENT void SampledPenterHandler(std::uint64_t stackPointer, std::uint64_t framePointer,
                                                           std::uint64_t functionStack) noexcept {
  TUPO_SEAM_COUNT(gSampledHandlerEntries);
  const HookEntryWords words = WordsAtEntry(functionStack);
  if (gCaptureOptions.entry == EntryMode::kFrame) {
    RecordSampledEntry(words.functionReturn, words.callSite, functionStack);
    return;
  }
  const WalkStart start{stackPointer, framePointer, TUPO_HANDLER_CALL_INSTRUCTION()};
  RecordSampledWalkedEntry(words, platform::WalkAnswersEpoch(), Walk, &start, functionStack);
}

extern "C" TUPO_NEVER_INSTRUMENT void SampledPexitHandler(std::uint64_t functionStack) noexcept {
  TUPO_SEAM_COUNT(gSampledHandlerExits);
  RecordSampledExit(functionStack);
}
