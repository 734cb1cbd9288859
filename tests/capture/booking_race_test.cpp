// The controlling thread and a thread in the middle of booking an event: a
// stop or a clear waits for the booking to end, then finds the record whole.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/failing_allocator.h"
#include "tests/support/session.h"

namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000;

TEST(BookingRace, StopAndClearWaitForABookingUnderWay) {
  struct Case {
    const char* name;
    std::function<void()> control;
    std::int32_t closedCalls;  // of B, afterwards
  };
  const Case cases[] = {
      {"StopCAP", [] { StopCAP(); }, 1},
      {"ClearCAP", [] { ClearCAP(); }, -1},  // B's statistics are gone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibrarySession session;
    ASSERT_EQ(StartCAP(), 1);
    ThreadProfile* record = nullptr;
    std::thread owner([&record] {
      Enter(A, 1, 2);  // the record exists, A's statistics too
      record = OwnProfile();
      failing_allocator::HoldNext();
      Enter(B, 3, 4);  // B's statistics are allocated inside the booking
    });
    while (!failing_allocator::Holding()) std::this_thread::yield();
    auto control = std::async(std::launch::async, [&c] {
      fake_clock::SetStamp(10);  // the stop's stamp
      c.control();
    });
    EXPECT_EQ(control.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "it went on while the booking was under way";
    failing_allocator::Release();
    control.get();
    owner.join();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->top, &record->frames[0]);
    const FunctionStats* b = StatsOf(record, B);
    if (c.closedCalls < 0) {
      EXPECT_EQ(b, nullptr);
      EXPECT_TRUE(record->functions.empty());
    } else {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->count, c.closedCalls);
      EXPECT_EQ(b->openCount, 0);
      // Closed at the stop, 10, from B's start: its last reading, 4, or,
      // when the stop came before that was stored, the entry's own, 3.
      EXPECT_TRUE(b->selfCycles == 10 - 4 || b->selfCycles == 10 - 3) << b->selfCycles;
    }
  }
}

// A thread that runs what it is given, one task at a time, and stays, so
// that its record and its id stay with it.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {
    Run([this] { id_ = platform::CurrentThreadId(); });
  }
  ~Worker() {
    Post(nullptr);
    thread_.join();
  }
  void Run(std::function<void()> task) {
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    Post([&task, &done] {
      task();
      done.set_value();
    });
    ran.wait();
  }
  std::uint32_t id() const { return id_; }

 private:
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> guard(mutex_);
    task_ = std::move(task);
    posted_ = true;
    wake_.notify_one();
  }
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> guard(mutex_);
        wake_.wait(guard, [this] { return posted_; });
        posted_ = false;
        task = std::move(task_);
      }
      if (!task) return;
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> task_;
  bool posted_ = false;
  std::uint32_t id_ = 0;
  std::thread thread_;
};

// ClearCAP makes capture idle before it empties any record: an event that
// comes while it empties the others books nothing into one already emptied,
// so every record is empty when it returns. The clear is held inside the
// second record it empties, after the first.
TEST(BookingRace, ClearIsIdleBeforeItEmptiesAnyRecord) {
  LibrarySession session;
  ASSERT_EQ(StartCAP(), 1);
  Worker one, two;
  for (Worker* worker : {&one, &two}) worker->Run([] { Enter(A, 1, 2); });
  ClearCAP();  // both records stay, emptied
  ASSERT_EQ(StartCAP(), 1);
  Worker& first = one.id() < two.id() ? one : two;  // the clear empties its record first
  Worker& second = &first == &one ? two : one;
  second.Run([] { Enter(B, 3, 4); });  // something to free when its record is emptied
  ThreadProfile* record = nullptr;
  first.Run([&record] { record = OwnProfile(); });
  ASSERT_NE(record, nullptr);

  std::thread controller([] {
    failing_allocator::HoldNextDeleteHere();
    ClearCAP();
  });
  while (!failing_allocator::Holding()) std::this_thread::yield();
  first.Run([] { Enter(A, 5, 6); });  // while the clear is at the second record
  failing_allocator::Release();
  controller.join();
  EXPECT_TRUE(record->functions.empty());
  EXPECT_EQ(record->top, &record->frames[0]);
}

}  // namespace
