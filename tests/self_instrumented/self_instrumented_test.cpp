// A host of the tupo.dll whose own code carries the entry and exit hooks:
// every function of the library, and every template it instantiates, calls
// the hooks too. Capture must book the host's calls as the plain library
// does, on several threads, from their first event on.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "report_reader.h"
#include "workload.h"

namespace {

const FunctionRow* Find(const ThreadSection& section, void* function) {
  auto found = section.functions.find(reinterpret_cast<std::uint64_t>(function));
  return found == section.functions.end() ? nullptr : &found->second;
}

TEST(SelfInstrumentedLibrary, BooksTheHostsCallsExactly) {
  InitProfiler(nullptr);
  FormatProfiler(kReadableFormat);
  ASSERT_EQ(StartCAP(), 1);
  constexpr int kThreads = 4, kRounds = 50;
  std::vector<DWORD> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      ids[t] = GetCurrentThreadId();
      Outer(kRounds);
    });
  for (std::thread& thread : threads) thread.join();
  Outer(kRounds);
  ASSERT_EQ(StopCAP(), 1);

  const std::wstring path =
      (std::filesystem::temp_directory_path() / ("tupo_self_" + std::to_string(GetCurrentProcessId()) + ".txt"))
          .wstring();
  ASSERT_EQ(DumpCAP(path.c_str()), 1);
  const std::map<std::uint32_t, ThreadSection> sections = ReadCapReport(path);
  DeleteFileW(path.c_str());

  // The controlling thread too: its first event was the exit of StartCAP,
  // which carries the hooks here.
  ids.push_back(GetCurrentThreadId());
  for (DWORD id : ids) {
    SCOPED_TRACE(id);
    auto section = sections.find(id);
    ASSERT_NE(section, sections.end());
    const FunctionRow* outer = Find(section->second, reinterpret_cast<void*>(&Outer));
    const FunctionRow* recurse = Find(section->second, reinterpret_cast<void*>(&Recurse));
    const FunctionRow* leaf = Find(section->second, reinterpret_cast<void*>(&Leaf));
    ASSERT_TRUE(outer && recurse && leaf);
    EXPECT_EQ(outer->count, 1);
    EXPECT_EQ(recurse->count, 5 * kRounds);
    EXPECT_EQ(recurse->recursions, 4 * kRounds);
    EXPECT_EQ(leaf->count, 2 * kRounds);
    EXPECT_EQ(leaf->recursions, 0);
    EXPECT_EQ(section->second.depth, 7) << "Outer, five of Recurse, Leaf";
  }
}

}  // namespace
