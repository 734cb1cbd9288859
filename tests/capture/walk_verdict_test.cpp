// The default entry walks the first entry with each pair of stack words and
// books later ones as that walk said, without walking and without
// gSymbolLock; an unload makes every pair walk again. The walk is a double
// whose answers the test chooses.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "tests/support/fake_stack_walk.h"
#include "tests/support/session.h"

extern "C" std::int64_t* PenterHandler(std::uint64_t stackPointer, std::uint64_t framePointer,
                                       std::uint64_t functionStack, std::int64_t entryStamp) noexcept;
extern "C" std::int64_t* PexitHandler(std::uint64_t functionStack, std::int64_t exitStamp) noexcept;

namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000;
constexpr std::uint64_t kASite = 0x140009010, kBSite = 0x140001040;

// A calls B, on a stack as the entry hook finds it: just below each
// function's stack pointer the return address into it, at it the return
// address into its caller.
struct Stack {
  std::uint64_t words[5] = {B + 5, kBSite, 0, A + 5, kASite};
  std::uint64_t outer() const { return reinterpret_cast<std::uint64_t>(&words[4]); }
  std::uint64_t inner() const { return reinterpret_cast<std::uint64_t>(&words[1]); }
};

void Call(std::uint64_t stack) {
  if (std::int64_t* last = PenterHandler(0, 0, stack, platform::ReadStamp())) *last = platform::ReadStamp();
}
void Return(std::uint64_t stack) {
  if (std::int64_t* last = PexitHandler(stack, platform::ReadStamp())) *last = platform::ReadStamp();
}

class WalkVerdicts : public SessionTest {
 protected:
  void SetUp() override {
    fake_stack_walk::Reset();
    ASSERT_EQ(gCaptureOptions.entry, EntryMode::kWalk);
    ASSERT_EQ(StartCAP(), 1);
  }
  // A's call is walked as it is; `inner` is what the walk says of B's.
  void GiveInner(const fake_stack_walk::Answer& inner) { inner_ = inner; }
  // A calls B `times` times; returns the walks made for B.
  int CallB(const Stack& stack, int times) {
    fake_stack_walk::Give({true, A + 5, kASite, true});
    Call(stack.outer());
    const int before = fake_stack_walk::Walks();
    fake_stack_walk::Give(inner_);
    for (int i = 0; i < times; ++i) {
      Call(stack.inner());
      Return(stack.inner());
    }
    const int walks = fake_stack_walk::Walks() - before;
    Return(stack.outer());
    return walks;
  }

 private:
  fake_stack_walk::Answer inner_{};
};

TEST_F(WalkVerdicts, LaterEntriesAreBookedAsTheFirstWalkSaid) {
  struct Case {
    const char* name;
    fake_stack_walk::Answer walk;
    int walks;        // for 3 calls
    int booked;       // calls of B booked
    CallerMap sites;  // B's call sites
  };
  const Case cases[] = {
      {"the walk finds the frame's words", {true, B + 5, kBSite, true}, 1, 3, {{kBSite, 3}}},
      {"no step into the caller", {true, B + 5, 0, true}, 1, 3, {}},
      {"no function", {false, 0, 0, true}, 1, 0, {}},
      // Not the words the compiler's call of the hook leaves: no verdict to
      // keep, every entry walks and is booked as its walk says.
      {"another call site", {true, B + 5, kBSite + 8, true}, 3, 3, {{kBSite + 8, 3}}},
      {"the walk could not be made", {false, 0, 0, false}, 3, 0, {}},
  };
  std::uint32_t unloads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCAP();
    ASSERT_EQ(StartCAP(), 1);
    fake_stack_walk::SetEpoch(++unloads);  // what the last case's walks said goes
    const Stack stack;
    GiveInner(c.walk);
    EXPECT_EQ(CallB(stack, 3), c.walks);
    const FunctionStats* b = StatsOf(OwnRecord(), B);
    EXPECT_EQ(b != nullptr ? b->count : 0, c.booked);
    EXPECT_EQ(b != nullptr ? b->callers : CallerMap{}, c.sites);
    // The unbooked calls paired with their exits: A's closed with its own.
    ASSERT_NE(StatsOf(OwnRecord(), A), nullptr);
    EXPECT_EQ(StatsOf(OwnRecord(), A)->count, 1);
    EXPECT_EQ(OwnRecord()->top, &OwnRecord()->frames[0]);
    // Verdicts outlast a clear: the record's statistics went, not the code.
    ClearCAP();
    ASSERT_EQ(StartCAP(), 1);
    EXPECT_EQ(CallB(stack, 1), c.walks == 1 ? 0 : 1);
  }
}

TEST_F(WalkVerdicts, AnUnloadMakesEveryPairWalkAgain) {
  const Stack stack;
  GiveInner({true, B + 5, kBSite, true});
  EXPECT_EQ(CallB(stack, 2), 1);
  // A module went, and other code came to the same addresses, code the walk
  // cannot step into: the words are the same, the verdict is not.
  fake_stack_walk::SetEpoch(1);
  GiveInner({false, 0, 0, true});
  EXPECT_EQ(CallB(stack, 2), 1);
  const FunctionStats* b = StatsOf(OwnRecord(), B);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->count, 2) << "the calls after the unload are not booked";
  EXPECT_EQ(StatsOf(OwnRecord(), A)->count, 2);
}

TEST_F(WalkVerdicts, WithoutASeenUnloadNothingIsKept) {
  fake_stack_walk::SetEpoch(platform::kNoLastingWalks);
  const Stack stack;
  GiveInner({true, B + 5, kBSite, true});
  EXPECT_EQ(CallB(stack, 3), 3);
  EXPECT_EQ(StatsOf(OwnRecord(), B)->count, 3);
}

TEST_F(WalkVerdicts, JudgedEntriesTakeNoGlobalLock) {
  const Stack stack;
  GiveInner({true, B + 5, kBSite, true});
  EXPECT_EQ(CallB(stack, 1), 1);
  // Both locks, held by another thread as a walk or a report holds them,
  // until this thread's calls are done or a minute has passed.
  std::promise<void> held, done;
  std::atomic<bool> released{false};
  std::thread holder([&] {
    {
      platform::LockGuard table(gThreadTableLock);
      platform::LockGuard symbols(gSymbolLock);
      held.set_value();
      done.get_future().wait_for(std::chrono::seconds(60));
    }
    released = true;
  });
  held.get_future().wait();
  const int walks = fake_stack_walk::Walks();
  // Every pair of words here has its verdict.
  Call(stack.outer());
  for (int i = 0; i < 1000; ++i) {
    Call(stack.inner());
    Return(stack.inner());
  }
  Return(stack.outer());
  EXPECT_FALSE(released.load()) << "an entry waited for a lock";
  done.set_value();
  holder.join();
  EXPECT_EQ(fake_stack_walk::Walks(), walks);
  EXPECT_EQ(StatsOf(OwnRecord(), B)->count, 1001);
}

}  // namespace
