#pragma once
// A stack walk whose answers the test chooses, which counts the walks it
// makes (replaces platform/stack_walk at link time).
#include <cstdint>

namespace fake_stack_walk {

struct Answer {
  bool found;
  std::uint64_t functionReturn, callSite;
  bool lasting;
};

// Every walk from now on gives `answer`.
void Give(const Answer& answer);
// The number of unloads seen (platform::WalkAnswersEpoch).
void SetEpoch(std::uint32_t epoch);
// Walks made since the last Reset.
int Walks();
void Reset();

}  // namespace fake_stack_walk
