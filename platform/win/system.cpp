#include "platform/system.h"

#include <windows.h>

#include <ctime>

namespace platform {

bool HasStampCounter() { return IsProcessorFeaturePresent(PF_RDTSC_INSTRUCTION_AVAILABLE) != 0; }

std::uint32_t VersionWord() {
  // GetVersion is deprecated in the SDK headers but is what the report prints.
  return GetVersion();
}

CalendarTime LocalCalendarTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  return CalendarTime{local.tm_year + 1900, local.tm_mon, local.tm_mday, local.tm_wday,
                      local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace platform
