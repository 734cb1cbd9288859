// The platform's clocks for a build of tupo.dll that loads quickly: each
// reading of its millisecond clock moves it on by a tenth of a second, so
// the second that the load waits to calibrate the counter passes in ten
// readings. The counter is the real one.
#include <intrin.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/compiler.h"

namespace {
std::atomic<std::uint32_t> gMillis{0};
}  // namespace

namespace platform {

TUPO_NEVER_INSTRUMENT std::int64_t ReadStamp() { return static_cast<std::int64_t>(__rdtsc()); }

std::uint32_t TickCount() { return gMillis.fetch_add(100) + 100; }

}  // namespace platform
