#pragma once
// A fixed version word and local time chosen by the test, so that report
// headers are byte-exact (replaces platform/system at link time).
#include <cstdint>

#include "platform/system.h"

namespace fake_system {

// Back to the defaults: a stamp counter, version word 0x23F00206 (WinNT 6.2)
// and Tue Mar 03 09:05:07 2026.
void Reset();
void SetVersionWord(std::uint32_t word);
void SetLocalTime(const platform::CalendarTime& time);

}  // namespace fake_system
