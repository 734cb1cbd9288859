// The loader's notifications. Thread attach and detach do nothing: a
// thread's record stays when the thread ends.
#include <windows.h>

#include "control/lifecycle.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return OnProcessAttach() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      OnProcessDetach();
      return TRUE;
    default:
      return TRUE;
  }
}
