// Cost of an instrumented call: with capture off against the same function
// built without hooks; with capture running, on one thread and on eight,
// split into the stack walk and our own share; the walk with its direct
// memory reader against the system's cross-process reads; and gprof's -pg
// instrumentation of the same function as a peer.
//
// The profiler is linked into this program (hooks included), so that the
// bookkeeping can also be timed on its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/attribution.h"
#include "control/lifecycle.h"
#include "platform/clock.h"
#include "platform/stack_walk.h"
#include "state/profiler_state.h"
#include "tests/support/hook_events.h"

extern "C" std::uint64_t WorkPlain(std::uint64_t);
extern "C" std::uint64_t WorkHooked(std::uint64_t);

namespace {

using Clock = std::chrono::steady_clock;

volatile std::uint64_t gSink;

template <typename Work>
double NanosPerCall(Work work, std::int64_t calls) {
  std::uint64_t x = 1;
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < calls; ++i) x = work(x);
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  gSink = x;
  return elapsed.count() / static_cast<double>(calls);
}

double BookkeepingPerPair(std::int64_t pairs) {
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < pairs; ++i) {
    DeliverEntry(0x140001000, 0x140002000);
    DeliverExit();
  }
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  return elapsed.count() / static_cast<double>(pairs);
}

// The same call built with -pg and linked with gprof's runtime, in a
// program of its own beside this one; it prints its nanoseconds per call.
// It runs in the temporary directory, where gprof leaves its gmon.out.
double GprofPeer(const char* self) {
  const std::filesystem::path peer = std::filesystem::absolute(self).parent_path() / "gprof_peer.exe";
  const std::filesystem::path work = std::filesystem::temp_directory_path();
  const std::filesystem::path output = work / "tupo_gprof_peer.out";
  const std::string command =
      "cd /d \"" + work.string() + "\" && \"" + peer.string() + "\" > \"" + output.string() + "\"";
  const int status = std::system(command.c_str());
  double nanos = -1;
  if (status == 0) {
    std::ifstream in(output);
    in >> nanos;
  }
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  std::filesystem::remove(work / "gmon.out", ignored);
  return nanos;
}

}  // namespace

int main(int, char** argv) {
  if (!OnProcessAttach()) return 1;
  constexpr std::int64_t kCalls = 20000000;
  constexpr std::int64_t kCapturedCalls = 200000;

  const double plain = NanosPerCall(WorkPlain, kCalls);
  const double off = NanosPerCall(WorkHooked, kCalls);

  StartCAP();
  NanosPerCall(WorkHooked, 1000);  // the first walk initialises the debug-help library
  const double running = NanosPerCall(WorkHooked, kCapturedCalls);
  const double bookkeeping = BookkeepingPerPair(kCapturedCalls);
  platform::SelectWalkMemoryReader(platform::WalkMemoryReader::System);
  const double systemReader = NanosPerCall(WorkHooked, 200);
  platform::SelectWalkMemoryReader(platform::WalkMemoryReader::Direct);

  constexpr int kThreads = 8;
  std::vector<double> perThread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&perThread, t] { perThread[t] = NanosPerCall(WorkHooked, kCapturedCalls / kThreads); });
  for (std::thread& thread : threads) thread.join();
  double eightThreads = 0;
  for (double ns : perThread) eightThreads += ns;
  eightThreads /= kThreads;
  StopCAP();

  const double gprof = GprofPeer(argv[0]);

  // Our share of a captured call: the trampolines (the capture-off cost) and
  // the bookkeeping; the rest is the three walk steps.
  const double hooks = off - plain;
  const double ours = hooks + bookkeeping;
  const double walk = running - plain - ours;
  std::printf("instrumented call, tiny function (ns per call)\n");
  std::printf("  without hooks                 %9.1f\n", plain);
  std::printf("  hooks, capture off            %9.1f  (+%.1f, %.2fx)\n", off, hooks, off / plain);
  std::printf("  hooks, capture running        %9.1f  (%.0fx without hooks)\n", running, running / plain);
  std::printf("    stack walk (3 steps)        %9.1f\n", walk);
  std::printf("    our share (hooks+booking)   %9.1f  (%.2f of the walk; bookkeeping %.1f)\n", ours, ours / walk,
              bookkeeping);
  std::printf("  capture running, 8 threads    %9.1f  per call on each thread (%.2fx one thread, %u processors;\n"
              "                                           recorded threads share the first processor)\n",
              eightThreads, eightThreads / running, std::thread::hardware_concurrency());
  std::printf("  walk reading memory through the system instead: %.0f ns per call (%.0fx)\n", systemReader,
              systemReader / running);
  if (gprof > 0)
    std::printf("  gprof (-pg), same function    %9.1f  (+%.1f; tupo capture off is %.2fx its overhead)\n", gprof,
                gprof - plain, hooks / (gprof - plain));
  else
    std::printf("  gprof peer did not run\n");
  OnProcessDetach();
  return 0;
}
