#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

static pthread_key_t gSlot;
static bool gSlotCreated = false;

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

std::uint32_t ThreadErrorValue() { return static_cast<std::uint32_t>(errno); }
void SetThreadErrorValue(std::uint32_t value) { errno = static_cast<int>(value); }

bool CreateThreadSlot() {
  gSlotCreated = pthread_key_create(&gSlot, nullptr) == 0;
  return gSlotCreated;
}

void DestroyThreadSlot() {
  if (gSlotCreated) pthread_key_delete(gSlot);
  gSlotCreated = false;
}

void* GetThreadSlot() { return gSlotCreated ? pthread_getspecific(gSlot) : nullptr; }

void SetThreadSlot(void* value) {
  if (gSlotCreated) pthread_setspecific(gSlot, value);
}

}  // namespace platform
