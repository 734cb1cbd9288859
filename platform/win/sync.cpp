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

}  // namespace platform
