#pragma once
// A fixture for tests of capture in this process: symbols initialised,
// capture cleared, the report options the test reads; Dump stops capture and
// reads the report back.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "report_reader.h"

class CaptureTest : public ::testing::Test {
 protected:
  explicit CaptureTest(int format) : format_(format) {}
  void SetUp() override {
    InitProfiler(nullptr);
    ClearCAP();
    FormatProfiler(format_);
  }
  void TearDown() override {
    ClearCAP();
    FormatProfiler(TUPO_DEFAULT_FORMAT);
  }

  // Stops capture and reads the report back; a report that cannot be read
  // stays on disk for a look.
  std::map<std::uint32_t, ThreadSection> Dump() {
    EXPECT_EQ(StopCAP(), 1);
    const std::wstring path =
        (std::filesystem::temp_directory_path() / ("tupo_capture_" + std::to_string(GetCurrentProcessId()) + ".txt"))
            .wstring();
    EXPECT_EQ(DumpCAP(path.c_str()), 1);
    std::map<std::uint32_t, ThreadSection> sections;
    try {
      sections = ReadCapReport(path);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unreadable report " << std::filesystem::path(path).string() << ": " << error.what();
    }
    if (!::testing::Test::HasFailure()) DeleteFileW(path.c_str());
    return sections;
  }
  ThreadSection DumpThisThread() {
    std::map<std::uint32_t, ThreadSection> sections = Dump();
    auto own = sections.find(GetCurrentThreadId());
    EXPECT_NE(own, sections.end()) << "no section for this thread";
    return own == sections.end() ? ThreadSection() : own->second;
  }

 private:
  int format_;
};
