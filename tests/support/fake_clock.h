#pragma once
// Scripted readings for the platform clocks (replaces platform/clock at link
// time). Counter readings are per thread, so each test thread controls the
// "fresh readings" its own events take.
#include <cstdint>

namespace fake_clock {

// Every ReadStamp on the calling thread returns `value`, then adds `step`.
void SetStamp(std::int64_t value, std::int64_t step = 0);
// Every TickCount returns `value`, then adds `step` (shared by all threads).
void SetTick(std::uint32_t value, std::uint32_t step = 0);
// Every ReadStamp on any thread returns the next value of one shared counter
// (like a counter synchronised across processors), until SetStamp is called
// on that thread.
void UseSharedCounter(std::int64_t start);
// How many times ReadStamp was called on the calling thread.
std::uint64_t StampReads();

}  // namespace fake_clock
