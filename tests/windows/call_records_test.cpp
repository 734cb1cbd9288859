// Call records of real instrumented programs: exceptions and longjmp over
// instrumented frames, threads already inside instrumented code when
// capture starts, a controlling thread that starts capture from inside an
// instrumented helper, and threads that end inside instrumented code.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "capture_test.h"
#include "instrumented/call_records.h"
#include "instrumented/call_shapes.h"

namespace {

class CallRecords : public CaptureTest {
 protected:
  CallRecords() : CaptureTest(kTimedFormat) {}
};

double WallMillis() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

const FunctionRow& Named(const ThreadSection& section, const char* name) {
  static const FunctionRow none;
  const FunctionRow* row = FindNamed(section, name);
  EXPECT_NE(row, nullptr) << name << " not booked";
  return row ? *row : none;
}

TEST_F(CallRecords, UnwindsOverInstrumentedFramesLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::function<bool(bool)> unwindThreeUp;
    std::vector<const char*> chain;  // outermost first
  };
  const Case cases[] = {
      {"a C++ exception", CatchThreeUp, {"CatchThreeUp", "Relay", "Raise"}},
      {"longjmp", JumpThreeUp, {"JumpThreeUp", "JumpRelay", "Jump"}},
  };
  constexpr int kUnwinds = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same program with and without the unwinds, each part timed by
    // the wall clock; capture goes on for a while after them.
    ThreadSection runs[2];
    double unwindsMillis = 0, ordinaryMillis = 0;
    for (bool unwinding : {true, false}) {
      ClearCAP();
      ASSERT_EQ(StartCAP(), 1);
      const double start = WallMillis();
      for (int i = 0; i < kUnwinds; ++i) ASSERT_EQ(c.unwindThreeUp(unwinding), unwinding);
      const double unwound = WallMillis();
      Ordinary(100);
      if (unwinding) {
        unwindsMillis = unwound - start;
        ordinaryMillis = WallMillis() - unwound;
      }
      Sleep(200);
      runs[unwinding ? 0 : 1] = DumpThisThread();
    }
    const ThreadSection& unwound = runs[0];
    const ThreadSection& plain = runs[1];
    std::vector<const char*> functions = c.chain;
    functions.insert(functions.end(), {"Ordinary", "Leaf", "Spin"});
    for (const char* name : functions) {
      SCOPED_TRACE(name);
      const FunctionRow& row = Named(unwound, name);
      EXPECT_EQ(row.count, Named(plain, name).count);
      EXPECT_EQ(row.recursions, 0);
    }
    EXPECT_EQ(Named(unwound, c.chain[0]).count, kUnwinds);
    EXPECT_EQ(Named(unwound, "Leaf").count, 100) << "the thread is still profiled after the unwinds";
    EXPECT_EQ(unwound.depth, plain.depth);
    EXPECT_EQ(unwound.depth, 3);
    // No call holds time beyond its own: the catching function's inclusive
    // time ends with the unwinds, not at the stop, and the work after them
    // is its own.
    const FunctionRow& outer = Named(unwound, c.chain[0]);
    EXPECT_LE(outer.hierMillis, unwindsMillis + 2);
    EXPECT_LE(Named(unwound, "Ordinary").hierMillis, ordinaryMillis + 2);
    EXPECT_NEAR(static_cast<double>(outer.hierTicks),
                static_cast<double>(outer.selfTicks + Named(unwound, c.chain[1]).hierTicks), 2.0);
  }
}

TEST_F(CallRecords, ThreadsAlreadyInsideInstrumentedCodeAreRecordedFromTheirNextCall) {
  constexpr int kWorkers = 4;
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> rounds(kWorkers);
  std::vector<std::uint32_t> ids(kWorkers);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i)
    workers.emplace_back([&, i] {
      ids[i] = GetCurrentThreadId();
      PoolLoop(&stop, &rounds[i]);
    });
  for (auto& count : rounds)
    while (count.load() == 0) Sleep(1);
  // Every worker is inside PoolLoop when capture starts.
  ASSERT_EQ(StartCAP(), 1);
  std::vector<int> before;
  for (auto& count : rounds) before.push_back(count.load());
  for (int i = 0; i < kWorkers; ++i)
    while (rounds[i].load() < before[i] + 100) Sleep(1);
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  std::map<std::uint32_t, ThreadSection> sections = Dump();
  for (std::uint32_t id : ids) {
    SCOPED_TRACE(id);
    ASSERT_EQ(sections.count(id), 1u);
    EXPECT_GE(Named(sections[id], "PoolRound").count, 100);
    // Each PoolRound calls Leaf once; a round under way when capture started
    // books its Leaf but not itself.
    const int unpaired = Named(sections[id], "Leaf").count - Named(sections[id], "PoolRound").count;
    EXPECT_TRUE(unpaired == 0 || unpaired == 1) << unpaired;
  }
}

TEST_F(CallRecords, StartingCaptureFromAnInstrumentedHelperRecordsTheControllingThread) {
  // Twice: a clear and a new start change nothing about it. Each time on a
  // controlling thread new to the profiler.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::uint32_t controller = 0;
    std::thread([&controller] {
      controller = GetCurrentThreadId();
      ClearCAP();
      ASSERT_EQ(StartFromHelper(), 1);  // its exit is the thread's first event
      CallLeafTwice();
    }).join();
    std::map<std::uint32_t, ThreadSection> sections = Dump();
    ASSERT_EQ(sections.count(controller), 1u);
    EXPECT_EQ(Named(sections[controller], "CallLeafTwice").count, 1);
    EXPECT_EQ(Named(sections[controller], "Leaf").count, 2);
  }
}

TEST_F(CallRecords, AThreadThatEndsInsideInstrumentedCodeEndsItsCallsThen) {
  ASSERT_EQ(StartCAP(), 1);
  DWORD ended = 0;
  const double start = WallMillis();
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        EndOuter();  // never returns: the thread ends inside EndInner
        return 1;
      },
      nullptr, 0, &ended);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  const double lived = WallMillis() - start;
  CloseHandle(thread);
  Sleep(300);

  // The system gives the ended thread's id to a new thread sooner or later;
  // that thread's calls start from an empty stack in the same record.
  bool reused = false;
  for (int attempt = 0; attempt < 5000 && !reused; ++attempt) {
    std::thread([&] {
      if (GetCurrentThreadId() != ended) return;
      reused = true;
      CallLeafTwice();
    }).join();
  }
  std::map<std::uint32_t, ThreadSection> sections = Dump();
  ASSERT_EQ(sections.count(ended), 1u);
  const ThreadSection& section = sections[ended];
  EXPECT_EQ(Named(section, "EndOuter").count, 1);
  EXPECT_EQ(Named(section, "EndInner").count, 1);
  // Ended when the thread did, not at the stop, 300 ms and more later.
  EXPECT_LE(Named(section, "EndOuter").hierMillis, lived + 2);
  ASSERT_TRUE(reused) << "no new thread was given the ended thread's id";
  EXPECT_EQ(Named(section, "CallLeafTwice").count, 1);
  EXPECT_EQ(Named(section, "Leaf").count, 2);
  EXPECT_EQ(section.depth, 2) << "the new thread's calls nested under the ended thread's";
}

}  // namespace
