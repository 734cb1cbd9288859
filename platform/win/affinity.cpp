#include "platform/affinity.h"

#include <windows.h>

#include "platform/compiler.h"

namespace platform {

TUPO_NEVER_INSTRUMENT std::uint64_t ProcessAffinityMask() {
  DWORD_PTR process = 0, system = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
  return process;
}

TUPO_NEVER_INSTRUMENT void RestrictCurrentThreadToFirstProcessor() {
  SetThreadAffinityMask(GetCurrentThread(), 1);
}

}  // namespace platform
