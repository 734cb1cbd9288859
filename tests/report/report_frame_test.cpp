// The frame around a report's body: which text sections it writes for a
// body, in which order, and what a body that runs out of memory leaves.
#include <new>
#include <thread>

#include "report/report_frame.h"
#include "state/profiler_state.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/fake_system.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

namespace {

using report_files::OnDisk;
using report_files::ReadBytes;

// A body that says which pieces the frame asked it for, and when.
class MarkedBody final : public ReportBody {
 public:
  MarkedBody(const char* title, bool modules, bool duration) : title_(title), modules_(modules), duration_(duration) {}
  const char* Title() const override { return title_; }
  bool ListsModules() const override { return modules_; }
  bool EndsWithDuration() const override { return duration_; }
  void Begin() override { begun_ = true; }
  void WriteSummary(ReportWriter& out) override {
    out.Text(begun_ ? "summary after begin" : "summary before begin");
    out.EndLine();
  }
  void WriteBody(ReportWriter& out, SymbolCaches&) override {
    out.Text(begun_ ? "{\"body\": 1}" : "body before begin");
    out.EndLine();
  }

 private:
  const char* title_;
  bool modules_, duration_;
  bool begun_ = false;
};

class ReportFrame : public SessionTest {
 protected:
  void SetUp() override {
    fake_system::Reset();
    fake_debug_help::Reset();
    fake_debug_help::AddModule(0x140000000, 0x10000, "app");
    InitProfiler(nullptr);
    gMicroSecsPerTick = 0.5;
    fake_clock::SetTick(100, 7);  // the dump "takes" 7 ms
  }
  std::string Written(ReportBody& body, int expectedResult = 1) {
    const auto path = scratch_.File(L"report.txt");
    EXPECT_EQ(WriteReport(path.wstring().c_str(), body), expectedResult);
    return ReadBytes(path);
  }
  report_files::Scratch scratch_;
};

TEST_F(ReportFrame, WritesTheSectionsTheBodyAndTheFormatFlagsAskFor) {
  const std::string header = "Title\nTue Mar 03 09:05:07 2026\nWinNT 6.2\n\ngMicroSecsPerTick\t0.5\n";
  const std::string modules = "\nmodule\t\tbase\napp\t\t0000000140000000\n\n";
  const std::string body = "{\"body\": 1}\n";
  const std::string duration = "\n\nProfile report generated in 7 milliseconds.\n";
  struct Case {
    const char* title;
    bool modules, duration;
    int flags;
    std::string expected;
  };
  const Case cases[] = {
      {"Title", true, true, FMT_HEADER | FMT_MODULES,
       header + "summary after begin\n" + modules + body + duration},
      {"Title", true, false, FMT_HEADER | FMT_MODULES, header + "summary after begin\n" + modules + body},
      {"Title", true, true, FMT_MODULES, modules + body + duration},
      {"Title", true, true, FMT_HEADER, header + "summary after begin\n" + body + duration},
      {"Title", false, false, FMT_HEADER | FMT_MODULES, header + "summary after begin\n" + body},
      // A body with a layout of its own gets nothing but itself, whatever
      // the flags say.
      {nullptr, false, false, FMT_HEADER | FMT_MODULES, body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.title ? c.title : "no title") << " modules " << c.modules
                                      << " duration " << c.duration << " flags " << c.flags);
    FormatProfiler(c.flags);
    fake_clock::SetTick(100, 7);
    MarkedBody marked(c.title, c.modules, c.duration);
    EXPECT_EQ(Written(marked), OnDisk(c.expected));
  }
}

// Sections that run out of memory half way: the report is not written,
// the table's lock is free again, and the file holds what reached it.
class FailingSections final : public ThreadSectionsBody {
 public:
  const char* Title() const override { return nullptr; }
  bool ListsModules() const override { return false; }
  bool EndsWithDuration() const override { return true; }

 private:
  void WriteSection(ReportWriter& out, ThreadProfile&, SymbolCaches&) override {
    out.Text("section");
    out.EndLine();
    throw std::bad_alloc();
  }
};

TEST_F(ReportFrame, MemoryThatRunsOutInASectionEndsTheReportUnwritten) {
  ASSERT_EQ(StartCAP(), 1);
  Enter(0x140001000, 100, 200);
  Exit(300, 400);
  ASSERT_EQ(StopCAP(), 1);
  FailingSections body;
  EXPECT_EQ(Written(body, 0), OnDisk("section\n"));
  std::thread([] {
    gThreadTableLock.Enter();
    gThreadTableLock.Leave();
  }).join();
}

}  // namespace
