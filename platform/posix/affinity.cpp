/*
 * Reads which processors the calling thread may run on as a 64-bit mask, pins that thread to one
 * of them, and asks CPUID whether the stamp counter is invariant.
 */
#include "platform/affinity.h"

#include <cpuid.h>
#include <sched.h>

#include "platform/compiler.h"

namespace platform {

TUPO_NEVER_INSTRUMENT std::uint64_t ProcessAffinityMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  std::uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= std::uint64_t{1} << cpu;
  return mask;
}

TUPO_NEVER_INSTRUMENT void RestrictCurrentThreadToFirstProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

void RestrictCurrentThreadToLastProcessor() {
  const std::uint64_t mask = ProcessAffinityMask();
  if ((mask & (mask - 1)) == 0) return;  // one processor, or none known
  cpu_set_t set;
  CPU_ZERO(&set);
  // The highest set bit is the last allowed processor: for mask 0b1011, 60 leading zeros give 63 -
  // 60 = 3. The check above also keeps zero, for which the builtin is undefined, away from here.
  CPU_SET(63 - __builtin_clzll(mask), &set);
  sched_setaffinity(0, sizeof(set), &set);
}

bool StampCounterIsInvariant() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Fails when the processor has no such leaf.
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;
}

}  // namespace platform
