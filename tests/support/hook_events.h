#pragma once
// Entry and exit events as the hook trampolines deliver them, for tests and
// benchmarks without the hooks: the first counter reading is taken before
// the handler, the last stored after it, where the handler says.
#include <cstdint>

#include "capture/attribution.h"
#include "platform/clock.h"

// An entry into the function at `function` (its entry address) from
// `site`; `stack` is its stack address (0: unknown).
inline void DeliverEntry(std::uint64_t function, std::uint64_t site, std::uint64_t stack = 0) {
  if (std::int64_t* last = RecordEntry(function + 5, site, stack, platform::ReadStamp())) *last = platform::ReadStamp();
}

inline void DeliverExit(std::uint64_t stack = 0) {
  if (std::int64_t* last = RecordExit(stack, platform::ReadStamp())) *last = platform::ReadStamp();
}
