#include "platform/clock.h"

#include <windows.h>
#include <intrin.h>

#include "platform/compiler.h"

namespace platform {

TUPO_NEVER_INSTRUMENT std::int64_t ReadStamp() { return static_cast<std::int64_t>(__rdtsc()); }

std::uint32_t TickCount() { return GetTickCount(); }

}  // namespace platform
