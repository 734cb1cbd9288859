// Exclusive and inclusive times, counts and recursions from scripted entry
// and exit events. Stamps are raw counter units; every event's handler
// takes one unit between its first and last reading, which no function gets.
#include <thread>

#include "tests/support/session.h"

namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000, C = 0x140003000, D = 0x140004000;

class TimeAttribution : public SessionTest {
 protected:
  void SetUp() override { ASSERT_EQ(StartCAP(), 1); }
  const FunctionStats& Stats(std::uint64_t function) {
    const FunctionStats* stats = StatsOf(OwnRecord(), function);
    EXPECT_NE(stats, nullptr) << std::hex << function;
    static const FunctionStats none;
    return stats ? *stats : none;
  }
};

struct Expected {
  std::int32_t count, recursions;
  std::int64_t self, hier;
};

void ExpectStats(const FunctionStats& stats, Expected expected) {
  EXPECT_EQ(stats.count, expected.count);
  EXPECT_EQ(stats.recursions, expected.recursions);
  EXPECT_EQ(stats.selfCycles, expected.self);
  EXPECT_EQ(stats.hierCycles, expected.hier);
  EXPECT_EQ(stats.openCount, 0);
}

TEST_F(TimeAttribution, FirstEntryCreatesTheRecord) {
  EXPECT_EQ(OwnRecord(), nullptr);
  Enter(A, 100, 101);
  ThreadProfile* record = OwnRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->threadId, platform::CurrentThreadId());
  EXPECT_EQ(record->top, &record->frames[1]);
}

TEST_F(TimeAttribution, SingleCallRunsFromEntryHandlingToExitHandling) {
  Enter(A, 100, 105);
  Exit(150, 155);
  ExpectStats(Stats(A), {1, 0, 45, 45});
}

TEST_F(TimeAttribution, LeafCalledNTimes) {
  for (int i = 0; i < 4; ++i) {
    Enter(A, 20 * i, 20 * i + 1);
    Exit(20 * i + 10, 20 * i + 11);
  }
  ExpectStats(Stats(A), {4, 0, 36, 36});
  EXPECT_EQ(OwnRecord()->top, &OwnRecord()->frames[0]);
}

TEST_F(TimeAttribution, DirectRecursionCountsTheInnerCallOnce) {
  Enter(A, 0, 1);    // outer: 1..5
  Enter(A, 5, 6);    // inner: 6..10
  Exit(10, 11);      // outer again: 11..20
  Exit(20, 21);
  // self 4 + 4 + 9; the inclusive time is only the outer call's.
  ExpectStats(Stats(A), {2, 1, 17, 17});
}

TEST_F(TimeAttribution, IndirectRecursion) {
  Enter(A, 0, 1);    // A: 1..3
  Enter(B, 3, 4);    // B: 4..6
  Enter(A, 6, 7);    // inner A: 7..9
  Exit(9, 10);       // B: 10..12
  Exit(12, 13);      // A: 13..15
  Exit(15, 16);
  ExpectStats(Stats(A), {2, 1, 6, 10});
  ExpectStats(Stats(B), {1, 0, 4, 6});
}

TEST_F(TimeAttribution, StopWhileThreeDeepClosesEveryFrameAtTheStop) {
  Enter(A, 0, 1);
  Enter(B, 3, 4);
  Enter(C, 6, 7);
  fake_clock::SetStamp(20);
  ASSERT_EQ(StopCAP(), 1);
  EXPECT_EQ(gCapStopStamp, 20);
  ExpectStats(Stats(C), {1, 0, 13, 13});
  ExpectStats(Stats(B), {1, 0, 2, 15});
  ExpectStats(Stats(A), {1, 0, 2, 17});
  EXPECT_EQ(OwnRecord()->top, &OwnRecord()->frames[0]);

  // After a resume the exits of the calls open at the stop are ignored.
  ASSERT_EQ(StartCAP(), 1);
  for (int i = 0; i < 3; ++i) Exit(30 + i, 30 + i);
  ExpectStats(Stats(A), {1, 0, 2, 17});
  EXPECT_EQ(OwnRecord()->top, &OwnRecord()->frames[0]);
  Enter(A, 40, 41);
  Exit(50, 51);
  ExpectStats(Stats(A), {2, 0, 11, 26});
}

TEST_F(TimeAttribution, ClearAndStartFromInsideAFunction) {
  Enter(A, 0, 1);
  Enter(B, 3, 4);
  ClearCAP();
  ASSERT_EQ(StartCAP(), 1);
  Exit(5, 6);
  Exit(7, 8);
  Exit(9, 10);  // more exits than calls ever open
  ThreadProfile* record = OwnRecord();
  EXPECT_EQ(record->top, &record->frames[0]);
  EXPECT_TRUE(record->functions.empty());
  Enter(C, 10, 11);
  Exit(15, 16);
  EXPECT_EQ(record->functions.size(), 1u);
  ExpectStats(Stats(C), {1, 0, 4, 4});
}

TEST_F(TimeAttribution, CallSitesAreCountedOnlyWhileTheOptionIsSet) {
  constexpr std::uint64_t site1 = 0x140005010, site2 = 0x140005020;
  for (std::uint64_t site : {site1, site2, site1, std::uint64_t{0}}) {
    Enter(A, site, 0, 1);
    Exit(2, 3);
  }
  EXPECT_EQ(Stats(A).count, 4);
  EXPECT_EQ(Stats(A).callers, (CallerMap{{site1, 2}, {site2, 1}}));  // site 0 never counted

  FormatProfiler(QueryProfiler() & ~FMT_CALLERS & ~0xFFFF);
  Enter(B, site1, 10, 11);
  Exit(12, 13);
  EXPECT_TRUE(Stats(B).callers.empty());
  EXPECT_EQ(Stats(B).count, 1);
}

TEST_F(TimeAttribution, DeepestNestingSurvivesReturnsAndGoesWithTheReset) {
  for (int i = 0; i < 7; ++i) Enter(A + 0x100 * i, 10 * i, 10 * i + 1);
  for (int i = 0; i < 5; ++i) Exit(100 + i, 100 + i);
  ThreadProfile* record = OwnRecord();
  EXPECT_EQ(record->top, &record->frames[2]);
  EXPECT_EQ(DeepestNesting(*record), 7);
  ClearCAP();
  EXPECT_EQ(DeepestNesting(*record), 0);
}

TEST_F(TimeAttribution, CallsBeyondTheFrameArrayPairWithTheirExits) {
  constexpr int depth = 1500;
  for (int k = 0; k < depth; ++k) Enter(A, 2 * k, 2 * k + 1);
  ThreadProfile* record = OwnRecord();
  EXPECT_EQ(record->top, &record->frames[kFrameCount - 1]);
  EXPECT_EQ(Stats(A).openCount, kFrameCount - 1);
  for (int j = 0; j < depth; ++j) Exit(3000 + 2 * j, 3001 + 2 * j);

  // The 999 calls that fit are booked; the 501 deeper ones add their time
  // to the innermost booked call. From 1 to 5998, less one unit for each of
  // the 2998 events in between, is all the recursion's time.
  ExpectStats(Stats(A), {kFrameCount - 1, kFrameCount - 2, 2999, 2999});
  EXPECT_EQ(record->top, &record->frames[0]);
  EXPECT_EQ(record->unbookedDepth, 0);

  // The record still works normally afterwards.
  Enter(B, 7000, 7001);
  Exit(7010, 7011);
  ExpectStats(Stats(B), {1, 0, 9, 9});
}

TEST_F(TimeAttribution, StopBeyondTheFrameArrayClosesTheBookedCalls) {
  for (int k = 0; k < 1200; ++k) Enter(A, 2 * k, 2 * k + 1);
  fake_clock::SetStamp(5000);
  ASSERT_EQ(StopCAP(), 1);
  EXPECT_EQ(Stats(A).count, kFrameCount - 1);
  EXPECT_EQ(Stats(A).openCount, 0);
  EXPECT_EQ(OwnRecord()->unbookedDepth, 0);
  ASSERT_EQ(StartCAP(), 1);
  for (int j = 0; j < 1200; ++j) Exit(6000 + j, 6000 + j);  // all ignored
  EXPECT_EQ(Stats(A).count, kFrameCount - 1);
  EXPECT_EQ(OwnRecord()->top, &OwnRecord()->frames[0]);
}

TEST_F(TimeAttribution, UnidentifiedCallPairsWithItsExit) {
  Enter(A, 0, 1);  // A: 1..3
  // The walk found no function: A's time goes on, 4..10.
  if (std::int64_t* last = RecordUnidentifiedEntry(0, 3)) *last = 4;
  Exit(10, 11);                   // its exit; A again 11..20
  Exit(20, 21);                   // A's own exit
  ExpectStats(Stats(A), {1, 0, 17, 17});
  EXPECT_EQ(OwnRecord()->functions.size(), 1u);
  EXPECT_EQ(OwnRecord()->top, &OwnRecord()->frames[0]);
}

TEST_F(TimeAttribution, CompensationTakesTheResidueOffEachCallAndItsCaller) {
  struct Case {
    const char* name;
    std::int64_t callee, caller;
    Expected a, b;
  };
  // A calls B twice; every stretch is 10 units. Each closed call loses
  // `callee` and its caller `caller`, never below zero; the inclusive times
  // are built from what is left.
  const Case cases[] = {
      {"off", 0, 0, {1, 0, 30, 50}, {2, 0, 20, 20}},
      {"on", 4, 3, {1, 0, 30 - 3 - 3 - 4, 20 + 12}, {2, 0, 12, 12}},
      {"more than there is", 40, 30, {1, 0, 0, 0}, {2, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCAP();
    ASSERT_EQ(StartCAP(), 1);
    gCaptureOptions.calleeResidue = c.callee;
    gCaptureOptions.callerResidue = c.caller;
    Enter(A, 0, 1);
    Enter(B, 11, 12);
    Exit(22, 23);
    Enter(B, 33, 34);
    Exit(44, 45);
    Exit(55, 56);
    gCaptureOptions = CaptureOptions{};
    ExpectStats(Stats(A), c.a);
    ExpectStats(Stats(B), c.b);
  }
}

// Events the hooks admitted just before the state changed.
TEST_F(TimeAttribution, LateEntryAfterTheStopIsNotBooked) {
  Enter(A, 0, 1);
  fake_clock::SetStamp(10);
  ASSERT_EQ(StopCAP(), 1);
  Enter(B, 12, 13);
  EXPECT_EQ(StatsOf(OwnRecord(), B), nullptr);
  EXPECT_EQ(OwnRecord()->top, &OwnRecord()->frames[0]);
}

TEST_F(TimeAttribution, LateExitBeforeTheStopReachesTheRecordIsClosedAtTheStop) {
  Enter(A, 0, 1);
  Enter(B, 3, 4);
  // StopCAP has taken its stamp and changed the state but not yet closed
  // this record when the exit comes in.
  gCapStopStamp = 10;
  SetCapState(CAP_STOPPED);
  Exit(12, 13);
  {
    ThreadProfile& record = *OwnRecord();
    RecordGuard guard(record);
    CloseAllFrames(record, gCapStopStamp);
  }
  // The same as a stop at 10 with both calls open.
  ExpectStats(Stats(B), {1, 0, 6, 6});
  ExpectStats(Stats(A), {1, 0, 2, 8});
}

TEST_F(TimeAttribution, ThreadWhoseFirstEventsAreExitsIsRecordedFromItsNextEntry) {
  // It was inside instrumented code when capture started, or called
  // StartCAP from an instrumented helper.
  std::thread([this] {
    Exit(5, 6);
    Exit(7, 8);
    EXPECT_EQ(OwnRecord(), nullptr);
    Enter(A, 10, 11);
    Exit(15, 16);
    ExpectStats(Stats(A), {1, 0, 4, 4});
  }).join();
}

// Stack addresses of a call `depth` levels down, on this thread's stack, as
// the hooks report them: a deeper call lies lower.
class Levels {
 public:
  std::uint64_t operator()(int depth) const { return reinterpret_cast<std::uint64_t>(&words_[63 - 8 * depth]); }

 private:
  std::uint64_t words_[64] = {};
};

TEST_F(TimeAttribution, FramesAnUnwindLeftCloseAtTheNextEventAtOrAboveThem) {
  // A calls B calls C; an exception thrown in C is caught in A, which goes
  // on. The exits of C and B never come.
  struct Case {
    const char* name;
    int exitOffset;  // of an exit's stack address from its entry's
  };
  const Case cases[] = {
      {"exit hook after the epilogue (GCC)", 0},
      {"exit hook before the epilogue (MSVC)", -0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCAP();
    ASSERT_EQ(StartCAP(), 1);
    Levels level;
    Enter(A, 0, 0, 1, level(0));
    Enter(B, 0, 10, 11, level(1));
    Enter(C, 0, 20, 21, level(2));
    // A's next call stands where B stood: B and C end at its entry, 30.
    Enter(D, 0, 30, 31, level(1));
    Exit(40, 41, level(1) + c.exitOffset);
    // Then again, caught in A, which returns: C and B end at A's exit.
    Enter(B, 0, 50, 51, level(1));
    Enter(C, 0, 60, 61, level(2));
    Exit(70, 71, level(0) + c.exitOffset);
    ExpectStats(Stats(C), {2, 0, 9 + 9, 9 + 9});
    ExpectStats(Stats(B), {2, 0, 9 + 9, 18 + 18});
    ExpectStats(Stats(D), {1, 0, 9, 9});
    ExpectStats(Stats(A), {1, 0, 9 + 9 + 0, 18 + 36 + 9});
    EXPECT_EQ(OwnRecord()->top, &OwnRecord()->frames[0]);
  }
}

TEST_F(TimeAttribution, UnbookedCallsAnUnwindLeftGoAsAWhole) {
  Levels level;
  Enter(A, 0, 0, 1, level(0));
  // Not booked: the walk found nothing, and so its callee is not booked
  // either.
  if (std::int64_t* last = RecordUnidentifiedEntry(level(1), 10)) *last = 11;
  Enter(B, 0, 20, 21, level(2));
  EXPECT_EQ(OwnRecord()->unbookedDepth, 2);
  // Both are left by an unwind to A, whose next call is booked again.
  Enter(C, 0, 30, 31, level(1));
  EXPECT_EQ(OwnRecord()->unbookedDepth, 0);
  Exit(40, 41, level(1));
  Exit(50, 51, level(0));
  ExpectStats(Stats(C), {1, 0, 9, 9});
  ExpectStats(Stats(A), {1, 0, 9 + 9 + 9 + 9, 36 + 9});
  EXPECT_EQ(StatsOf(OwnRecord(), B), nullptr);
  EXPECT_EQ(OwnRecord()->top, &OwnRecord()->frames[0]);
}

TEST_F(TimeAttribution, OnlyAddressesOnTheCurrentStackAreCompared) {
  // A program that switches stacks (fibers): what lies on another stack
  // tells nothing about this one.
  static std::uint64_t otherStack[16];
  const auto other = reinterpret_cast<std::uint64_t>(&otherStack[8]);
  Levels level;
  struct Case {
    const char* name;
    std::uint64_t outer, inner;
  };
  const Case cases[] = {
      {"an open call on another stack", other, level(0)},
      {"an event on another stack", level(3), other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCAP();
    ASSERT_EQ(StartCAP(), 1);
    Enter(A, 0, 0, 1, c.outer);
    Enter(B, 0, 10, 11, c.inner);
    Exit(20, 21, c.inner);
    Exit(30, 31, c.outer);
    ExpectStats(Stats(B), {1, 0, 9, 9});
    ExpectStats(Stats(A), {1, 0, 18, 27});
  }
}

TEST_F(TimeAttribution, ThreadEndClosesItsOpenCallsThen) {
  Enter(A, 0, 1);
  Enter(B, 10, 11);
  fake_clock::SetStamp(30);
  RecordThreadEnd();
  ExpectStats(Stats(B), {1, 0, 19, 19});
  ExpectStats(Stats(A), {1, 0, 9, 28});
  // A thread given the same id later starts from an empty stack.
  Enter(C, 40, 41);
  Exit(50, 51);
  fake_clock::SetStamp(100);
  ASSERT_EQ(StopCAP(), 1);
  ExpectStats(Stats(A), {1, 0, 9, 28});
  ExpectStats(Stats(C), {1, 0, 9, 9});
}

}  // namespace
