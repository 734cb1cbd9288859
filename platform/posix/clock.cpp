/*
 * Gives the processor's raw stamp counter and a millisecond count from the monotonic clock.
 */
#include "platform/clock.h"

#include <time.h>
#include <x86intrin.h>

#include "platform/compiler.h"

namespace platform {

TUPO_NEVER_INSTRUMENT std::int64_t ReadStamp() { return static_cast<std::int64_t>(__rdtsc()); }

std::uint32_t TickCount() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Cut to 32 bits, the count wraps after about 49.7 days.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace platform
