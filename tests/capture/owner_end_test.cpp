// A thread killed in the middle of what the controller then waits for: a
// booking (its mark set), its record lock, gSymbolLock. StopCAP, DumpCAP and
// ClearCAP notice that it has ended and go on: its interrupted event is left
// unbooked, its open calls are closed at the stop as any ended thread's, and
// nothing of another thread is lost. The threads are held at those points,
// then killed (TerminateThread).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/failing_allocator.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000;
constexpr std::uint64_t kSite = 0x140009000;

// Runs `call` on a thread of its own and waits for it a minute at most: a
// call that does not return ends the program with a word (the fault looked
// for is a wait for ever). Plain system threads, as for the victims: the C++
// thread library's own per-thread locks are not safe beside threads killed
// wherever they are, and the test would then hang in its own harness.
void ReturnsInAMinute(const char* what, std::function<void()> call) {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* parameter) -> DWORD {
        (*static_cast<std::function<void()>*>(parameter))();
        return 0;
      },
      &call, 0, nullptr);
  if (thread == nullptr || WaitForSingleObject(thread, 60 * 1000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "%s has not returned in a minute\n", what);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);  // no exit handling: it may wait on the very lock
  }
  CloseHandle(thread);
}

// A thread that runs `work`, which ends by announcing that it stays where it
// is, and is killed there.
class Victim {
 public:
  explicit Victim(std::function<void(Victim&)> work) : work_(std::move(work)) {
    thread_ = CreateThread(nullptr, 0, &Victim::Run, this, 0, nullptr);
  }
  void Stay() {
    held_ = true;
    for (;;) Sleep(1000);
  }
  // Once `work` has reached its place (it stays, or waits in the
  // allocator), the thread is killed and its end waited for.
  void KillWhen(std::function<bool()> reached) {
    while (!reached()) Sleep(1);
    TerminateThread(thread_, 1);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  bool held() const { return held_; }
  ThreadProfile* record = nullptr;

 private:
  static DWORD WINAPI Run(void* victim) {
    auto& self = *static_cast<Victim*>(victim);
    self.work_(self);
    return 0;
  }
  std::function<void(Victim&)> work_;
  std::atomic<bool> held_{false};
  HANDLE thread_ = nullptr;
};

// Threads that keep one processor busy, and put there whoever asks: every
// time that thread gives the processor away, one of them runs out its time
// slice before it gets it back.
class BusyProcessor {
 public:
  static constexpr int kSpinners = 2;
  BusyProcessor() {
    DWORD_PTR process = 0, system = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
    mask_ = process & (~process + 1);  // its lowest processor
    for (HANDLE& spinner : spinners_) {
      spinner = CreateThread(
          nullptr, 0,
          [](void* quit) -> DWORD {
            while (!static_cast<std::atomic<bool>*>(quit)->load(std::memory_order_relaxed)) {
            }
            return 0;
          },
          &quit_, CREATE_SUSPENDED, nullptr);
      SetThreadAffinityMask(spinner, mask_);
      ResumeThread(spinner);
    }
  }
  ~BusyProcessor() {
    quit_ = true;
    for (HANDLE spinner : spinners_) {
      WaitForSingleObject(spinner, INFINITE);
      CloseHandle(spinner);
    }
  }
  void Join() const { SetThreadAffinityMask(GetCurrentThread(), mask_); }

 private:
  DWORD_PTR mask_ = 1;
  std::atomic<bool> quit_{false};
  HANDLE spinners_[kSpinners] = {};
};

class OwnerEnd : public SessionTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(StartCAP(), 1);
    Enter(A, 1, 2);  // this thread's call, open at the stop
  }
  // `first` runs on the stopping thread before the stop.
  void Stop(std::function<void()> first = [] {}) {
    int stopped = 0;
    ReturnsInAMinute("StopCAP", [&stopped, &first] {
      first();
      fake_clock::SetStamp(10);  // the stop's stamp (the clock is the calling thread's)
      stopped = StopCAP();
    });
    EXPECT_EQ(stopped, 1);
    fake_clock::SetStamp(20, 1);
  }
  // The rest of the controller's calls, then this thread's record whole.
  void DumpAndClear() {
    int dumped = 0;
    const std::wstring path = scratch_.File(L"report.txt").wstring();
    ReturnsInAMinute("DumpCAP", [&] { dumped = DumpCAP(path.c_str()); });
    EXPECT_EQ(dumped, 1);
    ReturnsInAMinute("ClearCAP", [] { ClearCAP(); });
  }
  void ExpectOwnCallClosedAtTheStop() {
    const FunctionStats* a = StatsOf(OwnRecord(), A);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(a->selfCycles, 10 - 2);
  }
  report_files::Scratch scratch_;
};

// Killed while it books the entry into B, held in the allocation of B's
// statistics: B is not booked, and the call into A it had open is closed at
// the stop.
TEST_F(OwnerEnd, AThreadKilledInsideABooking) {
  Victim victim([](Victim& self) {
    Enter(A, 1, 2);
    self.record = OwnProfile();
    failing_allocator::HoldNext();
    Enter(B, 3, 4);
  });
  victim.KillWhen([] { return failing_allocator::Holding(); });
  failing_allocator::Release();  // for the allocations to come; the holder is gone
  Stop();
  ThreadProfile* record = victim.record;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->top, &record->frames[0]);
  EXPECT_EQ(StatsOf(record, B), nullptr);
  const FunctionStats* a = StatsOf(record, A);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(a->openCount, 0);
  EXPECT_EQ(a->selfCycles, 10 - 2);
  ExpectOwnCallClosedAtTheStop();
  DumpAndClear();
}

// Killed while it counts a call from a new call site, after the call was
// pushed: the call is closed at the stop, its call site is not counted.
TEST_F(OwnerEnd, AThreadKilledWhileItCountsACallSite) {
  Victim victim([](Victim& self) {
    Enter(A, 0, 1, 2);
    Exit(3, 4);
    self.record = OwnProfile();
    failing_allocator::HoldNext();
    Enter(A, kSite, 5, 6);
  });
  victim.KillWhen([] { return failing_allocator::Holding(); });
  failing_allocator::Release();
  Stop();
  const FunctionStats* a = StatsOf(victim.record, A);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->count, 2);
  EXPECT_EQ(a->openCount, 0);
  EXPECT_EQ(a->recursions, 0);
  EXPECT_TRUE(a->callers.empty());
  EXPECT_EQ(victim.record->top, &victim.record->frames[0]);
  DumpAndClear();
}

// Killed holding its record lock (as for an event that comes while capture
// is not running), and, apart, holding gSymbolLock (as in a stack walk,
// which the report's name lookups need too).
TEST_F(OwnerEnd, AThreadKilledHoldingALock) {
  struct Case {
    const char* what;
    std::function<void(ThreadProfile&)> hold;
  };
  const Case cases[] = {
      {"its record lock", [](ThreadProfile& record) { ASSERT_TRUE(record.access.lock.EnterAsOwner()); }},
      {"gSymbolLock", [](ThreadProfile&) { gSymbolLock.EnterQuietly(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (CapState() != CAP_RUNNING) {
      ASSERT_EQ(StartCAP(), 1);
      Enter(A, 1, 2);
    }
    Victim victim([&c](Victim& self) {
      Enter(A, 1, 2);
      self.record = OwnProfile();
      c.hold(*self.record);
      self.Stay();
    });
    victim.KillWhen([&victim] { return victim.held(); });
    Stop();
    const FunctionStats* a = StatsOf(victim.record, A);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->count, 1);
    ExpectOwnCallClosedAtTheStop();
    DumpAndClear();
    // The lock is whole again: another thread takes it, also quietly.
    ReturnsInAMinute("gSymbolLock", [] {
      gSymbolLock.EnterQuietly();
      gSymbolLock.Leave();
    });
  }
}

// Owners killed in the middle of their bookings, then the stop on a
// processor that busy threads share, where each turn of a wait gives the
// processor away for a whole time slice. The stop asks about each owner
// after a few milliseconds, not after a count of turns (seconds each: past
// the minute for these sixteen), and settles every record.
TEST_F(OwnerEnd, AStopBesideBusyThreadsAsksAboutEndedOwnersSoon) {
  constexpr int kVictims = 16;
  std::vector<ThreadProfile*> records;
  for (int i = 0; i < kVictims; ++i) {
    Victim victim([](Victim& self) {
      Enter(A, 1, 2);
      self.record = OwnProfile();
      OwnerMark booking(self.record->access);
      self.Stay();
    });
    victim.KillWhen([&victim] { return victim.held(); });
    records.push_back(victim.record);
  }
  {
    BusyProcessor busy;
    Stop([&busy] { busy.Join(); });
  }
  for (const ThreadProfile* record : records) {
    const FunctionStats* a = StatsOf(record, A);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(a->openCount, 0);
    EXPECT_EQ(record->access.busy.load(), 0);
  }
  ExpectOwnCallClosedAtTheStop();
  DumpAndClear();
}

}  // namespace
