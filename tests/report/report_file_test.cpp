// The report file every report is written to: the UTF-8 mark decision, cells, the
// opening header lines and the loaded-module list, byte for byte.
#include <functional>

#include "report/report_file.h"
#include "state/profiler_state.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/fake_system.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

namespace {

using report_files::OnDisk;
using report_files::ReadBytes;

// The fakes are reset before each test, so that modules, a local time or a version word set by one
// test do not reach the next. A test sets what differs, then compares the bytes that Written
// returns.
class ReportFile : public SessionTest {
 protected:
  void SetUp() override {
    fake_debug_help::Reset();
    fake_system::Reset();
  }
  // What `write` puts into a freshly opened report file.
  std::string Written(const std::function<void(ReportWriter&)>& write) {
    const auto path = scratch_.File(L"report.txt");
    {
      // The inner scope destroys the writer before the file is read back. The callbacks never call
      // Close, so text without a line end gets to the disk only through that destruction.
      std::unique_ptr<ReportWriter> out = OpenReportFile(path.wstring().c_str());
      EXPECT_NE(out, nullptr);
      // EXPECT_NE lets the test run on after a failure, so a null writer must not be dereferenced
      // here.
      if (out) write(*out);
    }
    return ReadBytes(path);
  }

  report_files::Scratch scratch_;
  // Unset here, and with code page 1252 below, the report starts without a mark, so tests can
  // compare from the first byte.
  test_env::Scoped utf8_{"ARDO_TEXT_UTF8", nullptr};
  test_env::Scoped codePage_{"ARDO_LANGUAGE_CODEPAGE", "1252"};
};

TEST_F(ReportFile, MarkIsWrittenExactlyWhenTheReportCodePageIsUtf8) {
  struct Case {
    const char* isUtf8Text;
    const char* languageCodePage;
    bool mark;
  };
  // Either setting alone is enough for the mark: "0" with 65001 still gets it, as does "1" with
  // 1252.
  const Case cases[] = {
      {"1", "1252", true},    // the host's text is UTF-8
      {"0", "65001", true},   // its language's code page is UTF-8
      {nullptr, "1252", false},
      {"0", "932", false},
  };
  for (const Case& c : cases) {
    test_env::Scoped utf8("ARDO_TEXT_UTF8", c.isUtf8Text);
    test_env::Scoped codePage("ARDO_LANGUAGE_CODEPAGE", c.languageCodePage);
    const std::string bytes = Written([](ReportWriter& out) {
      out.Text("first");
      out.EndLine();
    });
    EXPECT_EQ(bytes, (c.mark ? "\xEF\xBB\xBF" : "") + OnDisk("first\n"))
        << (c.isUtf8Text ? c.isUtf8Text : "unset") << " " << c.languageCodePage;
  }
}

TEST_F(ReportFile, CellsAreRightAlignedAndEndInATab) {
  // Cell pads on the left and adds its own tab: "ab" in 5 gives three spaces, "ab", tab. BlankCell
  // counts the tab in its width, so 8 gives seven spaces and a tab, and 1 a tab alone. Integer and
  // Percent add no tab, hence the Tab calls; 33.38333 in 11 becomes seven spaces and "33.4".
  const std::string bytes = Written([](ReportWriter& out) {
    out.Cell("ab", 5);
    out.Cell("toolong", 3);  // written whole
    out.Cell("x");
    out.BlankCell(8);
    out.BlankCell(1);
    out.Integer(-5, 4);
    out.Tab();
    out.Percent(33.38333, 11);
    out.Tab();
    out.EndLine();
    out.EndLine();  // an empty line is a line end alone
  });
  EXPECT_EQ(bytes, OnDisk("   ab\ttoolong\tx\t       \t\t  -5\t       33.4\t\n\n"));
}

TEST_F(ReportFile, OpeningReplacesAnExistingFile) {
  const auto path = scratch_.File(L"report.txt");
  // The old text is longer than the new, so overwriting without truncation would leave its tail
  // behind.
  report_files::WriteBytes(path, "an older and much longer report\n");
  const std::string bytes = Written([](ReportWriter& out) { out.Text("new"); });
  EXPECT_EQ(bytes, "new");
}

TEST_F(ReportFile, NamesShowEveryControlCharacterAsAQuestionMark) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // Each control byte, 0x00 to 0x1F and 0x7F, becomes one question mark, so "\r\n" gives two and
  // the length stays. The literal holding a zero needs its explicit length 4, or it would end at
  // once. "\xA4" is split from "che" because c is a hex digit and would join the escape.
  const Case cases[] = {
      {"", ""},
      {"Plain::Name<int>(char const*)", "Plain::Name<int>(char const*)"},
      {"\t", "?"},
      {"Bad\tName\nProfile for thread\t999", "Bad?Name?Profile for thread?999"},
      {"\r\nat both ends\r\n", "??at both ends??"},
      {std::string("\x00\x01\x1B\x1F", 4) + " \x7F~", "???? ?~"},  // a zero inside the text, too
      // Bytes from 0x80 up are other characters of the code page (or parts
      // of UTF-8 sequences), not controls: kept.
      {"Fl\xC3\xA4" "che \x85\xA0\xFF", "Fl\xC3\xA4" "che \x85\xA0\xFF"},
  };
  for (const Case& c : cases) {
    const std::string bytes = Written([&](ReportWriter& out) {
      // The brackets make an empty name visible and show that Name adds no padding or tab.
      out.Text("[");
      out.Name(c.name);
      out.Text("]");
    });
    EXPECT_EQ(bytes, "[" + c.shown + "]") << c.shown;
  }
}

TEST_F(ReportFile, CloseTellsWhetherEverythingReachedTheFile) {
  const std::wstring good = scratch_.File(L"good.txt").wstring();
  struct Case {
    const char* what;
    const wchar_t* path;
    bool withLineEnd;
    bool reached;
  };
  const Case cases[] = {
      {"a line, to a file", good.c_str(), true, true},
      {"text without a line end, to a file: the close writes it", good.c_str(), false, true},
      {"a line the device refuses: its flush fails", report_files::kRefusingDevice, true, false},
      {"text without a line end the device refuses: only the close's flush fails",
       report_files::kRefusingDevice, false, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ReportWriter> out = OpenReportFile(c.path);
    ASSERT_NE(out, nullptr) << c.what;
    out->Text("some text");
    if (c.withLineEnd) out->EndLine();
    // In the third case the failure comes at EndLine, before Close, which must still report it.
    EXPECT_EQ(out->Close(), c.reached) << c.what;
  }
  // Two cases wrote this path. The second replaced the first's line, and its close added no line
  // end.
  EXPECT_EQ(ReadBytes(good), "some text");
}

TEST_F(ReportFile, CommonHeader) {
  // The date and system lines come from the fake system's state after Reset; only the tick length
  // is set here.
  gMicroSecsPerTick = 0.0064;
  const std::string bytes = Written([](ReportWriter& out) { WriteCommonHeader(out, "Some summary"); });
  EXPECT_EQ(bytes, OnDisk("Some summary\n"
                          "Tue Mar 03 09:05:07 2026\n"
                          "WinNT 6.2\n"
                          "\n"
                          "gMicroSecsPerTick\t0.0064\n"));
}

TEST_F(ReportFile, DateLineHasTheCtimeLayoutWithTwoDigitDays) {
  struct Case {
    platform::CalendarTime time;
    const char* line;
  };
  // The month counts from 0 and the weekday from Sunday as 0: {2026, 2, 3, 2, ...} is Tuesday,
  // March 3. The day is filled with a zero, where ctime itself would use a space.
  const Case cases[] = {
      {{2026, 2, 3, 2, 9, 5, 7}, "Tue Mar 03 09:05:07 2026"},
      {{1999, 11, 31, 5, 23, 59, 59}, "Fri Dec 31 23:59:59 1999"},
      {{2030, 0, 10, 4, 0, 0, 0}, "Thu Jan 10 00:00:00 2030"},
      {{2024, 6, 1, 1, 12, 30, 45}, "Mon Jul 01 12:30:45 2024"},
  };
  for (const Case& c : cases) {
    fake_system::SetLocalTime(c.time);
    const std::string bytes = Written([](ReportWriter& out) { WriteCommonHeader(out, "T"); });
    // The date text is 24 characters long. OnDisk gives the size of the title line, as a line end
    // may take more than one byte on disk.
    const std::string line = bytes.substr(OnDisk("T\n").size(), 24);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(bytes.substr(OnDisk("T\n").size() + 24, OnDisk("\n").size()), OnDisk("\n"));
  }
}

TEST_F(ReportFile, SystemLineFromTheVersionWord) {
  struct Case {
    std::uint32_t word;
    const char* line;
  };
  // The lowest byte is the major version and the next the minor, both printed in decimal:
  // 0x80000A04 gives 4 and 0x0A, so "4.10". Apart from the top bit, the upper half does not show.
  const Case cases[] = {
      {0x1DB10106, "WinNT 6.1"},
      {0x80000A04, "Windows 4.10"},  // the top bit marks the old family
      {0x4A61000A, "WinNT 10.0"},
      {0x00000000, "WinNT 0.0"},
  };
  // A value this small is printed in exponent form, with three exponent digits.
  gMicroSecsPerTick = 1e-6;
  for (const Case& c : cases) {
    fake_system::SetVersionWord(c.word);
    const std::string bytes = Written([](ReportWriter& out) { WriteCommonHeader(out, "T"); });
    EXPECT_EQ(bytes, OnDisk("T\nTue Mar 03 09:05:07 2026\n" + std::string(c.line) +
                            "\n\ngMicroSecsPerTick\t1e-006\n"));
  }
}

TEST_F(ReportFile, ModuleListInEnumerationOrder) {
  fake_debug_help::AddModule(0x140000000, 0x20000, "app");
  fake_debug_help::AddModule(0x7FFA1B2C0000, 0x1000, "KERNEL32");
  // Added last though its base is the lowest, so sorting by address would show. Its base is still
  // filled to 16 digits.
  fake_debug_help::AddModule(0x400000, 0x1000, "low");  // below 2^32
  InitProfiler(nullptr);
  const std::string bytes = Written([](ReportWriter& out) { WriteModuleList(out); });
  EXPECT_EQ(bytes, OnDisk("\n"
                          "module\t\tbase\n"
                          "app\t\t0000000140000000\n"
                          "KERNEL32\t\t00007FFA1B2C0000\n"
                          "low\t\t0000000000400000\n"
                          "\n"));
  // InitProfiler and the list together enumerate the modules just once.
  EXPECT_EQ(fake_debug_help::Counts().enumerate, 1);
}

TEST_F(ReportFile, ModuleNamesAreWrittenAsTheLibraryGivesThem) {
  fake_debug_help::AddModule(0x10000000, 0x1000, "gr\xFC\xDF");  // narrow, not converted
  InitProfiler(nullptr);
  // The two bytes of the name above are not valid UTF-8, yet they must follow the mark unchanged
  // even when the text setting is UTF-8.
  test_env::Scoped utf8("ARDO_TEXT_UTF8", "1");
  const std::string bytes = Written([](ReportWriter& out) { WriteModuleList(out); });
  EXPECT_EQ(bytes, "\xEF\xBB\xBF" + OnDisk("\nmodule\t\tbase\ngr\xFC\xDF\t\t0000000010000000\n\n"));
}

TEST_F(ReportFile, ModuleNamesKeepTheListsLayout) {
  // File names, which may hold a tab or a line feed where the file system
  // allows it.
  fake_debug_help::AddModule(0x10000000, 0x1000, "two\tcells");
  // Written raw, the line feed would split this row in two, and the tab above would add a cell.
  fake_debug_help::AddModule(0x20000000, 0x1000, "two\nlines\r");
  InitProfiler(nullptr);
  const std::string bytes = Written([](ReportWriter& out) { WriteModuleList(out); });
  EXPECT_EQ(bytes, OnDisk("\nmodule\t\tbase\n"
                          "two?cells\t\t0000000010000000\n"
                          "two?lines?\t\t0000000020000000\n"
                          "\n"));
}

TEST_F(ReportFile, ModuleListWithoutInitProfilerIsHeadingOnly) {
  fake_debug_help::AddModule(0x140000000, 0x20000, "app");
  const std::string bytes = Written([](ReportWriter& out) { WriteModuleList(out); });
  // The added module does not appear, but the heading and the blank lines around the list stay.
  EXPECT_EQ(bytes, OnDisk("\nmodule\t\tbase\n\n"));
}

}  // namespace
