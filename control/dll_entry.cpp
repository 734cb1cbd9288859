// The loader's notifications; built into the DLL only. A thread's record
// stays when the thread ends; only its open calls are closed.
#include "capture/residue.h"
#include "control/lifecycle.h"

namespace {

// The loader's reasons, as the platform numbers them.
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;
constexpr unsigned long kThreadDetach = 3;

}  // namespace

// The platform's loader entry, BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID):
// on x86-64 there is one calling convention, so plain types spell it.
extern "C" int DllMain(void*, unsigned long reason, void*) {
  switch (reason) {
    case kProcessAttach:
      return OnProcessAttach(LinkedHookProbes()) ? 1 : 0;
    case kProcessDetach:
      OnProcessDetach();
      return 1;
    case kThreadDetach:
      OnThreadDetach();
      return 1;
    default:
      return 1;
  }
}
