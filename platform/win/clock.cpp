#include "platform/clock.h"

#include <windows.h>
#include <intrin.h>

namespace platform {

std::int64_t ReadStamp() { return static_cast<std::int64_t>(__rdtsc()); }

std::uint32_t TickCount() { return GetTickCount(); }

}  // namespace platform
