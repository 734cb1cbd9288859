#pragma once
#include <cstdint>

// Measures how many microseconds one tick (16 time-stamp counter units)
// lasts, against the millisecond clock, with a busy wait of at least one
// second. The load handler stores the result in gMicroSecsPerTick.
//
// The wait may do work of its own: `whileWaiting(context)` runs again and
// again until the second is over (each run should be short against a
// millisecond, so that the end is seen in time), which lengthens nothing.
double CalibrateTicks(void (*whileWaiting)(void*) = nullptr, void* context = nullptr);

// Counter units in `nanos` nanoseconds at the measured tick length
// (gMicroSecsPerTick), rounded up: a span of at least that many units lasts
// at least `nanos`.
std::int64_t CyclesOfNanos(std::int64_t nanos);
