#pragma once
// What exit_probe and its test share: named memory that outlives the
// probe's end, for the test to read what the probe's threads had done when
// the system ended them.
#include <cstdint>

constexpr int kExitFibArgument = 18;  // 8361 calls of Fib
constexpr int kExitSpinSteps = 1000000;

struct ExitShared {
  struct Worker {
    std::uint32_t threadId;
    std::uint32_t unused;
    volatile std::int64_t done;
  };
  std::uint32_t counted = 0;  // workers that count
  std::int32_t fibResult = 0;
  std::int32_t lastLineTree = 0;
  std::int32_t lastLineTrace = 0;
  Worker workers[8] = {};
};
