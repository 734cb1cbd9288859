#pragma once
#include <cstdint>

namespace platform {

// The process's affinity mask, or 0 when the query fails.
std::uint64_t ProcessAffinityMask();

// Restricts the calling thread to the first processor (mask 1).
void RestrictCurrentThreadToFirstProcessor();

}  // namespace platform
