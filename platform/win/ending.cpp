#include "platform/ending.h"

#include <windows.h>

#include <atomic>

#include "platform/own_blocks.h"

namespace platform {

namespace {

// The ending thread's id; 0 before the end.
std::atomic<DWORD> gEndingThread{0};

}  // namespace

void MarkProcessEnding() { gEndingThread.store(GetCurrentThreadId(), std::memory_order_release); }

bool ProcessEnding() {
  const DWORD ending = gEndingThread.load(std::memory_order_acquire);
  return ending != 0 && ending == GetCurrentThreadId();
}

namespace own_blocks {

char* ReserveAddressSpace(std::size_t bytes) {
  return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
}

bool CommitPages(char* at, std::size_t bytes) { return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr; }

}  // namespace own_blocks
}  // namespace platform
