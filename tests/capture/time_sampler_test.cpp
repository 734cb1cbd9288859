// time=samples: what one sample of a thread books, and that a sampler
// reading a stack that changes under it books only what was on it. The
// samples are taken here, by SampleRecord, at counter readings the test
// chooses; capture is set running without StartCAP, so that no sampler
// thread of the library's own books beside them.
#include <atomic>
#include <thread>

#include "capture/time_sampler.h"
#include "platform/sync.h"
#include "tests/support/session.h"

namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000, C = 0x140003000, D = 0x140004000;
constexpr std::uint64_t kSite = 0x140009000;

void Enter(std::uint64_t function) { RecordSampledEntry(function + 5, kSite, 0); }
void Exit() { RecordSampledExit(0); }

class TimeSampler : public ::testing::TestWithParam<const char*> {
 protected:
  TimeSampler() : session_(GetParam()) {}
  void SetUp() override {
    ASSERT_EQ(gCaptureOptions.time, TimeSource::kSamples);
    BeginSampledRun(1000);
    SetCapState(CAP_RUNNING);
  }
  void TearDown() override { SetCapState(CAP_STOPPED); }

  // One sample of the calling thread at `now`.
  void Sample(std::int64_t now) {
    platform::LockGuard guard(gThreadTableLock);
    SampleRecord(*OwnRecord(), now, CurrentSampledRun(), CurrentSampledRunStart());
  }
  const FunctionStats& Stats(std::uint64_t function) {
    const FunctionStats* stats = StatsOf(OwnRecord(), function);
    static const FunctionStats none;
    EXPECT_NE(stats, nullptr) << std::hex << function;
    return stats != nullptr ? *stats : none;
  }
  void ExpectTimes(std::uint64_t function, std::int64_t self, std::int64_t hier) {
    EXPECT_EQ(Stats(function).selfCycles, self) << std::hex << function;
    EXPECT_EQ(Stats(function).hierCycles, hier) << std::hex << function;
  }

  LibrarySession session_;
};

// Each sample weighs the time since the thread's last one (the first: since
// the run began, or since the thread took its record up when later); the
// innermost call's function gets it as exclusive time, every function on
// the stack once as inclusive time, however often it is there.
TEST_P(TimeSampler, ASampleBooksTheTimeSinceTheLastToTheStackAsRead) {
  Enter(A);
  OwnRecord()->sampled.takenUp = 400;  // before the run: the run's start counts
  Enter(B);
  Enter(A);  // A, B, A: a recursion
  Sample(1100);  // 100 since the run began at 1000
  ExpectTimes(A, 100, 100);
  ExpectTimes(B, 0, 100);
  Exit();
  Sample(1130);  // A, B: 30 more
  ExpectTimes(A, 100, 130);
  ExpectTimes(B, 30, 130);
  Exit();
  Exit();
  Sample(1200);  // outside instrumented code: no one's time, and no sample
  ExpectTimes(A, 100, 130);
  ExpectTimes(B, 30, 130);
  const SampledTime& sampled = OwnRecord()->sampled;
  EXPECT_EQ(sampled.booked, 2);
  EXPECT_EQ(sampled.inHooks + sampled.unread, 0);
  EXPECT_EQ(sampled.longestGap, 100);
  // Counts are the hooks' own, as with the stamps.
  EXPECT_EQ(Stats(A).count, 2);
  EXPECT_EQ(Stats(A).recursions, 1);
  EXPECT_EQ(Stats(B).count, 1);
  EXPECT_EQ(Stats(A).callers.begin()->second, 2);
}

TEST_P(TimeSampler, AThreadsTimeBeginsWhenItTakesItsRecordUpInsideTheRun) {
  Enter(A);
  OwnRecord()->sampled.takenUp = 1500;
  Sample(1600);
  ExpectTimes(A, 100, 100);
}

TEST_P(TimeSampler, ASampleInsideAHookIsBookedToNoFunction) {
  Enter(A);
  OwnRecord()->access.hookActive.store(1);
  Sample(1100);
  OwnRecord()->access.hookActive.store(0);
  ExpectTimes(A, 0, 0);
  Sample(1150);
  ExpectTimes(A, 50, 50);
  EXPECT_EQ(OwnRecord()->sampled.inHooks, 1);
  EXPECT_EQ(OwnRecord()->sampled.booked, 1);
}

// StopCAP books each thread's last interval, up to the stop, to where the
// thread is, and closes its calls as the stamps' stop does (counted).
TEST_P(TimeSampler, TheStopBooksTheLastIntervalUpToTheStop) {
  Enter(A);
  Enter(B);
  Sample(1100);
  fake_clock::SetStamp(1500);  // the stop's reading
  ASSERT_EQ(StopCAP(), 1);
  ExpectTimes(A, 0, 500);
  ExpectTimes(B, 500, 500);
  EXPECT_EQ(Stats(A).count, 1);
  EXPECT_EQ(Stats(B).count, 1);
  EXPECT_EQ(OwnRecord()->sampled.booked, 2);
}

// A frame whose number is above the count of pushes read before it is
// being written: the sample reads again, and books nothing when it never
// reads a stack whole.
TEST_P(TimeSampler, AFrameBeingRewrittenIsNeverBooked) {
  Enter(A);
  Enter(B);
  ThreadProfile& record = *OwnRecord();
  // As if B had been popped and C's push had written its function over B's
  // frame, and not yet counted the push.
  CallFrame& frame = *record.top;
  frame.stats = const_cast<FunctionStats*>(StatsOf(&record, A));
  frame.serial = record.pushes + 1;
  Sample(1100);
  ExpectTimes(A, 0, 0);
  ExpectTimes(B, 0, 0);
  EXPECT_EQ(record.sampled.unread, 1);
  EXPECT_EQ(record.sampled.booked, 0);
}

// The call tree's nodes are booked as the functions are: exclusive time to
// the innermost call's node, inclusive time to every node on its path.
TEST_P(TimeSampler, TreeNodesTakeTheSamplesOfTheirPath) {
  if (!gCaptureOptions.callTree) GTEST_SKIP() << "without the tree";
  Enter(A);
  Enter(B);
  Enter(A);
  Sample(1100);
  Exit();
  Exit();
  Enter(C);
  Sample(1150);
  Exit();
  Exit();
  const CallTreeNode* a = OwnRecord()->tree.Root()->firstChild;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->function, A);
  EXPECT_EQ(a->selfCycles, 0);
  EXPECT_EQ(a->hierCycles, 150);
  EXPECT_EQ(a->calls, 1);
  const CallTreeNode* c = a->firstChild;  // the most recent child first
  const CallTreeNode* b = c->nextSibling;
  EXPECT_EQ(c->function, C);
  EXPECT_EQ(c->selfCycles, 50);
  EXPECT_EQ(c->hierCycles, 50);
  EXPECT_EQ(b->function, B);
  EXPECT_EQ(b->selfCycles, 0);
  EXPECT_EQ(b->hierCycles, 100);
  const CallTreeNode* inner = b->firstChild;
  EXPECT_EQ(inner->function, A);
  EXPECT_EQ(inner->selfCycles, 100);
  EXPECT_EQ(inner->hierCycles, 100);
}

// A thread that only ever runs A > B and C > D, sampled while it runs:
// every sample booked is one of those two stacks, so A's inclusive time is
// exactly A's and B's exclusive time, and so on. A sample that mixed two
// stacks (B read from before a return, C from after the next call) would
// break one of the equalities.
TEST_P(TimeSampler, SamplesOfARunningThreadBookOnlyStacksItHad) {
  std::atomic<bool> started{false}, finish{false};
  std::atomic<std::uint64_t> rounds{0};
  ThreadProfile* record = nullptr;
  std::thread owner([&] {
    // Every function once, so that the maps stay as they are while read.
    for (std::uint64_t function : {A, B, C, D}) {
      Enter(function);
      Exit();
    }
    record = OwnRecord();
    started = true;
    while (!finish.load(std::memory_order_relaxed)) {
      Enter(A);
      Enter(B);
      Exit();
      Exit();
      Enter(C);
      Enter(D);
      Exit();
      Exit();
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (!started) std::this_thread::yield();
  {
    platform::LockGuard guard(gThreadTableLock);
    record->sampled.takenUp = 0;  // its clock is not the test's
  }
  // Until both sides have done enough, however the machine shares itself
  // out between them.
  std::int64_t now = 2000;
  for (bool enough = false; !enough;) {
    platform::LockGuard guard(gThreadTableLock);
    SampleRecord(*record, now += 7, CurrentSampledRun(), CurrentSampledRunStart());
    // (The sampler alone writes the times it reads here.)
    const std::int64_t inner = StatsOf(record, B)->selfCycles + StatsOf(record, D)->selfCycles;
    enough = record->sampled.booked >= 20000 && rounds.load(std::memory_order_relaxed) >= 100000 && inner > 0;
  }
  finish = true;
  owner.join();
  platform::LockGuard guard(gThreadTableLock);
  auto stats = [&](std::uint64_t function) { return *StatsOf(record, function); };
  EXPECT_EQ(stats(A).hierCycles, stats(A).selfCycles + stats(B).selfCycles);
  EXPECT_EQ(stats(C).hierCycles, stats(C).selfCycles + stats(D).selfCycles);
  EXPECT_EQ(stats(B).hierCycles, stats(B).selfCycles);
  EXPECT_EQ(stats(D).hierCycles, stats(D).selfCycles);
}

INSTANTIATE_TEST_SUITE_P(Options, TimeSampler, ::testing::Values("time=samples", "time=samples:tree=on"));

}  // namespace
