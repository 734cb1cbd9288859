#pragma once
#include <cstdint>
#include <string>

namespace platform {

std::uint32_t CurrentThreadId();

// A thread for the whole life of the process: its id, which the system gives
// to a new thread once this one has ended, and when it was made. `created`
// is 0 when the system could not say.
struct ThreadIdentity {
  std::uint32_t id = 0;
  std::uint64_t created = 0;
};
inline bool SameThread(const ThreadIdentity& a, const ThreadIdentity& b) {
  return a.id == b.id && a.created == b.created;
}
// The calling thread's; only its first call on a thread asks the system.
ThreadIdentity CurrentThreadIdentity();
// Whether the system says the thread has ended (a thread killed from outside
// included). False while it runs, and whenever the system cannot tell.
bool HasEnded(const ThreadIdentity& thread);

// The name the program gave a thread (SetThreadDescription on Windows),
// empty when it gave none or the system cannot say; by identity, so that a
// thread that has ended, or another thread given its id since, has none.
// And the calling thread's own.
std::wstring ThreadName(const ThreadIdentity& thread);
std::wstring CurrentThreadName();

// The process's id, and the path of the program it runs (empty when the
// system cannot say).
std::uint32_t ProcessId();
std::wstring ProgramPath();

// Gives the rest of the calling thread's time slice to another thread.
void YieldToOthers();

// tupo.dll only (platform/win/runtime_support.cpp). At a thread's end: gives
// back the thread's state of the C++ runtime's exception handling. At a
// FreeLibrary unload, once nothing of the library runs any more: frees every
// thread's state, its thread slot, and the runtime's reserve for exceptions.
void ReleaseThreadStorage();
void ReleaseRuntimeStorage();

// The bounds of the stack the calling thread runs on now: [low, high). A
// program that switches stacks (fibers) changes them.
struct StackBounds {
  std::uint64_t low;
  std::uint64_t high;
};
StackBounds CurrentStackBounds();

// The calling thread's last-error value: the system's error code of its
// last failed call (errno natively). (The hook trampolines keep the host's
// value themselves, from the thread block.)
std::uint32_t LastError();
void SetLastError(std::uint32_t value);

// One pointer-sized slot per thread, zero for every thread when created.
// Used to remember a thread's call record so that the hooks find it without
// a table lookup.
bool CreateThreadSlot();
void DestroyThreadSlot();
// Whether the slot lies in the thread's own information block, where the
// hooks' fast path reads it (tupo_record_slot_offset, platform/win).
bool ThreadSlotInThreadBlock();
void* GetThreadSlot();
void SetThreadSlot(void* value);

}  // namespace platform
