#pragma once
#include <cstdint>

namespace platform {

// Whether the processor has the time-stamp counter instruction.
bool HasStampCounter();

// The platform's version word: major version in bits 0-7, minor in 8-15,
// bit 31 set for the old Windows family.
std::uint32_t VersionWord();

struct CalendarTime {
  int year;     // e.g. 2026
  int month;    // 0-11
  int day;      // 1-31
  int weekday;  // 0 = Sunday
  int hour, minute, second;
};

// The current local date and time.
CalendarTime LocalCalendarTime();

}  // namespace platform
