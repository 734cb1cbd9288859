// Names with control characters, from a real DLL's export table through the
// real debug-help library: both reports keep their layout. Every line ends
// in CR LF and holds no other control character than its tabs, every row has
// the cells of its table, and no name adds a line or a cell.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "instrumented/odd_exports.h"
#include "tupo.h"

namespace {

namespace fs = std::filesystem;

std::string Hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(value));
  return text;
}

int Tabs(const std::string& line) { return static_cast<int>(std::count(line.begin(), line.end(), '\t')); }

bool StartsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

class NameLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dll_ = LoadLibraryW(L"odd_exports.dll");
    InitProfiler(nullptr);
  }

  void SetUp() override { ASSERT_NE(dll_, nullptr) << "odd_exports.dll did not load"; }
  void TearDown() override {
    if (HasFailure()) std::printf("%s\n", bytes_.c_str());
    if (!path_.empty()) fs::remove(path_);
    FormatProfiler(TUPO_DEFAULT_FORMAT);
  }

  static std::uint64_t Export(const char* name) {
    return reinterpret_cast<std::uint64_t>(GetProcAddress(dll_, name));
  }

  fs::path ReportPath(const char* which) {
    path_ = fs::temp_directory_path() / ("tupo_name_layout_" + std::to_string(GetCurrentProcessId()) + which);
    return path_;
  }

  // The report's lines without their CR LF; fails on any other control
  // character, and on a carriage return or line feed out of the pair.
  std::vector<std::string> Lines() {
    std::ifstream in(path_, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      const auto byte = static_cast<unsigned char>(bytes_[i]);
      if (byte == '\r' && i + 1 < bytes_.size() && bytes_[i + 1] == '\n') {
        lines.push_back(line);
        line.clear();
        ++i;
      } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        ADD_FAILURE() << "control character " << static_cast<int>(byte) << " at byte " << i << " in line "
                      << lines.size() << ": " << line;
      } else {
        line += static_cast<char>(byte);
      }
    }
    EXPECT_TRUE(line.empty()) << "the last line has no line end: " << line;
    return lines;
  }

  static HMODULE dll_;
  fs::path path_;
  std::string bytes_;
};

HMODULE NameLayout::dll_ = nullptr;

TEST_F(NameLayout, CallAttributedReport) {
  const auto outer = reinterpret_cast<void (*)()>(Export(kOddOuterName));
  ASSERT_NE(outer, nullptr);
  ClearCAP();
  FormatProfiler(FMT_HEADER | FMT_MODULES | FMT_ADDRESS | FMT_MODULE | FMT_CALLERS | FMT_DEPTH);
  ASSERT_EQ(StartCAP(), 1);
  outer();
  outer();
  ASSERT_EQ(StopCAP(), 1);
  ASSERT_EQ(DumpCAP(ReportPath("_cap.txt").wstring().c_str()), 1);
  ClearCAP();
  const std::vector<std::string> lines = Lines();

  // One thread called instrumented code: one heading, this thread's.
  std::vector<std::size_t> headings;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (StartsWith(lines[i], "Profile for thread")) headings.push_back(i);
  ASSERT_EQ(headings.size(), 1u);
  EXPECT_EQ(lines[headings[0]], "Profile for thread\t" + std::to_string(GetCurrentThreadId()));

  // Depth line, column heading, then the rows up to the empty line: every
  // function row has the heading's four cells, every call-site row six
  // (the module and count blanks, the counter and the three name cells).
  ASSERT_GT(lines.size(), headings[0] + 3);
  EXPECT_EQ(lines[headings[0] + 1], "Max stack depth\t2");
  EXPECT_EQ(lines[headings[0] + 2], "Count\t         Address\tFunction\tModule\t");
  std::vector<std::string> functionRows;
  std::size_t i = headings[0] + 3;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    if (StartsWith(lines[i], "     \t\t")) {
      EXPECT_EQ(Tabs(lines[i]), 6) << "call-site row: " << lines[i];
    } else {
      EXPECT_EQ(Tabs(lines[i]), 4) << "function row: " << lines[i];
      functionRows.push_back(lines[i]);
    }
  }
  EXPECT_LT(i, lines.size()) << "the section ends with an empty line";
  // In ascending address order; the inner function lies first in the DLL.
  const std::string inner = "    2\t" + Hex(Export(kOddInnerName)) + "\tInner??Name??\todd_exports!@\t";
  const std::string outerRow =
      "    2\t" + Hex(Export(kOddOuterName)) + "\tBad?Name?Profile for thread?999\todd_exports!@\t";
  const std::vector<std::string> expected =
      Export(kOddInnerName) < Export(kOddOuterName) ? std::vector<std::string>{inner, outerRow}
                                                    : std::vector<std::string>{outerRow, inner};
  EXPECT_EQ(functionRows, expected);
}

TEST_F(NameLayout, PollingReport) {
  const auto spin = reinterpret_cast<void (*)(volatile int*)>(Export(kSpinTestName));
  ASSERT_NE(spin, nullptr);
  const std::uint64_t test = Export(kSpinTestName), branch = Export(kSpinBranchName);
  ClearPoll();
  FormatProfiler(FMT_HEADER | FMT_MODULES | FMT_ADDRESS | FMT_MODULE);
  volatile int spinning = 1;
  // The sampled thread is the one that starts polling; it spins in the
  // exported loop until the other one ends it.
  ASSERT_EQ(StartPoll(), 1);
  std::thread stopper([&spinning] {
    Sleep(300);
    spinning = 0;
  });
  spin(&spinning);
  stopper.join();
  ASSERT_EQ(StopPoll(), 1);
  ASSERT_EQ(DumpPoll(ReportPath("_poll.txt").wstring().c_str()), 1);
  ClearPoll();
  const std::vector<std::string> lines = Lines();

  const std::string heading = " Hits\t         Address\tFunction\tModule\t";
  const auto at = std::find(lines.begin(), lines.end(), heading);
  ASSERT_NE(at, lines.end());
  const auto addrs = std::find_if(lines.begin(), at, [](const std::string& line) {
    return StartsWith(line, "total addrs\t");
  });
  ASSERT_NE(addrs, at);
  // As many lines after the heading as there are addresses, each a row of
  // four cells.
  const std::vector<std::string> rows(at + 1, lines.end());
  EXPECT_EQ(*addrs, "total addrs\t" + std::to_string(rows.size()));
  int inLoop = 0;
  for (const std::string& row : rows) {
    EXPECT_EQ(Tabs(row), 4) << row;
    const std::size_t cells = row.find('\t') + 1;
    if (row.compare(cells, 17, Hex(test) + "\t") == 0) {
      EXPECT_EQ(row.substr(cells), Hex(test) + "\tSpin?Test?? 9999?Fake?!@?\todd_exports!@\t");
      ++inLoop;
    } else if (row.compare(cells, 17, Hex(branch) + "\t") == 0) {
      EXPECT_EQ(row.substr(cells), Hex(branch) + "\tSpin?Branch?\todd_exports!@\t");
      ++inLoop;
    }
  }
  EXPECT_GE(inLoop, 1) << "no sample in the loop";
}

}  // namespace
