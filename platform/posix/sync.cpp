/*
 * Builds the lock on a pthread mutex living in the Lock's own bytes, and both barriers on one full
 * fence. Create must come before the first Enter, and Destroy after the last Leave.
 */
#include "platform/sync.h"

#include <pthread.h>

#include <atomic>

#include "platform/compiler.h"

namespace platform {

static_assert(sizeof(pthread_mutex_t) <= 64, "Lock storage too small");

static pthread_mutex_t* Mutex(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}

// Recursive, like a critical section.
void Lock::Create() {
  // The default type could deadlock a thread that enters again; with this one, it must leave as
  // often as it entered.
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(Mutex(storage_), &attributes);
  pthread_mutexattr_destroy(&attributes);
}
void Lock::Destroy() { pthread_mutex_destroy(Mutex(storage_)); }
TUPO_NEVER_INSTRUMENT void Lock::Enter() { pthread_mutex_lock(Mutex(storage_)); }
TUPO_NEVER_INSTRUMENT void Lock::EnterQuietly() { pthread_mutex_lock(Mutex(storage_)); }
TUPO_NEVER_INSTRUMENT void Lock::Leave() { pthread_mutex_unlock(Mutex(storage_)); }

// Here both sides pass a full fence: the plain symmetric form.
TUPO_NEVER_INSTRUMENT void LightBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }
// The light side already fences fully, so this side needs no system call, and ReleaseHeavyBarrier
// has nothing to undo.
void HeavyBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }
void ReleaseHeavyBarrier() {}
bool HeavyBarrierBy(HeavyBarrierMethod) { return false; }

}  // namespace platform
