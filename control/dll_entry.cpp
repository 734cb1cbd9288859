// The loader's notifications; built into the DLL only. A thread's record
// stays when the thread ends; only its open calls are closed.
#include "capture/residue.h"
#include "control/lifecycle.h"
#include "platform/thread.h"

namespace {

// The loader's reasons, as the platform numbers them.
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;
constexpr unsigned long kThreadDetach = 3;

}  // namespace

// The platform's loader entry, BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID):
// on x86-64 there is one calling convention, so plain types spell it. At a
// process detach, `reserved` is set when the process ends and null when the
// library is freed.
extern "C" int DllMain(void*, unsigned long reason, void* reserved) {
  switch (reason) {
    case kProcessAttach:
      return OnProcessAttach(LinkedHookProbes()) ? 1 : 0;
    case kProcessDetach:
      OnProcessDetach(reserved != nullptr);
      if (reserved == nullptr) platform::ReleaseRuntimeStorage();  // at the process's end, nothing
      return 1;
    case kThreadDetach:
      OnThreadDetach();
      platform::ReleaseThreadStorage();  // the thread's part of the C++ runtime
      return 1;
    default:
      return 1;
  }
}
