// The call tree of a real instrumented program of known paths (tree=on):
// the exact tree, whose sums meet the call-attributed report of the same
// capture; the same tree through the stack walk and the frame entry; the
// node limit; no tree and no file without the option. And its trace
// (trace=on, every call kept): an event for every call the program made,
// nested, whose durations sum to the report's times. Each capture runs in a
// child process of its own, since tupo_options is read when tupo.dll loads.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "instrumented/call_paths.h"
#include "report_reader.h"
#include "tests/support/json_reader.h"

namespace {

// The child: PathsMain on its main thread, EndsOuter on a thread that ends
// inside it; then the files, and what the test needs to know of them.
int RunChild(const std::wstring& tree, const std::wstring& trace, const std::wstring& cap, const std::wstring& facts) {
  InitProfiler(nullptr);
  FormatProfiler(kTimedFormat | FMT_HEADER | FMT_MODULES);
  StartCAP();
  PathsMain();
  DWORD ended = 0;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        EndsOuter();
        return 1;
      },
      nullptr, 0, &ended);
  if (thread == nullptr) return 3;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  StopCAP();
  const int treeWritten = DumpCAPTree(tree.c_str());
  const int traceWritten = DumpCAPTrace(trace.c_str());
  if (!DumpCAP(cap.c_str())) return 2;
  std::ofstream out(facts.c_str());
  out << GetCurrentThreadId() << " " << ended << " " << treeWritten << " " << traceWritten << "\n";
  return 0;
}

struct TreeRow {
  int depth = 0;
  std::int64_t calls = 0, selfTicks = 0, hierTicks = 0;
  std::uint64_t address = 0;
  std::string name;  // the function cell
  std::string path;  // the names from depth 1 down to this row, joined by '/'
};

struct TreeSection {
  std::int64_t shorterPathCalls = 0;
  std::vector<TreeRow> rows;  // in the file's order
};

// Thread id to section, from a file written with FMT_ADDRESS and FMT_MODULE.
std::map<std::uint32_t, TreeSection> ReadTree(const std::wstring& file) {
  std::map<std::uint32_t, TreeSection> sections;
  std::ifstream in(file.c_str(), std::ios::binary);
  TreeSection* section = nullptr;
  std::vector<std::string> path;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> cells = Cells(line);
    if (line.rfind("Tree for thread\t", 0) == 0) {
      section = &sections[static_cast<std::uint32_t>(std::stoul(cells.at(1)))];
      path.clear();
    } else if (section == nullptr || line.rfind("Depth\t", 0) == 0) {
      continue;
    } else if (line.empty()) {
      section = nullptr;
    } else if (line.rfind("Calls booked to a shorter path\t", 0) == 0) {
      section->shorterPathCalls = std::stoll(cells.at(1));
    } else {
      TreeRow row;
      row.depth = std::stoi(cells.at(0));
      row.calls = std::stoll(cells.at(1));
      row.selfTicks = std::stoll(cells.at(2));
      row.hierTicks = std::stoll(cells.at(3));
      row.address = std::stoull(cells.at(4), nullptr, 16);
      row.name = cells.at(5);
      if (row.depth < 1 || static_cast<std::size_t>(row.depth) > path.size() + 1)
        throw std::runtime_error("a row deeper than its parent's child: " + line);
      path.resize(static_cast<std::size_t>(row.depth - 1));
      path.push_back(row.name.substr(0, row.name.find_first_of(" (")));
      for (const std::string& step : path) row.path += (row.path.empty() ? "" : "/") + step;
      section->rows.push_back(row);
    }
  }
  return sections;
}

// A complete event of the trace, in nanoseconds (the file's microseconds
// with three decimals, read exactly).
struct TraceCall {
  std::int64_t begin = 0, end = 0;
  std::uint64_t address = 0;  // its argument (the child dumps with FMT_ADDRESS)
};

// Thread id to its events, in the file's order.
std::map<std::uint32_t, std::vector<TraceCall>> ReadTrace(const std::wstring& file) {
  std::ifstream in(file.c_str(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::uint32_t, std::vector<TraceCall>> threads;
  const json::Value document = json::Parse(text);
  for (const json::Value& event : document["traceEvents"].items) {
    if (event["ph"].String() != "X") continue;
    auto nanos = [](const json::Value& micros) {
      std::string digits = micros.text;
      const std::size_t point = digits.find('.');
      if (point == std::string::npos || digits.size() - point != 4) throw std::runtime_error("not to the ns: " + digits);
      return std::stoll(digits.erase(point, 1));
    };
    TraceCall call;
    call.begin = nanos(event["ts"]);
    call.end = call.begin + nanos(event["dur"]);
    call.address = std::stoull(event["args"]["address"].String(), nullptr, 16);
    threads[static_cast<std::uint32_t>(event["tid"].Number())].push_back(call);
  }
  return threads;
}

struct Capture {
  std::map<std::uint32_t, TreeSection> tree;
  std::map<std::uint32_t, ThreadSection> report;
  std::map<std::uint32_t, std::vector<TraceCall>> trace;
  double microsPerTick = 0;  // the report's header
  std::uint32_t mainThread = 0, endedThread = 0;
  int treeWritten = -1, traceWritten = -1;
  bool treeFileMade = false, traceFileMade = false;
};

// Runs this program as the child with `options` in tupo_options.
Capture RunWith(const char* options) {
  static int runs = 0;
  const std::wstring base = std::filesystem::temp_directory_path().wstring() + L"\\tupo_paths_" +
                            std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(runs++);
  const std::wstring tree = base + L"_tree.txt", trace = base + L"_trace.json", cap = base + L"_cap.txt",
                     facts = base + L".facts";
  Capture run;
  const long code = child_process::RunWithOptions(options, {tree, trace, cap, facts});
  EXPECT_EQ(code, 0) << options;
  if (code == -1) return run;

  std::ifstream in(facts.c_str());
  in >> run.mainThread >> run.endedThread >> run.treeWritten >> run.traceWritten;
  run.treeFileMade = std::filesystem::exists(tree);
  run.traceFileMade = std::filesystem::exists(trace);
  try {
    if (run.treeFileMade) run.tree = ReadTree(tree);
    if (run.traceFileMade) run.trace = ReadTrace(trace);
    run.report = ReadCapReport(cap);
    std::ifstream header(cap.c_str());
    for (std::string line; std::getline(header, line);)
      if (line.rfind("gMicroSecsPerTick\t", 0) == 0) run.microsPerTick = std::stod(line.substr(18));
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unreadable files " << std::filesystem::path(base).string() << "_*: " << error.what();
  }
  if (!::testing::Test::HasFailure()) {
    DeleteFileW(tree.c_str());
    DeleteFileW(trace.c_str());
    DeleteFileW(cap.c_str());
  }
  DeleteFileW(facts.c_str());
  return run;
}

// A section's rows by path: calls only, which do not depend on timing.
std::map<std::string, std::int64_t> CallsByPath(const TreeSection& section) {
  std::map<std::string, std::int64_t> calls;
  for (const TreeRow& row : section.rows) {
    EXPECT_EQ(calls.count(row.path), 0u) << "two rows for " << row.path;
    calls[row.path] = row.calls;
  }
  return calls;
}

// The rows of a node's children follow it, each child's below it, in
// ascending address order; a node's inclusive time is its own plus its
// children's (to the rounding of each to ticks).
void ExpectWellFormed(const TreeSection& section) {
  const std::vector<TreeRow>& rows = section.rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    std::int64_t children = 0, childTicks = 0;
    std::uint64_t lastAddress = 0;
    for (std::size_t j = i + 1; j < rows.size() && rows[j].depth > rows[i].depth; ++j) {
      if (rows[j].depth != rows[i].depth + 1) continue;
      EXPECT_GT(rows[j].address, lastAddress) << "children in ascending address order";
      lastAddress = rows[j].address;
      ++children;
      childTicks += rows[j].hierTicks;
    }
    const std::int64_t rounding = rows[i].hierTicks - rows[i].selfTicks - childTicks;
    EXPECT_GE(rounding, 0);
    EXPECT_LE(rounding, children);
  }
}

// The sums a tree meets against the report of the same capture, per
// function: calls equal its Count, self ticks its SelfTicks, and the
// inclusive ticks of its nodes without an ancestor of the same function its
// HierTicks, each to the rounding of every node to ticks.
void ExpectSumsMatchReport(const TreeSection& tree, const ThreadSection& report) {
  struct Sums {
    std::int64_t calls = 0, self = 0, hier = 0, nodes = 0, outermost = 0;
  };
  std::map<std::uint64_t, Sums> sums;
  std::vector<std::uint64_t> above;  // addresses from depth 1 to the row's parent
  for (const TreeRow& row : tree.rows) {
    above.resize(static_cast<std::size_t>(row.depth - 1));
    Sums& sum = sums[row.address];
    sum.calls += row.calls;
    sum.self += row.selfTicks;
    sum.nodes += 1;
    bool outermost = true;
    for (std::uint64_t address : above) outermost = outermost && address != row.address;
    if (outermost) {
      sum.hier += row.hierTicks;
      sum.outermost += 1;
    }
    above.push_back(row.address);
  }
  EXPECT_EQ(sums.size(), report.functions.size());
  for (const auto& [address, function] : report.functions) {
    SCOPED_TRACE(function.name);
    const Sums& sum = sums[address];
    EXPECT_EQ(sum.calls, function.count);
    EXPECT_GE(function.selfTicks - sum.self, 0);
    EXPECT_LT(function.selfTicks - sum.self, sum.nodes);
    EXPECT_GE(function.hierTicks - sum.hier, 0);
    EXPECT_LT(function.hierTicks - sum.hier, sum.outermost);
  }
}

const std::map<std::string, std::int64_t> kMainTree = {
    {"PathsMain", 1},
    {"PathsMain/ViaShort", 1},
    {"PathsMain/ViaShort/Shared", 3},
    {"PathsMain/ViaLong", 1},
    {"PathsMain/ViaLong/Shared", 1},
    {"PathsMain/Nest", 1},
    {"PathsMain/Nest/Nest", 1},
    {"PathsMain/Nest/Nest/Nest", 1},
    {"PathsMain/Nest/Nest/Nest/Nest", 1},
    {"PathsMain/CatchThree", 5},
    {"PathsMain/CatchThree/PassOn", 5},
    {"PathsMain/CatchThree/PassOn/Throw", 5},
    {"PathsMain/CatchThree/Shared", 5},
};
const std::map<std::string, std::int64_t> kEndedTree = {
    {"EndsOuter", 1},
    {"EndsOuter/EndsInner", 1},
};

TEST(CallTree, AProgramOfKnownPathsGivesItsExactTree) {
  const Capture walk = RunWith("tree=on");
  const Capture frame = RunWith("tree=on:entry=frame");
  for (const Capture* run : {&walk, &frame}) {
    SCOPED_TRACE(run == &walk ? "entry=walk" : "entry=frame");
    EXPECT_EQ(run->treeWritten, 1);
    ASSERT_EQ(run->tree.size(), 2u) << "the main thread and the one that ended";
    ASSERT_EQ(run->tree.count(run->mainThread), 1u);
    ASSERT_EQ(run->tree.count(run->endedThread), 1u);
    const TreeSection& main = run->tree.at(run->mainThread);
    const TreeSection& ended = run->tree.at(run->endedThread);
    EXPECT_EQ(CallsByPath(main), kMainTree);
    EXPECT_EQ(CallsByPath(ended), kEndedTree);
    EXPECT_EQ(main.shorterPathCalls, 0);
    for (const auto& [id, section] : run->tree) {
      SCOPED_TRACE(id);
      ExpectWellFormed(section);
      ASSERT_EQ(run->report.count(id), 1u);
      ExpectSumsMatchReport(section, run->report.at(id));
    }
  }
  // The two entry modes give one tree, row for row.
  for (std::uint32_t which : {0u, 1u}) {
    const TreeSection& a = walk.tree.at(which ? walk.endedThread : walk.mainThread);
    const TreeSection& b = frame.tree.at(which ? frame.endedThread : frame.mainThread);
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
      EXPECT_EQ(a.rows[i].path, b.rows[i].path);
      EXPECT_EQ(a.rows[i].depth, b.rows[i].depth);
      EXPECT_EQ(a.rows[i].calls, b.rows[i].calls);
    }
  }
}

// With time=samples the calls and paths are the stamps' own, and the sampled
// times meet the same sums: a node's inclusive time is its own and its
// children's, a function's times those of its nodes.
TEST(CallTree, TimesFromSamplesKeepTheExactCallsAndPaths) {
  const Capture stamps = RunWith("tree=on:entry=frame");
  for (const char* options : {"tree=on:time=samples", "tree=on:entry=frame:time=samples"}) {
    SCOPED_TRACE(options);
    const Capture sampled = RunWith(options);
    EXPECT_EQ(sampled.treeWritten, 1);
    ASSERT_EQ(sampled.tree.size(), 2u);
    ASSERT_EQ(sampled.tree.count(sampled.mainThread), 1u);
    ASSERT_EQ(sampled.tree.count(sampled.endedThread), 1u);
    EXPECT_EQ(CallsByPath(sampled.tree.at(sampled.mainThread)), kMainTree);
    EXPECT_EQ(CallsByPath(sampled.tree.at(sampled.endedThread)), kEndedTree);
    for (const auto& [id, section] : sampled.tree) {
      SCOPED_TRACE(id);
      ExpectWellFormed(section);
      ASSERT_EQ(sampled.report.count(id), 1u);
      ExpectSumsMatchReport(section, sampled.report.at(id));
      EXPECT_GE(sampled.report.at(id).samplesBooked, 0) << "the samples line";
    }
    // The report's rows, function by function: counts, recursions and call
    // sites as with the stamps.
    for (bool ended : {false, true}) {
      const ThreadSection& a = stamps.report.at(ended ? stamps.endedThread : stamps.mainThread);
      const ThreadSection& b = sampled.report.at(ended ? sampled.endedThread : sampled.mainThread);
      EXPECT_EQ(a.samplesBooked, -1) << "no samples line with the stamps";
      EXPECT_EQ(a.depth, b.depth);
      ASSERT_EQ(a.functions.size(), b.functions.size());
      for (auto x = a.functions.begin(), y = b.functions.begin(); x != a.functions.end(); ++x, ++y) {
        SCOPED_TRACE(x->second.name);
        EXPECT_EQ(x->second.name, y->second.name);
        EXPECT_EQ(x->second.count, y->second.count);
        EXPECT_EQ(x->second.recursions, y->second.recursions);
        ASSERT_EQ(x->second.callers.size(), y->second.callers.size());
        for (auto s = x->second.callers.begin(), t = y->second.callers.begin(); s != x->second.callers.end(); ++s, ++t) {
          EXPECT_EQ(s->second.name, t->second.name);
          EXPECT_EQ(s->second.count, t->second.count);
        }
      }
    }
  }
}

TEST(CallTree, PathsBeyondTheNodeLimitAreBookedToTheirDeepestNode) {
  const Capture limited = RunWith("tree=on:entry=frame:tree_nodes=6");
  EXPECT_EQ(limited.treeWritten, 1);
  ASSERT_EQ(limited.tree.count(limited.mainThread), 1u);
  const TreeSection& main = limited.tree.at(limited.mainThread);
  const std::map<std::string, std::int64_t> kept = CallsByPath(main);
  EXPECT_EQ(kept.size(), 6u);
  // What it kept is part of the whole tree, and the calls of the rest are
  // counted on the section's line.
  std::int64_t missing = 0;
  for (const auto& [path, calls] : kMainTree) {
    auto found = kept.find(path);
    if (found == kept.end())
      missing += calls;
    else
      EXPECT_EQ(found->second, calls) << path;
  }
  for (const auto& [path, calls] : kept) EXPECT_EQ(kMainTree.count(path), 1u) << path;
  EXPECT_EQ(main.shorterPathCalls, missing);
  // The exclusive time of those calls is in the nodes that took them: the
  // thread's nodes hold all of its self time.
  std::int64_t treeSelf = 0, reportSelf = 0;
  for (const TreeRow& row : main.rows) treeSelf += row.selfTicks;
  const ThreadSection& report = limited.report.at(limited.mainThread);
  for (const auto& entry : report.functions) reportSelf += entry.second.selfTicks;
  EXPECT_LE(std::abs(treeSelf - reportSelf), static_cast<std::int64_t>(main.rows.size() + report.functions.size()));
  // The limit is each thread's own.
  const TreeSection& ended = limited.tree.at(limited.endedThread);
  EXPECT_EQ(CallsByPath(ended), kEndedTree);
  EXPECT_EQ(ended.shorterPathCalls, 0);
}

TEST(CallTree, WithoutTheOptionNoTreeAndNoFile) {
  const Capture off = RunWith("entry=frame");
  EXPECT_EQ(off.treeWritten, 0);
  EXPECT_FALSE(off.treeFileMade);
  EXPECT_EQ(off.report.count(off.mainThread), 1u) << "the report is written all the same";
}

// The calls the program makes, per function: on its main thread and on the
// thread that ends inside EndsInner.
const std::map<std::string, std::int64_t> kMainCalls = {
    {"PathsMain", 1}, {"ViaShort", 1}, {"ViaLong", 1}, {"Shared", 3 + 1 + 5}, {"Nest", 4},
    {"CatchThree", 5}, {"PassOn", 5}, {"Throw", 5},
};
const std::map<std::string, std::int64_t> kEndedCalls = {{"EndsOuter", 1}, {"EndsInner", 1}};

// At a threshold of 0 the trace holds an event for every call the program
// made (the unwound calls and those of the thread that ended inside them
// closed as the report closes them), each inside its caller, and per
// function their durations (less their callees', for the exclusive time)
// sum to the report's times.
TEST(Trace, AnEventForEveryCallNestedAndSummingToTheReportsTimes) {
  for (const char* options : {"trace=on:trace_min_ns=0", "trace=on:trace_min_ns=0:entry=frame"}) {
    SCOPED_TRACE(options);
    const Capture run = RunWith(options);
    EXPECT_EQ(run.traceWritten, 1);
    ASSERT_GT(run.microsPerTick, 0);
    ASSERT_EQ(run.trace.size(), 2u) << "the main thread and the one that ended";
    for (const auto& [id, events] : run.trace) {
      SCOPED_TRACE(id);
      ASSERT_EQ(run.report.count(id), 1u);
      const ThreadSection& report = run.report.at(id);
      // Nesting: in the order of their begins (the longer first), each
      // event ends within every event still open.
      std::vector<TraceCall> ordered = events;
      std::stable_sort(ordered.begin(), ordered.end(), [](const TraceCall& a, const TraceCall& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
      });
      struct Sums {
        std::int64_t calls = 0, self = 0, hier = 0;
      };
      std::map<std::uint64_t, Sums> sums;
      std::vector<const TraceCall*> open;
      for (const TraceCall& call : ordered) {
        while (!open.empty() && open.back()->end <= call.begin) open.pop_back();
        if (!open.empty()) {
          EXPECT_LE(call.end, open.back()->end) << "an event outside its caller, at " << call.begin;
          sums[open.back()->address].self -= call.end - call.begin;
        }
        bool outermost = true;
        for (const TraceCall* caller : open) outermost = outermost && caller->address != call.address;
        Sums& sum = sums[call.address];
        sum.calls += 1;
        sum.self += call.end - call.begin;
        if (outermost) sum.hier += call.end - call.begin;
        open.push_back(&call);
      }
      // The calls the program made, and the report's times: each to the
      // nanosecond of every event, the report's tick and the header's six
      // digits (in microseconds).
      std::map<std::string, std::int64_t> calls;
      for (const auto& [address, row] : report.functions) {
        SCOPED_TRACE(row.name);
        const Sums& sum = sums[address];
        calls[row.name.substr(0, row.name.find_first_of(" ("))] = sum.calls;
        EXPECT_EQ(sum.calls, row.count);
        const double tolerance = 0.001 * static_cast<double>(sum.calls) + run.microsPerTick + 1e-8 * sum.hier;
        EXPECT_NEAR(sum.hier * 0.001, static_cast<double>(row.hierTicks) * run.microsPerTick, tolerance);
        EXPECT_NEAR(sum.self * 0.001, static_cast<double>(row.selfTicks) * run.microsPerTick, tolerance);
      }
      EXPECT_EQ(sums.size(), report.functions.size());
      EXPECT_EQ(calls, id == run.mainThread ? kMainCalls : kEndedCalls);
    }
  }
}

TEST(Trace, WithoutTheOptionNoTraceAndNoFile) {
  const Capture off = RunWith("tree=on:entry=frame");
  EXPECT_EQ(off.traceWritten, 0);
  EXPECT_FALSE(off.traceFileMade);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::wstring> child;
  if (child_process::IsChild(argc, argv, 4, child)) return RunChild(child[0], child[1], child[2], child[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
