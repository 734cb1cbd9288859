#include "platform/affinity.h"

#include <windows.h>
#include <cpuid.h>

#include "platform/compiler.h"

namespace platform {

TUPO_NEVER_INSTRUMENT std::uint64_t ProcessAffinityMask() {
  DWORD_PTR process = 0, system = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
  return process;
}

TUPO_NEVER_INSTRUMENT void RestrictCurrentThreadToFirstProcessor() {
  SetThreadAffinityMask(GetCurrentThread(), 1);
}

void RestrictCurrentThreadToLastProcessor() {
  const std::uint64_t mask = ProcessAffinityMask();
  if ((mask & (mask - 1)) == 0) return;  // one processor, or none known
  SetThreadAffinityMask(GetCurrentThread(), std::uint64_t{1} << (63 - __builtin_clzll(mask)));
}

bool StampCounterIsInvariant() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Fails when the processor has no such leaf.
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;
}

}  // namespace platform
