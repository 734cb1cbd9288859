// Cost of the attribution's bookkeeping for one entry and its exit: the
// record lookup, the frame push and pop, the function and call-site map
// lookups and the counter readings the handlers take, but not the stack
// walk of the entry hook. One thread with 1,000 distinct functions and
// FMT_CALLERS set, then eight such threads at once.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "capture/attribution.h"
#include "control/lifecycle.h"
#include "platform/clock.h"
#include "state/profiler_state.h"
#include "tests/support/hook_events.h"

namespace {

constexpr int kFunctions = 1000;
constexpr int kSites = 3;
constexpr std::int64_t kPairs = 2000000;

double NanosPerPair(int threadIndex) {
  const std::uint64_t base = 0x140001000 + 0x1000000 * static_cast<std::uint64_t>(threadIndex);
  auto function = [&](std::int64_t i) { return base + 0x40 * static_cast<std::uint64_t>((i * 7919) % kFunctions); };
  auto site = [&](std::int64_t i) { return base + 0x900000 + 8 * static_cast<std::uint64_t>(i % kSites); };
  // Every function and call site exists before the measured loop.
  for (std::int64_t i = 0; i < kFunctions * kSites; ++i) {
    DeliverEntry(function(i), site(i));
    DeliverExit();
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < kPairs; ++i) {
    DeliverEntry(function(i), site(i));
    DeliverExit();
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / kPairs;
}

}  // namespace

int main() {
  if (!OnProcessAttach()) return 1;
  StartCAP();

  double single = NanosPerPair(0);

  constexpr int kThreads = 8;
  std::vector<double> perThread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { perThread[t] = NanosPerPair(t + 1); });
  for (std::thread& thread : threads) thread.join();
  double sum = 0;
  for (double ns : perThread) sum += ns;
  const double contended = sum / kThreads;

  StopCAP();
  std::printf("bookkeeping per entry+exit pair (%d functions, FMT_CALLERS set, no stack walk)\n", kFunctions);
  std::printf("  1 thread : %7.1f ns/pair\n", single);
  std::printf("  %d threads: %7.1f ns/pair on each thread (%.2fx the single thread; %u processors)\n",
              kThreads, contended, contended / single, std::thread::hardware_concurrency());
  OnProcessDetach();
  return 0;
}
