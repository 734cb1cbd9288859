/*
 * Returns a version word and a local time held in two globals, which tests set and Reset restores
 * to the defaults.
 */
#include "tests/support/fake_system.h"

namespace {
// Months count from 0, so 2 is March; the later 2 is the weekday, Tuesday.
const platform::CalendarTime kDefaultTime{2026, 2, 3, 2, 9, 5, 7};
std::uint32_t gVersionWord = 0x23F00206;
platform::CalendarTime gTime = kDefaultTime;
}  // namespace

namespace fake_system {

void Reset() {
  gVersionWord = 0x23F00206;
  gTime = kDefaultTime;
}
void SetVersionWord(std::uint32_t word) { gVersionWord = word; }
void SetLocalTime(const platform::CalendarTime& time) { gTime = time; }

}  // namespace fake_system

namespace platform {

bool HasStampCounter() { return true; }
std::uint32_t VersionWord() { return gVersionWord; }
CalendarTime LocalCalendarTime() { return gTime; }

}  // namespace platform
