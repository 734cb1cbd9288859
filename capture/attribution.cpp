#include "capture/attribution.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "capture/hook_abi_x64.h"
#include "platform/clock.h"
#include "platform/compiler.h"
#include "platform/thread.h"
#include "state/profiler_state.h"

#ifdef TUPO_ORDER_SEAM
// The test's own (owner_end_test builds this file with it): called at each
// ordering point below, where it may end the owner.
void AtOrderingPoint();
#endif

namespace {

TUPO_NEVER_INSTRUMENT CallFrame* Sentinel(ThreadProfile& record) { return &record.frames[0]; }
TUPO_NEVER_INSTRUMENT CallFrame* Deepest(ThreadProfile& record) { return &record.frames[kFrameCount - 1]; }

// A stretch that ends at `stamp` without an event of the frame's own: at
// the stop, at an unwind, at the thread's end. StopCAP takes its stamp
// before it changes the state, so a call admitted in between starts after
// the stop; its stretch is empty, not negative.
TUPO_NEVER_INSTRUMENT std::int64_t StretchUntil(const CallFrame& frame, std::int64_t stamp) {
  return stamp > frame.startStamp ? stamp - frame.startStamp : 0;
}

// `cycles` less `residue`, never below zero; with no residue (compensation
// off) exactly `cycles`.
TUPO_NEVER_INSTRUMENT std::int64_t LessResidue(std::int64_t cycles, std::int64_t residue) {
  if (residue == 0) return cycles;
  return cycles > residue ? cycles - residue : 0;
}

// Keeps the stores before it ahead of those after it (only the compiler
// could reorder them; the processor does not): an owner that ends between
// two leaves its record in a state the order allows (booking.h, rule 5).
TUPO_NEVER_INSTRUMENT inline void InOrder() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
#ifdef TUPO_ORDER_SEAM
  AtOrderingPoint();
#endif
}

constexpr TimeSource kStamps = TimeSource::kStamps;
constexpr TimeSource kSamples = TimeSource::kSamples;

// Pops the innermost open call and returns it, to be booked; its parent's
// stretch resumes at `resume`. The parent first, then the pop, then the
// booking: an owner that ends in between leaves the call open (to be closed
// at the stop) or popped and booked in part, never booked twice. (With
// time=samples there is no stretch: the pop alone.)
template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT CallFrame* PopClosing(ThreadProfile& record, std::int64_t resume) {
  CallFrame* closing = record.top;
  if constexpr (kTime == kStamps) {
    (closing - 1)->startStamp = resume;
    InOrder();
  }
  record.top = closing - 1;
  InOrder();
  return closing;
}

// The same close with time=samples: the call counted, its times left to
// the sampler, which alone writes them.
TUPO_NEVER_INSTRUMENT void CountClosedCall(CallFrame& frame, CallFrame& parent) {
  FunctionStats& stats = *frame.stats;
  stats.count += 1;
  stats.openCount -= 1;
  if (stats.openCount != 0) stats.recursions += 1;
  if (frame.node != nullptr && frame.node != parent.node) frame.node->calls += 1;
}

// With trace=on: the closed call in `frame` kept as an event, out of line
// (most calls are shorter than the threshold). The event is written whole
// before it counts, and counted before the next slot is chosen (booking.h,
// rule 5; call_trace.h).
__attribute__((noinline)) TUPO_NEVER_INSTRUMENT void KeepTracedCall(ThreadProfile& record, const CallFrame& frame) {
  const std::uint64_t capacity = static_cast<std::uint64_t>(gCaptureOptions.traceEvents);
  TraceEvent* slot = record.trace.NextSlot(capacity, gCaptureOptions.traceKeepsLast);
  if (slot == nullptr) return;
  const std::ptrdiff_t depth = &frame - record.frames;
  slot->functionAndDepth = frame.stats->address | static_cast<std::uint64_t>(depth) << TraceEvent::kDepthShift;
  slot->begin = record.frameBegins[depth];
  slot->duration = frame.hierCycles;
  InOrder();
  record.trace.CountStored();
  InOrder();
  record.trace.Advance(capacity);
}

// With trace=on: where the call about to be pushed above `parent` begins on
// the thread's timeline (call_trace.h): an outermost call at its entry
// stamp, any other where its caller's booked time stands at `entryStamp`.
TUPO_NEVER_INSTRUMENT void BeginTracedCall(ThreadProfile& record, const CallFrame& parent, std::int64_t entryStamp) {
  const std::ptrdiff_t depth = &parent - record.frames;
  std::int64_t begin = entryStamp;
  // The parent's stretch up to the entry as the push books it.
  if (depth > 0)
    begin = record.frameBegins[depth] + parent.selfCycles + parent.hierCycles +
            (parent.startStamp != 0 ? entryStamp - parent.startStamp : 0);
  record.frameBegins[depth + 1] = begin;
}

// Closes `frame`, whose exclusive time is complete, into its parent (the
// frame below it) and its function's statistics.
template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT void CloseFrame(ThreadProfile& record, CallFrame& frame, CallFrame& parent) {
  if constexpr (kTime == kSamples) {
    CountClosedCall(frame, parent);
    return;
  }
  FunctionStats& stats = *frame.stats;
  // With compensate=on, what the hooks of this call left inside it and
  // inside its caller (measured at load) comes off both; the inclusive times
  // below are built from what is left.
  frame.selfCycles = LessResidue(frame.selfCycles, gCaptureOptions.calleeResidue);
  parent.selfCycles = LessResidue(parent.selfCycles, gCaptureOptions.callerResidue);
  frame.hierCycles += frame.selfCycles;
  parent.hierCycles += frame.hierCycles;
  stats.count += 1;
  stats.openCount -= 1;
  stats.selfCycles += frame.selfCycles;
  if (stats.openCount != 0)
    stats.recursions += 1;  // its time is inside the outer call's inclusive time
  else
    stats.hierCycles += frame.hierCycles;
  // Last, so that without a tree the close stays as lean as before.
  if (frame.node != nullptr) CloseCallTreeNode(frame.node, parent.node, frame.selfCycles, frame.hierCycles);
  if (gCaptureOptions.trace && frame.hierCycles >= gCaptureOptions.traceMinCycles) KeepTracedCall(record, frame);
}

// The stack the thread runs on now, read only when an event needs it.
// Frames are only compared with an event where their address lies on it: a
// program that switches stacks (fibers) leaves frames elsewhere that no
// address here can judge, and an unknown address (0) never lies on it.
class CurrentStack {
 public:
  TUPO_NEVER_INSTRUMENT bool Holds(std::uint64_t address) {
    if (!read_) {
      bounds_ = platform::CurrentStackBounds();
      read_ = true;
    }
    return address >= bounds_.low && address < bounds_.high;
  }

 private:
  platform::StackBounds bounds_{0, 0};
  bool read_ = false;
};

// Closes the innermost frames an unwind (an exception, a longjmp) left
// behind without their exits, at the stamp of the event at `eventAddress`
// that shows it: while the top frame's stack address is `abandoned` and,
// like the event's, lies on the current stack. The surviving top frame's
// stretch resumes at the stamp.
template <TimeSource kTime, typename Abandoned>
TUPO_NEVER_INSTRUMENT void CloseAbandoned(ThreadProfile& record, CurrentStack& stack, std::uint64_t eventAddress,
                                          std::int64_t stamp, Abandoned abandoned) {
  auto left = [&](const CallFrame* frame) {
    return frame != Sentinel(record) && abandoned(frame->stackAddress) && stack.Holds(frame->stackAddress);
  };
  if (!left(record.top) || !stack.Holds(eventAddress)) return;
  CallFrame* closing = PopClosing<kTime>(record, stamp);
  if constexpr (kTime == kStamps) closing->selfCycles += StretchUntil(*closing, stamp);
  CloseFrame<kTime>(record, *closing, *(closing - 1));
  while (left(record.top)) {
    closing = PopClosing<kTime>(record, stamp);
    CloseFrame<kTime>(record, *closing, *(closing - 1));
  }
}

// A call that is not pushed (too deep, no memory, or unidentified) still
// has to pair with its exit; its time goes to the innermost booked call,
// hook costs excluded as usual. The outermost such call's stack address
// tells when an unwind has left them all.
template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT std::int64_t* EnterUnbooked(ThreadProfile& record, std::uint64_t stackAddress,
                                                  std::int64_t entryStamp) {
  CallFrame* top = record.top;
  if constexpr (kTime == kStamps) {
    const std::int64_t start = top->startStamp;
    top->startStamp = entryStamp;
    InOrder();  // an owner that ends here loses the stretch, it does not book it twice
    if (start != 0) top->selfCycles += entryStamp - start;
  }
  if (record.unbookedDepth == 0) record.unbookedStack = stackAddress;
  record.unbookedDepth += 1;
  return kTime == kStamps ? &top->startStamp : nullptr;
}

// Whether an entry at `stackAddress` can show no unwind: nothing unbooked
// is open, and the top frame lies above it, on no stack known, or is the
// sentinel. The common case, decided without reading the stack's bounds.
TUPO_NEVER_INSTRUMENT bool NothingLeftAtEntry(const ThreadProfile& record, std::uint64_t stackAddress) {
  const CallFrame* top = record.top;
  return record.unbookedDepth == 0 &&
         (top == &record.frames[0] || top->stackAddress > stackAddress || top->stackAddress == 0);
}

// The same for an exit: the top frame lies at or above it.
TUPO_NEVER_INSTRUMENT bool NothingLeftAtExit(const ThreadProfile& record, std::uint64_t stackAddress) {
  const CallFrame* top = record.top;
  return record.unbookedDepth == 0 &&
         (top == &record.frames[0] || top->stackAddress >= stackAddress || top->stackAddress == 0);
}

// An entry at `stackAddress` lies at or above every call an unwind left:
// the unbooked ones are left behind as a whole when it reaches the
// outermost of them, booked frames when it reaches theirs.
// Out of line, as every rare path here: the event path keeps few registers.
template <TimeSource kTime>
__attribute__((noinline)) TUPO_NEVER_INSTRUMENT void LeaveAbandonedAtEntry(ThreadProfile& record,
                                                                           std::uint64_t stackAddress,
                                                                           std::int64_t stamp) {
  CurrentStack stack;
  if (record.unbookedDepth > 0) {
    if (stackAddress < record.unbookedStack || !stack.Holds(record.unbookedStack) || !stack.Holds(stackAddress))
      return;
    record.unbookedDepth = 0;
  }
  CloseAbandoned<kTime>(record, stack, stackAddress, stamp,
                        [stackAddress](std::uint64_t frame) { return frame <= stackAddress; });
}

// Whether the entry is one more level inside calls that are not booked.
TUPO_NEVER_INSTRUMENT bool Unbooked(ThreadProfile& record) {
  return record.unbookedDepth > 0 || record.top == Deepest(record);
}

// The index's slot for a pair of words, added when new: under the record's
// mark, as the index may grow (booking.h, rule 5).
__attribute__((noinline)) TUPO_NEVER_INSTRUMENT CallSiteIndex::Slot* AddSlot(ThreadProfile& record,
                                                                             std::uint64_t functionReturn,
                                                                             std::uint64_t callSite) {
  const RecordAddition adding(record, ThreadProfile::Inserting::kIndex);
  return record.sites.FindOrAdd(functionReturn, callSite);
}

// The statistics of the function an entry enters, from the maps (created
// when new), kept in the entry's slot of the index when it has one.
__attribute__((noinline)) TUPO_NEVER_INSTRUMENT FunctionStats* LookUpStats(ThreadProfile& record,
                                                                           CallSiteIndex::Slot* slot,
                                                                           std::uint64_t functionReturn) {
  FunctionStats* stats = FindOrCreateStats(record, functionReturn - kHookCallLength);
  if (slot != nullptr) slot->stats = stats;
  return stats;
}

// One call more from `callSite`, counted through the slot's counter, which
// is found (or created) in the maps the first time.
TUPO_NEVER_INSTRUMENT void CountCall(ThreadProfile& record, FunctionStats& stats, CallSiteIndex::Slot* slot,
                                     std::uint64_t callSite) {
  std::int32_t* counter = slot != nullptr ? slot->counter() : nullptr;
  if (counter != nullptr) {
    ++*counter;
    return;
  }
  counter = CountCaller(record, stats, callSite);
  if (slot != nullptr) slot->SetCounter(counter);
}

// An entry booked to no function (unidentified, or judged so by the walk).
template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT std::int64_t* EnterUnidentified(ThreadProfile& record, std::uint64_t stackAddress,
                                                      std::int64_t entryStamp) {
  if (!NothingLeftAtEntry(record, stackAddress)) LeaveAbandonedAtEntry<kTime>(record, stackAddress, entryStamp);
  return EnterUnbooked<kTime>(record, stackAddress, entryStamp);
}

// Books an entry into the function whose return address is
// `functionReturn`, called from `callSite` (0: none), through `slot`: the
// index's slot for the entry's two words (null: none could be had). Where
// `callSite` is not 0 it is the slot's own.
template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT std::int64_t* BookEntry(ThreadProfile& record, std::uint64_t functionReturn,
                                              std::uint64_t callSite, std::uint64_t stackAddress,
                                              std::int64_t entryStamp, CallSiteIndex::Slot* slot) {
  if (!NothingLeftAtEntry(record, stackAddress)) LeaveAbandonedAtEntry<kTime>(record, stackAddress, entryStamp);
  if (Unbooked(record)) return EnterUnbooked<kTime>(record, stackAddress, entryStamp);
  FunctionStats* stats = slot != nullptr ? slot->stats : nullptr;
  if (stats == nullptr) stats = LookUpStats(record, slot, functionReturn);
  if (stats == nullptr) return EnterUnbooked<kTime>(record, stackAddress, entryStamp);

  // The new frame is written in full before it becomes the top. Until the
  // caller stores its final reading, a stop that closes it finds a stamp of
  // this event, not what the frame held before. With time=samples its
  // number comes first and the count of pushes last, so that a sampler
  // reading the frame meanwhile sees a number it has not been told of yet.
  CallFrame* parent = record.top;
  CallFrame* frame = parent + 1;
  if constexpr (kTime == kSamples) {
    frame->serial = record.pushes + 1;
    InOrder();
  } else {
    frame->selfCycles = 0;
    frame->hierCycles = 0;
  }
  frame->stats = stats;
  frame->stackAddress = stackAddress;
  if constexpr (kTime == kStamps) {
    frame->startStamp = entryStamp;
    if (gCaptureOptions.trace) BeginTracedCall(record, *parent, entryStamp);
  }
  // Before the frame becomes the top, so that an open frame's node is
  // always its own.
  if (gCaptureOptions.callTree) EnterCallTree(record, *frame, functionReturn - kHookCallLength);
  InOrder();
  record.top = frame;
  InOrder();
  if constexpr (kTime == kSamples) {
    record.pushes = frame->serial;
  } else {
    // Only a zeroed sentinel has stamp 0; its first child books nothing to it.
    if (parent->startStamp != 0) parent->selfCycles += entryStamp - parent->startStamp;
  }
  stats->openCount += 1;
  if (callSite != 0 && FormatHas(FMT_CALLERS)) CountCall(record, *stats, slot, callSite);
  return kTime == kStamps ? &frame->startStamp : nullptr;
}

// An exit while unbooked calls are open: it is one of theirs unless it lies
// above the outermost of them, where an unwind left them all behind. Books
// the exit of an unbooked call and returns true; otherwise forgets them.
template <TimeSource kTime>
__attribute__((noinline)) TUPO_NEVER_INSTRUMENT bool ExitOfUnbooked(ThreadProfile& record, std::uint64_t stackAddress,
                                                                    std::int64_t exitStamp, std::int64_t*& last) {
  CurrentStack stack;
  if (stackAddress > record.unbookedStack && stack.Holds(record.unbookedStack) && stack.Holds(stackAddress)) {
    record.unbookedDepth = 0;
    return false;
  }
  record.unbookedDepth -= 1;
  CallFrame* top = record.top;
  last = nullptr;
  if constexpr (kTime == kSamples) return true;
  const std::int64_t start = top->startStamp;
  if (start == 0) return true;
  top->startStamp = exitStamp;
  InOrder();  // an owner that ends here loses the stretch, it does not book it twice
  top->selfCycles += exitStamp - start;
  last = &top->startStamp;
  return true;
}

// Frames below the exiting call's stack address were left by an unwind.
template <TimeSource kTime>
__attribute__((noinline)) TUPO_NEVER_INSTRUMENT void LeaveAbandonedAtExit(ThreadProfile& record,
                                                                          std::uint64_t stackAddress,
                                                                          std::int64_t exitStamp) {
  CurrentStack stack;
  CloseAbandoned<kTime>(record, stack, stackAddress, exitStamp,
                        [stackAddress](std::uint64_t frame) { return frame < stackAddress; });
}

template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT std::int64_t* BookExit(ThreadProfile& record, std::uint64_t stackAddress,
                                             std::int64_t exitStamp) {
  std::int64_t* last;
  if (record.unbookedDepth > 0 && ExitOfUnbooked<kTime>(record, stackAddress, exitStamp, last)) return last;
  if (!NothingLeftAtExit(record, stackAddress)) LeaveAbandonedAtExit<kTime>(record, stackAddress, exitStamp);

  // An exit of a call that was never pushed (capture started, resumed or
  // was cleared while it was open).
  if (record.top == Sentinel(record)) return nullptr;

  // The parent's exclusive time resumes once the caller stores its final
  // reading, after the bookkeeping.
  CallFrame* closing = PopClosing<kTime>(record, exitStamp);
  if constexpr (kTime == kSamples) {
    CountClosedCall(*closing, *(closing - 1));
    return nullptr;
  }
  closing->selfCycles += exitStamp - closing->startStamp;
  CloseFrame<kTime>(record, *closing, *(closing - 1));
  return &(closing - 1)->startStamp;
}

// An exit the hook admitted just before StopCAP or ClearCAP changed the
// state. Caller holds the record's lock.
template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT void LateExit(ThreadProfile& record) {
  if (record.unbookedDepth > 0) {
    record.unbookedDepth -= 1;
    return;
  }
  CallFrame* top = record.top;
  if (top == Sentinel(record)) return;
  // It reaches a frame the stop has not closed yet. Under a stop it is
  // closed as the stop is about to close it, at the stop stamp, and the
  // parent's stretch restarts there, so the stop adds nothing twice. Under a
  // clear it is only popped; the reset discards it anyway. Either way it no
  // longer counts as open, or the function's next outermost call would be
  // taken for a recursion.
  if (CapState() == CAP_STOPPED) {
    CallFrame* closing = PopClosing<kTime>(record, gCapStopStamp);
    if constexpr (kTime == kStamps) closing->selfCycles += StretchUntil(*closing, gCapStopStamp);
    CloseFrame<kTime>(record, *closing, *(closing - 1));
  } else {
    record.top = top - 1;
    InOrder();
    top->stats->openCount -= 1;
  }
}

// An entry booked from the two words the function's call of the hook left;
// inside the hook's own handler, no call more.
template <TimeSource kTime>
__attribute__((always_inline)) inline TUPO_NEVER_INSTRUMENT std::int64_t* BookFrameWords(
    ThreadProfile& record, std::uint64_t functionReturn, std::uint64_t callSite, std::uint64_t stackAddress,
    std::int64_t entryStamp) {
  CallSiteIndex::Slot* slot = record.sites.Find(functionReturn, callSite);
  if (slot == nullptr) slot = AddSlot(record, functionReturn, callSite);
  return BookEntry<kTime>(record, functionReturn, callSite, stackAddress, entryStamp, slot);
}

// With time=samples the hooks mark the record for the whole of an event,
// its walk included: the sampler books that time to no function.
// (An event from inside another one's walk leaves the mark set.)
class HookActive {
 public:
  TUPO_NEVER_INSTRUMENT explicit HookActive(ThreadProfile& record)
      : flag_(record.access.hookActive), was_(flag_.load(std::memory_order_relaxed)) {
    flag_.store(1, std::memory_order_relaxed);
    InOrder();
  }
  TUPO_NEVER_INSTRUMENT ~HookActive() {
    InOrder();
    flag_.store(was_, std::memory_order_relaxed);
  }
  HookActive(const HookActive&) = delete;
  HookActive& operator=(const HookActive&) = delete;

 private:
  std::atomic<std::uint8_t>& flag_;
  const std::uint8_t was_;
};

template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT std::int64_t* EnterFromFrameWords(ThreadProfile& record, std::uint64_t functionReturn,
                                                        std::uint64_t callSite, std::uint64_t stackAddress,
                                                        std::int64_t entryStamp) {
  OwnerMark mark(record.access);
  // Not running: an event the hook admitted just before StopCAP or ClearCAP
  // changed the state. Booking it would leave a call open across the pause,
  // and its time would include the pause once capture resumed.
  if (CapState() != CAP_RUNNING) return nullptr;
  return BookFrameWords<kTime>(record, functionReturn, callSite, stackAddress, entryStamp);
}

// An entry the walk judged, booked as it said.
template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT std::int64_t* BookAsWalked(ThreadProfile& record, CallSiteIndex::Slot& slot,
                                                 std::uint64_t stackAddress, std::int64_t entryStamp) {
  switch (slot.verdict()) {
    case WalkVerdict::kFrameWords:
      return BookEntry<kTime>(record, slot.functionReturn, slot.callSite, stackAddress, entryStamp, &slot);
    case WalkVerdict::kNoCallSite:
      return BookEntry<kTime>(record, slot.functionReturn, 0, stackAddress, entryStamp, &slot);
    case WalkVerdict::kDropped:
    case WalkVerdict::kNotWalked:  // not reached: only judged slots come here
      break;
  }
  return EnterUnidentified<kTime>(record, stackAddress, entryStamp);
}

// What the walk's answer says of every entry with these words, or
// kNotWalked when it says nothing lasting: the walk found other words than
// the frame holds (no compiler-made call of the hook), or could not be made.
TUPO_NEVER_INSTRUMENT WalkVerdict Judge(const HookEntryWords& words, bool found, const platform::EntryWalk& walk) {
  if (!walk.lasting) return WalkVerdict::kNotWalked;
  if (!found || walk.functionReturn == 0) return WalkVerdict::kDropped;
  if (walk.functionReturn != words.functionReturn) return WalkVerdict::kNotWalked;
  if (walk.callSite == 0) return WalkVerdict::kNoCallSite;
  return walk.callSite == words.callSite ? WalkVerdict::kFrameWords : WalkVerdict::kNotWalked;
}

// The index's slot for the words with the walk's verdict, when it is known
// and still holds.
TUPO_NEVER_INSTRUMENT CallSiteIndex::Slot* Judged(ThreadProfile& record, const HookEntryWords& words,
                                                  std::uint32_t epoch) {
  CallSiteIndex::Slot* slot = record.sites.Find(words.functionReturn, words.callSite);
  if (slot == nullptr || slot->verdict() == WalkVerdict::kNotWalked) return nullptr;
  return record.sites.verdictEpoch == epoch ? slot : nullptr;
}

template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT std::int64_t* EnterAsWalked(ThreadProfile& record, const HookEntryWords& words,
                                                  std::uint32_t epoch, EntryWalk walker, const void* context,
                                                  std::uint64_t stackAddress, std::int64_t entryStamp) {
  {
    OwnerMark mark(record.access);
    if (CapState() != CAP_RUNNING) return nullptr;
    if (CallSiteIndex::Slot* slot = Judged(record, words, epoch))
      return BookAsWalked<kTime>(record, *slot, stackAddress, entryStamp);
  }

  // The first entry with these words (since the last unload): walked, as the
  // default entry always was, outside the booking, so that a stop need not
  // wait for a walk. What the walk says holds for the unloads seen before it.
  platform::EntryWalk walk;
  const bool found = walker(context, walk);

  OwnerMark mark(record.access);
  if (CapState() != CAP_RUNNING) return nullptr;
  const WalkVerdict verdict = epoch == platform::kNoLastingWalks ? WalkVerdict::kNotWalked : Judge(words, found, walk);
  if (verdict != WalkVerdict::kNotWalked) {
    CallSiteIndex& sites = record.sites;
    if (sites.verdictEpoch != epoch) {
      sites.ForgetVerdicts();
      sites.verdictEpoch = epoch;
    }
    if (CallSiteIndex::Slot* slot = AddSlot(record, words.functionReturn, words.callSite)) {
      slot->SetVerdict(verdict);
      return BookAsWalked<kTime>(record, *slot, stackAddress, entryStamp);
    }
  }
  // Nothing kept: booked as the walk said, this once.
  if (found && walk.functionReturn != 0)
    return BookEntry<kTime>(record, walk.functionReturn, walk.callSite, stackAddress, entryStamp, nullptr);
  return EnterUnidentified<kTime>(record, stackAddress, entryStamp);
}

template <TimeSource kTime>
TUPO_NEVER_INSTRUMENT std::int64_t* ExitFromHook(ThreadProfile& record, std::uint64_t stackAddress,
                                                 std::int64_t exitStamp) {
  {
    OwnerMark mark(record.access);
    if (CapState() == CAP_RUNNING) return BookExit<kTime>(record, stackAddress, exitStamp);
  }
  BookingGuard guard(record.access);
  if (guard.held()) LateExit<kTime>(record);
  return nullptr;
}

// The record of an entry event's thread, unless the event comes from inside
// that thread's own booking of one (booking.h, rule 4).
TUPO_NEVER_INSTRUMENT ThreadProfile* EntryRecord() {
  ThreadProfile* record = FindOrCreateProfile();
  return record == nullptr || InOwnBooking(record->access) ? nullptr : record;
}
TUPO_NEVER_INSTRUMENT ThreadProfile* ExitRecord() {
  ThreadProfile* record = LookupProfile();
  return record == nullptr || InOwnBooking(record->access) ? nullptr : record;
}

template <TimeSource kTime>
void CloseEveryFrame(ThreadProfile& record, std::int64_t stopStamp) {
  record.unbookedDepth = 0;
  if (record.top == Sentinel(record)) return;
  // The frames below ended their exclusive stretches when their child was
  // entered; only the innermost one runs up to the stop. (Each pop moves the
  // next one's stretch to the stop: a close of an owner's that is cut short
  // and finished by a stop adds nothing to it.)
  CallFrame* closing = PopClosing<kTime>(record, stopStamp);
  if constexpr (kTime == kStamps) closing->selfCycles += StretchUntil(*closing, stopStamp);
  CloseFrame<kTime>(record, *closing, *(closing - 1));
  while (record.top != Sentinel(record)) {
    closing = PopClosing<kTime>(record, stopStamp);
    CloseFrame<kTime>(record, *closing, *(closing - 1));
  }
}

}  // namespace

TUPO_NEVER_INSTRUMENT std::int64_t* RecordEntry(std::uint64_t functionReturn, std::uint64_t callSite,
                                                std::uint64_t stackAddress, std::int64_t entryStamp) {
  ThreadProfile* record = EntryRecord();
  if (record == nullptr) return nullptr;
  return EnterFromFrameWords<kStamps>(*record, functionReturn, callSite, stackAddress, entryStamp);
}

TUPO_NEVER_INSTRUMENT std::int64_t* RecordWalkedEntry(const HookEntryWords& words, std::uint32_t epoch,
                                                      EntryWalk walker, const void* context,
                                                      std::uint64_t stackAddress, std::int64_t entryStamp) {
  ThreadProfile* record = EntryRecord();
  if (record == nullptr) return nullptr;
  return EnterAsWalked<kStamps>(*record, words, epoch, walker, context, stackAddress, entryStamp);
}

TUPO_NEVER_INSTRUMENT std::int64_t* RecordUnidentifiedEntry(std::uint64_t stackAddress, std::int64_t entryStamp) {
  ThreadProfile* record = EntryRecord();
  if (record == nullptr) return nullptr;
  OwnerMark mark(record->access);
  if (CapState() != CAP_RUNNING) return nullptr;
  return EnterUnidentified<kStamps>(*record, stackAddress, entryStamp);
}

TUPO_NEVER_INSTRUMENT std::int64_t* RecordExit(std::uint64_t stackAddress, std::int64_t exitStamp) {
  ThreadProfile* record = ExitRecord();
  if (record == nullptr) return nullptr;
  return ExitFromHook<kStamps>(*record, stackAddress, exitStamp);
}

TUPO_NEVER_INSTRUMENT void RecordSampledEntry(std::uint64_t functionReturn, std::uint64_t callSite,
                                              std::uint64_t stackAddress) {
  ThreadProfile* record = EntryRecord();
  if (record == nullptr) return;
  const HookActive active(*record);
  EnterFromFrameWords<kSamples>(*record, functionReturn, callSite, stackAddress, 0);
}

TUPO_NEVER_INSTRUMENT void RecordSampledWalkedEntry(const HookEntryWords& words, std::uint32_t epoch,
                                                    EntryWalk walker, const void* context,
                                                    std::uint64_t stackAddress) {
  ThreadProfile* record = EntryRecord();
  if (record == nullptr) return;
  const HookActive active(*record);
  EnterAsWalked<kSamples>(*record, words, epoch, walker, context, stackAddress, 0);
}

TUPO_NEVER_INSTRUMENT void RecordSampledUnidentifiedEntry(std::uint64_t stackAddress) {
  ThreadProfile* record = EntryRecord();
  if (record == nullptr) return;
  const HookActive active(*record);
  OwnerMark mark(record->access);
  if (CapState() != CAP_RUNNING) return;
  EnterUnidentified<kSamples>(*record, stackAddress, 0);
}

TUPO_NEVER_INSTRUMENT void RecordSampledExit(std::uint64_t stackAddress) {
  ThreadProfile* record = ExitRecord();
  if (record == nullptr) return;
  const HookActive active(*record);
  ExitFromHook<kSamples>(*record, stackAddress, 0);
}

TUPO_NEVER_INSTRUMENT std::int64_t* RecordProbeEntry(ThreadProfile& record, std::uint64_t functionReturn,
                                                     std::uint64_t callSite, std::uint64_t stackAddress,
                                                     std::int64_t entryStamp) {
  return BookFrameWords<kStamps>(record, functionReturn, callSite, stackAddress, entryStamp);
}

TUPO_NEVER_INSTRUMENT std::int64_t* RecordProbeExit(ThreadProfile& record, std::uint64_t stackAddress,
                                                    std::int64_t exitStamp) {
  return BookExit<kStamps>(record, stackAddress, exitStamp);
}

// The ending thread's name, for the trace (asked of the system outside the
// record's lock, stored under it).
void KeepThreadName(ThreadProfile& record) {
  const std::wstring name = platform::CurrentThreadName();
  const std::uint32_t length =
      name.size() < ThreadProfile::kNameRoom ? static_cast<std::uint32_t>(name.size()) : ThreadProfile::kNameRoom;
  BookingGuard guard(record.access);
  if (!guard.held()) return;
  std::memcpy(record.endedName, name.data(), length * sizeof(wchar_t));
  InOrder();
  record.endedNameLength = length;
}

void RecordThreadEnd() {
  ThreadProfile* record = OwnProfile();
  if (record == nullptr || InOwnBooking(record->access)) return;
  if (gCaptureOptions.trace) KeepThreadName(*record);
  OwnerMark mark(record->access);
  // Only while capture runs are calls open: a stop closed them, a clear
  // emptied them.
  if (CapState() != CAP_RUNNING) return;
  if (gCaptureOptions.time == TimeSource::kSamples)
    CloseEveryFrame<kSamples>(*record, 0);
  else
    CloseEveryFrame<kStamps>(*record, platform::ReadStamp());
}

void ChooseHookPath() {
  if (gCaptureOptions.time == TimeSource::kStamps)
    gCaptureOptions.hooks = HookPath::kStamps;
  else if (gCaptureOptions.callTree || !platform::ThreadSlotInThreadBlock())
    gCaptureOptions.hooks = HookPath::kSampled;
  else
    gCaptureOptions.hooks =
        gCaptureOptions.entry == EntryMode::kWalk ? HookPath::kSampledWalked : HookPath::kSampledFrameWords;
}

void CloseAllFrames(ThreadProfile& record, std::int64_t stopStamp) {
  if (gCaptureOptions.time == TimeSource::kSamples)
    CloseEveryFrame<kSamples>(record, stopStamp);
  else
    CloseEveryFrame<kStamps>(record, stopStamp);
}

void SettleInterruptedEvent(ThreadProfile& record) {
  // What a cut-short change may have left half-made is set aside, never
  // read nor freed, and begun afresh (its nodes stay in the arena until it
  // is emptied). The thread's figures in what is set aside are lost, not
  // misread.
  switch (record.inserting) {
    case ThreadProfile::Inserting::kFunction:
      // The functions, with the frames, the index's references and the
      // tree's paths that stand on them.
      new (&record.functions) FunctionMap(FunctionMap::allocator_type(&record.nodes));
      std::memset(record.frames, 0, sizeof(record.frames));
      record.top = Sentinel(record);
      record.unbookedDepth = 0;
      record.sites.ForgetStatistics();
      record.tree.Clear();  // whole, but its paths stand on the functions
      break;
    case ThreadProfile::Inserting::kCallSite:
      // That function's call sites, and the index's counters among them.
      new (&record.insertingInto->callers) CallerMap(CallerMap::allocator_type(&record.nodes));
      record.sites.ForgetStatistics();
      break;
    case ThreadProfile::Inserting::kIndex:
      new (&record.sites) CallSiteIndex();  // looked up and walked again
      break;
    case ThreadProfile::Inserting::kTreeNode:
      // The tree; the open calls go on without paths, as if entered with
      // the tree off.
      new (&record.tree) CallTree();
      for (CallFrame& frame : record.frames) frame.node = nullptr;
      break;
    case ThreadProfile::Inserting::kNothing:
      break;
  }
  record.inserting = ThreadProfile::Inserting::kNothing;
  // Every frame from frames[1] to the top is an open call written in full
  // (see BookEntry); only the counts of open calls may be one off, between a
  // push or a pop and its count.
  for (auto& entry : record.functions) entry.second.openCount = 0;
  for (CallFrame* frame = record.frames + 1; frame <= record.top; ++frame) {
    frame->stats->openCount += 1;
    // A push cut short after its frame became the top, before it was
    // counted (time=samples): counted now, or the sampler would take the
    // frame for one being written for ever.
    if (frame->serial > record.pushes) record.pushes = frame->serial;
  }
  // An ended owner's mark of being inside a hook goes with it.
  record.access.hookActive.store(0, std::memory_order_relaxed);
  record.trace.Settle(static_cast<std::uint64_t>(gCaptureOptions.traceEvents), gCaptureOptions.traceKeepsLast);
}

void ResetCapture(ThreadProfile& record) {
  // Frames and index first: they point into the map.
  std::memset(record.frames, 0, sizeof(record.frames));
  record.sampled = SampledTime{};
  record.top = Sentinel(record);
  record.unbookedDepth = 0;
  record.sites.ForgetStatistics();
  record.functions.clear();
  record.nodes.Release();
  record.tree.Clear();
  record.trace.Clear();
}
