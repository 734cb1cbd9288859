#pragma once
// The two clocks of the profiler. Both live in one translation unit so that a
// test can replace them together with scripted readings.
#include <cstdint>

namespace platform {

// Raw reading of the processor's time-stamp counter.
std::int64_t ReadStamp();

// Milliseconds since system start; 32 bits, wraps after about 49.7 days.
std::uint32_t TickCount();

}  // namespace platform
