#pragma once
// Checks of a record's trace (trace=on) against its own nesting and its
// statistics, for tests that link the core.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "capture/thread_table.h"
#include "state/profiler_state.h"

namespace trace_checks {

// The events the record's trace holds, oldest first. Hold its guard, or
// make sure nothing books into it.
inline std::vector<TraceEvent> HeldEvents(const ThreadProfile& record) {
  std::vector<TraceEvent> events;
  record.trace.ForEach(static_cast<std::uint64_t>(gCaptureOptions.traceEvents),
                       [&events](const TraceEvent& event) { events.push_back(event); });
  return events;
}

// Each event's caller among the events (the next one after it, in the
// order of their ends, that lies less deep), or -1. `whole`: no caller is
// missing, so every callee lies exactly one deeper.
inline std::vector<int> Callers(const std::vector<TraceEvent>& events, bool whole) {
  std::vector<int> caller(events.size(), -1), open;
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    while (!open.empty() && events[open.back()].Depth() > events[i].Depth()) {
      if (whole) {
        EXPECT_EQ(events[open.back()].Depth(), events[i].Depth() + 1) << "event " << open.back();
      }
      caller[open.back()] = i;
      open.pop_back();
    }
    open.push_back(i);
  }
  if (whole) {
    for (int i : open) {
      EXPECT_EQ(events[i].Depth(), 1) << "an outermost event deeper than 1: " << i;
    }
  }
  return caller;
}

// Every event lies inside its caller, after its earlier siblings, and has
// no negative duration (counter units, exactly).
inline void ExpectNested(const std::vector<TraceEvent>& events, bool whole = true) {
  const std::vector<int> caller = Callers(events, whole);
  std::map<int, std::int64_t> lastEnd;  // per caller (-1: the outermost level), the end of its last callee so far
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    const TraceEvent& event = events[i];
    SCOPED_TRACE(::testing::Message() << "event " << i << " of " << std::hex << event.Function());
    EXPECT_GE(event.duration, 0);
    auto last = lastEnd.find(caller[i]);
    if (last != lastEnd.end()) {
      EXPECT_GE(event.begin, last->second) << "overlaps its earlier sibling";
    }
    lastEnd[caller[i]] = event.begin + event.duration;
    if (caller[i] < 0) continue;
    const TraceEvent& outer = events[caller[i]];
    EXPECT_GE(event.begin, outer.begin) << "begins before its caller";
    EXPECT_LE(event.begin + event.duration, outer.begin + outer.duration) << "ends after its caller";
  }
}

// Per function over the trace: its events, their exclusive time (duration
// less the callees'), and the inclusive time of those without a caller of
// the same function below them.
struct Sums {
  std::int64_t calls = 0, self = 0, hier = 0;
};
inline std::map<std::uint64_t, Sums> SumsOf(const std::vector<TraceEvent>& events, bool whole = true) {
  const std::vector<int> caller = Callers(events, whole);
  std::map<std::uint64_t, Sums> sums;
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    Sums& sum = sums[events[i].Function()];
    sum.calls += 1;
    sum.self += events[i].duration;
    if (caller[i] >= 0) sums[events[caller[i]].Function()].self -= events[i].duration;
    bool outermost = true;
    for (int up = caller[i]; up >= 0; up = caller[up]) outermost = outermost && events[up].Function() != events[i].Function();
    if (outermost) sum.hier += events[i].duration;
  }
  return sums;
}

// With a threshold of 0 and nothing lost: the trace holds every closed call
// of the record, nested, and its sums are the statistics exactly.
inline void ExpectTraceMatchesStatistics(const ThreadProfile& record) {
  SCOPED_TRACE(::testing::Message() << "trace of thread " << record.threadId);
  const std::vector<TraceEvent> events = HeldEvents(record);
  ExpectNested(events);
  std::map<std::uint64_t, Sums> sums = SumsOf(events);
  for (const auto& [address, stats] : record.functions) {
    SCOPED_TRACE(::testing::Message() << "function " << std::hex << address);
    EXPECT_EQ(sums[address].calls, stats.count);
    EXPECT_EQ(sums[address].self, stats.selfCycles);
    EXPECT_EQ(sums[address].hier, stats.hierCycles);
  }
  for (const auto& [address, sum] : sums) EXPECT_EQ(record.functions.count(address), 1u) << std::hex << address;
}

}  // namespace trace_checks
