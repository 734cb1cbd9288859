// The exported control functions: state machine, return values and the two
// words, called as a host would call them (linked directly here).
#include "tests/support/fake_debug_help.h"
#include "tests/support/session.h"

namespace {

class ControlSurface : public SessionTest {
 protected:
  void SetUp() override {
    fake_debug_help::Reset();
    fake_clock::SetStamp(100, 1);  // every reading a new value
  }
  void Reach(std::uint32_t state) {
    if (state == CAP_RUNNING || state == CAP_STOPPED) {
      ASSERT_EQ(StartCAP(), 1);
    }
    if (state == CAP_STOPPED) {
      ASSERT_EQ(StopCAP(), 1);
    }
    ASSERT_EQ(CapState(), state);
  }
};

enum class Call { Start, Stop, Clear };

struct Transition {
  std::uint32_t from;
  Call call;
  int result;  // -1 for the functions without one
  std::uint32_t to;
  bool takesStartStamp;
  bool takesStopStamp;
};

TEST_F(ControlSurface, CallAttributedStateMachine) {
  const Transition table[] = {
      {CAP_IDLE, Call::Start, 1, CAP_RUNNING, true, false},
      {CAP_RUNNING, Call::Start, 0, CAP_RUNNING, false, false},
      {CAP_STOPPED, Call::Start, 1, CAP_RUNNING, false, false},
      {CAP_IDLE, Call::Stop, 0, CAP_IDLE, false, false},
      {CAP_RUNNING, Call::Stop, 1, CAP_STOPPED, false, true},
      {CAP_STOPPED, Call::Stop, 0, CAP_STOPPED, false, false},
      {CAP_IDLE, Call::Clear, -1, CAP_IDLE, false, false},
      {CAP_RUNNING, Call::Clear, -1, CAP_IDLE, false, false},
      {CAP_STOPPED, Call::Clear, -1, CAP_IDLE, false, false},
  };
  for (const Transition& t : table) {
    SCOPED_TRACE(::testing::Message() << "from " << t.from << " call " << static_cast<int>(t.call));
    ClearCAP();
    SetPollState(POLL_STOPPED);  // the other mode's nibble must never move
    Reach(t.from);
    const std::int64_t start = gCapStartStamp, stop = gCapStopStamp;
    int result = -1;
    switch (t.call) {
      case Call::Start: result = StartCAP(); break;
      case Call::Stop: result = StopCAP(); break;
      case Call::Clear: ClearCAP(); break;
    }
    EXPECT_EQ(result, t.result);
    EXPECT_EQ(CapState(), t.to);
    EXPECT_EQ(PollState(), static_cast<std::uint32_t>(POLL_STOPPED));
    EXPECT_EQ(gCapStartStamp != start, t.takesStartStamp);
    EXPECT_EQ(gCapStopStamp != stop, t.takesStopStamp);
  }
}

TEST_F(ControlSurface, PausesAccumulateIntoOneInterval) {
  EXPECT_EQ(StartCAP(), 1);
  const std::int64_t firstStart = gCapStartStamp;
  EXPECT_EQ(StopCAP(), 1);
  EXPECT_EQ(StartCAP(), 1);
  EXPECT_EQ(StopCAP(), 1);
  const std::int64_t lastStop = gCapStopStamp;
  EXPECT_EQ(gCapStartStamp, firstStart);
  EXPECT_GT(lastStop, firstStart);
  // A clear keeps both stamps; the next start from idle takes a new one.
  ClearCAP();
  EXPECT_EQ(gCapStartStamp, firstStart);
  EXPECT_EQ(gCapStopStamp, lastStop);
  EXPECT_EQ(StopCAP(), 0);
  EXPECT_EQ(StartCAP(), 1);
  EXPECT_GT(gCapStartStamp, lastStop);
}

TEST_F(ControlSurface, QueryCombinesOptionsAndStates) {
  EXPECT_EQ(QueryProfiler(), 0x17AD0000);
  ASSERT_EQ(StartCAP(), 1);
  SetPollState(POLL_STOPPED);
  EXPECT_EQ(QueryProfiler(), 0x17AD0021);

  FormatProfiler(0x0001FFFF);  // bits 0 to 16: only the option bit stays
  EXPECT_EQ(QueryProfiler(), 0x00010021);
  EXPECT_EQ(FormatFlags.load(), 0x00010000u);

  FormatProfiler(static_cast<int>(0x80000000u | FMT_CLEAR));  // meaningless bits are kept
  EXPECT_LT(QueryProfiler(), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(QueryProfiler()), 0x90000021u);

  // Changing one option: read, mask off the states, write back.
  FormatProfiler(TUPO_DEFAULT_FORMAT);
  FormatProfiler((QueryProfiler() & ~0xFFFF) | FMT_TICKS);
  EXPECT_EQ(QueryProfiler() & ~0xFFFF, TUPO_DEFAULT_FORMAT | FMT_TICKS);
}

TEST_F(ControlSurface, OnlyTheFirstInitProfilerActs) {
  wchar_t first[] = L"C:\\symbols";
  wchar_t second[] = L"D:\\other";
  EXPECT_EQ(InitProfiler(first), 1);
  EXPECT_EQ(InitProfiler(second), 1);
  EXPECT_EQ(InitProfiler(nullptr), 1);
  const fake_debug_help::Calls& calls = fake_debug_help::Counts();
  EXPECT_EQ(calls.setOptions, 1);
  EXPECT_EQ(calls.options, 0x16u);
  EXPECT_EQ(calls.initialize, 1);
  EXPECT_EQ(calls.searchPath, L"C:\\symbols");
  EXPECT_NE(gSymProcess, nullptr);
}

}  // namespace
