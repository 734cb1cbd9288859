// A thread killed in the middle of what the controller then waits for: a
// booking (its mark set), its record lock, gSymbolLock. StopCAP, DumpCAP and
// ClearCAP notice that it has ended and go on: its interrupted event is left
// unbooked, its open calls are closed at the stop as any ended thread's, and
// nothing of another thread is lost. The threads are held at those points,
// then killed (TerminateThread). The bookings' ordering points are among
// them: this program builds the bookings with TUPO_ORDER_SEAM, so that a
// thread can be held between two ordered stores.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/failing_allocator.h"
#include "tests/support/json_reader.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"
#include "tests/support/trace_checks.h"

// The ordering points of the bookings (attribution.cpp): once armed for a
// thread, the point it passes after `skip` others holds it there for good.
namespace ordering {
std::atomic<std::uint32_t> gThread{0};
std::atomic<int> gSkip{0};
std::atomic<bool> gHolding{false};
void HoldAtPoint(int skip) {
  gSkip = skip;
  gThread = platform::CurrentThreadId();
}
}  // namespace ordering

void AtOrderingPoint() {
  if (platform::CurrentThreadId() != ordering::gThread || ordering::gSkip-- > 0) return;
  ordering::gHolding = true;
  for (;;) Sleep(1000);
}

namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000, C = 0x140003000;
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

// Per function address, the count of each row in the thread's section of a
// report dumped with FMT_ADDRESS alone.
std::map<std::uint64_t, int> CountsInReport(const std::string& report, std::uint32_t thread) {
  std::map<std::uint64_t, int> counts;
  std::istringstream in(report);
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Profile for thread\t", 0) == 0) {
      inSection = std::stoul(line.substr(19)) == thread;
    } else if (line.empty()) {
      inSection = false;
    } else if (inSection && line.rfind("Count\t", 0) != 0) {
      std::istringstream cells(line);
      std::string count, address;
      std::getline(cells, count, '\t');
      std::getline(cells, address, '\t');
      counts[std::stoull(address, nullptr, 16)] = std::stoi(count);
    }
  }
  return counts;
}

// Killed at each ordering point of a push (the entry into B from A, into
// the frame an earlier call into C from A left): the stop closes B's call
// as entered, or B's entry is not booked at all, and C's frame's words are
// never read for it (C was called once, and closed). The dump shows the
// same. The points before the new frame becomes the top leave B unbooked,
// the others booked; the loop ends at the push that no point held.
TEST_F(OwnerEnd, AThreadKilledInsideAPush) {
  bool sawUnbooked = false, sawBooked = false;
  for (int point = 0;; ++point) {
    SCOPED_TRACE("killed at ordering point " + std::to_string(point) + " of the push");
    if (CapState() != CAP_RUNNING) {
      ASSERT_EQ(StartCAP(), 1);
      Enter(A, 1, 2);
    }
    std::atomic<bool> pushed{false};
    ordering::gHolding = false;
    Victim victim([point, &pushed](Victim& self) {
      Enter(A, 1, 2);
      Enter(C, 3, 4);
      Exit(5, 6);
      self.record = OwnProfile();
      ordering::HoldAtPoint(point);
      Enter(B, 7, 8);
      ordering::gThread = 0;
      pushed = true;
      self.Stay();
    });
    victim.KillWhen([&] { return ordering::gHolding || victim.held(); });
    ordering::gThread = 0;
    Stop();
    ThreadProfile* record = victim.record;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->top, &record->frames[0]);
    const FunctionStats* a = StatsOf(record, A);
    const FunctionStats* c = StatsOf(record, C);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(a->openCount, 0);
    EXPECT_EQ(c->count, 1);
    EXPECT_EQ(c->openCount, 0);
    EXPECT_EQ(c->selfCycles, 5 - 4);
    EXPECT_EQ(c->hierCycles, 5 - 4);
    const FunctionStats* b = StatsOf(record, B);
    const int bookedB = b != nullptr ? b->count : 0;
    if (bookedB == 0) {
      sawUnbooked = true;
    } else {
      sawBooked = true;
      EXPECT_EQ(b->count, 1);
      // From its entry to the stop; the entry's last reading only once the
      // push was done.
      EXPECT_EQ(b->selfCycles, 10 - (pushed ? 8 : 7));
      EXPECT_EQ(b->hierCycles, b->selfCycles);
      EXPECT_EQ(b->openCount, 0);
    }
    ExpectOwnCallClosedAtTheStop();

    FormatProfiler(FMT_ADDRESS);
    const std::wstring path = scratch_.File(L"push-" + std::to_wstring(point) + L".txt").wstring();
    int dumped = 0;
    ReturnsInAMinute("DumpCAP", [&] { dumped = DumpCAP(path.c_str()); });
    EXPECT_EQ(dumped, 1);
    FormatProfiler(TUPO_DEFAULT_FORMAT);
    std::map<std::uint64_t, int> counts = CountsInReport(report_files::ReadBytes(path), record->threadId);
    EXPECT_EQ(counts[A], 1);
    EXPECT_EQ(counts[C], 1);
    EXPECT_EQ(counts[B], bookedB);
    DumpAndClear();
    if (pushed) break;
    ASSERT_LT(point, 20) << "no push done";
  }
  EXPECT_TRUE(sawUnbooked) << "no ordering point before the new frame became the top";
  EXPECT_TRUE(sawBooked);
}

// With the trace, in a buffer of two events that is full: killed at each
// ordering point of an exit that keeps its event (written over the oldest),
// and of the entry before it. What the buffer holds stays readable: whole
// events, oldest first, the one being written over either whole or gone,
// and the dump writes them.
class OwnerEndTraced : public ::testing::Test {
 protected:
  LibrarySession session_{"trace=on:trace_min_ns=0:trace_events=2"};
  report_files::Scratch scratch_;
};

TEST_F(OwnerEndTraced, AThreadKilledInsideAnAppendLeavesAReadableTrace) {
  struct Event {
    std::uint64_t function;
    std::int64_t begin, duration;
    bool operator==(const Event& other) const {
      return function == other.function && begin == other.begin && duration == other.duration;
    }
  };
  bool sawAppendCut = false;
  for (int point = 0;; ++point) {
    SCOPED_TRACE("killed at ordering point " + std::to_string(point));
    if (CapState() != CAP_RUNNING) ASSERT_EQ(StartCAP(), 1);
    std::atomic<bool> done{false};
    ordering::gHolding = false;
    Victim victim([point, &done](Victim& self) {
      Enter(A, 1, 2);
      Exit(3, 4);
      Enter(A, 5, 6);
      Exit(7, 8);  // the buffer is full
      self.record = OwnProfile();
      ordering::HoldAtPoint(point);
      Enter(B, 9, 10);
      Exit(13, 14);
      ordering::gThread = 0;
      done = true;
      self.Stay();
    });
    victim.KillWhen([&] { return ordering::gHolding || victim.held(); });
    ordering::gThread = 0;
    int stopped = 0;
    ReturnsInAMinute("StopCAP", [&stopped] {
      fake_clock::SetStamp(20);
      stopped = StopCAP();
    });
    ASSERT_EQ(stopped, 1);
    ThreadProfile* record = victim.record;
    ASSERT_NE(record, nullptr);

    // In the order of their ends, without gaps but for one lost: the first
    // two calls, then B's, closed by its exit or by the stop (from its
    // entry's last reading, or its first where that was not stored yet).
    std::vector<Event> held;
    {
      RecordGuard guard(*record);
      for (const TraceEvent& event : trace_checks::HeldEvents(*record)) {
        EXPECT_EQ(event.Depth(), 1);
        held.push_back(Event{event.Function(), event.begin, event.duration});
      }
    }
    const Event first{A, 1, 1}, second{A, 5, 1};
    const bool closedByExit = !held.empty() && held.back() == Event{B, 9, 3};
    const bool closedByStop = !held.empty() && (held.back() == Event{B, 9, 10} || held.back() == Event{B, 9, 11});
    if (closedByExit || closedByStop) {
      EXPECT_EQ(held, (std::vector<Event>{second, held.back()}));
    } else {
      // B's event was cut short, or B never closed: what was held before.
      sawAppendCut = sawAppendCut || held.size() == 1;
      if (held.size() == 1)
        EXPECT_EQ(held, std::vector<Event>{second});
      else
        EXPECT_EQ(held, (std::vector<Event>{first, second}));
    }

    // The dump reads the same.
    FormatProfiler(FMT_ADDRESS);
    const std::wstring path = scratch_.File(L"trace-" + std::to_wstring(point) + L".json").wstring();
    int dumped = 0;
    ReturnsInAMinute("DumpCAPTrace", [&] { dumped = DumpCAPTrace(path.c_str()); });
    ASSERT_EQ(dumped, 1);
    const json::Value trace = json::Parse(report_files::ReadBytes(path));
    std::size_t events = 0;
    for (const json::Value& event : trace["traceEvents"].items)
      if (event["ph"].String() == "X" && static_cast<std::uint32_t>(event["tid"].Number()) == record->threadId) ++events;
    EXPECT_EQ(events, held.size());
    FormatProfiler(TUPO_DEFAULT_FORMAT);
    ReturnsInAMinute("ClearCAP", [] { ClearCAP(); });
    if (done) break;
    ASSERT_LT(point, 30) << "no exit done";
  }
  EXPECT_TRUE(sawAppendCut) << "no ordering point inside the append";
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
