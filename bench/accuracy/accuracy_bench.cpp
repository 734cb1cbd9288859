// Accuracy of call-attributed self times, side by side in one run: a
// workload of some 100 functions (gen_workload.py) built with tupo's hooks
// is profiled under each entry mode, with and without compensate=on, and
// each report's shares of self time are compared with a reference: the
// same workload built without hooks, sampled (accuracy_plain) until enough
// samples, each booked to the innermost workload function on the stack.
// Printed: the distance of the shares to the reference, the reference's own
// noise (its two halves), the self time booked against the uninstrumented
// run time of the same work, and what the hooks leave per call, fitted.
//
// The workload runs in rounds that repeat every WORKLOAD_CYCLE; the
// entry=walk runs do fewer of them (the walk is slow), and every time is
// taken per round. `accuracy_bench --functions` adds every function's time
// per call, by the reference and as booked.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "accuracy_stats.h"
#include "workload.h"

namespace fs = std::filesystem;
using accuracy::Distance;

namespace {

constexpr int kRounds = 1000;     // uninstrumented, reference and entry=frame runs
constexpr int kWalkRounds = 50;   // entry=walk runs
// time=samples runs: long enough for some 20,000 samples at 10,000 a second.
constexpr int kSampledRounds = 4000;
static_assert(kRounds % WORKLOAD_CYCLE == 0 && kWalkRounds % WORKLOAD_CYCLE == 0 && kSampledRounds % WORKLOAD_CYCLE == 0,
              "whole cycles of the work");
// Processes per option set, taken in turn; the least disturbed counts (the
// same build runs at one of two speeds from one process to the next, and
// the machine is shared: a recorded thread waits for its processor).
constexpr int kProcesses = 3;
// The reference's error falls with the square root of its samples: with
// 10,000 over these 100 functions it is about 0.03.
constexpr std::uint64_t kMinSamples = 10000;
constexpr int kMaxReferenceRuns = 100;

struct Child {
  int status = -1;
  std::string output;
};

// Runs a program beside this one, in the temporary directory, with its
// standard output sent to a file (as the system's command processor runs
// it); its status and output.
Child RunBeside(const fs::path& self, const char* program, const std::string& arguments) {
  const fs::path exe = fs::absolute(self).parent_path() / program;
  const fs::path work = fs::temp_directory_path();
  const fs::path output = work / "tupo_accuracy_child.out";
  const std::string command = "cd /d \"" + work.string() + "\" && \"" + exe.string() + "\" " + arguments +
                              " > \"" + output.string() + "\"";
  Child child;
  child.status = std::system(command.c_str());
  {
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    child.output = text.str();
  }
  std::error_code ignored;
  fs::remove(output, ignored);
  return child;
}

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

double Sum(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return sum;
}

std::string Figure(double value, const char* format) {
  if (std::isnan(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// One profiled process: its work's wall time and, per workload function and
// round, the self time booked (microseconds), calls received, calls made.
struct Profiled {
  double seconds = 0;
  double unbooked = 0;  // time=samples: microseconds per round booked to no function
  std::vector<double> self, received, made;
};

struct Mode {
  Mode(const char* options, const char* label, int rounds) : options(options), label(label), rounds(rounds) {}
  const char* options;
  const char* label;
  int rounds;
  std::vector<Profiled> processes;

  // The figures of the process with the least self time booked, and the
  // range of the distance and the booked time over all processes.
  bool ran = false;
  Profiled best;
  accuracy::Residue residue{NAN, NAN};
  double distance = NAN, distanceLessResidue = NAN;
  double distanceLow = NAN, distanceHigh = NAN, bookedLow = NAN, bookedHigh = NAN;
};

}  // namespace

int main(int argc, char** argv) {
  // --functions: every function's figures too.
  const bool everyFunction = argc > 1 && std::string(argv[1]) == "--functions";
  const auto benchStart = std::chrono::steady_clock::now();
  const int functions = workload_function_count;
  std::map<std::string, int> indexOf;
  std::vector<std::string> names;
  for (int i = 0; i < functions; ++i) {
    names.push_back(workload_functions[i].name);
    indexOf[names.back()] = i;
  }
  // Capture must not start at load in the profiled runs.
  _putenv("tupo=");

  // The uninstrumented run time, taken before and after the reference and
  // after each turn of the profiled runs; the least counts, as for those.
  std::vector<double> plainSeconds;
  auto timePlain = [&] {
    const Child child = RunBeside(argv[0], "accuracy_plain.exe", "time " + std::to_string(kRounds));
    if (child.status == 0) plainSeconds.push_back(std::strtod(child.output.c_str(), nullptr));
  };
  timePlain();

  // The reference, run after run until enough samples; alternate runs make
  // its two halves.
  std::vector<double> reference(functions, 0.0), halves[2] = {reference, reference};
  std::uint64_t samples = 0, passes = 0, unattributed = 0, outside = 0, failed = 0;
  double sampledSeconds = 0;
  int runs = 0;
  const fs::path referenceFile = fs::temp_directory_path() / "tupo_accuracy_reference.txt";
  while (samples < kMinSamples && runs < kMaxReferenceRuns) {
    const Child child = RunBeside(argv[0], "accuracy_plain.exe",
                                  "sample " + std::to_string(kRounds) + " " + Quoted(referenceFile));
    accuracy::ReferenceRun run;
    std::string error = "no output";
    bool read = false;
    {
      std::ifstream in(referenceFile);
      read = child.status == 0 && accuracy::ReadReferenceRun(in, run, error);
    }
    if (!read) {
      std::printf("the reference program failed (status %d): %s\n", child.status, error.c_str());
      return 1;
    }
    for (const auto& counted : run.counts) {
      auto index = indexOf.find(counted.first);
      if (index == indexOf.end()) continue;
      reference[index->second] += static_cast<double>(counted.second);
      halves[runs % 2][index->second] += static_cast<double>(counted.second);
      samples += counted.second;
    }
    passes += run.passes;
    unattributed += run.unattributed;
    outside += run.outside;
    failed += run.failed;
    sampledSeconds += run.seconds;
    ++runs;
  }
  timePlain();

  Mode modes[] = {
      {"entry=walk", "entry=walk (default)", kWalkRounds},
      {"entry=walk:compensate=on", "entry=walk:compensate=on", kWalkRounds},
      {"entry=frame", "entry=frame", kRounds},
      {"entry=frame:compensate=on", "entry=frame:compensate=on", kRounds},
      {"time=samples", "time=samples", kSampledRounds},
      {"entry=frame:time=samples", "entry=frame:time=samples", kSampledRounds},
  };
  const fs::path reportFile = fs::temp_directory_path() / "tupo_accuracy_report.txt";
  for (int process = 0; process < kProcesses; ++process) {
    for (Mode& mode : modes) {
      _putenv(("tupo_options=" + std::string(mode.options)).c_str());
      const Child child =
          RunBeside(argv[0], "accuracy_hooked.exe", std::to_string(mode.rounds) + " " + Quoted(reportFile));
      accuracy::BookedReport report;
      std::string error = "no report";
      bool read = false;
      {
        std::ifstream in(reportFile);
        read = child.status == 0 && accuracy::ParseCapReport(in, report, error);
      }
      if (!read) {
        std::printf("%s: the profiled run failed (status %d): %s\n", mode.options, child.status, error.c_str());
        continue;
      }
      Profiled profiled;
      profiled.seconds = std::strtod(child.output.c_str(), nullptr);
      profiled.unbooked = static_cast<double>(report.unbookedTicks) * report.microSecsPerTick / mode.rounds;
      profiled.self.assign(functions, 0.0);
      profiled.received.assign(functions, 0.0);
      profiled.made.assign(functions, 0.0);
      for (const auto& row : report.functions) {
        auto index = indexOf.find(row.first);
        if (index != indexOf.end()) {
          profiled.self[index->second] =
              static_cast<double>(row.second.selfTicks) * report.microSecsPerTick / mode.rounds;
          profiled.received[index->second] = static_cast<double>(row.second.count) / mode.rounds;
        }
        for (const auto& caller : row.second.callers) {
          auto from = indexOf.find(caller.first);
          if (from != indexOf.end()) profiled.made[from->second] += static_cast<double>(caller.second) / mode.rounds;
        }
      }
      mode.processes.push_back(profiled);
    }
    timePlain();
  }
  _putenv("tupo_options=");
  std::error_code ignored;
  fs::remove(reportFile, ignored);
  fs::remove(referenceFile, ignored);

  // Microseconds per round, uninstrumented; each function's true time per
  // round by the reference.
  const double plain =
      plainSeconds.empty() ? NAN : *std::min_element(plainSeconds.begin(), plainSeconds.end()) / kRounds * 1e6;
  std::vector<double> truth(functions);
  const double referenceAll = Sum(reference);
  for (int i = 0; i < functions; ++i) truth[i] = referenceAll > 0 ? reference[i] / referenceAll * plain : 0;

  for (Mode& mode : modes) {
    if (mode.processes.empty()) continue;
    std::sort(mode.processes.begin(), mode.processes.end(),
              [](const Profiled& a, const Profiled& b) { return Sum(a.self) < Sum(b.self); });
    mode.ran = true;
    mode.best = mode.processes.front();
    mode.bookedLow = Sum(mode.processes.front().self) / plain;
    mode.bookedHigh = Sum(mode.processes.back().self) / plain;
    for (const Profiled& process : mode.processes) {
      const double distance = Distance(reference, process.self);
      mode.distanceLow = std::isnan(mode.distanceLow) ? distance : std::min(mode.distanceLow, distance);
      mode.distanceHigh = std::isnan(mode.distanceHigh) ? distance : std::max(mode.distanceHigh, distance);
    }
    const Profiled& best = mode.best;
    mode.distance = Distance(reference, best.self);
    std::vector<double> excess(functions);
    for (int i = 0; i < functions; ++i) excess[i] = best.self[i] - truth[i];
    mode.residue = accuracy::FitResidue(excess, best.received, best.made);
    if (!std::isnan(mode.residue.callee)) {
      std::vector<double> less(functions);
      for (int i = 0; i < functions; ++i)
        less[i] = std::max(0.0, best.self[i] - mode.residue.callee * best.received[i] -
                                    mode.residue.caller * best.made[i]);
      mode.distanceLessResidue = Distance(reference, less);
    }
  }
  double callsPerRound = 0;
  for (const Mode& mode : modes)
    if (mode.ran) {
      callsPerRound = Sum(mode.best.received);
      break;
    }

  std::printf("self-time accuracy: %d functions, %.0f calls per round; uninstrumented %.3f ms per round "
              "(least of %zu runs of %d rounds)\n",
              functions, callsPerRound, plain / 1000, plainSeconds.size(), kRounds);
  std::printf("reference: %llu samples in %d runs of %d rounds, one every %.2f ms (and %llu with no workload "
              "function on the stack, %llu reads failed);\n"
              "  %.1f %% of them in code without hooks (C runtime, system), booked to its innermost workload caller\n",
              static_cast<unsigned long long>(samples), runs, kRounds,
              passes ? sampledSeconds * 1000 / static_cast<double>(passes) : 0.0,
              static_cast<unsigned long long>(unattributed), static_cast<unsigned long long>(failed),
              samples ? 100.0 * static_cast<double>(outside) / static_cast<double>(samples) : 0.0);
  const double noise = Distance(halves[0], halves[1]);
  std::printf("reference's own noise: its two halves (alternate runs) are %s apart, so the whole reference is off "
              "by about %s\n\n",
              Figure(noise, "%.3f").c_str(), Figure(noise / 2, "%.3f").c_str());

  std::printf("%-26s %-16s %-17s %9s %19s %10s %7s\n", "tupo_options", "distance", "self time booked",
              "run time", "left per call, ns", "distance,", "rounds");
  std::printf("%-26s %-16s %-17s %9s %9s %9s %10s\n", "", "(all processes)", "/ uninstr. run", "/ uninstr.",
              "in callee", "in caller", "those");
  std::printf("%-26s %-16s %-17s %9s %9s %9s %10s\n", "", "", "(all processes)", "", "(fitted)", "(fitted)",
              "taken off");
  for (const Mode& mode : modes) {
    if (!mode.ran) {
      std::printf("%-26s %s\n", mode.label, "failed");
      continue;
    }
    char distance[32], booked[32];
    std::snprintf(distance, sizeof distance, "%.3f (%.2f-%.2f)", mode.distance, mode.distanceLow, mode.distanceHigh);
    std::snprintf(booked, sizeof booked, "%.2fx (%.1f-%.1f)", Sum(mode.best.self) / plain, mode.bookedLow,
                  mode.bookedHigh);
    std::printf("%-26s %-16s %-17s %8.1fx %9s %9s %10s %7d\n", mode.label, distance, booked,
                mode.best.seconds * 1e6 / mode.rounds / plain, Figure(mode.residue.callee * 1000, "%.1f").c_str(),
                Figure(mode.residue.caller * 1000, "%.1f").c_str(), Figure(mode.distanceLessResidue, "%.3f").c_str(),
                mode.rounds);
  }
  std::printf("(%d processes of each, in turn; a row gives the one with the least self time booked, and\n"
              " the range over all. distance: of the shares of self time to the reference's; left per call: the\n"
              " time booked beyond the reference's, fitted over the functions as amounts per call received and\n"
              " per call made; distance, those taken off: the report with the fitted amounts subtracted)\n",
              kProcesses);

  // Where the shares go, by kind of function.
  std::map<std::string, std::vector<int>> kinds;
  for (int i = 0; i < functions; ++i) kinds[accuracy::KindOf(names[i])].push_back(i);
  std::printf("\nshares of self time by kind of function (how many): the reference's | the runs' in the order above\n");
  for (const auto& kind : kinds) {
    auto share = [&](const std::vector<double>& weights) {
      const double all = Sum(weights);
      double part = 0;
      for (int i : kind.second) part += weights[i];
      return all > 0 ? 100 * part / all : 0.0;
    };
    std::printf("  %-5s (%2zu) %6.1f %% |", kind.first.c_str(), kind.second.size(), share(reference));
    for (const Mode& mode : modes)
      if (mode.ran) std::printf(" %6.1f %%", share(mode.best.self));
    std::printf("\n");
  }

  // The goal, and what keeps its options from it: the functions whose
  // shares differ most, with their time per call by the reference and as
  // booked.
  const Mode& goal = modes[3];
  if (goal.ran) {
    const Profiled& booked = goal.best;
    const double ratio = Sum(booked.self) / plain;
    const bool reached = goal.distance <= 0.10 && ratio <= 1.2 && ratio >= 1 / 1.2;
    std::printf("\ngoal, %s: distance at most 0.10 (%.3f), booked self time within 1.2x of the uninstrumented "
                "run (%.2fx): %s\n",
                goal.options, goal.distance, ratio, reached ? "reached" : "not reached");
    std::printf("  booked beyond the uninstrumented run: %.1f ns per call on average\n",
                (Sum(booked.self) - plain) * 1000 / Sum(booked.received));
    std::vector<int> order(functions);
    for (int i = 0; i < functions; ++i) order[i] = i;
    const double bookedAll = Sum(booked.self);
    auto gap = [&](int i) { return std::fabs(reference[i] / referenceAll - booked.self[i] / bookedAll); };
    std::sort(order.begin(), order.end(), [&](int a, int b) { return gap(a) > gap(b); });
    std::printf("  the functions that add most to its distance:\n");
    std::printf("    %-18s %9s %9s %8s %7s %8s %10s %10s\n", "function", "calls in", "calls out", "samples", "share",
                "booked", "ns/call", "booked");
    std::printf("    %-18s %9s %9s %8s %7s %8s %10s %10s\n", "", "per round", "per round", "", "", "share", "", "ns/call");
    for (int k = 0; k < 12 && k < functions; ++k) {
      const int i = order[k];
      std::printf("    %-18s %9.0f %9.0f %8.0f %6.1f%% %7.1f%% %10s %10s\n", names[i].c_str(), booked.received[i],
                  booked.made[i], reference[i], 100 * reference[i] / referenceAll, 100 * booked.self[i] / bookedAll,
                  Figure(booked.received[i] > 0 ? truth[i] * 1000 / booked.received[i] : NAN, "%.1f").c_str(),
                  Figure(booked.received[i] > 0 ? booked.self[i] * 1000 / booked.received[i] : NAN, "%.1f").c_str());
    }
  }
  // time=samples: each process on its own (one run of the instrumented
  // build), its booked self time against that run's own time.
  for (const Mode& mode : modes) {
    if (!mode.ran || std::strstr(mode.options, "time=samples") == nullptr) continue;
    std::printf("\ngoal, %s, each process on its own: distance at most 0.08 (reference's own noise about %s),"
                " the time booked (to the functions, and to no function: inside hooks or unread) within 1.05x of"
                " the run's time:\n",
                mode.options, Figure(noise / 2, "%.3f").c_str());
    for (const Profiled& process : mode.processes) {
      const double distance = Distance(reference, process.self);
      const double run = process.seconds * 1e6 / mode.rounds;
      const double ratio = (Sum(process.self) + process.unbooked) / run;
      std::printf("  distance %.3f; booked %.3fx the run's time (%.3fx to the functions); the run %.1fx the "
                  "uninstrumented: %s\n",
                  distance, ratio, Sum(process.self) / run, run / plain,
                  distance <= 0.08 && ratio <= 1.05 && ratio >= 1 / 1.05 ? "reached" : "not reached");
    }
  }
  if (everyFunction) {
    std::printf("\nevery function, ns per call: by the reference, then booked in the runs in the order above\n");
    for (int i = 0; i < functions; ++i) {
      const double calls = modes[2].ran ? modes[2].best.received[i] : 0;
      std::printf("  %-18s %9.0f %8.0f %10s |", names[i].c_str(), calls, reference[i],
                  Figure(calls > 0 ? truth[i] * 1000 / calls : NAN, "%.1f").c_str());
      for (const Mode& mode : modes)
        if (mode.ran)
          std::printf(" %10s", Figure(mode.best.received[i] > 0 ? mode.best.self[i] * 1000 / mode.best.received[i]
                                                                  : NAN,
                                      "%.1f")
                                   .c_str());
      std::printf("\n");
    }
  }
  int missing = 0;
  for (const Mode& mode : modes)
    if (mode.ran)
      for (int i = 0; i < functions; ++i) missing += mode.best.received[i] == 0;
  if (missing) std::printf("\n%d rows of workload functions missing from the reports (booked nothing)\n", missing);
  std::printf("\nthe accuracy benchmark took %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - benchStart).count());
  return 0;
}
