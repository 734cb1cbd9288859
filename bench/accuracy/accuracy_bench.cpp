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
// The workload runs in rounds, each the same work; the entry=walk runs do
// fewer rounds (the walk is slow), and every time is taken per round.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
constexpr int kWalkRounds = 100;  // entry=walk runs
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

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

struct Mode {
  Mode(const char* options, const char* label, int rounds) : options(options), label(label), rounds(rounds) {}
  const char* options;
  const char* label;
  int rounds;

  bool ran = false;
  double seconds = 0;
  // Per workload function and round: self time booked (microseconds),
  // calls received, calls made.
  std::vector<double> self, received, made;
  accuracy::Residue residue{NAN, NAN};
  double distance = NAN, distanceLessResidue = NAN;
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

  // The uninstrumented run time, taken before, between and after the rest.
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
  };
  const fs::path reportFile = fs::temp_directory_path() / "tupo_accuracy_report.txt";
  for (Mode& mode : modes) {
    _putenv(("tupo_options=" + std::string(mode.options)).c_str());
    const Child child =
        RunBeside(argv[0], "accuracy_hooked.exe", std::to_string(mode.rounds) + " " + Quoted(reportFile));
    accuracy::BookedReport report;
    std::string error = "no report";
    {
      std::ifstream in(reportFile);
      mode.ran = child.status == 0 && accuracy::ParseCapReport(in, report, error);
    }
    if (!mode.ran) {
      std::printf("%s: the profiled run failed (status %d): %s\n", mode.options, child.status, error.c_str());
      continue;
    }
    mode.seconds = std::strtod(child.output.c_str(), nullptr);
    mode.self.assign(functions, 0.0);
    mode.received.assign(functions, 0.0);
    mode.made.assign(functions, 0.0);
    for (const auto& row : report.functions) {
      auto index = indexOf.find(row.first);
      if (index != indexOf.end()) {
        mode.self[index->second] =
            static_cast<double>(row.second.selfTicks) * report.microSecsPerTick / mode.rounds;
        mode.received[index->second] = static_cast<double>(row.second.count) / mode.rounds;
      }
      for (const auto& caller : row.second.callers) {
        auto from = indexOf.find(caller.first);
        if (from != indexOf.end()) mode.made[from->second] += static_cast<double>(caller.second) / mode.rounds;
      }
    }
  }
  _putenv("tupo_options=");
  std::error_code ignored;
  fs::remove(reportFile, ignored);
  fs::remove(referenceFile, ignored);
  timePlain();

  // Microseconds per round, uninstrumented; each function's true time per
  // round by the reference.
  const double plain = Median(plainSeconds) / kRounds * 1e6;
  std::vector<double> truth(functions);
  const double referenceAll = Sum(reference);
  for (int i = 0; i < functions; ++i) truth[i] = referenceAll > 0 ? reference[i] / referenceAll * plain : 0;

  double callsPerRound = 0;
  for (const Mode& mode : modes)
    if (mode.ran) {
      callsPerRound = Sum(mode.received);
      break;
    }
  for (Mode& mode : modes) {
    if (!mode.ran) continue;
    mode.distance = Distance(reference, mode.self);
    std::vector<double> excess(functions);
    for (int i = 0; i < functions; ++i) excess[i] = mode.self[i] - truth[i];
    mode.residue = accuracy::FitResidue(excess, mode.received, mode.made);
    if (!std::isnan(mode.residue.callee)) {
      std::vector<double> less(functions);
      for (int i = 0; i < functions; ++i)
        less[i] = std::max(0.0, mode.self[i] - mode.residue.callee * mode.received[i] -
                                    mode.residue.caller * mode.made[i]);
      mode.distanceLessResidue = Distance(reference, less);
    }
  }

  std::printf("self-time accuracy: %d functions, %.0f calls per round; uninstrumented %.3f ms per round "
              "(median of %zu runs of %d rounds)\n",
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

  std::printf("%-26s %9s %12s %10s %19s %12s %7s\n", "tupo_options", "distance", "self time", "run time",
              "left per call, ns", "distance,", "rounds");
  std::printf("%-26s %9s %12s %10s %9s %9s %12s\n", "", "", "booked", "", "in callee", "in caller", "those");
  std::printf("%-26s %9s %12s %10s %9s %9s %12s\n", "", "", "/ uninstr.", "/ uninstr.", "(fitted)", "(fitted)",
              "taken off");
  for (const Mode& mode : modes) {
    if (!mode.ran) {
      std::printf("%-26s %9s\n", mode.label, "failed");
      continue;
    }
    std::printf("%-26s %9.3f %11.2fx %9.1fx %9s %9s %12s %7d\n", mode.label, mode.distance, Sum(mode.self) / plain,
                mode.seconds * 1e6 / mode.rounds / plain, Figure(mode.residue.callee * 1000, "%.1f").c_str(),
                Figure(mode.residue.caller * 1000, "%.1f").c_str(), Figure(mode.distanceLessResidue, "%.3f").c_str(),
                mode.rounds);
  }
  std::printf("(distance: of the shares of self time to the reference's; left per call: the time booked beyond\n"
              " the reference's, fitted over the functions as amounts per call received and per call made;\n"
              " distance, those taken off: the same report with the fitted amounts subtracted afterwards)\n");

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
      if (mode.ran) std::printf(" %6.1f %%", share(mode.self));
    std::printf("\n");
  }

  // The goal, and what keeps its options from it: the functions whose
  // shares differ most, with their time per call by the reference and as
  // booked.
  const Mode& goal = modes[3];
  if (goal.ran) {
    const double ratio = Sum(goal.self) / plain;
    const bool reached = goal.distance <= 0.10 && ratio <= 1.2 && ratio >= 1 / 1.2;
    std::printf("\ngoal, %s: distance at most 0.10 (%.3f), booked self time within 1.2x of the uninstrumented "
                "run (%.2fx): %s\n",
                goal.options, goal.distance, ratio, reached ? "reached" : "not reached");
    std::printf("  booked beyond the uninstrumented run: %.1f ns per call on average\n",
                (Sum(goal.self) - plain) * 1000 / Sum(goal.received));
    std::vector<int> order(functions);
    for (int i = 0; i < functions; ++i) order[i] = i;
    const double bookedAll = Sum(goal.self);
    auto gap = [&](int i) { return std::fabs(reference[i] / referenceAll - goal.self[i] / bookedAll); };
    std::sort(order.begin(), order.end(), [&](int a, int b) { return gap(a) > gap(b); });
    std::printf("  the functions that add most to its distance:\n");
    std::printf("    %-18s %9s %9s %8s %7s %8s %10s %10s\n", "function", "calls in", "calls out", "samples", "share",
                "booked", "ns/call", "booked");
    std::printf("    %-18s %9s %9s %8s %7s %8s %10s %10s\n", "", "per round", "per round", "", "", "share", "", "ns/call");
    for (int k = 0; k < 12 && k < functions; ++k) {
      const int i = order[k];
      std::printf("    %-18s %9.0f %9.0f %8.0f %6.1f%% %7.1f%% %10s %10s\n", names[i].c_str(), goal.received[i],
                  goal.made[i], reference[i], 100 * reference[i] / referenceAll, 100 * goal.self[i] / bookedAll,
                  Figure(goal.received[i] > 0 ? truth[i] * 1000 / goal.received[i] : NAN, "%.1f").c_str(),
                  Figure(goal.received[i] > 0 ? goal.self[i] * 1000 / goal.received[i] : NAN, "%.1f").c_str());
    }
  }
  if (everyFunction) {
    std::printf("\nevery function, ns per call: by the reference, then booked in the runs in the order above\n");
    for (int i = 0; i < functions; ++i) {
      const double calls = modes[2].ran ? modes[2].received[i] : 0;
      std::printf("  %-18s %9.0f %8.0f %10s |", names[i].c_str(), calls, reference[i],
                  Figure(calls > 0 ? truth[i] * 1000 / calls : NAN, "%.1f").c_str());
      for (const Mode& mode : modes)
        if (mode.ran)
          std::printf(" %10s", Figure(mode.received[i] > 0 ? mode.self[i] * 1000 / mode.received[i] : NAN, "%.1f").c_str());
      std::printf("\n");
    }
  }
  int missing = 0;
  for (const Mode& mode : modes)
    if (mode.ran)
      for (int i = 0; i < functions; ++i) missing += mode.received[i] == 0;
  if (missing) std::printf("\n%d rows of workload functions missing from the reports (booked nothing)\n", missing);
  std::printf("\nthe accuracy benchmark took %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - benchStart).count());
  return 0;
}
