// When memory for a record, a function's statistics or a call-site counter
// cannot be had, that booking is dropped and everything else stays right.
#include <thread>

#include "tests/support/failing_allocator.h"
#include "tests/support/session.h"

namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000;
constexpr std::uint64_t site = 0x140009000;

class AllocationFailure : public SessionTest {
 protected:
  void SetUp() override { ASSERT_EQ(StartCAP(), 1); }
  void TearDown() override { failing_allocator::Disarm(); }
};

TEST_F(AllocationFailure, RecordThatCannotBeHadDropsTheEventAndIsTriedAgain) {
  std::thread([] {
    failing_allocator::Arm(0);
    Enter(A, site, 0, 1);
    EXPECT_EQ(failing_allocator::Failures(), 1);
    EXPECT_EQ(OwnRecord(), nullptr);
    Exit(2, 3);  // the dropped call's exit: the thread now has an entry
  }).join();
  std::thread([] {
    failing_allocator::Arm(0);
    Enter(A, site, 0, 1);
    failing_allocator::Disarm();
    Enter(A, site, 10, 11);
    Exit(20, 21);
    ASSERT_NE(OwnRecord(), nullptr);
    EXPECT_EQ(StatsOf(OwnRecord(), A)->count, 1);
  }).join();
}

TEST_F(AllocationFailure, StatisticsThatCannotBeHadLeaveTheCallUnbooked) {
  Enter(A, site, 0, 1);  // A: 1..3, then its child's time, then 14..20
  failing_allocator::Arm(0);
  Enter(B, site, 3, 4);  // B's statistics cannot be created
  EXPECT_EQ(failing_allocator::Failures(), 1);
  Exit(13, 14);          // B's exit
  Exit(20, 21);          // A's exit
  ThreadProfile* record = OwnRecord();
  EXPECT_EQ(StatsOf(record, B), nullptr);
  const FunctionStats* a = StatsOf(record, A);
  ASSERT_NE(a, nullptr);
  // A keeps its own exit; the unbooked call's time is A's, hook costs aside.
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(a->selfCycles, 2 + 9 + 6);
  EXPECT_EQ(a->openCount, 0);
  EXPECT_EQ(record->top, &record->frames[0]);
  EXPECT_EQ(record->unbookedDepth, 0);
}

TEST_F(AllocationFailure, CounterThatCannotBeHadOnlyLosesThatCallSite) {
  Enter(A, site, 0, 1);
  Exit(2, 3);
  failing_allocator::Arm(0);
  Enter(A, site + 8, 4, 5);  // a new call site: its counter fails
  EXPECT_EQ(failing_allocator::Failures(), 1);
  Exit(6, 7);
  const FunctionStats* a = StatsOf(OwnRecord(), A);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->count, 2);
  EXPECT_EQ(a->callers, (CallerMap{{site, 1}}));
}

}  // namespace
