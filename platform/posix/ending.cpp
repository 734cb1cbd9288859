#include "platform/ending.h"

// Natively nothing ends a process's threads before its libraries hear of
// the end; the piece is here for the portable core's tests: the mark, and
// the own blocks from a mapping of their own.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/own_blocks.h"

namespace platform {

namespace {

// The ending thread's id; 0 before the end.
std::atomic<long> gEndingThread{0};

long ThisThread() { return static_cast<long>(gettid()); }

}  // namespace

void MarkProcessEnding() { gEndingThread.store(ThisThread(), std::memory_order_release); }

bool ProcessEnding() {
  const long ending = gEndingThread.load(std::memory_order_acquire);
  return ending != 0 && ending == ThisThread();
}

namespace own_blocks {

char* ReserveAddressSpace(std::size_t bytes) {
  void* base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return base == MAP_FAILED ? nullptr : static_cast<char*>(base);
}

bool CommitPages(char* at, std::size_t bytes) { return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0; }

}  // namespace own_blocks
}  // namespace platform
