// Where a recorded thread may run, as tupo_options says (the test runs with
// the default, with affinity=keep, and with options that cannot be read):
// moved to the first processor, or left where it was when the processor's
// counter is the same on every core.
#include <windows.h>

#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstring>
#include <thread>

#include "instrumented/call_shapes.h"
#include "tupo.h"

namespace {

bool KeepAsked() {
  char options[256] = "";
  GetEnvironmentVariableA("tupo_options", options, sizeof(options));
  return std::strcmp(options, "affinity=keep") == 0;
}

bool InvariantCounter() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1u << 8)) != 0;
}

TEST(Affinity, ARecordedThreadRunsWhereTheOptionsSay) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  ASSERT_NE(process, 1u) << "the process must be allowed on more than the first processor";
  InitProfiler(nullptr);
  ASSERT_EQ(StartCAP(), 1);
  DWORD_PTR after = 0;
  std::thread([&after, process] {
    SetThreadAffinityMask(GetCurrentThread(), process);
    CallLeafTwice();  // the thread's first entry makes its record
    after = SetThreadAffinityMask(GetCurrentThread(), process);
  }).join();
  StopCAP();
  ClearCAP();
  const bool kept = KeepAsked() && InvariantCounter();
  EXPECT_EQ(after, kept ? process : DWORD_PTR{1});
}

}  // namespace
