// The hook benchmark's peer: the same function built with gprof's -pg.
// Prints nanoseconds per call.
#include <chrono>
#include <cstdint>
#include <cstdio>

extern "C" std::uint64_t WorkGprof(std::uint64_t);  // hook_workload.inc

int main() {
  constexpr std::int64_t kCalls = 20000000;
  std::uint64_t x = 1;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < kCalls; ++i) x = WorkGprof(x);
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", elapsed.count() / static_cast<double>(kCalls) + static_cast<double>(x & 0) );
  return 0;
}
