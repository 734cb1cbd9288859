// The call-attributed report, byte for byte, from records with known
// contents: scripted counter readings, 2.5 microseconds per tick, a fixed
// date and version word, and a debug-help library with known names.
#include <limits>
#include <map>
#include <thread>

#include "report/cap_report.h"
#include "state/profiler_state.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/fake_system.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

namespace {

using report_files::OnDisk;
using report_files::ReadBytes;

// The functions are 0x100 apart or more, as long as the symbols SetUp gives them, so an address
// such as Main + 0x7C can only resolve to Main. All four lie inside app, which covers 0x140000000
// up to 0x140010000.
constexpr std::uint64_t Main = 0x140001000, Parse = 0x140001100, Emit = 0x140001200, Draw = 0x140002000;
// It lies below the base of ntdll and above the end of app, so no module, symbol or line covers
// it. The report then shows the bare address where a name would stand, and "!@" as its module
// cell.
constexpr std::uint64_t kOutside = 0x7FF800001234;  // a call site nothing is known of

// Each test runs in the same order: SetUp supplies the names, a capture feeds scripted readings,
// Stop ends it and fixes the scale, and Dump writes the report and reads it back. The expected
// texts hold "{id}" where a thread id belongs, since the system assigns ids at run time; Sections
// puts the real ones in. One tick is 16 counter units in all the figures below.
class CapReport : public SessionTest {
 protected:
  void SetUp() override {
    fake_system::Reset();
    fake_debug_help::Reset();
    fake_debug_help::AddModule(0x140000000, 0x10000, "app");
    fake_debug_help::AddModule(0x7FFA1B2C0000, 0x100000, "ntdll");
    fake_debug_help::AddSymbol(Main, 0x100, L"Main");
    fake_debug_help::AddSymbol(Parse, 0x100, L"Parse");
    fake_debug_help::AddSymbol(Emit, 0x100, L"Emit");
    fake_debug_help::AddSymbol(Draw, 0x100, L"Draw");
    fake_debug_help::AddLine(Main, 0x20, L"C:\\src\\app.cpp", 10);
    fake_debug_help::AddLine(Main + 0x20, 0x30, L"C:\\src\\app.cpp", 12);
    fake_debug_help::AddLine(Main + 0x50, 0xB0, L"C:\\src\\app.cpp", 14);
    fake_debug_help::AddLine(Parse, 0x100, L"C:\\src\\parse.cpp", 40);
    fake_debug_help::AddLine(Emit, 0x100, L"C:\\src\\emit.cpp", 70);
    mainId_ = platform::CurrentThreadId();
  }

  // Three threads. The test's own: Main calls Parse twice and Emit, which
  // calls itself (depth 3). A helper: Draw calls Parse (depth 2). A worker
  // that never nests: one call of Parse (no section, but in the totals).
  void CaptureThreeThreads() {
    // Start at 1000 and stop at 161000 make 160000 units elapsed, which is 10000 ticks, or 0.025
    // seconds at 2.5 microseconds each.
    fake_clock::SetStamp(1000);
    ASSERT_EQ(StartCAP(), 1);
    // The last two arguments are the counter readings at the start and end of the event's own
    // handling. The 100 units between them belong to no function: Main's own time starts at 1100
    // and pauses at 20300, where the entry into Parse begins.
    Enter(Main, kOutside, 1000, 1100);
    // This call lasts from 20400 to 52400, 32000 units or 2000 ticks. The second lasts 10000
    // units, so Parse has 42000 in all, which is 2625 ticks.
    Enter(Parse, Main + 0x2A, 20300, 20400);
    Exit(52400, 52500);
    Enter(Parse, Main + 0x58, 60000, 60100);
    Exit(70100, 70200);
    Enter(Emit, Main + 0x7C, 77000, 77100);
    // The inner call has 95200 - 85200 = 10000 units of its own, the outer one 8000 before it and
    // 4000 after it. Emit's self time is therefore 22000. Its hierarchy time is 22000 too: the
    // inner call is already within the outer one and must not be added again.
    Enter(Emit, Emit + 0x1F, 85100, 85200);
    Exit(95200, 95300);
    Exit(99300, 99400);
    // Main closes with 19200 + 7500 + 6800 + 20600 = 54100 units of its own. With the 42000 of
    // Parse and 22000 of Emit its hierarchy time is 118100, or 7381 whole ticks.
    Exit(120000, 120100);
    // The thread is joined before anything else happens, so helperId_ is written before the test
    // reads it and the captures of the threads never overlap. Draw has 3000 units of its own and
    // Parse 1600, together 4600.
    std::thread([this] {
      helperId_ = platform::CurrentThreadId();
      Enter(Draw, kOutside, 100, 200);
      Enter(Parse, Draw + 0x11, 1700, 1800);
      Exit(3400, 3500);
      Exit(5000, 5100);
    }).join();
    // One call of 24000 units. With it the counted time is 118100 + 4600 + 24000 = 146700 units,
    // or 9168 ticks; a report that dropped this thread from the totals would show less.
    std::thread([] {
      Enter(Parse, Main + 0x90, 500, 600);
      Exit(24600, 24700);
    }).join();
    Stop(161000);
  }

  // The test's thread alone: Main calls Parse once.
  void CaptureOneThread() {
    fake_clock::SetStamp(1000);
    ASSERT_EQ(StartCAP(), 1);
    Enter(Main, kOutside, 1000, 1100);
    Enter(Parse, Main + 0x2A, 20300, 20400);
    Exit(52400, 52500);
    Exit(120000, 120100);
    Stop(161000);
  }

  // Ends the capture and sets what the report's figures rest on. The scale must be in place before
  // Dump, which turns ticks into times with it.
  void Stop(std::int64_t stamp) {
    fake_clock::SetStamp(stamp);
    ASSERT_EQ(StopCAP(), 1);
    gMicroSecsPerTick = 2.5;
    InitProfiler(nullptr);
    fake_clock::SetTick(5000, 7);  // the dump takes 7 ms
  }

  // The flags are set only here, after the capture, so they decide what is written and not what
  // was recorded. The result is checked with EXPECT because gtest's ASSERT macros cannot be used
  // in a function that returns a value.
  std::string Dump(int flags, int expectedResult = 1) {
    FormatProfiler(flags);
    const auto path = scratch_.File(L"cap.txt");
    EXPECT_EQ(DumpCAP(path.wstring().c_str()), expectedResult);
    return ReadBytes(path);
  }

  // The thread sections in ascending thread-id order.
  std::string Sections(const std::map<std::uint32_t, std::string>& byThread) {
    // The map is keyed by thread id, so walking it gives the ascending order the report uses,
    // whichever of the threads happened to get the lower id.
    std::string text;
    for (const auto& section : byThread)
      text += report_files::Replace(section.second, "{id}", std::to_string(section.first));
    return text;
  }

  report_files::Scratch scratch_;
  // gtest builds a new fixture object for each test, so these two settings are made before SetUp
  // and before the test body runs.
  test_env::Scoped utf8_{"ARDO_TEXT_UTF8", nullptr};
  test_env::Scoped codePage_{"ARDO_LANGUAGE_CODEPAGE", "1252"};
  // helperId_ stays 0 unless CaptureThreeThreads has run, so only tests that use that capture may
  // expect a section for it.
  std::uint32_t mainId_ = 0, helperId_ = 0;
};

// Being an array, it has to be wrapped in std::string before a literal can be added to it. Line
// ends are plain "\n" in the expected texts; OnDisk turns the whole text into the form compared
// with the file.
const char kSeparator[] = "-------------------------------------------------------------------------------\n";

const std::string kModuleList =
    "\n"
    "module\t\tbase\n"
    "app\t\t0000000140000000\n"
    "ntdll\t\t00007FFA1B2C0000\n"
    "\n";

const std::string kEnd =
    "\n"
    "\n"
    "Profile report generated in 7 milliseconds.\n";

TEST_F(CapReport, DefaultOptions) {
  CaptureThreeThreads();
  // Functions are counted per thread: three on the test's thread, two on the helper and one on the
  // worker make 6, although only four distinct functions ran. The calls are 5 + 2 + 1 = 8. The
  // counted seconds come from whole ticks: 9168 times 2.5 microseconds is 0.02292.
  const std::string header =
      "Call-attributed profiling summary\n"
      "Tue Mar 03 09:05:07 2026\n"
      "WinNT 6.2\n"
      "\n"
      "gMicroSecsPerTick\t2.5\n"
      "Ticks (elapsed/counted)\t10000/9168\n"
      "Secs  (elapsed/counted)\t0.025/0.02292\n"
      "Total functions  6\n"
      "Total calls      8\n";
  // Percentages are shares of the counted time of all threads, not of this one. Main's hierarchy
  // share is 118100 / 146700 = 80.504, which is raised by 0.05 before rounding and so prints as
  // 80.6. Times are rounded to whole milliseconds: Parse's 2625 ticks are 6.56 ms, hence 7.
  const std::string mainSection =
      std::string(kSeparator) +
      "Profile for thread\t{id}\n"
      "Max stack depth\t3\n"
      "Count\tSelfTime\tSelfPercent\tHierTime\tHierPercent\tFunction\tModule\t\n"
      "    1\t       8\t       36.9\t      18\t       80.6\tMain\tapp!C:\\src\\app.cpp@10\t\n"
      "       \t          \t       \t          \t     \t\t    1\t00007FF800001234\t!@\t\n"
      "    2\t       7\t       28.7\t       7\t       28.7\tParse\tapp!C:\\src\\parse.cpp@40\t\n"
      "       \t          \t       \t          \t     \t\t    1\tMain + 2a\tapp!C:\\src\\app.cpp@12\t\n"
      "       \t          \t       \t          \t     \t\t    1\tMain + 58\tapp!C:\\src\\app.cpp@14\t\n"
      "    2\t       3\t       15.0\t       3\t       15.0\tEmit\tapp!C:\\src\\emit.cpp@70\t\n"
      "       \t          \t       \t          \t     \t\t    1\tMain + 7c\tapp!C:\\src\\app.cpp@14\t\n"
      "       \t          \t       \t          \t     \t\t    1\tEmit + 1f\tapp!C:\\src\\emit.cpp@70\t\n"
      "\n";
  // Parse stands before Draw although Draw was entered first: the rows follow the addresses, not
  // the order of entry. Draw's 187 own ticks are 0.47 ms and show as 0, while its 287 hierarchy
  // ticks are 0.72 ms and show as 1.
  const std::string helperSection =
      std::string(kSeparator) +
      "Profile for thread\t{id}\n"
      "Max stack depth\t2\n"
      "Count\tSelfTime\tSelfPercent\tHierTime\tHierPercent\tFunction\tModule\t\n"
      "    1\t       0\t        1.1\t       0\t        1.1\tParse\tapp!C:\\src\\parse.cpp@40\t\n"
      "       \t          \t       \t          \t     \t\t    1\tDraw + 11\tapp!@\t\n"
      "    1\t       0\t        2.1\t       1\t        3.2\tDraw\tapp!@\t\n"
      "       \t          \t       \t          \t     \t\t    1\t00007FF800001234\t!@\t\n"
      "\n";
  const std::string report = Dump(TUPO_DEFAULT_FORMAT);
  EXPECT_EQ(report, OnDisk(header + kModuleList +
                           Sections({{mainId_, mainSection}, {helperId_, helperSection}}) + kEnd));

  // Every distinct address was asked about once, although Parse and the
  // outside call site stand in both sections; one module question answered
  // all of app.
  EXPECT_EQ(fake_debug_help::Counts().symbol, 10);
  // The ten are the four functions and six call sites: the outside one, Main + 2a, + 58 and + 7c,
  // Emit + 1f and Draw + 11. The worker's site, Main + 0x90, is not among them, as that thread has
  // no section.
  EXPECT_EQ(fake_debug_help::Counts().line, 10);
  // The second question is the one for the outside address, which app does not cover.
  EXPECT_EQ(fake_debug_help::Counts().module, 2);
  // FMT_CLEAR is in the defaults.
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_IDLE));
}

TEST_F(CapReport, AllOptions) {
  CaptureThreeThreads();
  const int all = FMT_TIME | FMT_TICKS | FMT_PERCENT | FMT_HIER | FMT_RECURSIONS | FMT_CALLERS | FMT_ADDRESS |
                  FMT_MODULE | FMT_HEADER | FMT_MODULES | FMT_DEPTH | FMT_CLEAR;
  const std::string header =
      "Call-attributed profiling summary\n"
      "Tue Mar 03 09:05:07 2026\n"
      "WinNT 6.2\n"
      "\n"
      "gMicroSecsPerTick\t2.5\n"
      "Ticks (elapsed/counted)\t10000/9168\n"
      "Secs  (elapsed/counted)\t0.025/0.02292\n"
      "Total functions  6\n"
      "Total calls      8\n";
  // With FMT_ADDRESS the address has a cell of its own. An address without a name then leaves the
  // function cell empty, where without this option the address itself fills that cell.
  const std::string heading =
      "Count\tRecursions\tSelfTicks\tSelfTicks/Call\tSelfTime\tSelfPercent\tHierTicks\tHierTime\tHierPercent\t"
      "         Address\tFunction\tModule\t\n";
  // Blank cells of widths 10, 9, 8, 11, 9, 8, 11, 9 and 6, and the empty
  // cell under Count.
  const std::string site = "         \t        \t       \t          \t        \t       \t          \t        \t     \t\t";
  // Emit shows one recursion for its two calls, the one made while another was open. Ticks per
  // call are cut to whole ticks: 1375 / 2 gives 687 and 2625 / 2 gives 1312.
  const std::string mainSection =
      std::string(kSeparator) + "Profile for thread\t{id}\n" + "Max stack depth\t3\n" + heading +
      "    1\t         0\t     3381\t          3381\t       8\t       36.9\t     7381\t      18\t       80.6\t"
      "0000000140001000\tMain\tapp!C:\\src\\app.cpp@10\t\n" +
      site + "    1\t00007FF800001234\t\t!@\t\n" +
      "    2\t         0\t     2625\t          1312\t       7\t       28.7\t     2625\t       7\t       28.7\t"
      "0000000140001100\tParse\tapp!C:\\src\\parse.cpp@40\t\n" +
      site + "    1\t000000014000102A\tMain + 2a\tapp!C:\\src\\app.cpp@12\t\n" +
      site + "    1\t0000000140001058\tMain + 58\tapp!C:\\src\\app.cpp@14\t\n" +
      "    2\t         1\t     1375\t           687\t       3\t       15.0\t     1375\t       3\t       15.0\t"
      "0000000140001200\tEmit\tapp!C:\\src\\emit.cpp@70\t\n" +
      site + "    1\t000000014000107C\tMain + 7c\tapp!C:\\src\\app.cpp@14\t\n" +
      site + "    1\t000000014000121F\tEmit + 1f\tapp!C:\\src\\emit.cpp@70\t\n" + "\n";
  const std::string helperSection =
      std::string(kSeparator) + "Profile for thread\t{id}\n" + "Max stack depth\t2\n" + heading +
      "    1\t         0\t      100\t           100\t       0\t        1.1\t      100\t       0\t        1.1\t"
      "0000000140001100\tParse\tapp!C:\\src\\parse.cpp@40\t\n" +
      site + "    1\t0000000140002011\tDraw + 11\tapp!@\t\n" +
      "    1\t         0\t      187\t           187\t       0\t        2.1\t      287\t       1\t        3.2\t"
      "0000000140002000\tDraw\tapp!@\t\n" +
      site + "    1\t00007FF800001234\t\t!@\t\n" + "\n";
  EXPECT_EQ(Dump(all), OnDisk(header + kModuleList +
                              Sections({{mainId_, mainSection}, {helperId_, helperSection}}) + kEnd));
}

TEST_F(CapReport, OptionSetsSwitchColumnsSectionsAndTheAddressCell) {
  CaptureOneThread();
  // Main: self 86700, hier 118700 counter units; Parse: self and hier 32000.
  // Counted 118700: 7418 ticks.
  const int keep = FMT_CALLERS | FMT_DEPTH;  // no FMT_CLEAR: the same data each time
  // The text is the whole file, with the module list and the end lines where the options call for
  // them. It can still go through Sections as if it were one section, because only "{id}" is
  // replaced.
  struct Case {
    const char* what;
    int flags;
    std::string text;
  };
  // Main's 5418 ticks are 13.5 ms and show as 14. In the second case the shares add up to 100.1:
  // 73.04 and 26.96 are each raised by 0.05 and then rounded, giving 73.1 and 27.0. That case also
  // leaves out the two flags in keep, so it has neither call-site rows nor a depth line.
  const Case cases[] = {
      {"no header: the module list opens the file with its empty line",
       FMT_MODULES | FMT_TIME | FMT_MODULE | keep,
       kModuleList + kSeparator +
           "Profile for thread\t{id}\n"
           "Max stack depth\t2\n"
           "Count\tSelfTime\tFunction\tModule\t\n"
           "    1\t      14\tMain\tapp!C:\\src\\app.cpp@10\t\n"
           "       \t     \t\t    1\t00007FF800001234\t!@\t\n"
           "    1\t       5\tParse\tapp!C:\\src\\parse.cpp@40\t\n"
           "       \t     \t\t    1\tMain + 2a\tapp!C:\\src\\app.cpp@12\t\n"
           "\n" +
           kEnd},
      {"neither header nor modules; no callers, depth, hierarchy or module",
       FMT_TIME | FMT_PERCENT,
       std::string(kSeparator) +
           "Profile for thread\t{id}\n"
           "Count\tSelfTime\tSelfPercent\tFunction\t\n"
           "    1\t      14\t       73.1\tMain\t\t\n"
           "    1\t       5\t       27.0\tParse\t\t\n"
           "\n" +
           kEnd},
      {"ticks and recursions with the hierarchy, but no time or percent; the address cell",
       FMT_TICKS | FMT_RECURSIONS | FMT_HIER | FMT_ADDRESS | keep,
       std::string(kSeparator) +
           "Profile for thread\t{id}\n"
           "Max stack depth\t2\n"
           "Count\tRecursions\tSelfTicks\tSelfTicks/Call\tHierTicks\t         Address\tFunction\t\n"
           "    1\t         0\t     5418\t          5418\t     7418\t0000000140001000\tMain\t\t\n"
           "         \t        \t        \t        \t\t    1\t00007FF800001234\t\t\t\n"
           "    1\t         0\t     2000\t          2000\t     2000\t0000000140001100\tParse\t\t\n"
           "         \t        \t        \t        \t\t    1\t000000014000102A\tMain + 2a\t\t\n"
           "\n" +
           kEnd},
      {"no columns but Count and the names",
       FMT_MODULE | keep,
       std::string(kSeparator) +
           "Profile for thread\t{id}\n"
           "Max stack depth\t2\n"
           "Count\tFunction\tModule\t\n"
           "    1\tMain\tapp!C:\\src\\app.cpp@10\t\n"
           "     \t\t    1\t00007FF800001234\t!@\t\n"
           "    1\tParse\tapp!C:\\src\\parse.cpp@40\t\n"
           "     \t\t    1\tMain + 2a\tapp!C:\\src\\app.cpp@12\t\n"
           "\n" +
           kEnd},
  };
  for (const Case& c : cases) {
    // The counts are cleared for each case, so that the zeros checked below speak of this dump
    // alone and not of lookups made for an earlier case.
    fake_debug_help::Counts() = fake_debug_help::Calls();
    fake_clock::SetTick(5000, 7);
    EXPECT_EQ(Dump(c.flags), OnDisk(Sections({{mainId_, c.text}}))) << c.what;
    // The module cell is what needs modules and lines. Without it, and with no module list asked
    // for, a dump must not put either question to the debug-help library.
    if (!(c.flags & FMT_MODULE)) {
      EXPECT_EQ(fake_debug_help::Counts().module, 0) << c.what;
      EXPECT_EQ(fake_debug_help::Counts().line, 0) << c.what;
    }
  }
}

TEST_F(CapReport, ControlCharactersInNamesKeepTheLayout) {
  // Names as a DLL's export table or another compiler's debug information
  // may give them: a tab would add a cell, a line feed a line, here one that
  // reads as a thread heading.
  fake_debug_help::Reset();
  fake_debug_help::AddModule(0x140000000, 0x10000, "app\tx");
  // Main's name is also printed in the call-site row of Parse, so the replacement has to hold in
  // both places.
  fake_debug_help::AddSymbol(Main, 0x100, L"Main\nProfile for thread\t999");
  fake_debug_help::AddSymbol(Parse, 0x100, L"Parse\r\x7F");
  fake_debug_help::AddLine(Main, 0x100, L"C:\\src\\a\tb.cpp", 10);
  fake_debug_help::AddLine(Parse, 0x100, L"C:\\src\\new\nline.cpp", 40);
  CaptureOneThread();
  EXPECT_EQ(Dump(FMT_MODULES | FMT_MODULE | FMT_CALLERS | FMT_DEPTH),
            OnDisk("\n"
                   "module\t\tbase\n"
                   "app?x\t\t0000000140000000\n"
                   "\n" +
                   Sections({{mainId_, std::string(kSeparator) +
                                           "Profile for thread\t{id}\n"
                                           "Max stack depth\t2\n"
                                           "Count\tFunction\tModule\t\n"
                                           "    1\tMain?Profile for thread?999\tapp?x!C:\\src\\a?b.cpp@10\t\n"
                                           "     \t\t    1\t00007FF800001234\t!@\t\n"
                                           "    1\tParse??\tapp?x!C:\\src\\new?line.cpp@40\t\n"
                                           "     \t\t    1\tMain?Profile for thread?999 + 2a\tapp?x!C:\\src\\a?b.cpp@10\t\n"
                                           "\n"}}) +
                   kEnd));
}

TEST_F(CapReport, NoSectionWhenNoThreadNested) {
  // A record emptied by ClearCAP, and a thread whose only event was an exit.
  ASSERT_EQ(StartCAP(), 1);
  // These calls nest two deep, so they would earn the thread a section if ClearCAP left them in
  // the record.
  Enter(Main, 0, 100, 200);
  Enter(Parse, 0, 300, 400);
  Exit(500, 600);
  Exit(700, 800);
  ClearCAP();
  std::thread([] { Exit(10, 20); }).join();
  fake_clock::SetStamp(1000);
  ASSERT_EQ(StartCAP(), 1);
  Stop(17000);
  // With the header left out and no section due, the module list must be followed directly by the
  // end lines, without a separator or a thread heading.
  const std::string report = Dump(TUPO_DEFAULT_FORMAT & ~FMT_HEADER);
  EXPECT_EQ(report, OnDisk(kModuleList + kEnd));
}

TEST_F(CapReport, DepthOneThreadCountsInTheTotalsOnly) {
  fake_clock::SetStamp(0);
  ASSERT_EQ(StartCAP(), 1);
  // Each call is closed before the next is entered, so the depth never exceeds one. The two calls
  // of Parse add to the same entry, which is why the report has 2 functions but 3 calls.
  Enter(Main, 0, 100, 200);
  Exit(16200, 16300);  // 1000 ticks
  Enter(Parse, 0, 16400, 16500);
  Exit(48500, 48600);  // 2000 ticks
  Enter(Parse, 0, 48700, 48800);
  Exit(64800, 64900);  // 1000 ticks
  Stop(160000);
  const std::string report = Dump((TUPO_DEFAULT_FORMAT | FMT_TICKS) & ~FMT_MODULES);
  EXPECT_EQ(report, OnDisk("Call-attributed profiling summary\n"
                           "Tue Mar 03 09:05:07 2026\n"
                           "WinNT 6.2\n"
                           "\n"
                           "gMicroSecsPerTick\t2.5\n"
                           "Ticks (elapsed/counted)\t10000/4000\n"
                           "Secs  (elapsed/counted)\t0.025/0.01\n"
                           "Total functions  2\n"
                           "Total calls      3\n" +
                           kEnd));
  // The defaults include FMT_CLEAR, so the records are already emptied here. The totals computed
  // by the dump are still there to be read: 16000 + 32000 + 16000 = 64000 units.
  EXPECT_EQ(gTotalFunctions, 2);
  EXPECT_EQ(gTotalCalls, 3);
  EXPECT_EQ(gCountedCycles, 64000);
}

TEST_F(CapReport, NegativeSummaryValues) {
  // A stop stamp below the start stamp, and a call whose exit reading lies
  // before its entry's last reading: the shifts are arithmetic.
  fake_clock::SetStamp(5000);
  ASSERT_EQ(StartCAP(), 1);
  Enter(Main, 0, 5000, 5100);
  Exit(5050, 5060);  // self -50: -4 ticks
  Stop(4983);        // elapsed -17: -2 ticks
  const std::string report = Dump(FMT_HEADER);
  // An arithmetic shift by four bits rounds downwards: -17 becomes -2 and -50 becomes -4, where a
  // division by 16 would give -1 and -3. The seconds follow from these ticks, so -2 times 2.5
  // microseconds prints as -5e-006.
  EXPECT_EQ(report, OnDisk("Call-attributed profiling summary\n"
                           "Tue Mar 03 09:05:07 2026\n"
                           "WinNT 6.2\n"
                           "\n"
                           "gMicroSecsPerTick\t2.5\n"
                           "Ticks (elapsed/counted)\t-2/-4\n"
                           "Secs  (elapsed/counted)\t-5e-006/-1e-005\n"
                           "Total functions  1\n"
                           "Total calls      1\n" +
                           kEnd));
}

TEST_F(CapReport, MaxStackDepthIsTheDeepestNestingReached) {
  ASSERT_EQ(StartCAP(), 1);
  // The seven addresses are all different, from Main to Main + 0x60, though all lie in the range
  // of one symbol. Five exits follow, so two calls are open at the stop; the report must give the
  // peak of 7 and not this remainder.
  for (int i = 0; i < 7; ++i) Enter(Main + 0x10 * i, 0, 100 * i + 10, 100 * i + 20);
  for (int i = 0; i < 5; ++i) Exit(1000 + 10 * i, 1005 + 10 * i);
  Stop(2000);  // closes the two still open
  const std::string report = Dump(FMT_DEPTH);
  EXPECT_NE(report.find(OnDisk("Max stack depth\t7\n")), std::string::npos) << report;
}

TEST_F(CapReport, CallSiteRowsFollowFmtCallersAtDumpTime) {
  // Counted while set, but clear when written.
  CaptureOneThread();
  // FMT_CLEAR is not given, so the data would outlive this dump; the second half has to call
  // ClearCAP before it can start afresh.
  std::string report = Dump(FMT_MODULE);
  EXPECT_EQ(report.find(OnDisk("\t    1\t00007FF800001234")), std::string::npos) << report;
  EXPECT_NE(report.find("Main\t"), std::string::npos);

  // Set when written, but clear during capture: nothing to list.
  ClearCAP();
  // It has to come before the capture, since call sites are recorded only while FMT_CALLERS is
  // set. Asking for them later, in Dump, cannot bring them back.
  FormatProfiler(FMT_MODULE);
  fake_clock::SetStamp(1000);
  ASSERT_EQ(StartCAP(), 1);
  Enter(Main, kOutside, 1000, 1100);
  Enter(Parse, Main + 0x2A, 20300, 20400);
  Exit(52400, 52500);
  Exit(120000, 120100);
  Stop(161000);
  report = Dump(FMT_MODULE | FMT_CALLERS);
  EXPECT_EQ(report, OnDisk(Sections({{mainId_, std::string(kSeparator) +
                                                   "Profile for thread\t{id}\n"
                                                   "Count\tFunction\tModule\t\n"
                                                   "    1\tMain\tapp!C:\\src\\app.cpp@10\t\n"
                                                   "    1\tParse\tapp!C:\\src\\parse.cpp@40\t\n"
                                                   "\n"}}) +
                           kEnd));
}

TEST_F(CapReport, DumpOnlyWhenStoppedAndClearOnlyWhenAsked) {
  const auto path = scratch_.File(L"cap.txt");
  EXPECT_EQ(DumpCAP(path.wstring().c_str()), 0);  // never started
  ASSERT_EQ(StartCAP(), 1);
  Enter(Main, 0, 100, 200);
  Enter(Parse, 0, 300, 400);
  EXPECT_EQ(DumpCAP(path.wstring().c_str()), 0);  // running
  // Both refused dumps named a file in the scratch directory; neither may leave one there, not
  // even an empty one.
  EXPECT_EQ(scratch_.EntryCount(), 0);
  Stop(1000);

  // Without FMT_CLEAR the same report can be written again.
  const std::string first = Dump(TUPO_DEFAULT_FORMAT & ~FMT_CLEAR);
  // The tick clock is set again because the last line of the report gives the time the dump took;
  // both reports must say 7 milliseconds to be equal.
  fake_clock::SetTick(5000, 7);
  const std::string second = Dump(TUPO_DEFAULT_FORMAT & ~FMT_CLEAR);
  EXPECT_EQ(first, second);
  EXPECT_NE(first.find("Parse"), std::string::npos);
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_STOPPED));

  // With it the data is gone once the report is written.
  Dump(TUPO_DEFAULT_FORMAT);
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_IDLE));
  // Clearing empties the thread's record but does not remove it: OwnRecord still returns it.
  EXPECT_TRUE(OwnRecord()->functions.empty());
  EXPECT_EQ(DumpCAP(scratch_.File(L"again.txt").wstring().c_str()), 0);
}

TEST_F(CapReport, TimeIsRoundedToTheNearestMillisecondHalvesUp) {
  struct Case {
    double microSecsPerTick;
    std::int64_t cycles;
    std::int32_t millis;
  };
  // Cycles become whole ticks, then microseconds; half a millisecond is added and the fraction cut
  // off. So 7381 ticks at 2.5 are 18452.5 microseconds and give 18, and -2000 becomes -1500 and
  // then -1. The last case is about 6.9e13 ms, far outside the 32-bit result, and is expected to
  // give the lowest value.
  const Case cases[] = {
      {1.0, 1500 * 16, 2},      // exactly 1.5 ms
      {0.1, 14999 * 16, 1},     // 1499.9 microseconds
      {1.0, 1499 * 16 + 15, 1}, // the units below a tick are dropped
      {1.0, 0, 0},
      {1.0, -2000 * 16, -1},    // -1.5 truncated towards zero
      {2.5, 7381 * 16, 18},
      {1e6, std::int64_t{1} << 40, std::numeric_limits<std::int32_t>::min()},  // beyond 32 bits
  };
  for (const Case& c : cases) {
    gMicroSecsPerTick = c.microSecsPerTick;
    EXPECT_EQ(CapMilliseconds(c.cycles), c.millis) << c.cycles << " at " << c.microSecsPerTick;
  }
}

TEST_F(CapReport, PercentOfTheCountedTime) {
  struct Case {
    std::int64_t counted;
    std::int64_t cycles;
    const char* text;
  };
  // The raise is 0.05 of a percent: one third is 33.333, becomes 33.383 and prints as 33.4, where
  // rounding alone would give 33.3.
  const Case cases[] = {
      {300, 100, "33.4"},    // one third, raised before the rounding
      {3000, 1000, "33.4"},
      {300, 300, "100.0"},
      {300, 0, "0.1"},       // even total: exactly the raise
      {301, 0, "0.0"},       // odd total: a little less
      {118700, 86700, "73.1"},
      {0, 0, "0.0"},         // nothing counted: no division
      {0, 500, "0.0"},
  };
  for (const Case& c : cases) {
    // The total is set directly, as the percentage depends on it and not on any capture.
    gCountedCycles = c.counted;
    EXPECT_EQ(FormatPercent(CapPercent(c.cycles)).View(), c.text) << c.cycles << " of " << c.counted;
  }
}

TEST_F(CapReport, TicksPerCallTruncates) {
  EXPECT_EQ(CapTicksPerCall(10 * 16, 3), 3);
  EXPECT_EQ(CapTicksPerCall(7 * 16, 2), 3);
  // Unlike the tick totals, which round down, this quotient is cut towards zero: -10 / 3 gives -3,
  // not -4.
  EXPECT_EQ(CapTicksPerCall(-10 * 16, 3), -3);  // towards zero
  EXPECT_EQ(CapTicksPerCall(5 * 16, 0), 0);     // no closed call: no division
}

TEST_F(CapReport, FunctionWithoutClosedCallsAndNothingCounted) {
  // A function first entered by a late event after the stop has count 0;
  // with every closed call taking no time, nothing is counted at all.
  fake_clock::SetStamp(0);
  ASSERT_EQ(StartCAP(), 1);
  // Each reading that ends a stretch of time equals the one that began it: Main has 200 to 200
  // and, after Parse, 400 to 400; Parse has 300 to 300. Main is closed by the stop at 400 and so
  // still counts as one call.
  Enter(Main, 0, 100, 200);
  Enter(Parse, 0, 200, 300);
  Exit(300, 400);
  Stop(400);
  ThreadProfile* record = OwnRecord();
  {
    // The guard has a block of its own so that it is given up before Dump goes through the records
    // on this same thread.
    RecordGuard guard(*record);
    FindOrCreateStats(*record, Emit);  // as the late event would have left it
  }
  const std::string report = Dump(FMT_TICKS | FMT_PERCENT | FMT_TIME);
  EXPECT_EQ(gCountedCycles, 0);
  // Emit is listed although it has no closed call. Its ticks per call and every share are 0, since
  // neither a count of 0 nor a total of 0 may be divided by.
  EXPECT_EQ(report, OnDisk(Sections({{mainId_, std::string(kSeparator) +
                                                   "Profile for thread\t{id}\n"
                                                   "Count\tSelfTicks\tSelfTicks/Call\tSelfTime\tSelfPercent\tFunction\t\n"
                                                   "    1\t        0\t             0\t       0\t        0.0\tMain\t\t\n"
                                                   "    1\t        0\t             0\t       0\t        0.0\tParse\t\t\n"
                                                   "    0\t        0\t             0\t       0\t        0.0\tEmit\t\t\n"
                                                   "\n"}}) +
                           kEnd));
}

}  // namespace
