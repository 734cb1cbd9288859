// Memory that runs out while DumpPoll works: at every allocation the dump
// makes, in turn, one fails. The dump then reports 0 and keeps the Sampler
// with its hits, and a later dump writes the full report.
#include <atomic>
#include <cstdlib>
#include <new>

#include "sampling/hit_table.h"
#include "sampling/sampler.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/fake_sampling.h"
#include "tests/support/report_files.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/session.h"


namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000;

class PollAllocationFailure : public SessionTest {
 protected:
  void SetUp() override {
    fake_sampling::Reset();
    fake_debug_help::Reset();
    fake_debug_help::AddSymbol(A, 0x100, L"a_function_name_longer_than_any_short_string");
    fake_debug_help::AddSymbol(B, 0x100, L"another_function_name_longer_than_any_short_string");
    fake_debug_help::AddModule(0x140000000, 0x10000, "a_module_name_longer_than_any_short_string");
    fake_debug_help::AddLine(A, 0x200, L"C:\\a\\source\\file\\name\\longer\\than\\any\\short\\string.cpp", 12);
    ASSERT_EQ(StartPoll(), 1);
    ASSERT_EQ(StopPoll(), 1);
    BookSample(*gSampler, A + 0x10);
    BookSample(*gSampler, B + 0x20);
    InitProfiler(nullptr);
    FormatProfiler(TUPO_DEFAULT_FORMAT | FMT_ADDRESS);  // FMT_CLEAR set
  }
  void TearDown() override { ClearPoll(); }

  report_files::Scratch scratch_;
};

TEST_F(PollAllocationFailure, EveryFailurePointKeepsTheData) {
  const std::wstring path = scratch_.File(L"poll.txt").wstring();
  Sampler* sampler = gSampler;
  int failurePoints = 0;
  for (long k = 0;; ++k) {
    failing_allocator::Arm(k);
    const int result = DumpPoll(path.c_str());
    failing_allocator::Disarm();
    if (failing_allocator::Failures() == 0) {
      EXPECT_EQ(result, 1);  // no allocation failed: the report is complete
      break;
    }
    ++failurePoints;
    ASSERT_EQ(result, 0) << "allocation " << k << " failed, yet the report was called written";
    ASSERT_EQ(PollState(), static_cast<std::uint32_t>(POLL_STOPPED)) << k;
    ASSERT_EQ(gSampler, sampler) << k;
    ASSERT_EQ(CountEntries(*gSampler), 2u) << k;
  }
  EXPECT_GT(failurePoints, 5);
  const std::string report = report_files::ReadBytes(scratch_.File(L"poll.txt"));
  EXPECT_NE(report.find("another_function_name_longer_than_any_short_string + 20"), std::string::npos) << report;
  EXPECT_EQ(PollState(), static_cast<std::uint32_t>(POLL_IDLE));
}

}  // namespace
