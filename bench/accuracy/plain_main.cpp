// The accuracy benchmark's workload without hooks.
//   accuracy_plain time ROUNDS            prints the work's wall time in seconds
//   accuracy_plain sample ROUNDS OUTPUT   the reference: runs the work while
//                                         the reference sampler samples it,
//                                         and writes what it booked to OUTPUT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "accuracy_stats.h"
#include "reference_sampler.h"
#include "workload.h"

namespace {

// The volatile store makes the sum count as used, so the compiler cannot drop the work being
// timed.
volatile std::uint64_t gSink;

double Work(int rounds) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sum = 0;
  for (int round = 0; round < rounds; ++round) sum += acc_round(static_cast<std::uint32_t>(round % WORKLOAD_CYCLE));
  gSink = sum;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool timing = argc == 3 && std::strcmp(argv[1], "time") == 0;
  const bool sampling = argc == 4 && std::strcmp(argv[1], "sample") == 0;
  // atoi gives 0 for text that is no number, which the check below rejects.
  const int rounds = argc >= 3 ? std::atoi(argv[2]) : 0;
  if ((!timing && !sampling) || rounds <= 0) {
    std::fprintf(stderr, "usage: accuracy_plain time ROUNDS | sample ROUNDS OUTPUT\n");
    return 2;
  }
  // Done before Work starts its clock, so the setup is not part of the time.
  workload_init();
  if (timing) {
    std::printf("%.9f\n", Work(rounds));
    return 0;
  }

  accuracy::FunctionSet known;
  // Added in table order and without gaps, because the sampler's counts are read back below by the
  // same index; one function that cannot be added therefore ends the run.
  for (int i = 0; i < workload_function_count; ++i)
    if (!known.Add(workload_functions[i].address)) {
      std::fprintf(stderr, "accuracy_plain: %s has no unwind entry of its own\n", workload_functions[i].name);
      return 1;
    }
  accuracy::SampledThread self = accuracy::ThisThread();
  accuracy::ReferenceRun run;
  {
    accuracy::ReferenceSampler sampler(known, self, 1000);
    run.seconds = Work(rounds);
    // Stopped before its counters are read, so that they are final. The block then destroys the
    // sampler before the thread it samples is released.
    sampler.Stop();
    run.passes = sampler.passes();
    run.unattributed = sampler.unattributed();
    run.outside = sampler.outside();
    run.failed = sampler.failed();
    // Functions without samples are left out of the file.
    for (int i = 0; i < workload_function_count; ++i)
      if (sampler.counts()[static_cast<std::size_t>(i)]) run.counts[workload_functions[i].name] = sampler.counts()[i];
  }
  accuracy::Release(self);
  std::ofstream out(argv[3]);
  accuracy::WriteReferenceRun(out, run);
  // Closing flushes the stream, so a late write error, like a file that did not open, shows in the
  // exit status.
  out.close();
  return out ? 0 : 1;
}
