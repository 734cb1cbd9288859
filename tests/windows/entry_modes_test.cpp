// One instrumented program, run once with the stack walk and once with the
// frame entry (tupo_options=entry=frame), and with each with the times from
// samples (time=samples): the reports book the same functions, counts,
// recursions, call sites and depths. Only times may differ, and this report
// has none.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "instrumented/call_shapes.h"
#include "instrumented/tail_calls.h"
#include "report_reader.h"

namespace {

// The program: calls of known shapes on this thread and two more, from the
// program, from a DLL, recursive, through tail calls.
void Work() {
  for (int i = 0; i < 20; ++i) {
    CallLeafTwice();
    Recurse(6);
    Ping(5);
    CallIntoModule();
    TailChain(i);
  }
}

// The child: runs the program under capture and writes the report and its
// thread ids in the order the threads were made.
int RunChild(const std::wstring& report, const std::wstring& ids) {
  InitProfiler(nullptr);
  FormatProfiler(kReadableFormat);
  StartCAP();
  std::vector<std::uint32_t> order{GetCurrentThreadId()};
  Work();
  for (int t = 0; t < 2; ++t) {
    std::uint32_t id = 0;
    std::thread([&id] {
      id = GetCurrentThreadId();
      Work();
    }).join();
    order.push_back(id);
  }
  StopCAP();
  if (!DumpCAP(report.c_str())) return 2;
  std::ofstream out(ids.c_str());
  for (std::uint32_t id : order) out << id << "\n";
  return 0;
}

// Runs this program as the child with `options` in tupo_options; the
// report's sections in thread order.
std::vector<ThreadSection> ReportWith(const char* options, const std::wstring& name) {
  const std::wstring report = name + L".txt", ids = name + L".ids";
  const long code = child_process::RunWithOptions(options, {report, ids});
  EXPECT_EQ(code, 0) << options;
  if (code == -1) return {};

  std::map<std::uint32_t, ThreadSection> sections = ReadCapReport(report);
  std::vector<ThreadSection> ordered;
  std::ifstream in(ids.c_str());
  for (std::uint32_t id; in >> id;) ordered.push_back(sections[id]);
  DeleteFileW(report.c_str());
  DeleteFileW(ids.c_str());
  return ordered;
}

// A section keyed by names, which do not depend on where the modules were
// loaded.
struct NamedRow {
  int count, recursions;
  std::string module;
  std::map<std::string, int> callers;
  bool operator==(const NamedRow& other) const {
    return count == other.count && recursions == other.recursions && module == other.module &&
           callers == other.callers;
  }
};
std::map<std::string, NamedRow> ByName(const ThreadSection& section) {
  std::map<std::string, NamedRow> rows;
  for (const auto& [address, row] : section.functions) {
    NamedRow& named = rows[row.name];
    named = NamedRow{row.count, row.recursions, row.module, {}};
    for (const auto& [site, caller] : row.callers) named.callers[caller.name] += caller.count;
  }
  return rows;
}

TEST(EntryModes, EveryEntryModeAndTimeSourceBooksTheSame) {
  const std::wstring base = std::filesystem::temp_directory_path().wstring() + L"\\tupo_modes_" +
                            std::to_wstring(GetCurrentProcessId());
  const std::vector<ThreadSection> walk = ReportWith("entry=walk", base + L"_walk");
  ASSERT_EQ(walk.size(), 3u);
  for (const char* options : {"entry=frame", "entry=walk:time=samples", "entry=frame:time=samples"}) {
    SCOPED_TRACE(options);
    const std::vector<ThreadSection> other = ReportWith(options, base + L"_other");
    ASSERT_EQ(other.size(), 3u);
    for (std::size_t t = 0; t < walk.size(); ++t) {
      SCOPED_TRACE(t);
      EXPECT_EQ(walk[t].depth, other[t].depth);
      const auto walked = ByName(walk[t]), booked = ByName(other[t]);
      EXPECT_GE(walked.size(), 9u);
      EXPECT_EQ(walked.size(), booked.size());
      for (const auto& [name, row] : walked) {
        auto found = booked.find(name);
        ASSERT_NE(found, booked.end()) << name;
        EXPECT_TRUE(row == found->second) << name;
        EXPECT_FALSE(row.callers.empty()) << name << ": every call here has a call site";
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::wstring> child;
  if (child_process::IsChild(argc, argv, 2, child)) return RunChild(child[0], child[1]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
