#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/compiler.h"

namespace platform {

static pthread_key_t gSlot;
static bool gSlotCreated = false;

TUPO_NEVER_INSTRUMENT std::uint32_t CurrentThreadId() {
  return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

// The thread's start time (clock ticks after boot, the 22nd field of its
// stat line), or 0 when there is no such thread.
static std::uint64_t StartTime(std::uint32_t id) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%u/stat", id);
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  char line[1024];
  const bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  if (!read) return 0;
  const char* field = std::strrchr(line, ')');  // the name before it may hold anything
  if (field == nullptr) return 0;
  for (int number = 2; number < 22 && field != nullptr; ++number) field = std::strchr(field + 1, ' ');
  return field == nullptr ? 0 : std::strtoull(field + 1, nullptr, 10);
}

ThreadIdentity CurrentThreadIdentity() { return ThreadIdentity{CurrentThreadId(), StartTime(CurrentThreadId())}; }

bool HasEnded(const ThreadIdentity& thread) {
  const int error = errno;
  const std::uint64_t started = StartTime(thread.id);
  errno = error;
  return started == 0 || (thread.created != 0 && started != thread.created);
}

// Thread names here are the kernel's 15-character comm names, which every
// thread has (its program's name unless set): none are told, as a Windows
// thread that was given no description has none.
std::wstring ThreadName(const ThreadIdentity&) { return std::wstring(); }
std::wstring CurrentThreadName() { return std::wstring(); }

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::wstring ProgramPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return std::wstring();
  return std::wstring(path, path + length);  // ASCII paths only; enough for a name
}

TUPO_NEVER_INSTRUMENT void YieldToOthers() { sched_yield(); }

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

// Natively there are no trampolines to read it.
bool ThreadSlotInThreadBlock() { return false; }

TUPO_NEVER_INSTRUMENT void* GetThreadSlot() { return gSlotCreated ? pthread_getspecific(gSlot) : nullptr; }

TUPO_NEVER_INSTRUMENT void SetThreadSlot(void* value) {
  if (gSlotCreated) pthread_setspecific(gSlot, value);
}

}  // namespace platform
