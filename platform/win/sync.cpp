#include "platform/sync.h"

#include <windows.h>

#include "platform/compiler.h"

namespace platform {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "Lock storage too small");

static CRITICAL_SECTION* Section(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

void Lock::Create() { InitializeCriticalSection(Section(storage_)); }
void Lock::Destroy() { DeleteCriticalSection(Section(storage_)); }
TUPO_NEVER_INSTRUMENT void Lock::Enter() { EnterCriticalSection(Section(storage_)); }
TUPO_NEVER_INSTRUMENT void Lock::Leave() { LeaveCriticalSection(Section(storage_)); }

// The heavy side does the work: a call is all the frequent side needs.
TUPO_NEVER_INSTRUMENT void LightBarrier() { __asm__ volatile("" ::: "memory"); }

void HeavyBarrier() {
  MemoryBarrier();
  // Taking a page's access away makes the system interrupt every processor
  // that runs a thread of the process, to drop the page from its address
  // translations; an interrupt is a full barrier. (FlushProcessWriteBuffers
  // is meant for this, but Wine 8 implements it as a stub that does
  // nothing; it is called as well.)
  static void* const page = VirtualAlloc(nullptr, 1, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  if (page != nullptr) {
    DWORD previous;
    VirtualProtect(page, 1, PAGE_READWRITE, &previous);
    *static_cast<volatile LONG*>(page) += 1;  // present in the translations
    VirtualProtect(page, 1, PAGE_NOACCESS, &previous);
  }
  FlushProcessWriteBuffers();
  MemoryBarrier();
}

}  // namespace platform
