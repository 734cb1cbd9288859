/*
 * Times one busy wait by both the millisecond clock and the counter, and converts nanoseconds with
 * the tick length in gMicroSecsPerTick.
 */
#include "control/calibration.h"

#include <cmath>
#include <cstdint>

#include "platform/clock.h"
#include "state/profiler_state.h"

double CalibrateTicks(void (*whileWaiting)(void*), void* context) {
  // The millisecond interval lies inside the counter interval.
  const std::int64_t t0 = platform::ReadStamp();
  const std::uint32_t m0 = platform::TickCount();
  while (static_cast<std::uint32_t>(platform::TickCount() - m0) < 1000u) {
    if (whileWaiting != nullptr) whileWaiting(context);
  }
  const std::uint32_t m1 = platform::TickCount();
  const std::int64_t t1 = platform::ReadStamp();
  const auto millis = static_cast<std::int32_t>(m1 - m0);  // correct across a wrap
  // 3,200,000,000 units over 1000 ms make 200,000,000 ticks of 0.005 µs.
  const std::int64_t ticks = (t1 - t0) >> 4;
  return static_cast<double>(millis) * 1000.0 / static_cast<double>(ticks);
}

std::int64_t CyclesOfNanos(std::int64_t nanos) {
  // Negated so that a NaN tick length also gives 0.
  if (nanos <= 0 || !(gMicroSecsPerTick > 0)) return 0;
  // At 0.005 µs a tick, 1 ns is 3.2 units, returned as 4.
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(nanos) * 16.0 / (gMicroSecsPerTick * 1000.0)));
}
