// Cost of the attribution's bookkeeping for one entry and its exit: the
// record lookup, the frame push and pop, the function and call-site map
// lookups and the counter readings the handlers take, but not the stack
// walk of the entry hook. One thread with 1,000 distinct functions (3,000
// call sites) and FMT_CALLERS set, then eight such threads at once; the
// same with one function and one call site beside it.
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

constexpr std::int64_t kPairs = 2000000;

double NanosPerPair(int threadIndex, int kFunctions) {
  const int kSites = kFunctions == 1 ? 1 : 3;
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

// One thread, new, then `threads` at once (each new): ns per pair, the
// best of three.
std::pair<double, double> Measure(int functions, int threads) {
  double single = 1e9, contended = 1e9;
  for (int round = 0; round < 3; ++round) {
    ClearCAP();
    StartCAP();
    double one = 0;
    std::thread([&] { one = NanosPerPair(0, functions); }).join();
    std::vector<double> perThread(static_cast<std::size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back([&, t] { perThread[t] = NanosPerPair(t + 1, functions); });
    for (std::thread& thread : running) thread.join();
    double sum = 0;
    for (double ns : perThread) sum += ns;
    StopCAP();
    single = one < single ? one : single;
    contended = sum / threads < contended ? sum / threads : contended;
  }
  return {single, contended};
}

}  // namespace

int main() {
  if (!OnProcessAttach()) return 1;
  constexpr int kThreads = 8;
  std::printf("bookkeeping per entry+exit pair (FMT_CALLERS set, no stack walk; best of 3)   1 thread   %d threads, each\n",
              kThreads);
  for (int functions : {1, 1000}) {
    const auto [single, contended] = Measure(functions, kThreads);
    std::printf("  %4d function%s %*s%9.1f %11.1f   (%.2fx; %u processors)\n", functions, functions == 1 ? " " : "s",
                48, "", single, contended, contended / single, std::thread::hardware_concurrency());
  }
  OnProcessDetach();
  return 0;
}
