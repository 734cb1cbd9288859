// The frame entry: the entry handler takes the entered function and its
// call site from the two words the instrumented function's call of the hook
// left on its stack, and after a thread's first event no event of it takes
// a lock any other recorded thread takes.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/session.h"

extern "C" std::int64_t* PenterHandler(std::uint64_t stackPointer, std::uint64_t framePointer,
                                       std::uint64_t functionStack, std::int64_t entryStamp) noexcept;
extern "C" std::int64_t* PexitHandler(std::uint64_t functionStack, std::int64_t exitStamp) noexcept;

namespace {

// Two nested calls on a stack as the entry hook finds them: just below each
// function's stack pointer the return address into it (entry + 5), at it
// the return address into its caller. The inner call lies lower.
struct TwoCalls {
  TwoCalls(std::uint64_t outer, std::uint64_t outerSite, std::uint64_t inner, std::uint64_t innerSite)
      : words{inner + 5, innerSite, 0, outer + 5, outerSite} {}
  std::uint64_t outer() const { return reinterpret_cast<std::uint64_t>(&words[4]); }
  std::uint64_t inner() const { return reinterpret_cast<std::uint64_t>(&words[1]); }
  std::uint64_t words[5];
};

void Call(std::uint64_t stack) {
  if (std::int64_t* last = PenterHandler(0, 0, stack, platform::ReadStamp())) *last = platform::ReadStamp();
}
void Return(std::uint64_t stack) {
  if (std::int64_t* last = PexitHandler(stack, platform::ReadStamp())) *last = platform::ReadStamp();
}

class FrameEntry : public SessionTest {
 protected:
  void SetUp() override {
    gCaptureOptions.entry = EntryMode::kFrame;
    ASSERT_EQ(StartCAP(), 1);
  }
  void TearDown() override { gCaptureOptions = CaptureOptions{}; }
};

TEST_F(FrameEntry, BooksTheFunctionAndItsCallSiteFromTheStack) {
  const TwoCalls calls(0x140001000, 0x140009010, 0x140002000, 0x140001040);
  Call(calls.outer());
  Call(calls.inner());
  Return(calls.inner());
  Call(calls.inner());
  Return(calls.inner());
  Return(calls.outer());
  const FunctionStats* innerStats = StatsOf(OwnRecord(), 0x140002000);
  ASSERT_NE(innerStats, nullptr);
  EXPECT_EQ(innerStats->count, 2);
  EXPECT_EQ(innerStats->callers, (CallerMap{{0x140001040, 2}}));
  ASSERT_NE(StatsOf(OwnRecord(), 0x140001000), nullptr);
  EXPECT_EQ(StatsOf(OwnRecord(), 0x140001000)->callers, (CallerMap{{0x140009010, 1}}));
  EXPECT_EQ(DeepestNesting(*OwnRecord()), 2);
}

TEST_F(FrameEntry, EightThreadsGoOnWhileTheGlobalLocksAreHeld) {
  constexpr int kThreads = 8, kCalls = 20000;
  std::atomic<int> firstEventsDone{0};
  std::atomic<bool> go{false};
  std::vector<std::future<int>> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.push_back(std::async(std::launch::async, [&, t] {
      const TwoCalls calls(0x140001000 + 0x100 * static_cast<std::uint64_t>(t), 0x140009010, 0x140002000,
                           0x140001040);
      Call(calls.outer());  // makes the record: may take gThreadTableLock
      Call(calls.inner());
      Return(calls.inner());
      ++firstEventsDone;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        Call(calls.inner());
        Return(calls.inner());
      }
      Return(calls.outer());
      return StatsOf(OwnProfile(), 0x140002000)->count;  // the slot: no lock
    }));
  while (firstEventsDone.load() < kThreads) std::this_thread::yield();
  // Every lock that threads could share, held by another thread throughout.
  platform::LockGuard table(gThreadTableLock);
  platform::LockGuard symbols(gSymbolLock);
  go.store(true);
  for (auto& thread : threads) {
    ASSERT_EQ(thread.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a thread waits for a global lock";
    EXPECT_EQ(thread.get(), kCalls + 1);
  }
}

}  // namespace
