// Instrumented threads killed (TerminateThread) at random moments while
// they call instrumented functions as fast as they can (once their hooks
// take no more memory), then StopCAP,
// DumpCAP and ClearCAP: each returns, and a thread that was not killed has
// every one of its calls in the report. A call that does not return within a
// minute ends the program with a word (a hang is the fault looked for; the
// minute is only how long the test waits before it says so).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "instrumented/call_shapes.h"
#include "report_reader.h"
#include "tests/support/json_reader.h"

namespace {

// Watches one control call at a time.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          while (!quit_.load()) {
            Sleep(100);
            const char* what = watched_.load();
            if (what != nullptr && GetTickCount64() - since_.load() > 60000) {
              // Straight to the handle, nothing from the heap: the C
              // runtime's stream would take a buffer there, and a killed
              // thread may hold the heap's lock.
              static const char kSuffix[] = " has not returned in a minute\n";
              DWORD written = 0;
              const HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
              WriteFile(out, what, static_cast<DWORD>(std::strlen(what)), &written, nullptr);
              WriteFile(out, kSuffix, sizeof kSuffix - 1, &written, nullptr);
              TerminateProcess(GetCurrentProcess(), 3);
            }
          }
        }) {}
  ~Watchdog() {
    quit_ = true;
    thread_.join();
  }
  template <typename Call>
  auto Watch(const char* what, Call call) {
    since_ = GetTickCount64();
    watched_ = what;
    auto result = call();
    watched_ = nullptr;
    return result;
  }

 private:
  std::atomic<const char*> watched_{nullptr};
  std::atomic<ULONGLONG> since_{0};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

struct Hot {
  HANDLE thread = nullptr;
  std::atomic<std::uint64_t> rounds{0};
};

DWORD WINAPI HotLoop(void* parameter) {
  auto& hot = *static_cast<Hot*>(parameter);
  for (;;) {
    CallLeafTwice();
    Recurse(4);
    hot.rounds.fetch_add(1, std::memory_order_relaxed);
  }
}

constexpr int kHotThreads = 4;
constexpr int kSurvivorCalls = 3000;

std::uint32_t Survive() {
  for (int i = 0; i < kSurvivorCalls; ++i) CallLeafTwice();
  return GetCurrentThreadId();
}

bool WithOption(const char* item) {
  const char* options = std::getenv("tupo_options");
  return options != nullptr && std::strstr(options, item) != nullptr;
}
bool WithTree() { return WithOption("tree=on"); }
bool WithTrace() { return WithOption("trace=on"); }

// How many rounds a hot thread runs before it may be killed: past its first
// events, and with the trace, past the events that fill its buffer. Until
// then its hooks take memory from the system now and then (the trace's
// chunks), and a thread ended inside an allocation may leave the system's
// lock for it held, which nothing in a process can undo (README). A round
// is at least 8 calls, each one event with trace_min_ns=0.
std::uint64_t RoundsBeforeKill() {
  if (!WithTrace()) return 100;
  const char* options = std::getenv("tupo_options");
  const char* events = std::strstr(options, "trace_events=");
  const std::uint64_t capacity = events != nullptr ? std::strtoull(events + 13, nullptr, 10) : 1000000;
  return capacity / 8 + 100;
}

// The trace's events of `thread` by name, from a file that must be whole
// JSON; and whether that thread's trace kept every event.
std::map<std::string, int> TraceCounts(const std::string& text, std::uint32_t thread, bool& whole) {
  const json::Value trace = json::Parse(text);
  std::map<std::string, int> counts;
  for (const json::Value& event : trace["traceEvents"].items)
    if (event["ph"].String() == "X" && static_cast<std::uint32_t>(event["tid"].Number()) == thread)
      counts[event["name"].String().substr(0, event["name"].String().find('('))] += 1;
  const std::string key = "thread " + std::to_string(thread);
  whole = trace["otherData"].Has(key) &&
          trace["otherData"][key].String().find(" events kept, 0 written over by later ones, 0 not kept") !=
              std::string::npos;
  return counts;
}

int Rounds() {
  const char* asked = std::getenv("TUPO_KILL_ROUNDS");  // for longer runs by hand
  return asked != nullptr ? std::atoi(asked) : 12;
}

TEST(ThreadKill, ControlReturnsAfterHotThreadsAreKilled) {
  InitProfiler(nullptr);
  FormatProfiler(kReadableFormat);
  Watchdog watchdog;
  std::mt19937 random(GetCurrentProcessId());
  const std::wstring path =
      (std::filesystem::temp_directory_path() / ("tupo_kill_" + std::to_string(GetCurrentProcessId()) + ".txt"))
          .wstring();
  const std::uint64_t roundsBeforeKill = RoundsBeforeKill();
  for (int round = 0; round < Rounds(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(StartCAP(), 1);
    std::vector<Hot> hot(kHotThreads);
    std::uint32_t survivor = 0;
    watchdog.Watch("starting the threads", [&] {
      for (Hot& h : hot) h.thread = CreateThread(nullptr, 0, HotLoop, &h, 0, nullptr);
      std::thread([&survivor] { survivor = Survive(); }).join();  // beside the hot threads
      for (Hot& h : hot)
        while (h.thread != nullptr && h.rounds.load() < roundsBeforeKill) Sleep(0);
      return 0;
    });
    watchdog.Watch("killing the hot threads", [&] {
      for (Hot& h : hot) {
        Sleep(random() % 4);
        TerminateThread(h.thread, 1);
        WaitForSingleObject(h.thread, INFINITE);
        CloseHandle(h.thread);
      }
      return 0;
    });

    EXPECT_EQ(watchdog.Watch("StopCAP", StopCAP), 1);
    if (WithTree()) {
      // Before DumpCAP, which may clear; the survivor's paths are whole.
      ASSERT_EQ(watchdog.Watch("DumpCAPTree", [&path] { return DumpCAPTree(path.c_str()); }), 1);
      std::ifstream tree(std::filesystem::path(path), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(tree)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("Tree for thread\t" + std::to_string(survivor) + "\r\n"), std::string::npos);
      EXPECT_NE(text.find("CallLeafTwice"), std::string::npos);
    }
    if (WithTrace()) {
      // Before DumpCAP too: every thread's trace readable, the survivor's
      // calls in it.
      ASSERT_EQ(watchdog.Watch("DumpCAPTrace", [&path] { return DumpCAPTrace(path.c_str()); }), 1);
      std::ifstream trace(std::filesystem::path(path), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
      bool whole = false;
      std::map<std::string, int> counts;
      ASSERT_NO_THROW(counts = TraceCounts(text, survivor, whole));
      EXPECT_GT(counts["CallLeafTwice"], 0);
      if (whole) {
        EXPECT_EQ(counts["CallLeafTwice"], kSurvivorCalls);
        EXPECT_EQ(counts["Leaf"], 2 * kSurvivorCalls);
      }
    }
    ASSERT_EQ(watchdog.Watch("DumpCAP", [&path] { return DumpCAP(path.c_str()); }), 1);
    std::map<std::uint32_t, ThreadSection> sections = ReadCapReport(path);
    DeleteFileW(path.c_str());
    std::map<std::string, int> counts;
    for (const auto& [address, row] : sections[survivor].functions) counts[row.name] += row.count;
    EXPECT_EQ(counts["CallLeafTwice"], kSurvivorCalls);
    EXPECT_EQ(counts["Leaf"], 2 * kSurvivorCalls);
    watchdog.Watch("ClearCAP", [] {
      ClearCAP();
      return 0;
    });
  }
}

}  // namespace
