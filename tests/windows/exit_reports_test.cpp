// The reports written at the process's end (tupo_options dump=FOLDER, with
// capture started at load): a program that never calls tupo ends with the
// reports a DumpCAP at its last line would have written; so it does with
// threads still running, allocating or throwing when it ends, in every run;
// and a process that is killed or crashes leaves no report behind, whole or
// in part.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exit_shared.h"
#include "report_reader.h"
#include "tests/support/json_reader.h"
#include "tests/support/report_files.h"

namespace {

namespace fs = std::filesystem;
using report_files::ReadBytes;
using report_files::Scratch;

std::wstring ProbePath() {
  wchar_t path[MAX_PATH];
  std::wstring own(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
  return own.substr(0, own.find_last_of(L'\\') + 1) + L"exit_probe.exe";
}

// The environment of this process with `tupo` and `tupo_options` set, as a
// block for CreateProcessW.
std::wstring EnvironmentWith(const std::wstring& options) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* at = strings; *at != L'\0'; at += wcslen(at) + 1) {
    const std::wstring entry(at);
    if (_wcsnicmp(at, L"tupo=", 5) == 0 || _wcsnicmp(at, L"tupo_options=", 13) == 0) continue;
    block += entry;
    block += L'\0';
  }
  FreeEnvironmentStringsW(strings);
  block += L"tupo=startup";
  block += L'\0';
  block += L"tupo_options=" + options;
  block += L'\0';
  return block;
}

// One run of the probe, with its shared memory.
class ProbeRun {
 public:
  ProbeRun(const std::wstring& mode, const std::wstring& ending, const std::wstring& options,
           const fs::path& folder) {
    static int serial = 0;
    const std::wstring name = L"tupo-exit-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++);
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ExitShared), name.c_str());
    shared_ = static_cast<ExitShared*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ExitShared)));
    std::wstring command = L"\"" + ProbePath() + L"\" " + mode + L" " + ending + L" " + name + L" \"" +
                           folder.wstring() + L"\"";
    std::wstring environment = EnvironmentWith(options);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, &environment[0],
                       nullptr, &startup, &process)) {
      process_ = process.hProcess;
      CloseHandle(process.hThread);
    }
  }
  ~ProbeRun() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 99);
      CloseHandle(process_);
    }
    if (shared_ != nullptr) UnmapViewOfFile(shared_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;

  bool started() const { return process_ != nullptr; }
  const ExitShared& shared() const { return *shared_; }
  HANDLE process() const { return process_; }

 private:
  HANDLE mapping_ = nullptr;
  ExitShared* shared_ = nullptr;
  HANDLE process_ = nullptr;
};

struct Outcome {
  bool ended = false;         // by itself
  DWORD exitCode = 0;
  bool heldAfterReports = false;  // still there after its reports were whole: ended by the test
  bool reportsMissing = false;    // neither ended nor wrote its reports in time
};

// Waits for the probe's end. Wine's own C runtime may wait for ever at the
// end, after tupo's reports, when a thread was ended inside malloc (it frees
// its own blocks then): a probe still there a while after all `expected`
// files are whole is ended here and counted, never taken for a hang of
// tupo's. One that has not written them after minutes has hung before them.
Outcome AwaitEnd(const ProbeRun& run, const std::vector<fs::path>& expected) {
  Outcome outcome;
  const ULONGLONG started = GetTickCount64();
  ULONGLONG whole = 0;
  for (;;) {
    if (WaitForSingleObject(run.process(), 20) == WAIT_OBJECT_0) {
      outcome.ended = true;
      GetExitCodeProcess(run.process(), &outcome.exitCode);
      return outcome;
    }
    bool all = !expected.empty();
    for (const fs::path& file : expected) all = all && fs::exists(file);
    const ULONGLONG now = GetTickCount64();
    if (all && whole == 0) whole = now;
    if (whole != 0 && now - whole > 5000) {
      TerminateProcess(run.process(), 98);
      outcome.heldAfterReports = true;
      return outcome;
    }
    if (whole == 0 && now - started > 180000) {
      TerminateProcess(run.process(), 97);
      outcome.reportsMissing = true;
      return outcome;
    }
  }
}

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(ReadBytes(file));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Two reports of one capture, line by line, but for the lines that say when
// they were written (the date, and how long the report took).
void ExpectSameBarTheirMoments(const fs::path& atTheEnd, const fs::path& atTheLastLine) {
  SCOPED_TRACE(atTheEnd.filename().string());
  const std::vector<std::string> end = Lines(atTheEnd), last = Lines(atTheLastLine);
  ASSERT_GT(last.size(), 10u);
  ASSERT_EQ(end.size(), last.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    if (i == 1 || last[i].rfind("Profile report generated in ", 0) == 0) continue;
    EXPECT_EQ(end[i], last[i]) << "line " << i + 1;
  }
}

// A call-attributed report of the default columns with what depends on the
// moment or the process left out: the date, the tick length, the times and
// shares, the thread ids, the module bases and the report's own duration.
std::vector<std::string> WithoutMoments(const fs::path& report) {
  std::vector<std::string> kept;
  bool modules = false;
  for (std::string line : Lines(report)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells = Cells(line);
    if (line.rfind("module\t\tbase", 0) == 0) modules = true;
    if (line.empty()) modules = false;
    if (modules && cells.size() == 3) cells[2] = "";
    if (line.rfind("gMicroSecsPerTick", 0) == 0 || line.rfind("Ticks ", 0) == 0 || line.rfind("Secs ", 0) == 0 ||
        line.rfind("Profile report generated in ", 0) == 0 || line.rfind("Profile for thread", 0) == 0)
      cells = {line.substr(0, 10)};
    if (cells.size() == 7 && !cells[0].empty())  // a function row: Count, four times and shares, the names
      for (std::size_t i = 1; i <= 4; ++i) cells[i] = "";
    std::string joined;
    for (const std::string& cell : cells) joined += cell + "|";
    kept.push_back(joined);
  }
  if (!kept.empty()) kept[1] = "(date)";
  return kept;
}

// A Function cell's name without a whole name's parameters
// (`names=full`) or a call site's offset.
std::string Bare(const std::string& cell) { return cell.substr(0, cell.find_first_of("( ")); }

// A call-attributed report of the default columns, by thread id and
// function name: calls, and calls per call site.
struct NamedRow {
  int count = 0;
  std::map<std::string, int> callers;
};
using NamedSections = std::map<std::uint32_t, std::map<std::string, NamedRow>>;

NamedSections ReadByName(const fs::path& report) {
  NamedSections sections;
  std::map<std::string, NamedRow>* section = nullptr;
  NamedRow* row = nullptr;
  for (std::string line : Lines(report)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> cells = Cells(line);
    if (line.rfind("Profile for thread\t", 0) == 0) {
      section = &sections[static_cast<std::uint32_t>(std::stoul(cells.at(1)))];
    } else if (line.empty()) {
      section = nullptr;
      row = nullptr;
    } else if (section == nullptr || line.rfind("Count\t", 0) == 0 || line.rfind("Max stack depth", 0) == 0 ||
               line.rfind("Samples (", 0) == 0 || line.rfind("Ticks (", 0) == 0) {
      continue;  // (the last two: what the times rest on, with time=samples)
    } else if (!cells.at(0).empty()) {
      row = &(*section)[Bare(cells.at(5))];
      row->count = std::stoi(cells.at(0));
    } else if (row != nullptr) {
      std::size_t i = 0;
      while (i < cells.size() && cells[i].empty()) ++i;
      row->callers[Bare(cells.at(i + 1))] += std::stoi(cells.at(i));
    }
  }
  return sections;
}

// The section that holds the main thread's work.
const std::map<std::string, NamedRow>* MainSection(const NamedSections& sections) {
  for (const auto& section : sections)
    if (section.second.count("Fib") != 0) return &section.second;
  return nullptr;
}

void ExpectMainThreadsWork(const NamedSections& sections) {
  const auto* main = MainSection(sections);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->at("Fib").count, 8361);
  EXPECT_EQ(main->at("Spin").count, 1);
  EXPECT_EQ(main->at("Step").count, kExitSpinSteps);
  EXPECT_EQ(main->at("Step").callers.at("Spin"), kExitSpinSteps);
}

class ExitReports : public ::testing::Test {};

TEST_F(ExitReports, AreWhatTheDumpsWriteAtTheProgramsLastLine) {
  for (const wchar_t* options :
       {L"tree=on", L"names=full", L"trace=on:trace_min_ns=0:trace_events=20000:trace_keep=first"}) {
    SCOPED_TRACE(std::string(options, options + wcslen(options)));
    Scratch scratch;
    ProbeRun run(L"last-line", L"return", L"dump=" + scratch.Dir().wstring() + L":" + options, scratch.Dir());
    ASSERT_TRUE(run.started());
    const Outcome outcome = AwaitEnd(run, {});
    ASSERT_TRUE(outcome.ended);
    ASSERT_EQ(outcome.exitCode, 0u);
    ExpectSameBarTheirMoments(scratch.File(L"call-attributed.txt"), scratch.File(L"last-call-attributed.txt"));
    ExpectSameBarTheirMoments(scratch.File(L"polling.txt"), scratch.File(L"last-polling.txt"));
    if (run.shared().lastLineTree != 0) {
      ExpectSameBarTheirMoments(scratch.File(L"call-tree.txt"), scratch.File(L"last-call-tree.txt"));
    } else {
      EXPECT_FALSE(fs::exists(scratch.File(L"call-tree.txt")));
    }
    EXPECT_EQ(run.shared().lastLineTree != 0, std::wstring(options) == L"tree=on");
    // The trace has no moment of its own: the same bytes.
    if (run.shared().lastLineTrace != 0) {
      EXPECT_EQ(ReadBytes(scratch.File(L"trace.json")), ReadBytes(scratch.File(L"last-trace.json")));
      EXPECT_NE(ReadBytes(scratch.File(L"trace.json")).find("\"name\":\"Fib"), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(scratch.File(L"trace.json")));
    }
    EXPECT_EQ(run.shared().lastLineTrace != 0, std::wstring(options).rfind(L"trace=on", 0) == 0);
    ExpectMainThreadsWork(ReadByName(scratch.File(L"call-attributed.txt")));
    EXPECT_EQ(scratch.EntryCount(), run.shared().lastLineTree != 0 || run.shared().lastLineTrace != 0 ? 6 : 4)
        << "nothing else, no temporary file";
  }
}

// Polling still running at the end stops as StopPoll stops it, and its
// report is written beside the call-attributed one.
TEST_F(ExitReports, OfPollingLeftRunningAreWritten) {
  Scratch scratch;
  ProbeRun run(L"polling", L"ExitProcess", L"dump=" + scratch.Dir().wstring(), scratch.Dir());
  ASSERT_TRUE(run.started());
  const Outcome outcome = AwaitEnd(run, {});
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.exitCode, 0u);
  const std::string polling = ReadBytes(scratch.File(L"polling.txt"));
  EXPECT_EQ(polling.rfind("Polling summary\r\n", 0), 0u) << polling;
  EXPECT_NE(polling.find("\r\nstarts\t1\r\n"), std::string::npos) << polling;
  EXPECT_NE(polling.find(" Hits\tFunction\tModule\t\r\n"), std::string::npos) << polling;
  ExpectMainThreadsWork(ReadByName(scratch.File(L"call-attributed.txt")));
  EXPECT_EQ(scratch.EntryCount(), 2);
}

// The program that never calls tupo, against the one that dumps at its last
// line, in everything that does not depend on the moment: the same rows,
// calls, call sites, names and modules.
TEST_F(ExitReports, OfAProgramThatNeverCallsTupoMatchTheLastLinesDump) {
  Scratch never, last;
  for (const wchar_t* ending : {L"return", L"exit", L"ExitProcess"}) {
    SCOPED_TRACE(std::string(ending, ending + wcslen(ending)));
    fs::remove_all(never.Dir());
    fs::create_directories(never.Dir());
    ProbeRun run(L"work", ending, L"dump=" + never.Dir().wstring(), never.Dir());
    ASSERT_TRUE(run.started());
    const Outcome outcome = AwaitEnd(run, {});
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(run.shared().fibResult, 2584);
    ASSERT_TRUE(fs::exists(never.File(L"call-attributed.txt")));
    EXPECT_FALSE(fs::exists(never.File(L"polling.txt"))) << "no polling ran";
    EXPECT_FALSE(fs::exists(never.File(L"call-tree.txt"))) << "no tree was collected";
    EXPECT_EQ(never.EntryCount(), 1);
    if (!fs::exists(last.File(L"last-call-attributed.txt"))) {
      ProbeRun lastLine(L"last-line", L"return", L"dump=" + last.Dir().wstring(), last.Dir());
      ASSERT_TRUE(lastLine.started());
      ASSERT_TRUE(AwaitEnd(lastLine, {}).ended);
    }
    const std::vector<std::string> atTheEnd = WithoutMoments(never.File(L"call-attributed.txt"));
    const std::vector<std::string> atTheLastLine = WithoutMoments(last.File(L"last-call-attributed.txt"));
    ASSERT_EQ(atTheEnd.size(), atTheLastLine.size());
    for (std::size_t i = 0; i < atTheEnd.size(); ++i) EXPECT_EQ(atTheEnd[i], atTheLastLine[i]) << "line " << i + 1;
    ExpectMainThreadsWork(ReadByName(never.File(L"call-attributed.txt")));
  }
}

// Many runs of a program whose threads are still at work when it ends: the
// reports are written every time, with everything those threads had booked.
// `counted` is the function whose calls a worker counts; `mayLoseOne`: the
// calls an exception left open are closed by the thread's next event, so a
// thread ended inside that event may lose the call before it.
void RunManyTimes(const wchar_t* mode, const char* counted, bool mayLoseOne) {
  constexpr int kRuns = 50, kAtOnce = 4;
  const wchar_t* endings[] = {L"return", L"exit", L"ExitProcess"};
  int held = 0;
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<std::unique_ptr<Scratch>> folders;
    std::vector<std::unique_ptr<ProbeRun>> runs;
    for (int i = first; i < first + kAtOnce && i < kRuns; ++i) {
      folders.push_back(std::make_unique<Scratch>());
      // Every other run with its threads where they run: ended while they
      // run, rather than while they wait for the first processor; and one in
      // four with the times from samples, whose sampler thread is ended too.
      // One in four with the trace, written at the end beside the report.
      const std::wstring options = L"dump=" + folders.back()->Dir().wstring() +
                                   (i % 2 != 0 ? L":affinity=keep" : L"") + (i % 4 == 3 ? L":time=samples" : L"") +
                                   (i % 4 == 1 ? L":trace=on:trace_min_ns=0:trace_events=20000:trace_keep=first" : L"");
      runs.push_back(std::make_unique<ProbeRun>(mode, endings[i % 3], options, folders.back()->Dir()));
      ASSERT_TRUE(runs.back()->started());
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
      SCOPED_TRACE(::testing::Message() << "run " << first + r);
      const fs::path report = folders[r]->File(L"call-attributed.txt");
      const Outcome outcome = AwaitEnd(*runs[r], {report});
      ASSERT_FALSE(outcome.reportsMissing) << "no report after minutes: the end hangs before it";
      if (outcome.ended) {
        EXPECT_EQ(outcome.exitCode, 0u) << "the end must not crash";
      }
      held += outcome.heldAfterReports ? 1 : 0;
      ASSERT_TRUE(fs::exists(report));
      EXPECT_FALSE(fs::exists(folders[r]->File(L"call-attributed.txt.tmp")));
      const NamedSections sections = ReadByName(report);
      ExpectMainThreadsWork(sections);
      if ((first + r) % 4 == 1) {
        const std::string trace = ReadBytes(folders[r]->File(L"trace.json"));
        EXPECT_NO_THROW(json::Parse(trace)) << "the trace written whole";
        EXPECT_NE(trace.find("\"name\":\"Fib"), std::string::npos);
      }
      const ExitShared& shared = runs[r]->shared();
      ASSERT_GT(shared.counted, 0u);
      for (std::uint32_t w = 0; w < shared.counted; ++w) {
        SCOPED_TRACE(::testing::Message() << "thread " << shared.workers[w].threadId);
        const auto section = sections.find(shared.workers[w].threadId);
        ASSERT_NE(section, sections.end());
        const std::int64_t done = shared.workers[w].done;
        const auto row = section->second.find(counted);
        ASSERT_NE(row, section->second.end()) << ReadBytes(report);
        // The call in flight when the thread was ended counts or not, as
        // far as its booking had come.
        EXPECT_GE(row->second.count, mayLoseOne ? done - 1 : done);
        EXPECT_LE(row->second.count, done + 1);
      }
    }
  }
  std::printf("%d of %d runs were still there after their reports (Wine's C runtime at the end) and were ended\n",
              held, kRuns);
}

TEST_F(ExitReports, AreWholeWhileThreadsStillRunAndAllocate) { RunManyTimes(L"running", "Step", false); }

TEST_F(ExitReports, AreWholeWhileThreadsThrow) { RunManyTimes(L"throwing", "Thrower", true); }

// A process that ends without its libraries being told writes nothing: a
// report there from before stays as it was, and no temporary file is left.
TEST_F(ExitReports, AKilledOrCrashedProcessLeavesNoReport) {
  for (const wchar_t* ending : {L"terminate", L"crash"}) {
    SCOPED_TRACE(std::string(ending, ending + wcslen(ending)));
    Scratch scratch;
    report_files::WriteBytes(scratch.File(L"call-attributed.txt"), "from before\r\n");
    ProbeRun run(L"work", ending, L"dump=" + scratch.Dir().wstring(), scratch.Dir());
    ASSERT_TRUE(run.started());
    const Outcome outcome = AwaitEnd(run, {});
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(ReadBytes(scratch.File(L"call-attributed.txt")), "from before\r\n");
    EXPECT_EQ(scratch.EntryCount(), 1);
  }
}

}  // namespace
