// Polling a real thread through tupo.dll, with the real dbghelp reading this
// program's DWARF: a thread that spins in one function for about 300 ms
// while polling runs gives a report whose rows name that function.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tupo.h"

namespace {

namespace fs = std::filesystem;

// Spins until `stop` is set, without calling into the system, so that every
// sample taken while it runs lands in this function.
__attribute__((noinline)) void SpinInKnownFunction(const std::atomic<bool>& stop) {
  volatile std::uint64_t counter = 0;
  while (!stop.load(std::memory_order_relaxed)) counter = counter + 1;
}

struct Row {
  unsigned hits;
  std::vector<std::string> names;  // the cells after the hits
};

struct Report {
  std::vector<std::string> lines;  // without their CR LF
  std::size_t heading = 0;         // index of the heading line
  std::vector<Row> rows;

  int Summary(const std::string& label) const {
    for (const std::string& line : lines)
      if (line.rfind(label + "\t", 0) == 0) return std::stoi(line.substr(label.size() + 1));
    ADD_FAILURE() << "no summary line " << label;
    return -1;
  }
  unsigned HitSum() const {
    unsigned sum = 0;
    for (const Row& row : rows) sum += row.hits;
    return sum;
  }
};

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

Report Read(const fs::path& path, const std::string& heading) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Report report;
  report.lines = Split(bytes, "\r\n");
  if (!report.lines.empty() && report.lines.back().empty()) report.lines.pop_back();
  for (std::size_t i = 0; i < report.lines.size(); ++i) {
    if (report.lines[i] == heading) report.heading = i;
  }
  EXPECT_NE(report.heading, 0u) << "no heading line in\n" << bytes;
  for (std::size_t i = report.heading + 1; report.heading != 0 && i < report.lines.size(); ++i) {
    std::vector<std::string> cells = Split(report.lines[i], "\t");
    EXPECT_EQ(cells.back(), "") << "a row ends with a tab: " << report.lines[i];
    cells.pop_back();
    EXPECT_EQ(cells[0].size(), 5u) << "hits are 5 wide: " << report.lines[i];
    report.rows.push_back({static_cast<unsigned>(std::stoul(cells[0])), {cells.begin() + 1, cells.end()}});
  }
  return report;
}

class PollEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitProfiler(nullptr);
    ClearPoll();
    // The sampled thread is the one that starts polling.
    // The stop comes from a thread started before polling.
    std::atomic<bool> stop{false};
    std::thread([&stop] {
      std::thread timer([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
      });
      ASSERT_EQ(StartPoll(), 1);
      SpinInKnownFunction(stop);
      ASSERT_EQ(StopPoll(), 1);
      timer.join();
    }).join();
  }
  static void TearDownTestSuite() {
    ClearPoll();
    FormatProfiler(TUPO_DEFAULT_FORMAT);
  }

  fs::path Dump(int flags, const char* name) {
    FormatProfiler(flags);
    const fs::path path = fs::temp_directory_path() / (std::string("tupo_poll_e2e_") + name + ".txt");
    EXPECT_EQ(DumpPoll(path.wstring().c_str()), 1);
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const fs::path& path : paths_) {
      if (HasFailure()) {
        std::ifstream in(path, std::ios::binary);
        std::printf("%s:\n%s\n", path.string().c_str(),
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str());
      }
      fs::remove(path);
    }
  }

  std::vector<fs::path> paths_;
};

TEST_F(PollEndToEnd, RowsNameTheSpinningFunctionAndTheHitsAddUp) {
  const Report report = Read(Dump(TUPO_DEFAULT_FORMAT & ~FMT_CLEAR, "default"), " Hits\tFunction\tModule\t");
  ASSERT_GE(report.lines.size(), 9u);
  EXPECT_EQ(report.lines[0], "Polling summary");
  EXPECT_EQ(report.lines[3], "");
  EXPECT_EQ(report.lines[4].rfind("gMicroSecsPerTick\t", 0), 0u);
  EXPECT_EQ(report.lines[5], "starts\t1");
  EXPECT_EQ(report.lines[6].rfind("total hits\t", 0), 0u);
  EXPECT_EQ(report.lines[7], "total addrs\t" + std::to_string(report.rows.size()));
  EXPECT_EQ(report.lines[8].rfind("millisecs\t", 0), 0u);
  EXPECT_EQ(report.lines[9], "") << "the module list follows";

  const int totalHits = report.Summary("total hits");
  const int millisecs = report.Summary("millisecs");
  std::printf("total hits %d in %d ms, %u booked in %zu rows\n", totalHits, millisecs, report.HitSum(),
              report.rows.size());
  // One pass per 5 ms at most (the tick count moves in steps); how many
  // come depends on how busy the machine is, but some do.
  EXPECT_GE(millisecs, 280);
  EXPECT_GE(totalHits, 5);
  EXPECT_LE(totalHits, millisecs / 5 + 2);
  EXPECT_GE(static_cast<unsigned>(totalHits), report.HitSum());

  unsigned inSpin = 0;
  for (const Row& row : report.rows) {
    ASSERT_EQ(row.names.size(), 2u);
    if (row.names[0].rfind("SpinInKnownFunction", 0) != 0) continue;
    inSpin += row.hits;
    EXPECT_NE(row.names[1].find("poll_end_to_end_test.cpp@"), std::string::npos)
        << "module, source file and line: " << row.names[1];
  }
  EXPECT_GE(inSpin * 2, report.HitSum()) << "most samples fall in the spinning function";
}

TEST_F(PollEndToEnd, AddressColumnAndRepeatedDumpsGiveTheSameRows) {
  const int flags = (TUPO_DEFAULT_FORMAT | FMT_ADDRESS) & ~FMT_CLEAR;
  const std::string heading = " Hits\t         Address\tFunction\tModule\t";
  const Report first = Read(Dump(flags, "first"), heading);
  const Report second = Read(Dump(flags, "second"), heading);
  ASSERT_FALSE(first.rows.empty());
  ASSERT_EQ(first.lines.size(), second.lines.size());
  for (std::size_t i = 0; i < first.lines.size(); ++i) {
    if (i == 1) continue;  // the date
    EXPECT_EQ(first.lines[i], second.lines[i]) << "line " << i;
  }
  // Rows in walk order: ascending low 28 bits of the address, then high part.
  std::uint64_t previous = 0;
  for (const Row& row : first.rows) {
    ASSERT_EQ(row.names[0].size(), 16u) << "the address cell";
    const std::uint64_t address = std::stoull(row.names[0], nullptr, 16);
    const std::uint64_t key = ((address & 0x0FFFFFFF) << 36) | (address >> 28);
    EXPECT_GT(key, previous);
    previous = key;
  }
}

}  // namespace
