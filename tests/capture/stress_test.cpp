// Eight threads feed entry and exit events while the controlling thread
// keeps stopping, starting and clearing capture. Nothing may crash, and once
// capture is stopped every record must be consistent, even while the
// threads go on sending (now late) events; with the call tree as well, and
// with the trace (every call kept, in a buffer that holds them all or one
// that comes round).
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/fake_affinity.h"
#include "tests/support/session.h"
#include "tests/support/trace_checks.h"

namespace {

constexpr int kThreads = 8;
constexpr std::uint64_t kEventsPerThread = 1000000;
constexpr int kMaxDepth = 24;

// What the hook trampolines do: an event reaches its handler only while bit
// 0 of the state word is set, and the last reading is stored after the
// handler, outside any lock.
// With time=samples they read no counter and store nothing after.
void HookEntry(std::uint64_t function, std::uint64_t site, std::int64_t stamp) {
  if (!(ProfilerState.load(std::memory_order_relaxed) & 1)) return;
  if (gCaptureOptions.time == TimeSource::kSamples)
    RecordSampledEntry(function + 5, site, 0);
  else if (std::int64_t* last = RecordEntry(function + 5, site, 0, stamp))
    *last = platform::ReadStamp();
}
void HookExit(std::int64_t stamp) {
  if (!(ProfilerState.load(std::memory_order_relaxed) & 1)) return;
  if (gCaptureOptions.time == TimeSource::kSamples)
    RecordSampledExit(0);
  else if (std::int64_t* last = RecordExit(0, stamp))
    *last = platform::ReadStamp();
}

// A program on one thread: nested and recursive calls from a few call sites.
void Feed(int seed, std::atomic<std::uint64_t>& events, const std::atomic<bool>& finish) {
  std::mt19937 random(seed);
  int depth = 0;
  while (!finish.load(std::memory_order_relaxed)) {
    const std::uint32_t r = random();
    const std::int64_t now = platform::ReadStamp();
    if (depth == 0 || (depth < kMaxDepth && (r >> 8) % 100 < 52)) {
      HookEntry(0x140001000 + 0x40 * ((r >> 16) % 12), 0x140009000 + 8 * ((r >> 24) % 3), now);
      ++depth;
    } else {
      HookExit(now);
      --depth;
    }
    events.fetch_add(1, std::memory_order_relaxed);
  }
}

// Per function, the tree's nodes hold exactly its calls and times: the
// calls and exclusive time of all its nodes, the inclusive time of those
// without an ancestor of the same function.
void ExpectTreeMatchesStatistics(const ThreadProfile& record) {
  struct Sums {
    std::int64_t calls = 0, self = 0, hier = 0;
  };
  std::map<std::uint64_t, Sums> sums;
  std::vector<std::pair<const CallTreeNode*, std::vector<std::uint64_t>>> pending{{record.tree.Root(), {}}};
  while (!pending.empty()) {
    auto [node, above] = pending.back();
    pending.pop_back();
    if (node != record.tree.Root()) {
      Sums& sum = sums[node->function];
      sum.calls += node->calls;
      sum.self += node->selfCycles;
      if (std::find(above.begin(), above.end(), node->function) == above.end()) sum.hier += node->hierCycles;
      above.push_back(node->function);
    }
    for (const CallTreeNode* child = node->firstChild; child != nullptr; child = child->nextSibling)
      pending.push_back({child, above});
  }
  EXPECT_EQ(record.tree.ShorterPathCalls(), 0);
  for (const auto& [address, stats] : record.functions) {
    SCOPED_TRACE(::testing::Message() << "tree of thread " << record.threadId << " function " << std::hex << address);
    EXPECT_EQ(sums[address].calls, stats.count);
    EXPECT_EQ(sums[address].self, stats.selfCycles);
    EXPECT_EQ(sums[address].hier, stats.hierCycles);
  }
}

void ExpectConsistent(ThreadProfile& record) {
  RecordGuard guard(record);
  EXPECT_EQ(record.top, &record.frames[0]);
  EXPECT_EQ(record.unbookedDepth, 0);
  for (const auto& [address, stats] : record.functions) {
    SCOPED_TRACE(::testing::Message() << "thread " << record.threadId << " function " << std::hex << address);
    EXPECT_EQ(stats.openCount, 0);
    EXPECT_GE(stats.count, 0);
    EXPECT_LE(stats.recursions, stats.count);
    EXPECT_GE(stats.selfCycles, 0);
    EXPECT_GE(stats.hierCycles, stats.selfCycles);
    // Every booked entry counted its call site once and was closed once.
    std::int64_t sites = 0;
    for (const auto& site : stats.callers) sites += site.second;
    EXPECT_EQ(sites, stats.count);
  }
  if (gCaptureOptions.callTree) ExpectTreeMatchesStatistics(record);
  if (gCaptureOptions.trace) {
    const auto capacity = static_cast<std::uint64_t>(gCaptureOptions.traceEvents);
    if (record.trace.Refused() == 0 && record.trace.Overwritten(capacity) == 0)
      trace_checks::ExpectTraceMatchesStatistics(record);
    else
      trace_checks::ExpectNested(trace_checks::HeldEvents(record), false);
  }
}

void ExpectAllConsistent() {
  platform::LockGuard guard(gThreadTableLock);
  EXPECT_EQ(gThreadTable.size(), static_cast<std::size_t>(kThreads));
  ForEachProfile(ExpectConsistent);
}

class Stress : public ::testing::TestWithParam<const char*> {};

TEST_P(Stress, RecordsStayConsistentUnderConcurrentControl) {
  fake_affinity::Reset();
  LibrarySession session(GetParam());
  // One counter for all threads, as the processor's is.
  fake_clock::UseSharedCounter(1000);
  ASSERT_EQ(StartCAP(), 1);

  std::atomic<bool> finish{false};
  std::vector<std::atomic<std::uint64_t>> events(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(Feed, 17 + i, std::ref(events[i]), std::cref(finish));

  auto allDone = [&] {
    return std::all_of(events.begin(), events.end(),
                       [](const std::atomic<std::uint64_t>& n) { return n.load() >= kEventsPerThread; });
  };
  std::mt19937 random(5);
  int cycles = 0;
  while (!allDone() || cycles < 100) {
    switch (random() % 3) {
      case 0: StopCAP(); break;
      case 1: StartCAP(); break;
      case 2: ClearCAP(); break;
    }
    ++cycles;
    std::this_thread::yield();
  }

  StartCAP();
  ASSERT_EQ(StopCAP(), 1);
  ExpectAllConsistent();  // the threads still send events
  finish = true;
  for (std::thread& thread : threads) thread.join();
  ExpectAllConsistent();

  // Something was booked at all: a last running stretch without control.
  ASSERT_EQ(StartCAP(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::int32_t closed = 0;
  finish = false;
  std::atomic<std::uint64_t> more{0};
  std::thread last(Feed, 99, std::ref(more), std::cref(finish));
  while (more.load() < 10000) std::this_thread::yield();
  ASSERT_EQ(StopCAP(), 1);
  finish = true;
  last.join();
  platform::LockGuard guard(gThreadTableLock);
  ForEachProfile([&](ThreadProfile& record) {
    ExpectConsistent(record);
    for (const auto& entry : record.functions) closed += entry.second.count;
  });
  EXPECT_GT(closed, 0);
}

// With time=samples the library's sampler thread books the times while the
// threads run and the control goes on.
INSTANTIATE_TEST_SUITE_P(Options, Stress,
                         ::testing::Values(nullptr, "tree=on", "time=samples", "time=samples:tree=on",
                                           "trace=on:trace_min_ns=0", "trace=on:trace_min_ns=0:trace_events=1000"));

}  // namespace
