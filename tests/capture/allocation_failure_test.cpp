// When memory for a record, a function's statistics or a call-site counter
// cannot be had, that booking is dropped and everything else stays right.
#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/support/session.h"

namespace {
// While positive, every allocation fails and counts it down.
std::atomic<int> gFailingAllocations{0};

bool Fails() {
  int left = gFailingAllocations.load();
  while (left > 0)
    if (gFailingAllocations.compare_exchange_weak(left, left - 1)) return true;
  return false;
}
}  // namespace

// The replacements pair malloc with free; GCC cannot see that they replace
// the library's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (!Fails())
    if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Fails() ? nullptr : std::malloc(size ? size : 1);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000;
constexpr std::uint64_t site = 0x140009000;

class AllocationFailure : public SessionTest {
 protected:
  void SetUp() override { ASSERT_EQ(StartCAP(), 1); }
  void TearDown() override { gFailingAllocations = 0; }
};

TEST_F(AllocationFailure, RecordThatCannotBeHadDropsTheEventAndIsTriedAgain) {
  std::thread([] {
    gFailingAllocations = 1;
    Enter(A, site, 0, 1);
    EXPECT_EQ(gFailingAllocations.load(), 0);
    EXPECT_EQ(OwnRecord(), nullptr);
    Exit(2, 3);  // the dropped call's exit: the thread now has an entry
  }).join();
  std::thread([] {
    gFailingAllocations = 1;
    Enter(A, site, 0, 1);
    gFailingAllocations = 0;
    Enter(A, site, 10, 11);
    Exit(20, 21);
    ASSERT_NE(OwnRecord(), nullptr);
    EXPECT_EQ(StatsOf(OwnRecord(), A)->count, 1);
  }).join();
}

TEST_F(AllocationFailure, StatisticsThatCannotBeHadLeaveTheCallUnbooked) {
  Enter(A, site, 0, 1);  // A: 1..3, then its child's time, then 14..20
  gFailingAllocations = 1;
  Enter(B, site, 3, 4);  // B's statistics cannot be created
  EXPECT_EQ(gFailingAllocations.load(), 0);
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
  gFailingAllocations = 1;
  Enter(A, site + 8, 4, 5);  // a new call site: its counter fails
  EXPECT_EQ(gFailingAllocations.load(), 0);
  Exit(6, 7);
  const FunctionStats* a = StatsOf(OwnRecord(), A);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->count, 2);
  EXPECT_EQ(a->callers, (CallerMap{{site, 1}}));
}

}  // namespace
