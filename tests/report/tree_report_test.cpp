// The call tree file (DumpCAPTree), byte for byte, from trees with known
// contents: scripted counter readings, 2.5 microseconds per tick, a fixed
// date and version word, and a debug-help library with known names. And the
// rules it shares with DumpCAP: state, paths, write failures; except that it
// never discards the data.
#include <map>
#include <thread>

#include "report/tree_report.h"
#include "state/profiler_state.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/fake_system.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

namespace {

using report_files::OnDisk;
using report_files::ReadBytes;

constexpr std::uint64_t Main = 0x140001000, Parse = 0x140001100, Emit = 0x140001200, Draw = 0x140002000;
constexpr std::uint64_t kOutside = 0x7FF800001234;

class TreeReport : public ::testing::Test {
 protected:
  explicit TreeReport(const char* options = "tree=on") : session_(options) {}
  void SetUp() override {
    fake_system::Reset();
    fake_debug_help::Reset();
    fake_debug_help::AddModule(0x140000000, 0x10000, "app");
    fake_debug_help::AddSymbol(Main, 0x100, L"Main");
    fake_debug_help::AddSymbol(Parse, 0x100, L"Parse");
    fake_debug_help::AddSymbol(Emit, 0x100, L"Emit");
    fake_debug_help::AddSymbol(Draw, 0x100, L"Draw");
    fake_debug_help::AddLine(Main, 0x100, L"C:\\src\\app.cpp", 10);
    fake_debug_help::AddLine(Parse, 0x100, L"C:\\src\\parse.cpp", 40);
    fake_debug_help::AddLine(Emit, 0x100, L"C:\\src\\emit.cpp", 70);
    mainId_ = platform::CurrentThreadId();
  }
  void TearDown() override { gCaptureOptions.treeNodeLimit = 1000000; }

  // This thread: Main calls Emit, which calls Parse, then Parse twice
  // itself; Emit is called first but lies above Parse. A helper thread:
  // Draw calls Parse. A third thread calls Parse once and never nests.
  void Capture() {
    fake_clock::SetStamp(1000);
    ASSERT_EQ(StartCAP(), 1);
    Enter(Main, kOutside, 1000, 1100);
    Enter(Emit, Main + 0x7C, 17100, 17200);
    Enter(Parse, Emit + 0x1F, 33200, 33300);
    Exit(49300, 49400);  // Parse: 1000 ticks
    Exit(65400, 65500);  // Emit: 2000 ticks of its own
    Enter(Parse, Main + 0x2A, 81500, 81600);
    Exit(113600, 113700);  // 2000 ticks
    Enter(Parse, Main + 0x58, 129700, 129800);
    Exit(161800, 161900);  // 2000 ticks
    Exit(177900, 178000);  // Main: 4000 ticks of its own, 11000 in all
    std::thread([this] {
      helperId_ = platform::CurrentThreadId();
      Enter(Draw, kOutside, 100, 200);
      Enter(Parse, Draw + 0x11, 1800, 1900);
      Exit(3500, 3600);
      Exit(5200, 5300);
    }).join();
    std::thread([this] {
      flatId_ = platform::CurrentThreadId();
      Enter(Parse, Main + 0x90, 500, 600);
      Exit(24600, 24700);
    }).join();
    fake_clock::SetStamp(200000);
    ASSERT_EQ(StopCAP(), 1);
    gMicroSecsPerTick = 2.5;
    InitProfiler(nullptr);
  }

  std::string Dump(int flags, int expectedResult = 1) {
    FormatProfiler(flags);
    fake_clock::SetTick(5000, 7);  // the dump takes 7 ms
    const auto path = scratch_.File(L"tree.txt");
    EXPECT_EQ(DumpCAPTree(path.wstring().c_str()), expectedResult);
    return ReadBytes(path);
  }

  std::string Sections(const std::map<std::uint32_t, std::string>& byThread) {
    std::string text;
    for (const auto& section : byThread)
      text += report_files::Replace(section.second, "{id}", std::to_string(section.first));
    return text;
  }

  LibrarySession session_;
  report_files::Scratch scratch_;
  test_env::Scoped utf8_{"ARDO_TEXT_UTF8", nullptr};
  test_env::Scoped codePage_{"ARDO_LANGUAGE_CODEPAGE", "1252"};
  std::uint32_t mainId_ = 0, helperId_ = 0, flatId_ = 0;
};

const char kSeparator[] = "-------------------------------------------------------------------------------\n";
const std::string kEnd =
    "\n"
    "\n"
    "Profile report generated in 7 milliseconds.\n";

TEST_F(TreeReport, DefaultOptions) {
  Capture();
  const std::string heading = "Depth\tCalls\tSelfTicks\tHierTicks\tFunction\tModule\t\n";
  const std::string mainSection =
      std::string(kSeparator) + "Tree for thread\t{id}\n" + heading +
      "    1\t    1\t     4000\t    11000\tMain\tapp!C:\\src\\app.cpp@10\t\n"
      "    2\t    2\t     4000\t     4000\tParse\tapp!C:\\src\\parse.cpp@40\t\n"
      "    2\t    1\t     2000\t     3000\tEmit\tapp!C:\\src\\emit.cpp@70\t\n"
      "    3\t    1\t     1000\t     1000\tParse\tapp!C:\\src\\parse.cpp@40\t\n"
      "\n";
  const std::string helperSection =
      std::string(kSeparator) + "Tree for thread\t{id}\n" + heading +
      "    1\t    1\t      200\t      300\tDraw\tapp!@\t\n"
      "    2\t    1\t      100\t      100\tParse\tapp!C:\\src\\parse.cpp@40\t\n"
      "\n";
  // A thread whose calls never nested has a tree all the same.
  const std::string flatSection = std::string(kSeparator) + "Tree for thread\t{id}\n" + heading +
                                  "    1\t    1\t     1500\t     1500\tParse\tapp!C:\\src\\parse.cpp@40\t\n"
                                  "\n";
  const std::string expected = "Call tree summary\n"
                               "Tue Mar 03 09:05:07 2026\n"
                               "WinNT 6.2\n"
                               "\n"
                               "gMicroSecsPerTick\t2.5\n"
                               "\n"
                               "module\t\tbase\n"
                               "app\t\t0000000140000000\n"
                               "\n" +
                               Sections({{mainId_, mainSection}, {helperId_, helperSection}, {flatId_, flatSection}}) +
                               kEnd;
  EXPECT_EQ(Dump(TUPO_DEFAULT_FORMAT), OnDisk(expected));
  // Every distinct address was asked about once.
  EXPECT_EQ(fake_debug_help::Counts().symbol, 4);
  // Whatever FMT_CLEAR (in the defaults) says, the data stays.
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_STOPPED));
  EXPECT_EQ(Dump(TUPO_DEFAULT_FORMAT), OnDisk(expected));
}

TEST_F(TreeReport, OptionsSwitchTheNameCellsAndTheSections) {
  Capture();
  struct Case {
    const char* what;
    int flags;
    std::string main;  // the main thread's rows after the heading
    std::string heading;
    std::string before;  // what comes before the sections
  };
  const Case cases[] = {
      {"the address cell, no module; neither header nor module list", FMT_ADDRESS,
       "    1\t    1\t     4000\t    11000\t0000000140001000\tMain\t\t\n"
       "    2\t    2\t     4000\t     4000\t0000000140001100\tParse\t\t\n"
       "    2\t    1\t     2000\t     3000\t0000000140001200\tEmit\t\t\n"
       "    3\t    1\t     1000\t     1000\t0000000140001100\tParse\t\t\n",
       "Depth\tCalls\tSelfTicks\tHierTicks\t         Address\tFunction\t\n", ""},
      {"the module list alone opens the file with its empty line", FMT_MODULES | FMT_MODULE | FMT_ADDRESS,
       "    1\t    1\t     4000\t    11000\t0000000140001000\tMain\tapp!C:\\src\\app.cpp@10\t\n"
       "    2\t    2\t     4000\t     4000\t0000000140001100\tParse\tapp!C:\\src\\parse.cpp@40\t\n"
       "    2\t    1\t     2000\t     3000\t0000000140001200\tEmit\tapp!C:\\src\\emit.cpp@70\t\n"
       "    3\t    1\t     1000\t     1000\t0000000140001100\tParse\tapp!C:\\src\\parse.cpp@40\t\n",
       "Depth\tCalls\tSelfTicks\tHierTicks\t         Address\tFunction\tModule\t\n",
       "\nmodule\t\tbase\napp\t\t0000000140000000\n\n"},
  };
  for (const Case& c : cases) {
    const std::string report = Dump(c.flags);
    const std::string main = std::string(kSeparator) + "Tree for thread\t" + std::to_string(mainId_) + "\n" +
                             c.heading + c.main + "\n";
    EXPECT_EQ(report.rfind(OnDisk(c.before), 0), 0u) << c.what;
    EXPECT_NE(report.find(OnDisk(main)), std::string::npos) << c.what << "\n" << report;
    EXPECT_EQ(report.substr(report.size() - OnDisk(kEnd).size()), OnDisk(kEnd)) << c.what;
  }
}

TEST_F(TreeReport, AThreadWhoseTreeIsFullSaysHowManyCallsWentToAShorterPath) {
  gCaptureOptions.treeNodeLimit = 2;
  Capture();
  // Main and Emit have nodes; the Parse below Emit and Main's two calls of
  // Parse are booked to Emit and Main. Every other thread has room.
  const std::string report = Dump(FMT_MODULE);
  EXPECT_NE(report.find(OnDisk(std::string(kSeparator) + "Tree for thread\t" + std::to_string(mainId_) +
                               "\n"
                               "Calls booked to a shorter path\t3\n"
                               "Depth\tCalls\tSelfTicks\tHierTicks\tFunction\tModule\t\n"
                               "    1\t    1\t     8000\t    11000\tMain\tapp!C:\\src\\app.cpp@10\t\n"
                               "    2\t    1\t     3000\t     3000\tEmit\tapp!C:\\src\\emit.cpp@70\t\n"
                               "\n")),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("Calls booked to a shorter path"), report.rfind("Calls booked to a shorter path"));
}

TEST_F(TreeReport, WrittenOnlyWhenStoppedWithATreeAndNeverClears) {
  const auto path = scratch_.File(L"tree.txt").wstring();
  EXPECT_EQ(DumpCAPTree(path.c_str()), 0);  // never started
  ASSERT_EQ(StartCAP(), 1);
  Enter(Main, 0, 100, 200);
  EXPECT_EQ(DumpCAPTree(path.c_str()), 0);  // running
  Exit(300, 400);
  ClearCAP();
  ASSERT_EQ(StartCAP(), 1);
  ASSERT_EQ(StopCAP(), 1);
  EXPECT_EQ(DumpCAPTree(path.c_str()), 0);  // stopped, but nothing was collected
  EXPECT_EQ(scratch_.EntryCount(), 0);

  Capture();
  FormatProfiler(TUPO_DEFAULT_FORMAT);  // FMT_CLEAR set
  const std::wstring missing = (scratch_.File(L"missing") / L"tree.txt").wstring();
  for (const wchar_t* bad : {static_cast<const wchar_t*>(nullptr), L"", missing.c_str()})
    EXPECT_EQ(DumpCAPTree(bad), 0);
  EXPECT_EQ(scratch_.EntryCount(), 0);
  EXPECT_EQ(DumpCAPTree(report_files::kRefusingDevice), 0);
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_STOPPED));
  EXPECT_EQ(OwnRecord()->tree.NodeCount(), 4);

  // DumpCAP after it discards both, as FMT_CLEAR says.
  EXPECT_EQ(DumpCAPTree(path.c_str()), 1);
  EXPECT_EQ(DumpCAP(scratch_.File(L"cap.txt").wstring().c_str()), 1);
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_IDLE));
  EXPECT_FALSE(OwnRecord()->tree.Collected());
  EXPECT_EQ(DumpCAPTree(scratch_.File(L"again.txt").wstring().c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(scratch_.File(L"again.txt")));
}

class TreeReportOff : public TreeReport {
 protected:
  TreeReportOff() : TreeReport(nullptr) {}
};

TEST_F(TreeReportOff, WithoutTheOptionThereIsNoTreeAndNoFile) {
  Capture();
  EXPECT_EQ(Dump(TUPO_DEFAULT_FORMAT & ~FMT_CLEAR, 0), "");
  EXPECT_EQ(scratch_.EntryCount(), 0);
  EXPECT_EQ(DumpCAP(scratch_.File(L"cap.txt").wstring().c_str()), 1);
}

}  // namespace
