// Load and unload handlers and the tick calibration, with scripted clocks.
#include "control/calibration.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/session.h"

namespace {

TEST(Lifecycle, TupoVariableStartsCaptureAtLoadOnlyForItsThreeWords) {
  struct Case {
    const char* value;  // null: unset
    bool starts;
  };
  const Case cases[] = {{nullptr, false}, {"", false},    {"1", false},      {"true", false},
                        {"YES", true},    {"On", true},   {"StartUp", true}, {"startup ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    test_env::Scoped variable("tupo", c.value);
    ProfilerState.store(0);
    gCapStartStamp = 0;
    fake_clock::SetTick(0, 1000);
    fake_clock::SetStamp(16, 32000000);
    ASSERT_TRUE(OnProcessAttach());
    EXPECT_EQ(CapState(), c.starts ? static_cast<std::uint32_t>(CAP_RUNNING) : 0u);
    // The start stamp is taken after the calibration's two readings.
    EXPECT_EQ(gCapStartStamp, c.starts ? 16 + 2 * 32000000 : 0);
    OnProcessDetach();
  }
}

TEST(Lifecycle, UnloadEndsSymbolUseOnlyAfterInitProfilerAndClearsOnlyPolling) {
  test_env::Scoped variable("tupo", nullptr);
  for (bool initialised : {false, true}) {
    fake_debug_help::Reset();
    ProfilerState.store(0);
    gSymProcess = nullptr;
    fake_clock::SetTick(0, 1000);
    fake_clock::SetStamp(16, 32000000);
    ASSERT_TRUE(OnProcessAttach());
    if (initialised) InitProfiler(nullptr);
    ASSERT_EQ(StartCAP(), 1);
    Enter(0x140001000, 0, 1);  // a record to free
    SetPollState(POLL_STOPPED);
    OnProcessDetach();
    EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_RUNNING));
    EXPECT_EQ(PollState(), static_cast<std::uint32_t>(POLL_IDLE));
    EXPECT_EQ(gSymProcess, nullptr);
    EXPECT_EQ(fake_debug_help::Counts().cleanup, initialised ? 1 : 0);
  }
  ProfilerState.store(0);
}

TEST(Calibration, MeasuresMicrosecondsPerTickAcrossAClockWrap) {
  // Ticks advance 7 ms per reading: the wait ends at +1001, the last reading
  // is +1008 ms. Two counter readings 1008 * 16000 units apart make
  // 1,008,000 ticks in 1008 ms: one microsecond per tick.
  for (std::uint32_t startTick : {0u, 0xFFFFFE00u, 0xFFFFFFFFu}) {
    fake_clock::SetTick(startTick, 7);
    fake_clock::SetStamp(5000, 1008 * 16000);
    EXPECT_DOUBLE_EQ(CalibrateTicks(), 1.0) << std::hex << startTick;
  }
  fake_clock::SetTick(0, 1000);            // 2000 ms from first to last reading
  fake_clock::SetStamp(0, 5000000000LL);  // a 2.5 GHz counter over those two seconds
  EXPECT_DOUBLE_EQ(CalibrateTicks(), 0.0064);
}

TEST(Lifecycle, LoadMeasuresTheTickOnce) {
  LibrarySession session;
  ASSERT_TRUE(session.attached());
  EXPECT_DOUBLE_EQ(gMicroSecsPerTick, 1.0);
}

}  // namespace
