#pragma once
// A process affinity mask and a processor counter chosen by the test
// (replaces platform/affinity).
#include <cstdint>
#include <vector>

namespace fake_affinity {

void SetProcessMask(std::uint64_t mask);
// What the processor answers about its counter (default: invariant).
void SetInvariantCounter(bool invariant);
// Ids of the threads that were restricted to the first processor, in order.
std::vector<std::uint32_t> RestrictedThreads();
void Reset();

}  // namespace fake_affinity
