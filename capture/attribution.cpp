#include "capture/attribution.h"

#include <atomic>
#include <cstring>
#include <new>

#include "capture/hook_abi_x64.h"
#include "platform/clock.h"
#include "platform/compiler.h"
#include "platform/thread.h"
#include "state/profiler_state.h"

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

// Keeps the stores before it ahead of those after it (only the compiler
// could reorder them; the processor does not): an owner that ends between
// two leaves its record in a state the order allows (booking.h, rule 5).
TUPO_NEVER_INSTRUMENT inline void InOrder() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// Pops the innermost open call and returns it, to be booked; its parent's
// stretch resumes at `resume`. The parent first, then the pop, then the
// booking: an owner that ends in between leaves the call open (to be closed
// at the stop) or popped and booked in part, never booked twice.
TUPO_NEVER_INSTRUMENT CallFrame* PopClosing(ThreadProfile& record, std::int64_t resume) {
  CallFrame* closing = record.top;
  (closing - 1)->startStamp = resume;
  InOrder();
  record.top = closing - 1;
  InOrder();
  return closing;
}

// Closes `frame`, whose exclusive time is complete, into its parent (the
// frame below it) and its function's statistics.
TUPO_NEVER_INSTRUMENT void CloseFrame(CallFrame& frame, CallFrame& parent) {
  FunctionStats& stats = *frame.stats;
  frame.hierCycles += frame.selfCycles;
  parent.hierCycles += frame.hierCycles;
  stats.count += 1;
  stats.openCount -= 1;
  stats.selfCycles += frame.selfCycles;
  if (stats.openCount != 0)
    stats.recursions += 1;  // its time is inside the outer call's inclusive time
  else
    stats.hierCycles += frame.hierCycles;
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
template <typename Abandoned>
TUPO_NEVER_INSTRUMENT void CloseAbandoned(ThreadProfile& record, CurrentStack& stack, std::uint64_t eventAddress,
                                          std::int64_t stamp, Abandoned abandoned) {
  auto left = [&](const CallFrame* frame) {
    return frame != Sentinel(record) && abandoned(frame->stackAddress) && stack.Holds(frame->stackAddress);
  };
  if (!left(record.top) || !stack.Holds(eventAddress)) return;
  CallFrame* closing = PopClosing(record, stamp);
  closing->selfCycles += StretchUntil(*closing, stamp);
  CloseFrame(*closing, *(closing - 1));
  while (left(record.top)) {
    closing = PopClosing(record, stamp);
    CloseFrame(*closing, *(closing - 1));
  }
}

// A call that is not pushed (too deep, no memory, or unidentified) still
// has to pair with its exit; its time goes to the innermost booked call,
// hook costs excluded as usual. The outermost such call's stack address
// tells when an unwind has left them all.
TUPO_NEVER_INSTRUMENT std::int64_t* EnterUnbooked(ThreadProfile& record, std::uint64_t stackAddress,
                                                  std::int64_t entryStamp) {
  CallFrame* top = record.top;
  const std::int64_t start = top->startStamp;
  top->startStamp = entryStamp;
  InOrder();  // an owner that ends here loses the stretch, it does not book it twice
  if (start != 0) top->selfCycles += entryStamp - start;
  if (record.unbookedDepth == 0) record.unbookedStack = stackAddress;
  record.unbookedDepth += 1;
  return &top->startStamp;
}

// An entry at `stackAddress` lies at or above every call an unwind left:
// the unbooked ones are left behind as a whole when it reaches the
// outermost of them, booked frames when it reaches theirs.
TUPO_NEVER_INSTRUMENT void LeaveAbandonedAtEntry(ThreadProfile& record, std::uint64_t stackAddress,
                                                 std::int64_t stamp) {
  CurrentStack stack;
  if (record.unbookedDepth > 0) {
    if (stackAddress < record.unbookedStack || !stack.Holds(record.unbookedStack) || !stack.Holds(stackAddress))
      return;
    record.unbookedDepth = 0;
  }
  CloseAbandoned(record, stack, stackAddress, stamp,
                 [stackAddress](std::uint64_t frame) { return frame <= stackAddress; });
}

// Whether the entry is one more level inside calls that are not booked.
TUPO_NEVER_INSTRUMENT bool Unbooked(ThreadProfile& record) {
  return record.unbookedDepth > 0 || record.top == Deepest(record);
}

TUPO_NEVER_INSTRUMENT std::int64_t* BookEntry(ThreadProfile& record, std::uint64_t functionReturn,
                                              std::uint64_t callSite, std::uint64_t stackAddress,
                                              std::int64_t entryStamp) {
  LeaveAbandonedAtEntry(record, stackAddress, entryStamp);
  if (Unbooked(record)) return EnterUnbooked(record, stackAddress, entryStamp);
  FunctionStats* stats = FindOrCreateStats(record, functionReturn - kHookCallLength);
  if (stats == nullptr) return EnterUnbooked(record, stackAddress, entryStamp);

  // The new frame is written in full before it becomes the top. Until the
  // caller stores its final reading, a stop that closes it finds a stamp of
  // this event, not what the frame held before.
  CallFrame* parent = record.top;
  CallFrame* frame = parent + 1;
  frame->selfCycles = 0;
  frame->hierCycles = 0;
  frame->stats = stats;
  frame->stackAddress = stackAddress;
  frame->startStamp = entryStamp;
  InOrder();
  record.top = frame;
  InOrder();

  // Only a zeroed sentinel has stamp 0; its first child books nothing to it.
  if (parent->startStamp != 0) parent->selfCycles += entryStamp - parent->startStamp;
  stats->openCount += 1;
  if (callSite != 0 && FormatHas(FMT_CALLERS)) CountCaller(record, *stats, callSite);
  return &frame->startStamp;
}

TUPO_NEVER_INSTRUMENT std::int64_t* BookExit(ThreadProfile& record, std::uint64_t stackAddress,
                                             std::int64_t exitStamp) {
  CurrentStack stack;
  if (record.unbookedDepth > 0) {
    // Above the outermost unbooked call the exit belongs to a booked one:
    // an unwind left every unbooked call behind.
    if (stackAddress > record.unbookedStack && stack.Holds(record.unbookedStack) && stack.Holds(stackAddress)) {
      record.unbookedDepth = 0;
    } else {
      record.unbookedDepth -= 1;
      CallFrame* top = record.top;
      const std::int64_t start = top->startStamp;
      if (start == 0) return nullptr;
      top->startStamp = exitStamp;
      InOrder();
      top->selfCycles += exitStamp - start;
      return &top->startStamp;
    }
  }
  // Frames below the exiting call's stack address were left by an unwind.
  CloseAbandoned(record, stack, stackAddress, exitStamp,
                 [stackAddress](std::uint64_t frame) { return frame < stackAddress; });

  // An exit of a call that was never pushed (capture started, resumed or
  // was cleared while it was open).
  if (record.top == Sentinel(record)) return nullptr;

  // The parent's exclusive time resumes once the caller stores its final
  // reading, after the bookkeeping.
  CallFrame* closing = PopClosing(record, exitStamp);
  closing->selfCycles += exitStamp - closing->startStamp;
  CloseFrame(*closing, *(closing - 1));
  return &(closing - 1)->startStamp;
}

// An exit the hook admitted just before StopCAP or ClearCAP changed the
// state. Caller holds the record's lock.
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
    CallFrame* closing = PopClosing(record, gCapStopStamp);
    closing->selfCycles += StretchUntil(*closing, gCapStopStamp);
    CloseFrame(*closing, *(closing - 1));
  } else {
    record.top = top - 1;
    InOrder();
    top->stats->openCount -= 1;
  }
}

}  // namespace

TUPO_NEVER_INSTRUMENT std::int64_t* RecordEntry(std::uint64_t functionReturn, std::uint64_t callSite,
                                                std::uint64_t stackAddress, std::int64_t entryStamp) {
  ThreadProfile* record = FindOrCreateProfile();
  if (record == nullptr || InOwnBooking(record->access)) return nullptr;
  OwnerMark mark(record->access);
  // Not running: an event the hook admitted just before StopCAP or ClearCAP
  // changed the state. Booking it would leave a call open across the pause,
  // and its time would include the pause once capture resumed.
  if (CapState() != CAP_RUNNING) return nullptr;
  return BookEntry(*record, functionReturn, callSite, stackAddress, entryStamp);
}

TUPO_NEVER_INSTRUMENT std::int64_t* RecordUnidentifiedEntry(std::uint64_t stackAddress, std::int64_t entryStamp) {
  ThreadProfile* record = FindOrCreateProfile();
  if (record == nullptr || InOwnBooking(record->access)) return nullptr;
  OwnerMark mark(record->access);
  if (CapState() != CAP_RUNNING) return nullptr;
  LeaveAbandonedAtEntry(*record, stackAddress, entryStamp);
  return EnterUnbooked(*record, stackAddress, entryStamp);
}

TUPO_NEVER_INSTRUMENT std::int64_t* RecordExit(std::uint64_t stackAddress, std::int64_t exitStamp) {
  ThreadProfile* record = LookupProfile();
  if (record == nullptr || InOwnBooking(record->access)) return nullptr;
  {
    OwnerMark mark(record->access);
    if (CapState() == CAP_RUNNING) return BookExit(*record, stackAddress, exitStamp);
  }
  BookingGuard guard(record->access);
  if (guard.held()) LateExit(*record);
  return nullptr;
}

void RecordThreadEnd() {
  ThreadProfile* record = OwnProfile();
  if (record == nullptr || InOwnBooking(record->access)) return;
  OwnerMark mark(record->access);
  // Only while capture runs are calls open: a stop closed them, a clear
  // emptied them.
  if (CapState() == CAP_RUNNING) CloseAllFrames(*record, platform::ReadStamp());
}

void CloseAllFrames(ThreadProfile& record, std::int64_t stopStamp) {
  record.unbookedDepth = 0;
  if (record.top == Sentinel(record)) return;
  // The frames below ended their exclusive stretches when their child was
  // entered; only the innermost one runs up to the stop. (Each pop moves the
  // next one's stretch to the stop: a close of an owner's that is cut short
  // and finished by a stop adds nothing to it.)
  CallFrame* closing = PopClosing(record, stopStamp);
  closing->selfCycles += StretchUntil(*closing, stopStamp);
  CloseFrame(*closing, *(closing - 1));
  while (record.top != Sentinel(record)) {
    closing = PopClosing(record, stopStamp);
    CloseFrame(*closing, *(closing - 1));
  }
}

void SettleInterruptedEvent(ThreadProfile& record) {
  switch (record.inserting) {
    case ThreadProfile::Inserting::kFunction:
      // The functions' map may be half-linked: it is set aside, never read
      // nor freed, with the frames that point into it. The thread's figures
      // so far are lost, not misread.
      new (&record.functions) FunctionMap();
      std::memset(record.frames, 0, sizeof(record.frames));
      record.top = Sentinel(record);
      record.unbookedDepth = 0;
      break;
    case ThreadProfile::Inserting::kCallSite:
      new (&record.insertingInto->callers) CallerMap();  // that function's call sites, likewise
      break;
    case ThreadProfile::Inserting::kNothing:
      break;
  }
  record.inserting = ThreadProfile::Inserting::kNothing;
  // Every frame from frames[1] to the top is an open call written in full
  // (see BookEntry); only the counts of open calls may be one off, between a
  // push or a pop and its count.
  for (auto& entry : record.functions) entry.second.openCount = 0;
  for (CallFrame* frame = record.frames + 1; frame <= record.top; ++frame) frame->stats->openCount += 1;
}

void ResetCapture(ThreadProfile& record) {
  // Frames first: their `stats` point into the map.
  std::memset(record.frames, 0, sizeof(record.frames));
  record.top = Sentinel(record);
  record.unbookedDepth = 0;
  record.functions.clear();
}
