#include "capture/attribution.h"

#include <cstring>

#include "capture/hook_abi_x64.h"
#include "platform/clock.h"
#include "platform/compiler.h"
#include "state/profiler_state.h"

namespace {

TUPO_NEVER_INSTRUMENT CallFrame* Sentinel(ThreadProfile& record) { return &record.frames[0]; }
TUPO_NEVER_INSTRUMENT CallFrame* Deepest(ThreadProfile& record) { return &record.frames[kFrameCount - 1]; }

// A stretch that ends at the stop stamp. StopCAP takes its stamp before it
// changes the state, so a call admitted in between starts after the stop;
// its stretch is empty, not negative.
TUPO_NEVER_INSTRUMENT std::int64_t StretchToStop(const CallFrame& frame, std::int64_t stopStamp) {
  return stopStamp > frame.startStamp ? stopStamp - frame.startStamp : 0;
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

// A call that is not pushed (too deep, no memory, or unidentified) still
// has to pair with its exit; its time goes to the innermost booked call,
// hook costs excluded as usual.
TUPO_NEVER_INSTRUMENT void EnterUnbooked(ThreadProfile& record, std::int64_t entryStamp) {
  CallFrame* top = record.top;
  if (top->startStamp != 0) top->selfCycles += entryStamp - top->startStamp;
  record.unbookedDepth += 1;
  top->startStamp = platform::ReadStamp();
}

}  // namespace

TUPO_NEVER_INSTRUMENT void RecordEntry(std::uint64_t functionReturn, std::uint64_t callSite,
                                       std::int64_t entryStamp) {
  ThreadProfile* record = FindOrCreateProfile();
  if (record == nullptr) return;
  BookingGuard guard(record->lock);
  if (!guard.held()) return;

  // An event the hook admitted just before StopCAP or ClearCAP changed the
  // state: booking it would leave a call open across the pause, and its
  // time would include the pause once capture resumed.
  if (CapState() != CAP_RUNNING) return;

  if (record->unbookedDepth > 0 || record->top == Deepest(*record)) {
    EnterUnbooked(*record, entryStamp);
    return;
  }
  FunctionStats* stats = FindOrCreateStats(*record, functionReturn - kHookCallLength);
  if (stats == nullptr) {
    EnterUnbooked(*record, entryStamp);
    return;
  }

  CallFrame* parent = record->top;
  // Only a zeroed sentinel has stamp 0; its first child books nothing to it.
  if (parent->startStamp != 0) parent->selfCycles += entryStamp - parent->startStamp;

  CallFrame* frame = ++record->top;
  frame->selfCycles = 0;
  frame->hierCycles = 0;
  frame->stats = stats;
  stats->openCount += 1;
  if (callSite != 0 && FormatHas(FMT_CALLERS)) CountCaller(*stats, callSite);

  // Last, so the bookkeeping above is booked to no function.
  frame->startStamp = platform::ReadStamp();
}

TUPO_NEVER_INSTRUMENT void RecordUnidentifiedEntry(std::int64_t entryStamp) {
  ThreadProfile* record = FindOrCreateProfile();
  if (record == nullptr) return;
  BookingGuard guard(record->lock);
  if (!guard.held()) return;
  if (CapState() == CAP_RUNNING) EnterUnbooked(*record, entryStamp);
}

TUPO_NEVER_INSTRUMENT void RecordExit(std::int64_t exitStamp) {
  ThreadProfile* record = LookupProfile();
  if (record == nullptr) return;
  BookingGuard guard(record->lock);
  if (!guard.held()) return;

  const bool running = CapState() == CAP_RUNNING;
  CallFrame* top = record->top;

  if (record->unbookedDepth > 0) {
    record->unbookedDepth -= 1;
    if (running && top->startStamp != 0) {
      top->selfCycles += exitStamp - top->startStamp;
      top->startStamp = platform::ReadStamp();
    }
    return;
  }
  // An exit of a call that was never pushed (capture started, resumed or
  // was cleared while it was open).
  if (top == Sentinel(*record)) return;

  if (!running) {
    // An exit the hook admitted just before StopCAP or ClearCAP changed the
    // state, reaching a frame the stop has not closed yet. Under a stop it
    // is closed as the stop is about to close it, at the stop stamp, and the
    // parent's stretch restarts there, so the stop adds nothing twice. Under
    // a clear it is only popped; the reset discards it anyway. Either way it
    // no longer counts as open, or the function's next outermost call would
    // be taken for a recursion.
    if (CapState() == CAP_STOPPED) {
      top->selfCycles += StretchToStop(*top, gCapStopStamp);
      CloseFrame(*top, *(top - 1));
      record->top = --top;
      top->startStamp = gCapStopStamp;
    } else {
      top->stats->openCount -= 1;
      record->top = top - 1;
    }
    return;
  }

  top->selfCycles += exitStamp - top->startStamp;
  CloseFrame(*top, *(top - 1));
  record->top = --top;
  // Last: the parent's exclusive time resumes after the bookkeeping.
  top->startStamp = platform::ReadStamp();
}

void CloseAllFrames(ThreadProfile& record, std::int64_t stopStamp) {
  record.unbookedDepth = 0;
  CallFrame* top = record.top;
  if (top == Sentinel(record)) return;
  // The frames below ended their exclusive stretches when their child was
  // entered; only the innermost one runs up to the stop.
  top->selfCycles += StretchToStop(*top, stopStamp);
  while (top != Sentinel(record)) {
    CloseFrame(*top, *(top - 1));
    --top;
  }
  record.top = top;
}

void ResetCapture(ThreadProfile& record) {
  // Frames first: their `stats` point into the map.
  std::memset(record.frames, 0, sizeof(record.frames));
  record.top = Sentinel(record);
  record.unbookedDepth = 0;
  record.functions.clear();
}
