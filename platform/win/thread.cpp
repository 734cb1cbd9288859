#include "platform/thread.h"

#include <windows.h>

#include "platform/compiler.h"

namespace platform {

// Allocated at load, freed at unload; TlsFree clears the slot in every thread,
// so a later TlsAlloc starts from zero everywhere.
static DWORD gSlot = TLS_OUT_OF_INDEXES;

TUPO_NEVER_INSTRUMENT std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

TUPO_NEVER_INSTRUMENT StackBounds CurrentStackBounds() {
  // The thread's information block (at gs) begins with the bounds of its
  // current stack, which the system keeps up to date when it switches
  // fibers: StackBase at 0x08, StackLimit at 0x10.
  std::uint64_t base, limit;
  __asm__("movq %%gs:0x08, %0\n\tmovq %%gs:0x10, %1" : "=r"(base), "=r"(limit));
  return StackBounds{limit, base};
}

TUPO_NEVER_INSTRUMENT std::uint32_t LastError() { return ::GetLastError(); }
TUPO_NEVER_INSTRUMENT void SetLastError(std::uint32_t value) { ::SetLastError(value); }

bool CreateThreadSlot() {
  gSlot = TlsAlloc();
  return gSlot != TLS_OUT_OF_INDEXES;
}

void DestroyThreadSlot() {
  if (gSlot != TLS_OUT_OF_INDEXES) TlsFree(gSlot);
  gSlot = TLS_OUT_OF_INDEXES;
}

TUPO_NEVER_INSTRUMENT void* GetThreadSlot() {
  // The first 64 slots live in the thread's information block itself
  // (TlsSlots, at 0x1480): read there, without a call, on every event.
  if (gSlot < TLS_MINIMUM_AVAILABLE) {
    void* value;
    __asm__("movq %%gs:0x1480(,%1,8), %0" : "=r"(value) : "r"(static_cast<std::uint64_t>(gSlot)));
    return value;
  }
  return gSlot == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(gSlot);
}

TUPO_NEVER_INSTRUMENT void SetThreadSlot(void* value) {
  if (gSlot != TLS_OUT_OF_INDEXES) TlsSetValue(gSlot, value);
}

}  // namespace platform
