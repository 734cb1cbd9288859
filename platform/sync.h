#pragma once
// A recursive, blocking lock. It is created and destroyed explicitly because
// the library's locks live exactly from the load handler to the unload
// handler. On Windows, Enter waits long for a holder only while the system
// says the holder still runs: a lock whose holder ended holding it (a thread
// killed from outside, or at the process's exit) is taken over, and what it
// guards is then as that thread left it.
#include <cstddef>

#include "platform/compiler.h"

namespace platform {

class Lock {
 public:
  void Create();
  void Destroy();
  void Enter();
  // Waits without asking the system about the holder: for a thread that may
  // itself be killed at any moment, the hooks' threads. (Under Wine, asking
  // closes a handle, and a thread killed while it closes one leaves a lock
  // of the system's own held for the whole process.) It is let in once
  // another thread takes over from an ended holder.
  void EnterQuietly();
  void Leave();

 private:
  alignas(8) unsigned char storage_[64];
};

class LockGuard {
 public:
  TUPO_NEVER_INSTRUMENT explicit LockGuard(Lock& lock) : lock_(lock) { lock_.Enter(); }
  struct Quietly {};
  TUPO_NEVER_INSTRUMENT LockGuard(Lock& lock, Quietly) : lock_(lock) { lock_.EnterQuietly(); }
  TUPO_NEVER_INSTRUMENT ~LockGuard() { lock_.Leave(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

// An asymmetric barrier, for a thread that on every event announces itself
// with a plain store and then reads a word another thread writes rarely. The
// frequent side calls LightBarrier() between its store and its load, the
// rare side HeavyBarrier() between its write and its read of the
// announcements: then at least one of the two sees the other's store, and
// the frequent side pays no locked instruction.
void LightBarrier();
// Makes every thread of the process pass a full barrier.
void HeavyBarrier();
// At a FreeLibrary unload, when no thread passes the barrier any more: gives
// back what HeavyBarrier keeps between calls (a later call makes it again).
void ReleaseHeavyBarrier();

// The ways HeavyBarrier has of doing so on this platform, each one alone,
// for tests: taking a page's access away (what it does first), and, when
// that page cannot be had, stopping every other thread of the process once.
enum class HeavyBarrierMethod { kPageAccess, kStopEveryThread };
// False when the method does not exist here or failed (nothing was done).
bool HeavyBarrierBy(HeavyBarrierMethod method);

}  // namespace platform
