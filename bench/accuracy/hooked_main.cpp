// The accuracy benchmark's workload built with tupo's hooks, profiled by
// call-attributed capture under the tupo_options of the environment.
//   accuracy_hooked ROUNDS REPORT   runs the work with capture running,
//                                   writes the report (with ticks) to REPORT
//                                   and prints the work's wall time in seconds
// This file itself has no hooks: only the workload's functions are booked.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tupo.h"
#include "workload.h"

volatile std::uint64_t gSink;

int main(int argc, char** argv) {
  const int rounds = argc == 3 ? std::atoi(argv[1]) : 0;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: accuracy_hooked ROUNDS REPORT\n");
    return 2;
  }
  workload_init();
  InitProfiler(nullptr);
  // The default options, as a new user has them, with the ticks.
  FormatProfiler(TUPO_DEFAULT_FORMAT | FMT_TICKS);

  StartCAP();
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sum = 0;
  for (int round = 0; round < rounds; ++round) sum += acc_round(static_cast<std::uint32_t>(round % WORKLOAD_CYCLE));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  StopCAP();

  const std::string path = argv[2];
  const std::wstring wide(path.begin(), path.end());
  if (!DumpCAP(wide.c_str())) {
    std::fprintf(stderr, "accuracy_hooked: the report could not be written to %s\n", argv[2]);
    return 1;
  }
  gSink = sum;
  std::printf("%.9f\n", seconds);
  return 0;
}
