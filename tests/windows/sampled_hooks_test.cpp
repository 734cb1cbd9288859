// The trampolines' fast path of time=samples, with the core linked in: once
// a thread has booked an entry's two words and counted its call site, later
// entries and exits with them are booked in the trampolines alone, exactly
// as the handlers would book them; an unwind, and the tree, which the fast
// path does not follow, go to the handlers. This copy of the handlers counts
// their events (TUPO_HOOK_SEAM).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/thread_table.h"
#include "instrumented/fast_path_work.h"
#include "tests/support/session.h"

std::atomic<int> gSampledHandlerEntries{0}, gSampledHandlerExits{0};

namespace {

std::uint64_t Address(const void* function) { return reinterpret_cast<std::uint64_t>(function); }

class SampledHooks : public ::testing::TestWithParam<const char*> {
 protected:
  SampledHooks() : session_(GetParam()) {}
  bool TreeOn() const { return gCaptureOptions.callTree; }
  LibrarySession session_;
};

TEST_P(SampledHooks, BookedWordsAreBookedInTheTrampolines) {
  ASSERT_EQ(gCaptureOptions.time, TimeSource::kSamples);
  ASSERT_EQ(StartCAP(), 1);
  int entries = 0, exits = 0;
  ThreadProfile* record = nullptr;
  std::thread([&] {
    FastCaller(10);  // the record, the index's slots, the call sites' counters, the walks
    gSampledHandlerEntries = 0;
    gSampledHandlerExits = 0;
    FastCaller(1000);
    entries = gSampledHandlerEntries.load();
    exits = gSampledHandlerExits.load();
    record = OwnProfile();
  }).join();
  ASSERT_EQ(StopCAP(), 1);
  ASSERT_NE(record, nullptr);
  if (TreeOn()) {
    EXPECT_EQ(entries, 1001);
    EXPECT_EQ(exits, 1001);
  } else {
    EXPECT_EQ(entries, 1) << "FastCaller from its second call site, seen once";
    EXPECT_EQ(exits, 0);
  }
  const FunctionStats* leaf = StatsOf(record, Address(reinterpret_cast<const void*>(&FastLeaf)));
  const FunctionStats* caller = StatsOf(record, Address(reinterpret_cast<const void*>(&FastCaller)));
  ASSERT_NE(leaf, nullptr);
  ASSERT_NE(caller, nullptr);
  EXPECT_EQ(leaf->count, 1010);
  EXPECT_EQ(leaf->recursions, 0);
  EXPECT_EQ(caller->count, 2);
  ASSERT_EQ(leaf->callers.size(), 1u);
  EXPECT_EQ(leaf->callers.begin()->second, 1010);
  EXPECT_EQ(DeepestNesting(*record), 2);
}

// An exception leaves four frames open above FastLeafAfterThrow's; its
// call of FastLeaf after the catch, words the thread has booked before,
// lies above them and goes to the handlers, which close them first, so
// that the calls after the throw nest as the program made them.
TEST_P(SampledHooks, AnEntryAboveFramesAnUnwindLeftGoesToTheHandlers) {
  ASSERT_EQ(StartCAP(), 1);
  int entries = 0;
  ThreadProfile* record = nullptr;
  std::thread([&] {
    FastLeafAfterThrow(false);
    FastLeafAfterThrow(false);
    gSampledHandlerEntries = 0;
    FastLeafAfterThrow(true);
    entries = gSampledHandlerEntries.load();
    record = OwnProfile();
  }).join();
  ASSERT_EQ(StopCAP(), 1);
  // To the handlers (without the tree): FastLeafAfterThrow from a new call
  // site, ThrowThrough's first two entries (from two call sites new to the
  // thread; the next two repeat the second's words), and FastLeaf, for the
  // frames it finds below it.
  EXPECT_EQ(entries, TreeOn() ? 6 : 4);
  const FunctionStats* leaf = StatsOf(record, Address(reinterpret_cast<const void*>(&FastLeaf)));
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->count, 3);
  EXPECT_EQ(leaf->recursions, 0);
  // FastLeafAfterThrow and ThrowThrough five deep at most; with FastLeaf
  // pushed above the abandoned frames it would be six.
  EXPECT_EQ(DeepestNesting(*record), 5);
}

INSTANTIATE_TEST_SUITE_P(Options, SampledHooks,
                         ::testing::Values("time=samples:entry=frame", "time=samples", "time=samples:tree=on"));

}  // namespace
