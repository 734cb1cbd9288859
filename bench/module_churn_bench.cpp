// DumpCAP after a DLL was loaded and unloaded 20,000 times, against DumpCAP
// after none, side by side in one run: the debug-help library's module list
// is brought up to date once per address a module was seen at, not once per
// load. Twice: with nothing of tupo running while the DLL comes and goes
// (the report brings the list up to date), and with capture running and an
// instrumented call between each load and unload, whose entry walks the
// stack (the pairs' own cost shows what the hooks pay).
//
// A host as any other: it links tupo.dll, so the same program measures any
// build of the DLL put beside it.
//   module_churn_bench [PAIRS]
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tupo.h"

extern "C" void ChurnWork(int calls);

namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double MillisOfDump(const std::wstring& path) {
  const auto start = Clock::now();
  if (DumpCAP(path.c_str()) != 1) return -1;
  return MillisSince(start);
}

double BestOfDumps(const std::wstring& path, int runs) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const double took = MillisOfDump(path);
    if (took >= 0 && took < best) best = took;
  }
  return best;
}

// Loads and unloads the DLL `pairs` times, with a walked call between each
// load and unload while `walked`; the time per pair in microseconds.
double Churn(int pairs, bool walked) {
  if (walked) StartCAP();
  const auto start = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    HMODULE module = LoadLibraryW(L"churn_module.dll");
    if (module == nullptr) {
      std::printf("churn_module.dll did not load\n");
      std::exit(1);
    }
    if (walked) ChurnWork(1);
    FreeLibrary(module);
  }
  const double perPair = pairs > 0 ? MillisSince(start) * 1000.0 / pairs : 0;
  if (walked) StopCAP();
  return perPair;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::wstring path = (std::filesystem::temp_directory_path() / "tupo_module_churn_bench.txt").wstring();
  InitProfiler(nullptr);
  FormatProfiler(TUPO_DEFAULT_FORMAT & ~FMT_CLEAR);  // the same data for every dump

  StartCAP();
  ChurnWork(100);
  StopCAP();
  MillisOfDump(path);  // the first report reads the modules' debug information
  const double none = BestOfDumps(path, 3);
  std::printf("DumpCAP after a DLL was loaded and unloaded N times\n");
  std::printf("  %-46s %10.1f ms\n", "N = 0 (best of 3)", none);
  for (bool walked : {false, true}) {
    const double perPair = Churn(pairs, walked);
    const double first = MillisOfDump(path);
    const double best = BestOfDumps(path, 3);
    std::printf("  N = %d, %s:\n", pairs, walked ? "a walked call in each pair" : "nothing of tupo between");
    std::printf("    %-44s %10.1f ms  (%.2fx N = 0)\n", "first dump", first, first / none);
    std::printf("    %-44s %10.1f ms  (%.2fx N = 0)\n", "best of 3 more", best, best / none);
    std::printf("    %-44s %10.1f us\n", "per load/unload pair", perPair);
  }
  std::filesystem::remove(path);
  return 0;
}
