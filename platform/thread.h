#pragma once
#include <cstdint>

namespace platform {

std::uint32_t CurrentThreadId();

// One pointer-sized slot per thread, zero for every thread when created.
// Used to remember a thread's call record so that the hooks find it without
// a table lookup.
bool CreateThreadSlot();
void DestroyThreadSlot();
void* GetThreadSlot();
void SetThreadSlot(void* value);

}  // namespace platform
