// One instrumented program, run with tupo_options=compensate=off and =on:
// the two reports have the same rows, counts, recursions, call sites and
// depths; only times differ. Each side of the subtraction shows against the
// report without it: an empty function's own time, and the own time of a
// caller of only it, fall to a fraction of what they are without. Both
// then come near what they cost without hooks (generous bounds: several
// times the goals). Times are the least of many short runs, so that a run
// the system interrupted does not count.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "instrumented/call_shapes.h"
#include "report_reader.h"

namespace {

constexpr int kRuns = 25;
constexpr int kInnerCalls = 20000;

void Work() {
  for (int i = 0; i < 20; ++i) {
    CallLeafTwice();
    Recurse(6);
    Ping(5);
    CallIntoModule();
  }
  CallsEmpty(kInnerCalls);
}

// The child: the program under capture, `kRuns` times, one report each.
int RunChild(const std::wstring& base) {
  InitProfiler(nullptr);
  FormatProfiler(kTimedFormat | FMT_HEADER);
  for (int run = 0; run < kRuns; ++run) {
    ClearCAP();
    StartCAP();
    Work();
    StopCAP();
    if (!DumpCAP((base + std::to_wstring(run) + L".txt").c_str())) return 2;
  }
  return 0;
}

struct CapturedRun {
  ThreadSection section;  // the main thread's
  double microSecsPerTick = 0;
};

double MicroSecsPerTick(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("gMicroSecsPerTick\t", 0) == 0) return std::stod(line.substr(18));
  return 0;
}

// Runs this program as the child with `options` in tupo_options.
std::vector<CapturedRun> RunsWith(const char* options, const std::wstring& base) {
  const long code = child_process::RunWithOptions(options, {base});
  EXPECT_EQ(code, 0) << options;
  if (code == -1) return {};

  std::vector<CapturedRun> runs;
  for (int run = 0; run < kRuns; ++run) {
    const std::wstring path = base + std::to_wstring(run) + L".txt";
    const std::map<std::uint32_t, ThreadSection> sections = ReadCapReport(path);
    CapturedRun read;
    if (sections.size() == 1) read.section = sections.begin()->second;
    read.microSecsPerTick = MicroSecsPerTick(path);
    runs.push_back(read);
    DeleteFileW(path.c_str());
  }
  return runs;
}

// What must not differ: everything but the times.
struct Untimed {
  int count, recursions;
  std::string name, module;
  std::map<std::uint64_t, int> callers;
  bool operator==(const Untimed& other) const {
    return count == other.count && recursions == other.recursions && name == other.name &&
           module == other.module && callers == other.callers;
  }
};
std::map<std::uint64_t, Untimed> WithoutTimes(const ThreadSection& section) {
  std::map<std::uint64_t, Untimed> rows;
  for (const auto& [address, row] : section.functions) {
    Untimed& untimed = rows[address];
    untimed = Untimed{row.count, row.recursions, row.name, row.module, {}};
    for (const auto& [site, caller] : row.callers) untimed.callers[site] = caller.count;
  }
  return rows;
}

TEST(Compensation, ChangesOnlyTimesAndTakesTheHooksResidueOff) {
  const std::wstring base = std::filesystem::temp_directory_path().wstring() + L"\\tupo_compensation_" +
                            std::to_wstring(GetCurrentProcessId());
  // Processors kept: on the first processor, which every recorded thread of
  // every program shares, the test would time its turns on it.
  const std::vector<CapturedRun> measured = RunsWith("compensate=off:affinity=keep", base + L"_off");
  const std::vector<CapturedRun> compensated = RunsWith("compensate=on:affinity=keep", base + L"_on");
  ASSERT_EQ(measured.size(), static_cast<std::size_t>(kRuns));
  ASSERT_EQ(compensated.size(), static_cast<std::size_t>(kRuns));

  // ns per call of Empty, least of the runs: Empty's own time, its caller's
  // own time and the caller's inclusive time, without and with compensation.
  struct PerCall {
    double emptySelf = 1e9, callerSelf = 1e9, callerInclusive = 1e9;
    void Take(const CapturedRun& captured) {
      const FunctionRow* empty = FindNamed(captured.section, "Empty");
      const FunctionRow* caller = FindNamed(captured.section, "CallsEmpty");
      ASSERT_NE(empty, nullptr);
      ASSERT_NE(caller, nullptr);
      ASSERT_EQ(empty->count, kInnerCalls);
      const double nanosPerTick = captured.microSecsPerTick * 1000.0;
      ASSERT_GT(nanosPerTick, 0);
      auto perCall = [nanosPerTick](std::int64_t ticks) {
        return static_cast<double>(ticks) * nanosPerTick / kInnerCalls;
      };
      emptySelf = std::min(emptySelf, perCall(empty->selfTicks));
      callerSelf = std::min(callerSelf, perCall(caller->selfTicks));
      callerInclusive = std::min(callerInclusive, perCall(caller->hierTicks));
    }
  } off, on;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const ThreadSection& uncompensated = measured[run].section;
    const ThreadSection& compensatedRun = compensated[run].section;
    EXPECT_GE(uncompensated.functions.size(), 9u);
    EXPECT_EQ(uncompensated.depth, compensatedRun.depth);
    EXPECT_TRUE(WithoutTimes(uncompensated) == WithoutTimes(compensatedRun));
    off.Take(measured[run]);
    on.Take(compensated[run]);
  }
  // Without compensation Empty's own time is some 11.5 ns per call on our
  // machines, and its caller's some 12 ns per inner call, nearly all of it
  // what the hooks leave (the part inside the function called, and the part
  // inside its caller); with it 1.5-2.5 and 2.5-3. Without the caller-side
  // subtraction the caller's would stay where it was.
  EXPECT_LT(on.emptySelf, 0.5 * off.emptySelf) << "Empty's own time, ns per call, without: " << off.emptySelf;
  EXPECT_LT(on.callerSelf, 0.5 * off.callerSelf) << "the caller's own time, ns per inner call, without: "
                                                  << off.callerSelf;
  // The goals, 1.5 and 3 ns (some 11.5 and 24 without).
  EXPECT_LE(on.emptySelf, 5.0);
  EXPECT_LE(on.callerInclusive, 10.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::wstring> child;
  if (child_process::IsChild(argc, argv, 1, child)) return RunChild(child[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
