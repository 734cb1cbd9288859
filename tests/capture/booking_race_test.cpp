// The controlling thread and a thread in the middle of booking an event: a
// stop or a clear waits for the booking to end, then finds the record whole.
#include <chrono>
#include <functional>
#include <future>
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

}  // namespace
