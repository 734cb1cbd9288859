// Capture before (or without) InitProfiler: the hooks still find every
// function, and the report, which has no symbols to ask, still lists them.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "instrumented/call_shapes.h"
#include "report_reader.h"

namespace {

TEST(CaptureWithoutSymbols, FunctionsAreBookedAndListedByAddress) {
  FormatProfiler(kReadableFormat);
  ASSERT_EQ(StartCAP(), 1);
  CallLeafTwice();
  CallLeafTwice();
  ASSERT_EQ(StopCAP(), 1);
  const std::wstring path = (std::filesystem::temp_directory_path() / "tupo_without_symbols.txt").wstring();
  ASSERT_EQ(DumpCAP(path.c_str()), 1);
  std::map<std::uint32_t, ThreadSection> sections = ReadCapReport(path);
  DeleteFileW(path.c_str());

  ASSERT_EQ(sections.count(GetCurrentThreadId()), 1u);
  const ThreadSection& section = sections[GetCurrentThreadId()];
  auto leaf = section.functions.find(reinterpret_cast<std::uint64_t>(&Leaf));
  ASSERT_NE(leaf, section.functions.end());
  EXPECT_EQ(leaf->second.count, 4);
  EXPECT_EQ(leaf->second.callers.size(), 2u);
  // No names without InitProfiler: the address cell stands alone and the
  // module cell knows nothing.
  EXPECT_EQ(leaf->second.name, "");
  EXPECT_EQ(leaf->second.module, "!@");
  EXPECT_EQ(section.depth, 2);
}

}  // namespace
