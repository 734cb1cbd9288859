#pragma once
#include <cstdint>

namespace platform {

std::uint32_t CurrentThreadId();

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
void* GetThreadSlot();
void SetThreadSlot(void* value);

}  // namespace platform
