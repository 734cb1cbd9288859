// Dumps while every allocation of tupo.dll fails (its imports of the
// allocators replaced, so the library's own C++ runtime is out of memory
// too): each dump returns 0 and nothing else happens. The process goes on,
// no report file is left, and the data stays for a later dump that has
// memory. The runtime's reserve for exceptions once hung on a lock that
// allocated at its first use: without memory that lock threw, and the
// throw took the lock again, until the stack ran out.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "instrumented/call_shapes.h"
#include "tupo.h"
#include "tests/support/failing_imports.h"

namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DumpWithoutMemory, EachDumpReturns0AndKeepsTheData) {
  ASSERT_TRUE(failing_imports::Install(GetModuleHandleW(L"tupo.dll")));
  InitProfiler(nullptr);
  FormatProfiler(TUPO_DEFAULT_FORMAT);  // FMT_CLEAR: only a dump that was written clears

  ASSERT_EQ(StartCAP(), 1);
  CallLeafTwice();
  ASSERT_EQ(StopCAP(), 1);
  ASSERT_EQ(StartPoll(), 1);
  Spin(1000000);
  ASSERT_EQ(StopPoll(), 1);

  struct Case {
    const char* name;
    std::function<int(const wchar_t*)> dump;
    const char* written;  // what the report written afterwards holds
  };
  const Case cases[] = {
      {"DumpCAPTree", DumpCAPTree, "CallLeafTwice"},  // first: it never clears
      {"DumpCAP", DumpCAP, "CallLeafTwice"},
      {"DumpPoll", DumpPoll, "starts\t1\r\n"},
  };
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tupo_without_memory_" + std::to_string(GetCurrentProcessId()) + ".txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    const long before = failing_imports::FailuresHere();
    int result;
    {
      failing_imports::FailHere everything;
      result = c.dump(path.c_str());
    }
    EXPECT_EQ(result, 0);
    EXPECT_GT(failing_imports::FailuresHere(), before) << "the dump allocated nothing";
    EXPECT_FALSE(std::filesystem::exists(path)) << "a dump without memory left a file";

    ASSERT_EQ(c.dump(path.c_str()), 1);
    EXPECT_NE(ReadText(path).find(c.written), std::string::npos) << "the data is gone";
    std::filesystem::remove(path);
  }
}

}  // namespace
