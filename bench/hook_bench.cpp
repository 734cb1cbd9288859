// Cost of an instrumented call, side by side in one run: without hooks,
// with capture off, with capture running through the stack walk and through
// the frame entry (also with the call tree), on one thread and on eight,
// with recorded threads moved to the first processor or kept where they
// are, with the trace (calls shorter than its threshold, and calls it
// keeps), and the trace file's speed; gprof's -pg on the same
// function as a peer; the same measurement in several processes of its own,
// each printed (the same build has been seen to run at one of two speeds
// from one process to the next). Then what capture books to the functions
// themselves (an empty function, a caller of only it), with and without
// compensation, and the sampler's period while four busy instrumented
// threads are recorded.
//
// The profiler is linked into this program (hooks included), so that the
// options can be switched between measurements and the bookkeeping timed
// on its own.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/residue.h"
#include "capture/thread_table.h"
#include "capture/attribution.h"
#include "capture/time_sampler.h"
#include "control/lifecycle.h"
#include "platform/clock.h"
#include "platform/stack_walk.h"
#include "platform/thread.h"
#include "platform/win/fault_guard.h"
#include "sampling/sampler.h"
#include "state/profiler_state.h"
#include "tests/support/hook_events.h"

extern "C" std::uint64_t WorkPlain(std::uint64_t);
extern "C" std::uint64_t WorkHooked(std::uint64_t);
extern "C" void EmptyPlain();
extern "C" void EmptyHooked();
extern "C" void CallsEmptyPlain(int);
extern "C" void CallsEmptyHooked(int);
extern "C" std::uint64_t PathSharedPlain(std::uint64_t, int);
extern "C" std::uint64_t ShortPathHooked(std::uint64_t);
extern "C" std::uint64_t LongPathHooked(std::uint64_t);
extern "C" std::uint64_t PathSharedHooked(std::uint64_t, int);

namespace {

using Clock = std::chrono::steady_clock;

volatile std::uint64_t gSink;

double NanosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

template <typename Work>
double NanosPerCall(Work work, std::int64_t calls) {
  std::uint64_t x = 1;
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < calls; ++i) x = work(x);
  const double nanos = NanosSince(start);
  gSink = x;
  return nanos / static_cast<double>(calls);
}

// The least of `runs` results of `measure`: what the machine allows when
// nothing else is in the way (it is shared, and noisy).
template <typename Measure>
double Best(int runs, Measure measure) {
  double best = measure();
  for (int i = 1; i < runs; ++i) {
    const double result = measure();
    if (result < best) best = result;
  }
  return best;
}

// Runs `work` on `threads` new threads at once (new, so that each gets a
// record under the options in force); their mean result.
template <typename Work>
double OnNewThreads(int threads, Work work) {
  std::vector<double> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back([&results, &work, t] { results[t] = work(); });
  for (std::thread& thread : running) thread.join();
  double sum = 0;
  for (double result : results) sum += result;
  return sum / threads;
}

// The trace's threshold for a mode: none (no trace), one no call reaches,
// or 0 (every call kept).
enum class Traced { kOff, kBelowThreshold, kKept };

struct Mode {
  const char* name;
  EntryMode entry;
  bool restrict;
  bool compensate = false;
  bool tree = false;
  TimeSource time = TimeSource::kStamps;
  Traced trace = Traced::kOff;
};

void UseMode(const Mode& mode) {
  ClearCAP();
  gCaptureOptions.time = mode.time;
  gCaptureOptions.entry = mode.entry;
  gCaptureOptions.restrictToFirstProcessor = mode.restrict;
  gCaptureOptions.calleeResidue = mode.compensate ? gMeasuredResidue.callee : 0;
  gCaptureOptions.callerResidue = mode.compensate ? gMeasuredResidue.caller : 0;
  gCaptureOptions.callTree = mode.tree;
  gCaptureOptions.trace = mode.trace != Traced::kOff;
  gCaptureOptions.traceMinCycles = mode.trace == Traced::kKept ? 0 : std::int64_t{1} << 40;
  ChooseHookPath();
  StartCAP();
}

// The trace beside the same capture without it, per call on one thread:
// calls shorter than its threshold (no event kept) and calls it keeps (every
// one an event, in a buffer of a million that comes round), processors kept
// and on the first; the three measured in turn, each round, best of all.
void MeasureTheTrace() {
  const Mode modes[] = {
      {"frame entry", EntryMode::kFrame, false},
      {"frame entry, trace=on, calls below its threshold", EntryMode::kFrame, false, false, false,
       TimeSource::kStamps, Traced::kBelowThreshold},
      {"frame entry, trace=on, every call kept", EntryMode::kFrame, false, false, false, TimeSource::kStamps,
       Traced::kKept},
      {"walk, first processor", EntryMode::kWalk, true},
      {"walk, first processor, trace=on, calls below", EntryMode::kWalk, true, false, false, TimeSource::kStamps,
       Traced::kBelowThreshold},
      {"walk, first processor, trace=on, every call kept", EntryMode::kWalk, true, false, false, TimeSource::kStamps,
       Traced::kKept},
  };
  constexpr int kModes = sizeof(modes) / sizeof(modes[0]);
  double best[kModes];
  for (double& b : best) b = 1e9;
  for (int round = 0; round < 5; ++round)
    for (int m = 0; m < kModes; ++m) {
      UseMode(modes[m]);
      const double nanos = OnNewThreads(1, [] {
        NanosPerCall(WorkHooked, 1000);
        return NanosPerCall(WorkHooked, 2000000);
      });
      StopCAP();
      if (nanos < best[m]) best[m] = nanos;
    }
  std::printf("\nthe trace, ns per call on one thread (best of 5 rounds, the modes in turn each round):\n");
  for (int m = 0; m < kModes; ++m) {
    const int base = m / 3 * 3;
    std::printf("  %-52s%7.1f", modes[m].name, best[m]);
    if (m != base) std::printf("   (%.2fx)", best[m] / best[base]);
    std::printf("\n");
  }
  std::printf("  goals: calls below the threshold <= 1.1x (frame %.2fx, walk %.2fx); kept calls <= 1.5x (frame %.2fx, "
              "walk %.2fx)\n",
              best[1] / best[0], best[4] / best[3], best[2] / best[0], best[5] / best[3]);

  // The file: a thread's million events (its buffer, come round), dumped
  // twice over and once a quarter of it, for its speed and that it is
  // linear.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "tupo_hook_bench_trace.json";
  for (std::int64_t events : {250000, 1000000}) {
    UseMode(modes[2]);
    OnNewThreads(1, [events] { return NanosPerCall(WorkHooked, events); });
    StopCAP();
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      if (DumpCAPTrace(file.wstring().c_str()) != 1) std::printf("  DumpCAPTrace failed\n");
      const double seconds = NanosSince(start) * 1e-9;
      if (seconds < best) best = seconds;
    }
    std::error_code error;
    const auto bytes = static_cast<double>(std::filesystem::file_size(file, error));
    std::printf("  DumpCAPTrace of %7lld events: %.3f s, %.2f million events a second, %.0f bytes an event (%.1f MB)\n",
                static_cast<long long>(events), best, static_cast<double>(events) / best * 1e-6,
                bytes / static_cast<double>(events), bytes * 1e-6);
    std::filesystem::remove(file, error);
  }
  UseMode(modes[0]);
  gCaptureOptions.trace = false;
  StopCAP();
}

// One instrumented call on a new thread, best of several runs.
double OneThreadNanos(std::int64_t calls) {
  return Best(5, [calls] {
    return OnNewThreads(1, [calls] {
      NanosPerCall(WorkHooked, 1000);  // the first walk initialises the debug-help library
      return NanosPerCall(WorkHooked, calls);
    });
  });
}

// One counter reading on this thread, best of several runs.
double CounterReadNanos() {
  return Best(5, [] { return NanosPerCall([](std::uint64_t x) { return x + platform::ReadStamp(); }, 1000000); });
}

// The spread's child: the frame entry and the walk, processors kept, one
// thread each, and a counter reading on the processor the first ran on.
int MeasureThisProcess() {
  const Mode frame{"", EntryMode::kFrame, false}, walk{"", EntryMode::kWalk, false};
  UseMode(frame);
  double framed = 0, counter = 0;
  std::thread([&] {
    NanosPerCall(WorkHooked, 1000);
    framed = Best(5, [] { return NanosPerCall(WorkHooked, 2000000); });
    counter = CounterReadNanos();
  }).join();
  UseMode(walk);
  const double walked = OneThreadNanos(2000000);
  StopCAP();
  std::printf("%.1f %.1f %.1f\n", framed, walked, counter);
  // As the loader would at the end: the module tracking's notifications
  // must not outlive this program's statics.
  OnProcessDetach();
  return 0;
}

// Runs this program `processes` times as the spread's child, one after
// another; each one's figures, in order.
struct ProcessFigures {
  double framed, walked, counter;
};
std::vector<ProcessFigures> InOtherProcesses(const char* self, int processes) {
  const std::filesystem::path work = std::filesystem::temp_directory_path();
  const std::filesystem::path output = work / "tupo_hook_bench_spread.out";
  std::vector<ProcessFigures> figures;
  for (int i = 0; i < processes; ++i) {
    const std::string command = "cd /d \"" + work.string() + "\" && \"" + std::filesystem::absolute(self).string() +
                                "\" --process > \"" + output.string() + "\"";
    if (std::system(command.c_str()) != 0) continue;
    std::ifstream in(output);
    ProcessFigures read{};
    if (in >> read.framed >> read.walked >> read.counter) figures.push_back(read);
  }
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  return figures;
}

double CyclesToNanos(double cycles) { return cycles / 16.0 * gMicroSecsPerTick * 1000.0; }

const FunctionStats* StatsOf(std::uint32_t thread, const void* function) {
  platform::LockGuard guard(gThreadTableLock);
  auto record = gThreadTable.find(thread);
  if (record == gThreadTable.end()) return nullptr;
  auto stats = record->second->functions.find(reinterpret_cast<std::uint64_t>(function));
  return stats == record->second->functions.end() ? nullptr : &stats->second;
}

// What capture books to an empty function and to a caller whose body is
// only calls of it, per call of the empty function.
struct Booked {
  double emptySelf = 0, callerInclusive = 0;
};
Booked BookedPerCall(const Mode& mode, int calls) {
  UseMode(mode);
  std::uint32_t id = 0;
  std::thread([&id, calls] {
    id = platform::CurrentThreadId();
    CallsEmptyHooked(calls);
  }).join();
  StopCAP();
  Booked booked;
  const FunctionStats* empty = StatsOf(id, reinterpret_cast<const void*>(&EmptyHooked));
  const FunctionStats* caller = StatsOf(id, reinterpret_cast<const void*>(&CallsEmptyHooked));
  if (empty && caller && empty->count == calls) {
    booked.emptySelf = CyclesToNanos(static_cast<double>(empty->selfCycles)) / calls;
    booked.callerInclusive = CyclesToNanos(static_cast<double>(caller->hierCycles)) / calls;
  }
  return booked;
}

// The sampler's achieved period while four busy instrumented threads are
// recorded, the sampled one among them.
double SamplingPeriodMillis(const Mode& mode) {
  UseMode(mode);
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  double period = 0;
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t)
    busy.emplace_back([&, t] {
      std::uint64_t x = 1;
      x = WorkHooked(x);  // the record, before sampling starts
      ++ready;
      if (t == 0) {
        while (ready.load() < 4) x = WorkHooked(x);
        StartPoll();
        const auto end = Clock::now() + std::chrono::milliseconds(1000);
        while (Clock::now() < end)
          for (int i = 0; i < 1000; ++i) x = WorkHooked(x);
        StopPoll();
        period = gSampler->samples ? static_cast<double>(gSampler->activeMillis) / gSampler->samples : 0;
        ClearPoll();
        stop = true;
      }
      while (!stop.load()) x = WorkHooked(x);
      gSink = x;
    });
  for (std::thread& thread : busy) thread.join();
  StopCAP();
  return period;
}

// The self time of all the record's functions.
double Sum(const ThreadProfile* record) {
  double sum = 0;
  for (const auto& entry : record->functions) sum += static_cast<double>(entry.second.selfCycles);
  return sum;
}

// With time=samples: a call's cost against gprof's, on one thread and on
// eight, through the walk and the frame entry; then what the sampler
// gets of a busy thread, and what it costs that thread (the same run with
// the sampler kept from starting, alternately).
void PrintSampledCosts(double plain, double gprof) {
  constexpr std::int64_t calls = 2000000;
  const Mode modes[] = {
      {"walk", EntryMode::kWalk, false, false, false, TimeSource::kSamples},
      {"frame entry", EntryMode::kFrame, false, false, false, TimeSource::kSamples},
      {"walk, tree=on", EntryMode::kWalk, false, false, true, TimeSource::kSamples},
  };
  std::printf("  time=samples (hooks that only count; processors kept):\n");
  for (const Mode& mode : modes) {
    UseMode(mode);
    const double one = OneThreadNanos(calls);
    const double eight = Best(3, [] { return OnNewThreads(8, [] { return NanosPerCall(WorkHooked, calls); }); });
    StopCAP();
    std::printf("    %-42s%9.1f %11.1f   (%.2fx)   added %.1f ns: %.2fx gprof's added cost (goal <= 2x),"
                " 8 threads %.2fx one (goal <= 1.2x)\n",
                mode.name, one, eight, eight / one, one - plain, gprof > 0 ? (one - plain) / (gprof - plain) : 0.0,
                eight / one);
  }

  // One busy recorded thread for a second, with the sampler and without.
  struct Run {
    double nanosPerCall, samplesPerSecond;
  };
  auto busy = [&modes](bool sampler) {
    UseMode(modes[1]);
    if (!sampler) {  // capture running as StartCAP sets it, but no sampler thread
      StopCAP();
      ClearCAP();
      while (TimeSamplerAtWork()) platform::SleepMillis(1);
      BeginSampledRun(platform::ReadStamp());
      SetCapState(CAP_RUNNING);
    }
    Run run{};
    // Inside instrumented code all the time (the sampler's looks at a
    // thread outside it are not counted): the calls of an empty function
    // from a caller of only them.
    std::thread([&run] {
      CallsEmptyHooked(1000);
      const std::int64_t from = platform::ReadStamp();
      constexpr int kCalls = 20000000;
      const auto start = Clock::now();
      CallsEmptyHooked(kCalls);
      run.nanosPerCall = NanosSince(start) / kCalls;
      const double seconds = CyclesToNanos(static_cast<double>(platform::ReadStamp() - from)) * 1e-9;
      const SampledTime& sampled = OwnProfile()->sampled;
      run.samplesPerSecond = static_cast<double>(sampled.booked + sampled.inHooks + sampled.unread) / seconds;
    }).join();
    if (sampler)
      StopCAP();
    else
      SetCapState(CAP_STOPPED);
    return run;
  };
  Run with{1e9, 0}, without{1e9, 0};
  for (int round = 0; round < 5; ++round) {
    const Run a = busy(true), b = busy(false);
    if (a.nanosPerCall < with.nanosPerCall) with = a;
    if (b.nanosPerCall < without.nanosPerCall) without = b;
  }
  std::printf("    a busy recorded thread: %.0f samples a second (goal >= 10000); %.1f ns per call with the sampler,"
              " %.1f without: %.3fx (goal <= 1.05x)\n",
              with.samplesPerSecond, with.nanosPerCall, without.nanosPerCall, with.nanosPerCall / without.nanosPerCall);

  // Time per path: PathShared reached from ShortPath (3,000 calls of 20
  // steps) and from LongPath (10 of 18,000), its share of time on each path
  // by the tree's nodes, against the uninstrumented calls' own times.
  const double shortTruth = Best(5, [] {
    const auto start = Clock::now();
    std::uint64_t x = 1;
    for (int i = 0; i < 3000; ++i) x = PathSharedPlain(x, 20);
    gSink = x;
    return NanosSince(start);
  });
  const double longTruth = Best(5, [] {
    const auto start = Clock::now();
    std::uint64_t x = 1;
    for (int i = 0; i < 10; ++i) x = PathSharedPlain(x, 18000);
    gSink = x;
    return NanosSince(start);
  });
  const double truth = shortTruth / (shortTruth + longTruth);
  for (TimeSource time : {TimeSource::kStamps, TimeSource::kSamples}) {
    UseMode(Mode{"", EntryMode::kFrame, false, false, true, time});
    ThreadProfile* record = nullptr;
    std::thread([&record] {
      std::uint64_t x = 1;
      const auto end = Clock::now() + std::chrono::milliseconds(2000);
      while (Clock::now() < end) x = LongPathHooked(ShortPathHooked(x));
      gSink = x;
      record = OwnProfile();
    }).join();
    StopCAP();
    // The tree: root, the loop's callers (ShortPath, LongPath), PathShared below each.
    double self[2] = {0, 0};
    for (const CallTreeNode* caller = record->tree.Root()->firstChild; caller; caller = caller->nextSibling)
      for (const CallTreeNode* node = caller->firstChild; node; node = node->nextSibling)
        if (node->function == reinterpret_cast<std::uint64_t>(&PathSharedHooked))
          self[caller->function == reinterpret_cast<std::uint64_t>(&ShortPathHooked) ? 0 : 1] += node->selfCycles;
    const double share = self[0] + self[1] > 0 ? self[0] / (self[0] + self[1]) : 0;
    if (time == TimeSource::kStamps) {
      std::printf("    time per path (tree=on): PathShared's share of its time on its short path, uninstrumented %.3f;"
                  "\n      by the stamps %.3f\n",
                  truth, share);
    } else {
      // The samples in PathShared, and what the share is good to from them.
      const double samples = static_cast<double>(record->sampled.booked) *
                             (self[0] + self[1]) / std::max(1.0, static_cast<double>(Sum(record)));
      const double noise = std::sqrt(truth * (1 - truth) / std::max(1.0, samples));
      std::printf("      by the samples %.3f (%.0f samples in PathShared: noise %.3f; off by %.1f times that;"
                  " goal: within it)\n",
                  share, samples, noise, std::fabs(share - truth) / noise);
    }
  }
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

int main(int argc, char** argv) {
  if (!OnProcessAttach(LinkedHookProbes())) return 1;
  InitProfiler(nullptr);
  if (argc == 2 && std::string(argv[1]) == "--process") return MeasureThisProcess();
  if (argc == 2 && std::string(argv[1]) == "--sampled-call") {  // one figure: time=samples, frame entry
    UseMode(Mode{"", EntryMode::kFrame, false, false, false, TimeSource::kSamples});
    std::printf("%.2f\n", OneThreadNanos(20000000));
    StopCAP();
    ClearCAP();
    OnProcessDetach();
    return 0;
  }
  constexpr std::int64_t kCalls = 20000000;

  const double plain = Best(5, [] { return NanosPerCall(WorkPlain, kCalls); });
  const double off = Best(5, [] { return NanosPerCall(WorkHooked, kCalls); });
  const double gprof = Best(3, [argv] { return GprofPeer(argv[0]); });
  if (argc == 2 && std::string(argv[1]) == "--samples") {  // time=samples alone
    std::printf("without hooks %.1f, gprof %.1f, hooks with capture off %.1f ns per call\n", plain, gprof, off);
    PrintSampledCosts(plain, gprof);
    ClearCAP();
    OnProcessDetach();
    return 0;
  }

  const Mode modes[] = {
      {"walk, first processor", EntryMode::kWalk, true},
      {"walk, processors kept", EntryMode::kWalk, false},
      {"frame entry, first processor", EntryMode::kFrame, true},
      {"frame entry, processors kept", EntryMode::kFrame, false},
      {"frame entry, tree=on, first processor", EntryMode::kFrame, true, false, true},
      {"frame entry, tree=on, processors kept", EntryMode::kFrame, false, false, true},
  };
  std::printf("instrumented call, tiny function (ns per call, best of several runs)    1 thread   8 threads, each\n");
  std::printf("  without hooks                                %9.1f\n", plain);
  if (gprof > 0)
    std::printf("  gprof (-pg), a program of its own            %9.1f   (+%.1f)\n", gprof, gprof - plain);
  else
    std::printf("  gprof peer did not run\n");
  std::printf("  hooks, capture off                           %9.1f   (+%.1f; %.2fx gprof's added cost, goal <= 1.5x)\n",
              off, off - plain, gprof > 0 ? (off - plain) / (gprof - plain) : 0.0);
  constexpr int kModes = sizeof(modes) / sizeof(modes[0]);
  double one[kModes] = {}, eight[kModes] = {};
  for (int m = 0; m < kModes; ++m) {
    const Mode& mode = modes[m];
    constexpr std::int64_t calls = 2000000;
    UseMode(mode);
    one[m] = OneThreadNanos(calls);
    eight[m] = Best(3, [] { return OnNewThreads(8, [] { return NanosPerCall(WorkHooked, calls); }); });
    StopCAP();
    std::printf("  capture running, %-38s%9.1f %11.1f   (%.2fx)\n", mode.name, one[m], eight[m], eight[m] / one[m]);
  }
  std::printf("  goals: frame entry <= 50 ns on one thread (%.1f); the walk <= 1.3x the frame entry (%.2fx);\n"
              "         8 threads, processors kept, <= 1.2x one (frame entry %.2fx, walk %.2fx)\n",
              one[3] < one[2] ? one[3] : one[2], one[1] / one[3], eight[3] / one[3], eight[1] / one[1]);
  std::printf("  goal: tree=on <= 1.3x the frame entry alone, per call on one thread (%.2fx first processor, "
              "%.2fx kept)\n",
              one[4] / one[2], one[5] / one[3]);
  PrintSampledCosts(plain, gprof);

  // The same build from one process to the next.
  const auto spread = InOtherProcesses(argv[0], 8);
  std::printf("  in %zu processes of their own, one thread, processors kept (ns per call):\n    frame entry:  ",
              spread.size());
  for (const auto& figures : spread) std::printf(" %5.1f", figures.framed);
  std::printf("\n    walk:         ");
  for (const auto& figures : spread) std::printf(" %5.1f", figures.walked);
  std::printf("\n    counter read: ");
  for (const auto& figures : spread) std::printf(" %5.1f", figures.counter);
  std::printf("   (on the frame entry's thread: a call takes four)\n");
  if (!spread.empty()) {
    double framed = spread[0].framed, counter = spread[0].counter;
    for (const auto& figures : spread)
      if (figures.framed < framed) framed = figures.framed, counter = figures.counter;
    std::printf("    the simplest call, frame entry, against its four counter readings (the floor): %.1f ns against"
                " 4 x %.1f = %.1f (%.2fx)\n",
                framed, counter, 4 * counter, framed / (4 * counter));
  }

  // The bookkeeping alone, without hooks or walk.
  UseMode(modes[0]);
  const double bookkeeping = Best(5, [] {
    return OnNewThreads(1, [] {
      constexpr std::int64_t kPairs = 2000000;
      const auto start = Clock::now();
      for (std::int64_t i = 0; i < kPairs; ++i) {
        DeliverEntry(0x140001000, 0x140002000);
        DeliverExit();
      }
      return NanosSince(start) / kPairs;
    });
  });
  // An entry that walks every time: the thread forgets what the walk said
  // before each call.
  const double walkedEveryTime = Best(3, [] {
    return OnNewThreads(1, [] {
      NanosPerCall(WorkHooked, 1000);
      return NanosPerCall(
          [](std::uint64_t x) {
            OwnProfile()->sites.ForgetVerdicts();
            return WorkHooked(x);
          },
          100000);
    });
  });
  // The walk reading memory through the system's cross-process reads.
  platform::SelectWalkMemoryReader(platform::WalkMemoryReader::System);
  const double systemReader = OnNewThreads(1, [] {
    NanosPerCall(WorkHooked, 1);
    return NanosPerCall(
        [](std::uint64_t x) {
          OwnProfile()->sites.ForgetVerdicts();
          return WorkHooked(x);
        },
        200);
  });
  platform::SelectWalkMemoryReader(platform::WalkMemoryReader::Direct);
  StopCAP();
  std::printf("  bookkeeping alone (entry and exit, 4 counter reads)   %6.1f\n", bookkeeping);

  // Where a walk's time goes: what it costs beyond the frame entry, and the
  // calls dbghelp makes back into the walker, replayed on their own.
  // Replayed on the walking thread, whose stack the reads were of.
  UseMode(modes[0]);
  platform::WalkProfile profile;
  OnNewThreads(1, [&profile] {
    NanosPerCall(WorkHooked, 1000);
    OwnProfile()->sites.ForgetVerdicts();
    platform::RecordNextWalk();
    NanosPerCall(WorkHooked, 1);
    platform::LockGuard guard(gSymbolLock);
    profile = platform::ProfileRecordedWalk(2000);
    return 0.0;
  });
  StopCAP();
  const double walk = walkedEveryTime - one[2];
  const double reads = CyclesToNanos(profile.readCycles), tables = CyclesToNanos(profile.tableCycles),
               bases = CyclesToNanos(profile.baseCycles);
  std::printf("  an entry that walks (the first from each call site) %.0f ns; the walk (3 steps) %.0f ns beyond the\n"
              "    frame entry: dbghelp itself %.0f, memory reads %.0f (%llu of them), function table lookups %.0f (%llu),\n"
              "    module base lookups %.0f (%llu)\n",
              walkedEveryTime, walk, walk - reads - tables - bases, reads,
              static_cast<unsigned long long>(profile.reads), tables, static_cast<unsigned long long>(profile.tables),
              bases, static_cast<unsigned long long>(profile.bases));
  std::printf("    the library's own lookups instead: function tables %.0f, module bases %.0f (same answers: %s)\n",
              CyclesToNanos(profile.libraryTableCycles), CyclesToNanos(profile.libraryBaseCycles),
              profile.sameAnswers ? "yes" : "NO");
  std::printf("  the walk reading memory through the system instead: %.0f ns per walking entry\n", systemReader);
  // Each step of the walk runs inside the frame that contains faults of the
  // library: its cost, against the same empty call made directly.
  {
    constexpr int kCalls = 10000000;
    static volatile int sink = 0;
    auto step = [] { sink = sink + 1; };
    void (*direct)(void*) = platform::win::RunContained<decltype(step)>;
    const double plain = Best(5, [&] {
      const auto start = Clock::now();
      for (int i = 0; i < kCalls; ++i) direct(&step);
      return NanosSince(start) / kCalls;
    });
    const double contained = Best(5, [&] {
      const auto start = Clock::now();
      for (int i = 0; i < kCalls; ++i) platform::win::ContainFaults(step);
      return NanosSince(start) / kCalls;
    });
    std::printf("  the fault containment around each of its 3 steps: %.1f ns per step (%.1f called directly)\n",
                contained, plain);
  }

  std::printf("\nbooked to the functions, ns per call of an empty function   walk   frame   frame,       uninstrumented\n"
              "                                                                          compensated\n");
  const int kBookedCalls = 1000000;
  auto bestBooked = [](const Mode& mode, int calls) {
    Booked best = BookedPerCall(mode, calls);
    for (int i = 1; i < 5; ++i) {
      const Booked again = BookedPerCall(mode, calls);
      if (again.emptySelf < best.emptySelf) best.emptySelf = again.emptySelf;
      if (again.callerInclusive < best.callerInclusive) best.callerInclusive = again.callerInclusive;
    }
    return best;
  };
  const Booked walked = bestBooked(modes[1], kBookedCalls);
  const Booked framed = bestBooked(modes[3], kBookedCalls);
  const Booked compensated = bestBooked(Mode{"", EntryMode::kFrame, false, true}, kBookedCalls);
  const double emptyPlain = Best(5, [] {
    return NanosPerCall([](std::uint64_t x) { EmptyPlain(); return x; }, kCalls);
  });
  const double callerPlain = Best(5, [] {
    return NanosPerCall([](std::uint64_t x) { CallsEmptyPlain(1000); return x; }, kCalls / 1000) / 1000;
  });
  std::printf("  self time of the empty function                        %6.1f  %6.1f   %6.1f       %6.1f"
              "  (goal: compensated <= 1.5)\n",
              walked.emptySelf, framed.emptySelf, compensated.emptySelf, emptyPlain);
  std::printf("  inclusive time of a caller of only it, per inner call  %6.1f  %6.1f   %6.1f       %6.1f"
              "  (goal: compensated <= 3)\n",
              walked.callerInclusive, framed.callerInclusive, compensated.callerInclusive, callerPlain);
  const HookResidue after = gResidueAfterEpilogue, inside = gResidueInsideFrame;
  std::printf("  measured at load (%d rounds), ns per call: left in the function called %.1f, in its caller %.1f\n"
              "    (exit hook after the epilogue %.1f and %.1f, inside the frame %.1f and %.1f; the lesser is taken off)\n",
              gResidueRounds, CyclesToNanos(static_cast<double>(gMeasuredResidue.callee)),
              CyclesToNanos(static_cast<double>(gMeasuredResidue.caller)), CyclesToNanos(static_cast<double>(after.callee)),
              CyclesToNanos(static_cast<double>(after.caller)), CyclesToNanos(static_cast<double>(inside.callee)),
              CyclesToNanos(static_cast<double>(inside.caller)));

  MeasureTheTrace();

  std::printf("\nsampler period (asked 5 ms), 4 busy instrumented threads recorded, frame entry:\n");
  std::printf("  first processor %.2f ms, processors kept %.2f ms\n", SamplingPeriodMillis(modes[2]),
              SamplingPeriodMillis(modes[3]));
  ClearCAP();
  OnProcessDetach();
  return 0;
}
