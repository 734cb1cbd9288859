#include "platform/affinity.h"

#include <windows.h>

namespace platform {

std::uint64_t ProcessAffinityMask() {
  DWORD_PTR process = 0, system = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
  return process;
}

void RestrictCurrentThreadToFirstProcessor() { SetThreadAffinityMask(GetCurrentThread(), 1); }

}  // namespace platform
