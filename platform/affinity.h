#pragma once
#include <cstdint>

namespace platform {

// The process's affinity mask, or 0 when the query fails.
std::uint64_t ProcessAffinityMask();

// Restricts the calling thread to the first processor (mask 1).
void RestrictCurrentThreadToFirstProcessor();
// Restricts the calling thread to the last processor of the process's mask,
// when it has more than one.
void RestrictCurrentThreadToLastProcessor();

// Whether the processor's time-stamp counter is invariant: the same rate on
// every core and in every power state (CPUID leaf 0x80000007, EDX bit 8),
// so that readings from different processors can be compared.
bool StampCounterIsInvariant();

}  // namespace platform
