// The lock's takeover of a holder that ended holding it, when the lock
// passes on while a waiter looks at it. The waiter reads the word, which
// names the ended holder, and is held there (lock_seam.h) while another
// thread takes the lock over and holds it: the creation time it reads next
// is that live thread's. It must neither take the lock nor claim that
// time. Were it to claim it, the lock could pass on again before it gives
// the claim back, and what it gives back would then stand beside the next
// holder's id: that holder, live, would be taken for ended. The test passes
// the lock on at that moment too, so that a claim shows as two threads
// inside the lock at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sync.h"
#include "platform/win/lock_seam.h"

namespace {

platform::Lock gLock;
std::atomic<int> gInside{0};  // the threads inside gLock now, as they count themselves

// Waits for something the threads here are bound to do, however long.
template <typename Done>
void Until(Done done) {
  while (!done()) Sleep(1);
}

// A thread that takes the lock when told, and leaves it when told.
class Holder {
 public:
  Holder() : thread_([this] { Run(); }) {}
  ~Holder() {
    Do(kEnd);
    thread_.join();
  }
  void Take() { Do(kTake); }  // returns once it holds the lock
  void EnterAgain() { Do(kAgain); }  // a nested entry and leave, while it holds it
  void Leave() { Do(kLeave); }
  bool holds() const { return holds_; }

 private:
  enum Command { kNone, kTake, kAgain, kLeave, kEnd };
  void Do(Command command) {
    command_ = command;
    Until([this] { return command_ == kNone; });
  }
  void Run() {
    for (;;) {
      Until([this] { return command_ != kNone; });
      switch (command_.load()) {
        case kTake:
          gLock.Enter();
          ++gInside;
          holds_ = true;
          break;
        case kAgain:
          gLock.Enter();
          gLock.Leave();
          break;
        case kLeave:
          holds_ = false;
          --gInside;
          gLock.Leave();
          break;
        case kEnd:
          command_ = kNone;
          return;
        case kNone:
          break;
      }
      command_ = kNone;
    }
  }
  std::atomic<Command> command_{kNone};
  std::atomic<bool> holds_{false};
  std::thread thread_;
};

// The waiter under test, and what the lock's steps do on its thread.
std::atomic<DWORD> gWaiter{0};
std::atomic<int> gLooks{0};           // its first readings: each a look at the holder
std::atomic<int> gClaimsOfLive{0};    // its claims made while a live thread held the lock
Holder* gNext = nullptr;              // takes over from the ended holder
Holder* gAfterNext = nullptr;         // takes the lock from gNext while a claim stands

}  // namespace

void platform::LockTakeoverStep(TakeoverStep step) {
  if (GetCurrentThreadId() != gWaiter) return;
  if (step == TakeoverStep::kHolderRead) {
    // The first look: the lock passes from the ended holder to a live one.
    if (gLooks++ == 0) gNext->Take();
    return;
  }
  if (gInside > 0) ++gClaimsOfLive;
  if (gNext->holds() && !gAfterNext->holds()) {
    gNext->Leave();
    gAfterNext->Take();
  }
}

namespace {

TEST(LockTakeover, AWaiterThatFindsTheLockPassedOnBetweenItsReadingsLeavesTheLiveHolderBe) {
  gLock.Create();
  // Ends holding the lock. Its handle stays open, so that its id is given
  // to no other thread meanwhile.
  HANDLE ended = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        gLock.Enter();
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(ended, nullptr);
  WaitForSingleObject(ended, INFINITE);

  Holder next, afterNext;
  gNext = &next;
  gAfterNext = &afterNext;
  std::atomic<bool> waiterIn{false}, waiterMayLeave{false};
  std::atomic<int> othersInside{-1};
  std::thread waiter([&] {
    gWaiter = GetCurrentThreadId();
    gLock.Enter();
    othersInside = gInside.load();
    ++gInside;
    waiterIn = true;
    Until([&] { return waiterMayLeave.load(); });
    --gInside;
    gLock.Leave();
  });

  // The waiter looks at the live holder twice more, and waits on.
  Until([&] { return gLooks >= 3 || waiterIn; });
  EXPECT_FALSE(waiterIn) << "the waiter took the lock from a live holder";
  if (next.holds()) {
    next.EnterAgain();  // the lock is still its own
    next.Leave();
  }
  Until([&] { return waiterIn.load(); });
  EXPECT_EQ(othersInside, 0) << "the waiter got in while another thread held the lock";
  EXPECT_EQ(gClaimsOfLive, 0) << "the waiter claimed a live holder's creation time";

  waiterMayLeave = true;
  waiter.join();
  if (afterNext.holds()) afterNext.Leave();
  gWaiter = 0;
  CloseHandle(ended);
  gLock.Destroy();
}

}  // namespace
