// The timeline of the calls (trace=on) from scripted entry and exit events:
// each closed call's begin on the thread's timeline and its inclusive time,
// exactly; the threshold; what closes open calls (an unwind, the thread's
// end, the stop); a full buffer that keeps the first or the last events;
// emptying; memory that runs out; no trace without the option or with
// time=samples. Stamps are raw counter units.
#include <thread>
#include <vector>

#include "tests/support/failing_allocator.h"
#include "tests/support/session.h"
#include "tests/support/trace_checks.h"

namespace {

using trace_checks::ExpectTraceMatchesStatistics;
using trace_checks::HeldEvents;

constexpr std::uint64_t A = 0x140001000, B = 0x140002000, C = 0x140003000, D = 0x140004000;

struct Expected {
  std::uint64_t function;
  int depth;
  std::int64_t begin, duration;
};

void ExpectEvents(const ThreadProfile* record, const std::vector<Expected>& expected) {
  ASSERT_NE(record, nullptr);
  const std::vector<TraceEvent> events = HeldEvents(*record);
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "event " << i);
    EXPECT_EQ(events[i].Function(), expected[i].function);
    EXPECT_EQ(events[i].Depth(), expected[i].depth);
    EXPECT_EQ(events[i].begin, expected[i].begin);
    EXPECT_EQ(events[i].duration, expected[i].duration);
  }
}

class CallTraceTest : public ::testing::Test {
 protected:
  explicit CallTraceTest(const char* options = "trace=on:trace_min_ns=0") : session_(options) {}
  void SetUp() override { ASSERT_EQ(StartCAP(), 1); }
  LibrarySession session_;
};

// A calls B, then C: each callee begins where A's booked time stands at its
// entry (the hooks' time between A's readings left out) and lasts its
// inclusive time; A begins at its entry stamp. The buffer holds them in the
// order of their ends.
TEST_F(CallTraceTest, ACallBeginsWhereItsCallersBookedTimeStandsAndLastsItsInclusiveTime) {
  Enter(A, 1, 2);
  Enter(B, 5, 6);
  Exit(9, 10);
  Enter(C, 12, 13);
  Enter(D, 14, 15);
  Exit(16, 17);
  Exit(18, 19);
  Exit(20, 21);
  // A's self: 3 + 2 + 1; B 3; C 1 + 1 (D); A's inclusive 6 + 3 + 3.
  const ThreadProfile* record = OwnRecord();
  ExpectEvents(record, {{B, 2, 1 + 3, 3}, {D, 3, 1 + 5 + 3 + 1, 1}, {C, 2, 1 + 5 + 3, 3}, {A, 1, 1, 12}});
  ExpectTraceMatchesStatistics(*record);

  // A second outermost call begins at its own entry stamp.
  Enter(B, 40, 41);
  Exit(45, 46);
  ExpectEvents(record, {{B, 2, 4, 3}, {D, 3, 10, 1}, {C, 2, 9, 3}, {A, 1, 1, 12}, {B, 1, 40, 4}});
}

TEST_F(CallTraceTest, RecursionAndCallsAtEveryDepthMatchTheStatistics) {
  std::int64_t now = 100;
  auto enter = [&now](std::uint64_t function) {
    Enter(function, now, now + 3);
    now += 7;
  };
  auto exit = [&now] {
    Exit(now, now + 2);
    now += 5;
  };
  enter(A);
  for (int i = 0; i < 3; ++i) {
    enter(B);
    enter(A);  // recursion through B
    enter(C);
    exit();
    exit();
    exit();
  }
  enter(A);  // directly recursive
  enter(A);
  exit();
  exit();
  exit();
  const ThreadProfile* record = OwnRecord();
  EXPECT_EQ(StatsOf(record, A)->recursions, 5);
  ExpectTraceMatchesStatistics(*record);
}

TEST(CallTraceThreshold, ACallShorterThanTheThresholdIsNoEvent) {
  // One microsecond per tick here (16 counter units): 70 ns is 1.12 units,
  // rounded up; the default, 1000 ns, 16 units.
  struct Case {
    const char* options;
    std::int64_t minCycles;
  };
  for (const Case& c : {Case{"trace=on:trace_min_ns=70", 2}, Case{"trace=on", 16}, Case{"trace=on:trace_min_ns=0", 0}}) {
    SCOPED_TRACE(c.options);
    LibrarySession session(c.options);
    EXPECT_EQ(gCaptureOptions.traceMinCycles, c.minCycles);
  }
  LibrarySession session("trace=on:trace_min_ns=70");
  ASSERT_EQ(StartCAP(), 1);
  Enter(A, 1, 2);
  Enter(B, 5, 6);  // 1 unit: not kept, its time stays in A's
  Exit(7, 8);
  Enter(C, 10, 11);  // 2 units: kept
  Exit(13, 14);
  Exit(20, 21);
  ExpectEvents(OwnRecord(), {{C, 2, 1 + 3 + 2 + 1, 2}, {A, 1, 1, 3 + 2 + 6 + 1 + 2}});
}

// Levels of this thread's stack, as the hooks give a call's stack address:
// a deeper call lies lower.
class Levels {
 public:
  std::uint64_t operator()(int depth) const { return reinterpret_cast<std::uint64_t>(&words_[63 - 8 * depth]); }

 private:
  std::uint64_t words_[64] = {};
};

// What closes calls without their exits closes their events alike, as the
// report closes them: an unwind at the next event's stamp, the thread's end
// at its own, the stop at the stop stamp.
TEST_F(CallTraceTest, AnUnwindTheThreadsEndAndTheStopCloseOpenCalls) {
  Levels level;
  Enter(A, 0, 1, 2, level(0));
  Enter(B, 0, 3, 4, level(1));
  Enter(C, 0, 5, 6, level(2));
  Exit(10, 11, level(0));  // A's exit: B and C were left by an exception
  const ThreadProfile* record = OwnRecord();
  ExpectEvents(record, {{C, 3, 3, 4}, {B, 2, 2, 5}, {A, 1, 1, 6}});
  ExpectTraceMatchesStatistics(*record);

  std::thread([] {
    Enter(A, 0, 10);
    Enter(B, 20, 30);
    fake_clock::SetStamp(100);
    RecordThreadEnd();  // as the loader's thread detach does
    const ThreadProfile* own = OwnRecord();
    ExpectEvents(own, {{B, 2, 10, 70}, {A, 1, 0, 80}});
    ExpectTraceMatchesStatistics(*own);
  }).join();

  Enter(D, 40, 50);
  Enter(B, 60, 70);
  fake_clock::SetStamp(200);
  ASSERT_EQ(StopCAP(), 1);
  ExpectEvents(record, {{C, 3, 3, 4}, {B, 2, 2, 5}, {A, 1, 1, 6}, {B, 2, 50, 130}, {D, 1, 40, 140}});
  ExpectTraceMatchesStatistics(*record);
}

class CallTraceFull : public ::testing::TestWithParam<bool> {};

// Five outermost calls into a buffer of three events: the first three kept
// and two refused, or the last three held and two written over.
TEST_P(CallTraceFull, AFullBufferKeepsTheFirstOrTheLastEvents) {
  const bool keepLast = GetParam();
  LibrarySession session(keepLast ? "trace=on:trace_min_ns=0:trace_events=3"
                                  : "trace=on:trace_min_ns=0:trace_events=3:trace_keep=first");
  ASSERT_EQ(StartCAP(), 1);
  const std::uint64_t functions[] = {A, B, C, D, A};
  for (int i = 0; i < 5; ++i) {
    Enter(functions[i], 10 * i + 1, 10 * i + 2);
    Exit(10 * i + 2 + i, 10 * i + 9);
  }
  const ThreadProfile* record = OwnRecord();
  if (keepLast)
    ExpectEvents(record, {{C, 1, 21, 2}, {D, 1, 31, 3}, {A, 1, 41, 4}});
  else
    ExpectEvents(record, {{A, 1, 1, 0}, {B, 1, 11, 1}, {C, 1, 21, 2}});
  EXPECT_EQ(record->trace.Written(), keepLast ? 5u : 3u);
  EXPECT_EQ(record->trace.Overwritten(3), keepLast ? 2u : 0u);
  EXPECT_EQ(record->trace.Refused(), keepLast ? 0u : 2u);

  // ClearCAP empties it; the next capture fills it afresh.
  ClearCAP();
  EXPECT_TRUE(HeldEvents(*record).empty());
  EXPECT_EQ(record->trace.Written(), 0u);
  EXPECT_EQ(record->trace.Refused(), 0u);
  ASSERT_EQ(StartCAP(), 1);
  Enter(B, 100, 101);
  Exit(105, 106);
  ExpectEvents(record, {{B, 1, 100, 4}});
}
INSTANTIATE_TEST_SUITE_P(Rules, CallTraceFull, ::testing::Values(false, true));

// The buffer grows in chunks as it fills; a chunk without memory refuses its
// event, the booking goes on, and a later event gets the chunk.
TEST(CallTraceMemory, AnEventWithoutMemoryIsCountedAsNotKept) {
  LibrarySession session("trace=on:trace_min_ns=0");
  ASSERT_EQ(StartCAP(), 1);
  Enter(A, 1, 2);  // the record, its map and its index first
  Exit(3, 4);
  ThreadProfile* record = OwnRecord();
  ClearCAP();
  ASSERT_EQ(StartCAP(), 1);
  Enter(A, 1, 2);
  Exit(3, 4);  // the chunk's memory, kept by the clear
  const std::int64_t calls = static_cast<std::int64_t>(CallTrace::kChunkEvents);
  for (std::int64_t i = 1; i < calls; ++i) {
    Enter(A, 10 * i, 10 * i + 1);
    Exit(10 * i + 3, 10 * i + 4);
  }
  failing_allocator::Arm(0);  // the next chunk: A's call needs nothing else
  Enter(A, 100000, 100001);
  Exit(100003, 100004);
  failing_allocator::Disarm();
  Enter(C, 100010, 100011);
  Exit(100013, 100014);
  EXPECT_EQ(StatsOf(record, A)->count, calls + 1);
  EXPECT_EQ(record->trace.Refused(), 1u);
  const std::vector<TraceEvent> events = HeldEvents(*record);
  ASSERT_EQ(events.size(), CallTrace::kChunkEvents + 1);
  EXPECT_EQ(events.back().Function(), C);
}

TEST(CallTraceOff, NoOptionNoTraceAndTimeFromSamplesKeepsNone) {
  for (const char* options : {static_cast<const char*>(nullptr), "trace=off", "trace=on:time=samples"}) {
    SCOPED_TRACE(options ? options : "(unset)");
    LibrarySession session(options);
    EXPECT_FALSE(gCaptureOptions.trace);
    ASSERT_EQ(StartCAP(), 1);
    if (gCaptureOptions.time == TimeSource::kSamples) {
      RecordSampledEntry(A + 5, 0, 0);
      RecordSampledExit(0);
    } else {
      Enter(A, 1, 2);
      Exit(3, 4);
    }
    ASSERT_EQ(StopCAP(), 1);
    const ThreadProfile* record = OwnRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(StatsOf(record, A)->count, 1);
    EXPECT_TRUE(HeldEvents(*record).empty());
  }
}

}  // namespace
