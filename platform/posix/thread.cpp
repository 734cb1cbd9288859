#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/compiler.h"

namespace platform {

static pthread_key_t gSlot;
static bool gSlotCreated = false;

TUPO_NEVER_INSTRUMENT std::uint32_t CurrentThreadId() {
  return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

TUPO_NEVER_INSTRUMENT StackBounds CurrentStackBounds() {
  // One stack per thread here; asked once.
  thread_local StackBounds bounds = [] {
    StackBounds found{0, 0};
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return found;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0)
      found = StackBounds{reinterpret_cast<std::uint64_t>(low), reinterpret_cast<std::uint64_t>(low) + size};
    pthread_attr_destroy(&attributes);
    return found;
  }();
  return bounds;
}

TUPO_NEVER_INSTRUMENT std::uint32_t LastError() { return static_cast<std::uint32_t>(errno); }
TUPO_NEVER_INSTRUMENT void SetLastError(std::uint32_t value) { errno = static_cast<int>(value); }

bool CreateThreadSlot() {
  gSlotCreated = pthread_key_create(&gSlot, nullptr) == 0;
  return gSlotCreated;
}

void DestroyThreadSlot() {
  if (gSlotCreated) pthread_key_delete(gSlot);
  gSlotCreated = false;
}

TUPO_NEVER_INSTRUMENT void* GetThreadSlot() { return gSlotCreated ? pthread_getspecific(gSlot) : nullptr; }

TUPO_NEVER_INSTRUMENT void SetThreadSlot(void* value) {
  if (gSlotCreated) pthread_setspecific(gSlot, value);
}

}  // namespace platform
