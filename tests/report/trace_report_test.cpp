// The trace file (DumpCAPTrace), byte for byte, from traces of known
// contents: scripted counter readings, one microsecond per tick (16 counter
// units), and a debug-help library with known names. The names in UTF-8
// whatever the host's code page; the calls placed so that each lies inside
// its caller also where compensation would make them overlap; and the
// rules it shares with DumpCAPTree: state, paths, write failures, and it
// never discards the data.
#include <map>
#include <thread>

#include "report/trace_report.h"
#include "state/profiler_state.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/json_reader.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

namespace {

using report_files::OnDisk;
using report_files::ReadBytes;

constexpr std::uint64_t Main = 0x140001000, Parse = 0x140001100, Draw = 0x140002000;
constexpr std::uint64_t kNameless = 0x150000000, kOutside = 0x7FF800001234;
#ifdef _WIN32
const std::string kProgram = "trace_report_test.exe";
#else
const std::string kProgram = "trace_report_test";
#endif

class TraceReport : public ::testing::Test {
 protected:
  explicit TraceReport(const char* options = "trace=on:trace_min_ns=0") : session_(options) {}
  void SetUp() override {
    fake_debug_help::Reset();
    fake_debug_help::AddModule(0x140000000, 0x10000, "app");
    fake_debug_help::AddSymbol(Main, 0x100, L"Main");
    fake_debug_help::AddSymbol(Parse, 0x100, L"Parse");
    // Quotes, a backslash, a tab and a letter beyond ASCII.
    fake_debug_help::AddSymbol(Draw, 0x100, L"Draw \"\\\tFl\u00E4che");
    fake_debug_help::AddLine(Main, 0x100, L"C:\\src\\app.cpp", 10);
    fake_debug_help::AddLine(Parse, 0x100, L"C:\\src\\parse.cpp", 40);
    mainId_ = platform::CurrentThreadId();
  }
  void TearDown() override {
    gCaptureOptions.calleeResidue = 0;
    gCaptureOptions.callerResidue = 0;
  }

  // This thread: Main calls Parse. A helper thread: Draw calls Parse. A
  // third thread: a function without a name, outside every module. 16 units
  // a microsecond.
  void Capture() {
    fake_clock::SetStamp(1000);
    ASSERT_EQ(StartCAP(), 1);
    Enter(Main, kOutside, 1016, 1032);
    Enter(Parse, Main + 0x2A, 1064, 1080);
    Exit(1144, 1160);
    Exit(1192, 1208);
    std::thread([this] {
      helperId_ = platform::CurrentThreadId();
      Enter(Draw, kOutside, 1096, 1112);
      Enter(Parse, Draw + 0x11, 1128, 1144);
      Exit(1160, 1176);
      Exit(1192, 1208);
    }).join();
    std::thread([this] {
      namelessId_ = platform::CurrentThreadId();
      Enter(kNameless, kOutside, 1000, 1016);
      Exit(1032, 1048);
    }).join();
    fake_clock::SetStamp(2000);
    ASSERT_EQ(StopCAP(), 1);
    gMicroSecsPerTick = 1.0;
    InitProfiler(nullptr);
  }

  std::string Dump(int flags, int expectedResult = 1) {
    FormatProfiler(flags);
    const auto path = scratch_.File(L"trace.json");
    EXPECT_EQ(DumpCAPTrace(path.wstring().c_str()), expectedResult);
    return ReadBytes(path);
  }

  LibrarySession session_;
  report_files::Scratch scratch_;
  test_env::Scoped utf8_{"ARDO_TEXT_UTF8", nullptr};
  test_env::Scoped codePage_{"ARDO_LANGUAGE_CODEPAGE", "1252"};
  std::uint32_t mainId_ = 0, helperId_ = 0, namelessId_ = 0;
};

TEST_F(TraceReport, DefaultOptions) {
  Capture();
  const std::string pid = std::to_string(platform::ProcessId());
  auto thread = [&pid](std::uint32_t id, const std::string& events) {
    const std::string tid = std::to_string(id);
    return ",\n{\"ph\":\"M\",\"pid\":" + pid + ",\"tid\":" + tid + ",\"name\":\"thread_name\",\"args\":{\"name\":\"thread " +
           tid + "\"}}" + report_files::Replace(events, "{head}", ",\n{\"ph\":\"X\",\"pid\":" + pid + ",\"tid\":" + tid);
  };
  std::map<std::uint32_t, std::string> threads = {
      {mainId_, thread(mainId_,
                       "{head},\"ts\":1.000,\"dur\":8.000,\"name\":\"Main\",\"args\":{\"module\":\"app\",\"file\":"
                       "\"C:\\\\src\\\\app.cpp\",\"line\":10}}"
                       "{head},\"ts\":3.000,\"dur\":4.000,\"name\":\"Parse\",\"args\":{\"module\":\"app\",\"file\":"
                       "\"C:\\\\src\\\\parse.cpp\",\"line\":40}}")},
      {helperId_, thread(helperId_,
                         "{head},\"ts\":6.000,\"dur\":3.000,\"name\":\"Draw \\\"\\\\?Fl\xC3\xA4"
                         "che\",\"args\":{\"module\":\"app\",\"file\":\"\"}}"
                         "{head},\"ts\":7.000,\"dur\":1.000,\"name\":\"Parse\",\"args\":{\"module\":\"app\",\"file\":"
                         "\"C:\\\\src\\\\parse.cpp\",\"line\":40}}")},
      {namelessId_, thread(namelessId_,
                           "{head},\"ts\":0.000,\"dur\":1.000,\"name\":\"0000000150000000\",\"args\":{\"module\":\"\","
                           "\"file\":\"\"}}")},
  };
  std::string expected = "{\"traceEvents\":[\n{\"ph\":\"M\",\"pid\":" + pid +
                         ",\"tid\":0,\"name\":\"process_name\",\"args\":{\"name\":\"" + kProgram + "\"}}";
  std::string counts;
  for (const auto& [id, text] : threads) {
    expected += text;
    counts += ",\"thread " + std::to_string(id) + "\":\"" + (id == namelessId_ ? "1" : "2") +
              " events kept, 0 written over by later ones, 0 not kept\"";
  }
  expected += "\n],\n\"displayTimeUnit\":\"ns\",\n\"otherData\":{\"source\":\"tupo call-attributed capture\","
              "\"timeline\":\"each thread's booked time: from each outermost call's start, a thread's time runs while "
              "its functions run, the hooks' own time left out as the report leaves it out\",\"trace_min_ns\":\"0\","
              "\"trace_events\":\"1000000\",\"trace_keep\":\"last\"" +
              counts + "}}\n";
  const std::string file = Dump(TUPO_DEFAULT_FORMAT);
  EXPECT_EQ(file, OnDisk(expected));
  EXPECT_NO_THROW(json::Parse(file));
  // Whatever FMT_CLEAR (in the defaults) says, the data stays.
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_STOPPED));
  EXPECT_EQ(Dump(TUPO_DEFAULT_FORMAT), file);
  // The report written after it in the host's code page, 1252: the same name
  // in its byte there.
  const auto report = scratch_.File(L"report.txt");
  ASSERT_EQ(DumpCAP(report.wstring().c_str()), 1);
  EXPECT_NE(ReadBytes(report).find("Draw \"\\?Fl\xE4"
                                   "che"),
            std::string::npos);
}

TEST_F(TraceReport, TheNameCellsOptionsChooseTheArguments) {
  Capture();
  struct Case {
    int flags;
    const char* mainEvent;
  };
  const Case cases[] = {
      {0, "\"name\":\"Main\",\"args\":{}}"},
      {FMT_ADDRESS, "\"name\":\"Main\",\"args\":{\"address\":\"0000000140001000\"}}"},
      {FMT_ADDRESS | FMT_MODULE,
       "\"name\":\"Main\",\"args\":{\"module\":\"app\",\"file\":\"C:\\\\src\\\\app.cpp\",\"line\":10,"
       "\"address\":\"0000000140001000\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string file = Dump(c.flags);
    EXPECT_NE(file.find(std::string("\"ts\":1.000,\"dur\":8.000,") + c.mainEvent), std::string::npos) << file;
    EXPECT_EQ(file.rfind("{\"traceEvents\":[", 0), 0u) << "no mark, no header";
  }
}

// With compensate=on the residues come off each call and its caller after
// the callee's place was chosen: callees of a caller whose own time the
// residue takes would overlap each other and stick out of it. The file
// places each inside its caller and after the one before, its duration kept.
TEST_F(TraceReport, CallsStayInsideTheirCallerWhenCompensationTakesTheirCallersTime) {
  gCaptureOptions.callerResidue = 8;
  gCaptureOptions.calleeResidue = 4;
  InitProfiler(nullptr);
  fake_clock::SetStamp(1000);
  ASSERT_EQ(StartCAP(), 1);
  // Main runs 40 units, then calls Parse four times, 4 units of its own
  // between the calls: each close takes 8 of Main's time, which the next
  // call's place still held.
  Enter(Main, kOutside, 1000, 1016);
  for (int i = 0; i < 4; ++i) {
    const std::int64_t at = 1056 + 64 * i;
    Enter(Parse, Main + 0x2A, at, at + 16);
    Exit(at + 48, at + 60);  // 32 units, 28 after compensation
  }
  Exit(1312, 1328);
  fake_clock::SetStamp(2000);
  ASSERT_EQ(StopCAP(), 1);
  gMicroSecsPerTick = 1.0;

  const std::string text = Dump(TUPO_DEFAULT_FORMAT);
  const json::Value trace = json::Parse(text);
  std::vector<std::pair<double, double>> parses;
  double mainBegin = -1, mainEnd = -1;
  for (const json::Value& event : trace["traceEvents"].items) {
    if (event["ph"].String() != "X") continue;
    const double begin = event["ts"].Number(), end = begin + event["dur"].Number();
    if (event["name"].String() == "Main") {
      mainBegin = begin;
      mainEnd = end;
    } else {
      ASSERT_EQ(mainBegin, 0.0) << "the caller comes before its callees";
      parses.emplace_back(begin, end);
    }
  }
  ASSERT_EQ(parses.size(), 4u);
  const FunctionStats* main = StatsOf(OwnRecord(), Main);
  ASSERT_NE(main, nullptr);
  EXPECT_NEAR(mainEnd - mainBegin, main->hierCycles / 16.0, 0.0015);
  double last = mainBegin;
  for (const auto& [begin, end] : parses) {
    EXPECT_NEAR(end - begin, 28 / 16.0, 0.0015) << "its duration kept";
    EXPECT_GE(begin, last) << "after its earlier sibling, inside its caller";
    EXPECT_LE(end, mainEnd);
    last = end;
  }
}

TEST_F(TraceReport, WrittenOnlyWhenStoppedWithATraceAndNeverClears) {
  const auto path = scratch_.File(L"trace.json").wstring();
  EXPECT_EQ(DumpCAPTrace(path.c_str()), 0);  // never started
  ASSERT_EQ(StartCAP(), 1);
  Enter(Main, 0, 100, 200);
  EXPECT_EQ(DumpCAPTrace(path.c_str()), 0);  // running
  Exit(300, 400);
  ASSERT_EQ(StopCAP(), 1);
  EXPECT_EQ(scratch_.EntryCount(), 0);

  // Paths it cannot open: 0, nothing made, nothing discarded.
  for (const std::wstring& bad : {std::wstring(), (scratch_.Dir() / L"missing" / L"trace.json").wstring(),
                                  scratch_.Dir().wstring()}) {
    EXPECT_EQ(DumpCAPTrace(bad.empty() ? nullptr : bad.c_str()), 0);
    EXPECT_EQ(DumpCAPTrace(bad.c_str()), 0);
  }
  EXPECT_EQ(scratch_.EntryCount(), 0);
  // A device that refuses what is written: 0.
  EXPECT_EQ(DumpCAPTrace(report_files::kRefusingDevice), 0);

  ASSERT_EQ(DumpCAPTrace(path.c_str()), 1);
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_STOPPED));
  // DumpCAP after it, with FMT_CLEAR, discards the trace with the rest.
  const auto report = scratch_.File(L"report.txt").wstring();
  ASSERT_EQ(DumpCAP(report.c_str()), 1);
  ASSERT_EQ(StartCAP(), 1);
  ASSERT_EQ(StopCAP(), 1);
  ASSERT_EQ(DumpCAPTrace(path.c_str()), 1);
  EXPECT_EQ(ReadBytes(path).find("\"ph\":\"X\""), std::string::npos);
}

class TraceReportOff : public TraceReport {
 protected:
  TraceReportOff() : TraceReport("tree=on") {}
};

TEST_F(TraceReportOff, WithoutTheOptionNoFile) {
  Capture();
  const auto path = scratch_.File(L"trace.json").wstring();
  EXPECT_EQ(DumpCAPTrace(path.c_str()), 0);
  EXPECT_EQ(scratch_.EntryCount(), 0);
}

}  // namespace
