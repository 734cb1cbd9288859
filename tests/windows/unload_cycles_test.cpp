// A host that loads and frees tupo.dll again and again (a plug-in host):
// each FreeLibrary gives back all the library took, its thread slots and its
// memory, on the unloading thread and on every other one. Each cycle throws
// and catches exceptions inside the library on several threads (a dump with
// the library's allocations failing), so the C++ runtime's per-thread state
// and its reserve for exceptions are in use: on threads that live through
// all cycles, and on one that ends inside the cycle.
//
// The many cycles load a build of tupo.dll whose millisecond clock runs
// fast (bin/quick_clock, tests/support/quick_clock.cpp), so that the second
// the load waits to calibrate the counter passes in a few readings; the
// library itself is the same. A few cycles of tupo.dll itself check its
// thread slots exactly.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/failing_imports.h"

namespace {

using Function = int (*)();
using Dump = int (*)(const wchar_t*);

template <typename T>
T Export(HMODULE module, const char* decorated) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, decorated)));
}

std::wstring BesideThisProgram(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return (std::filesystem::path(std::wstring(path, length)).parent_path() / name).wstring();
}

// What the process holds, as the system counts it.
struct ProcessFigures {
  long freeThreadSlots = 0;
  std::size_t privateBytes = 0;  // the process's commit charge (under Wine: its private resident pages)
  std::size_t heapBytes = 0;     // allocated in all the process's heaps
};

long FreeThreadSlots() {
  std::vector<DWORD> taken;
  taken.reserve(2048);
  for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
  for (DWORD slot : taken) TlsFree(slot);
  return static_cast<long>(taken.size());
}

std::size_t HeapBytes() {
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(256, heaps);
  std::size_t bytes = 0;
  for (DWORD i = 0; i < count && i < 256; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += entry.cbData;
    HeapUnlock(heaps[i]);
  }
  return bytes;
}

ProcessFigures Measure() {
  ProcessFigures figures;
  figures.freeThreadSlots = FreeThreadSlots();
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof(memory);
  K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory));
  figures.privateBytes = memory.PagefileUsage;
  figures.heapBytes = HeapBytes();
  return figures;
}

void Print(const char* when, const ProcessFigures& figures) {
  std::printf("%s: %ld free thread slots, %zu KB private, %zu bytes in heaps\n", when, figures.freeThreadSlots,
              figures.privateBytes / 1024, figures.heapBytes);
  std::fflush(stdout);
}

// Threads that live through all cycles; Run has each of them run `work`
// once and waits for all.
class Workers {
 public:
  explicit Workers(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        long seen = 0;
        for (;;) {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return round_ != seen || ending_; });
          if (ending_) return;
          seen = round_;
          lock.unlock();
          work_();
          lock.lock();
          ++done_;
          changed_.notify_all();
        }
      });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  void Run(std::function<void()> work) {
    std::unique_lock<std::mutex> lock(mutex_);
    work_ = std::move(work);
    done_ = 0;
    ++round_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_ == static_cast<int>(threads_.size()); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> work_;
  long round_ = 0;
  int done_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

class UnloadCycles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The host's libraries (here their stand-ins, which tupo.dll imports)
    // and the system's debug-help library stay loaded, as in a host that
    // uses them: what their own loads and unloads leave is not tupo's
    // (under Wine each unload of dbghelp.dll leaves a few hundred bytes of
    // the C runtime it brings).
    for (const wchar_t* name : {L"ArdoCore.dll", L"ArdoUtil.dll", L"dbghelp.dll"})
      ASSERT_NE(LoadLibraryW(name), nullptr);
  }

  // One cycle: load, an exception inside the library on each worker (and,
  // every tenth cycle, on a thread that ends while the library is loaded),
  // free.
  void Cycle(const std::wstring& library) {
    HMODULE tupo = LoadLibraryW(library.c_str());
    ASSERT_NE(tupo, nullptr);
    ASSERT_TRUE(failing_imports::Install(tupo));
    ASSERT_EQ(Export<Function>(tupo, "?StartCAP@@YAHXZ")(), 1);
    ASSERT_EQ(Export<Function>(tupo, "?StopCAP@@YAHXZ")(), 1);  // a dump now has a report to write
    const Dump dump = Export<Dump>(tupo, "?DumpCAP@@YAHPEB_W@Z");
    const std::wstring report = report_.wstring();
    auto throwInside = [&](failing_imports::Allocations failing) {
      const long before = failing_imports::FailuresHere();
      int result;
      {
        failing_imports::FailHere refused(failing);
        result = dump(report.c_str());  // its first allocation throws, and the dump catches
      }
      if (result == 0 && failing_imports::FailuresHere() > before) ++thrown_;
    };
    // Every allocation fails on the workers: the library's own store of
    // thread states holds all of theirs without memory. The last worker's
    // state then takes memory from the heap. Every tenth cycle a thread
    // also ends while the library is loaded.
    workers_.Run([&] { throwInside(failing_imports::Allocations::kAll); });
    lastWorker_.Run([&] { throwInside(failing_imports::Allocations::kCRuntime); });
    const bool threadEnds = ++cycles_ % 10 == 0;
    if (threadEnds) std::thread(throwInside, failing_imports::Allocations::kCRuntime).join();
    ASSERT_TRUE(FreeLibrary(tupo));
    ASSERT_EQ(GetModuleHandleW(library.c_str()), nullptr) << "the library stayed loaded";
    expected_ += kWorkers + 1 + (threadEnds ? 1 : 0);
  }

  static constexpr int kWorkers = 8;
  Workers workers_{kWorkers};
  Workers lastWorker_{1};
  long cycles_ = 0;
  const std::filesystem::path report_ =
      std::filesystem::temp_directory_path() / ("tupo_unload_cycles_" + std::to_string(GetCurrentProcessId()) + ".txt");
  std::atomic<long> thrown_{0};
  long expected_ = 0;
};

TEST_F(UnloadCycles, TwoThousandCyclesEndWhereCycle200Stood) {
  const std::wstring library = BesideThisProgram(L"quick_clock\\tupo.dll");
  ProcessFigures at200;
  for (int cycle = 1; cycle <= 2000; ++cycle) {
    Cycle(library);
    if (HasFatalFailure()) return;
    if (cycle == 200) {
      at200 = Measure();
      Print("cycle 200", at200);
    } else if (cycle > 200 && cycle % 100 == 0) {
      // Stopped while slots are left: a library without any aborts the host.
      ASSERT_GE(FreeThreadSlots(), at200.freeThreadSlots) << "thread slots taken for good by cycle " << cycle;
    }
  }
  const ProcessFigures at2000 = Measure();
  Print("cycle 2000", at2000);
  EXPECT_EQ(thrown_.load(), expected_) << "not every dump threw and caught inside the library";
  EXPECT_FALSE(std::filesystem::exists(report_));

  // Slots are counted exactly. The bounds on memory do not grow with the
  // cycles: what one byte left per cycle would add up to in the heaps over
  // 1,800 cycles, and a seventh of a page per cycle in the process.
  EXPECT_EQ(at2000.freeThreadSlots, at200.freeThreadSlots);
  EXPECT_LE(at2000.heapBytes, at200.heapBytes + 1800);
  EXPECT_LE(at2000.privateBytes, at200.privateBytes + 1024 * 1024);
}

// Within one load: a thread that ends gives its state back for the next
// one, so threads that come and go, one at a time, need no more memory than
// the first of them.
TEST_F(UnloadCycles, ThreadsThatEndGiveTheirStateBack) {
  const std::wstring library = BesideThisProgram(L"quick_clock\\tupo.dll");
  HMODULE tupo = LoadLibraryW(library.c_str());
  ASSERT_NE(tupo, nullptr);
  ASSERT_TRUE(failing_imports::Install(tupo));
  ASSERT_EQ(Export<Function>(tupo, "?StartCAP@@YAHXZ")(), 1);
  ASSERT_EQ(Export<Function>(tupo, "?StopCAP@@YAHXZ")(), 1);
  const Dump dump = Export<Dump>(tupo, "?DumpCAP@@YAHPEB_W@Z");
  const std::wstring report = report_.wstring();
  std::size_t after50 = 0;
  long thrown = 0;
  for (int thread = 1; thread <= 500; ++thread) {
    std::thread([&] {
      failing_imports::FailHere refused(failing_imports::Allocations::kCRuntime);
      if (dump(report.c_str()) == 0 && failing_imports::FailuresHere() > 0) ++thrown;
    }).join();
    if (thread == 50) after50 = HeapBytes();
  }
  const std::size_t after500 = HeapBytes();
  std::printf("heaps: %zu bytes after 50 threads, %zu after 500\n", after50, after500);
  EXPECT_EQ(thrown, 500);
  EXPECT_LE(after500, after50 + 1024);
  ASSERT_TRUE(FreeLibrary(tupo));
}

TEST_F(UnloadCycles, TupoDllGivesBackItsThreadSlotsAtEachUnload) {
  const std::wstring library = BesideThisProgram(L"tupo.dll");
  Cycle(library);  // anything the system makes once for a first load is made now
  const long afterFirst = FreeThreadSlots();
  for (int cycle = 2; cycle <= 3; ++cycle) {
    Cycle(library);
    if (HasFatalFailure()) return;
    EXPECT_EQ(FreeThreadSlots(), afterFirst) << "after cycle " << cycle;
  }
  EXPECT_EQ(thrown_.load(), expected_) << "not every dump threw and caught inside the library";
}

}  // namespace
