#include "platform/system.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <ctime>

namespace platform {

bool HasStampCounter() { return true; }  // every x86-64 processor has it

// No version word here: the kernel's major and minor release stand in.
std::uint32_t VersionWord() {
  utsname name;
  if (uname(&name) != 0) return 0;
  char* end = nullptr;
  unsigned long major = std::strtoul(name.release, &end, 10);
  unsigned long minor = (end && *end == '.') ? std::strtoul(end + 1, nullptr, 10) : 0;
  return static_cast<std::uint32_t>((major & 0xFF) | ((minor & 0xFF) << 8));
}

CalendarTime LocalCalendarTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return CalendarTime{local.tm_year + 1900, local.tm_mon, local.tm_mday, local.tm_wday,
                      local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace platform
