// Memory that runs out while DumpCAP writes: at every allocation the dump
// makes, in turn, one fails. The dump then reports 0, holds no lock and
// keeps the data, and a later dump writes the full report.
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "tests/support/fake_debug_help.h"
#include "tests/support/report_files.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/session.h"


namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000;

class ReportAllocationFailure : public SessionTest {
 protected:
  void SetUp() override {
    fake_debug_help::Reset();
    fake_debug_help::AddSymbol(A, 0x100, L"a_function_name_longer_than_any_short_string");
    fake_debug_help::AddSymbol(B, 0x100, L"another_function_name_longer_than_any_short_string");
    fake_debug_help::AddModule(0x140000000, 0x10000, "a_module_name_longer_than_any_short_string");
    fake_debug_help::AddLine(A, 0x200, L"C:\\a\\source\\file\\name\\longer\\than\\any\\short\\string.cpp", 12);
    ASSERT_EQ(StartCAP(), 1);
    Enter(A, A + 0x40, 100, 200);
    Enter(B, A + 0x20, 300, 400);
    Exit(500, 600);
    Exit(700, 800);
    ASSERT_EQ(StopCAP(), 1);
    InitProfiler(nullptr);
    FormatProfiler(TUPO_DEFAULT_FORMAT | FMT_ADDRESS);  // FMT_CLEAR set
  }

  report_files::Scratch scratch_;
};

TEST_F(ReportAllocationFailure, EveryFailurePointKeepsTheData) {
  const std::wstring path = scratch_.File(L"cap.txt").wstring();
  int failurePoints = 0;
  for (long k = 0;; ++k) {
    failing_allocator::Arm(k);
    const int result = DumpCAP(path.c_str());
    failing_allocator::Disarm();
    if (failing_allocator::Failures() == 0) {
      EXPECT_EQ(result, 1);  // no allocation failed: the report is complete
      break;
    }
    ++failurePoints;
    ASSERT_EQ(result, 0) << "allocation " << k << " failed, yet the report was called written";
    ASSERT_EQ(CapState(), static_cast<std::uint32_t>(CAP_STOPPED)) << k;
    ASSERT_EQ(OwnRecord()->functions.size(), 2u) << k;
    // Both locks were left: another thread can take them.
    std::thread([] {
      gThreadTableLock.Enter();
      gThreadTableLock.Leave();
      gSymbolLock.Enter();
      gSymbolLock.Leave();
    }).join();
  }
  EXPECT_GT(failurePoints, 10);
  const std::string report = report_files::ReadBytes(scratch_.File(L"cap.txt"));
  EXPECT_NE(report.find("another_function_name_longer_than_any_short_string"), std::string::npos);
  EXPECT_NE(report.find("Profile report generated in "), std::string::npos);
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_IDLE));
}

}  // namespace
