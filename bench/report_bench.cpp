// Cost of writing the call-attributed report: 8 threads with N functions
// each, every function called from 3 call sites, for N from 500 to 5,000.
// All threads share the same functions and sites, as the threads of one
// program do, so a report asks the debug-help library about 4 * N distinct
// addresses and writes 8 * 4 * N rows. The addresses lie in this program's
// own image, so the real library searches its tables for each. Each size is
// written once with the library and once with every lookup failing at once
// (no process handle), which leaves the report's own cost, and once with
// names=full (the program's own symbol table, read once per report).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/attribution.h"
#include "control/lifecycle.h"
#include "platform/clock.h"
#include "platform/debug_help.h"
#include "report/cap_report.h"
#include "state/profiler_state.h"
#include "tests/support/hook_events.h"

namespace {

constexpr int kThreads = 8;
constexpr int kSites = 3;
constexpr int kSizes[] = {500, 1000, 2000, 5000};

std::uint64_t gImageStart = 0, gImageSpan = 0;

std::uint64_t FunctionAddress(int functions, int i) {
  return gImageStart + (gImageSpan / static_cast<std::uint64_t>(functions)) * static_cast<std::uint64_t>(i);
}

// One thread's events: an outer call (so the thread nests and has a
// section) around `functions` functions, each entered from 3 call sites.
void RecordThread(int functions) {
  const std::uint64_t outer = FunctionAddress(functions + 1, 0);
  DeliverEntry(outer, 0);
  for (int i = 1; i <= functions; ++i) {
    const std::uint64_t function = FunctionAddress(functions + 1, i);
    for (int site = 1; site <= kSites; ++site) {
      DeliverEntry(function, function + 8 * static_cast<std::uint64_t>(site));
      DeliverExit();
    }
  }
  DeliverExit();
}

void Record(int functions) {
  ClearCAP();
  StartCAP();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(RecordThread, functions);
  for (std::thread& thread : threads) thread.join();
  StopCAP();
}

// Best of `runs` dumps, in milliseconds.
double DumpMillis(const std::wstring& path, int runs) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    if (DumpCAP(path.c_str()) != 1) return -1;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

}  // namespace

int main() {
  if (!OnProcessAttach()) return 1;
  InitProfiler(nullptr);
  FormatProfiler(TUPO_DEFAULT_FORMAT & ~FMT_CLEAR);  // the same data for every run

  {
    platform::LockGuard guard(gSymbolLock);
    std::uint64_t base = 0, size = 0;
    std::wstring name;
    if (!platform::ModuleFromAddress(gSymProcess, reinterpret_cast<std::uint64_t>(&RecordThread), base, size, name)) {
      std::printf("this program's module is unknown to the debug-help library\n");
      return 1;
    }
    gImageStart = base + 0x1000;  // past the headers
    gImageSpan = size > 0x2000 ? size - 0x2000 : 0x1000;
  }

  const std::filesystem::path file = std::filesystem::temp_directory_path() / "tupo_report_bench.txt";
  const std::wstring path = file.wstring();
  const platform::ProcessHandle process = gSymProcess;

  std::printf("DumpCAP: %d threads x N functions x %d call sites (%d rows per function and thread)\n",
              kThreads, kSites, kSites + 1);
  std::printf("  %6s %8s %12s %12s %12s %10s %14s %14s\n", "N", "rows", "no lookups", "dbghelp", "us/row",
              "x N=500", "file bytes", "names=full");
  double first = 0;
  for (int functions : kSizes) {
    Record(functions);
    gSymProcess = nullptr;  // every lookup fails at once
    const double bare = DumpMillis(path, 2);
    gSymProcess = process;
    const double full = DumpMillis(path, 2);
    gReportOptions.names = NameStyle::kFull;
    const double fullNames = DumpMillis(path, 2);
    gReportOptions.names = NameStyle::kLibrary;
    const long rows = static_cast<long>(kThreads) * functions * (kSites + 1);
    if (first == 0) first = full;
    std::printf("  %6d %8ld %9.1f ms %9.1f ms %12.2f %9.2fx %14ju %11.1f ms\n", functions, rows, bare, full,
                full * 1000.0 / static_cast<double>(rows), full / first,
                static_cast<std::uintmax_t>(std::filesystem::file_size(file)), fullNames);
  }
  std::printf("  (x N=500: time with dbghelp against N=500; linear growth is %gx at N=5000)\n",
              static_cast<double>(kSizes[3]) / kSizes[0]);
  std::filesystem::remove(file);
  OnProcessDetach();
  return 0;
}
