#pragma once
// A process affinity mask chosen by the test (replaces platform/affinity).
#include <cstdint>
#include <vector>

namespace fake_affinity {

void SetProcessMask(std::uint64_t mask);
// Ids of the threads that were restricted to the first processor, in order.
std::vector<std::uint32_t> RestrictedThreads();
void Reset();

}  // namespace fake_affinity
