// Native stand-in: real threads and a real heap, so that the sampler's
// life cycle runs under the sanitizers; the instruction pointer of another
// thread cannot be read here, so every pass finds nothing to book.
#include "platform/sampling.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

namespace platform {

namespace {

struct Thread {
  pthread_t thread{};
  bool ours = false;  // started by StartThread, so it must be joined
  bool joined = false;
  ThreadRoutine routine = nullptr;
  void* argument = nullptr;
  std::atomic<std::uint32_t> id{0};
  std::atomic<bool> ended{false};
  // A thread started here and its handle each hold the record; the last to
  // let go frees it (a handle may be closed while the thread runs on).
  std::atomic<int> holders{1};
};

void LetGo(Thread* thread) {
  if (thread->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

void* RunThread(void* parameter) {
  auto* thread = static_cast<Thread*>(parameter);
  thread->id.store(static_cast<std::uint32_t>(syscall(SYS_gettid)));
  thread->routine(thread->argument);
  thread->ended.store(true);
  LetGo(thread);
  return nullptr;
}

// Blocks are chained through a header in front of them, so that the heap
// needs no memory of its own to release them all.
struct BlockHeader {
  BlockHeader* next;
  void* padding;  // keeps the block behind the header 16-byte aligned
};
struct Heap {
  BlockHeader* blocks = nullptr;
};

}  // namespace

ThreadHandle DuplicateCurrentThread() {
  auto* thread = new (std::nothrow) Thread;
  if (thread == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  thread->thread = pthread_self();
  thread->id.store(static_cast<std::uint32_t>(syscall(SYS_gettid)));
  return thread;
}

HeapHandle CreatePrivateHeap() { return new (std::nothrow) Heap; }

void* TakeZeroedBlock(HeapHandle handle) {
  auto* heap = static_cast<Heap*>(handle);
  if (heap == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  void* memory = std::calloc(1, sizeof(BlockHeader) + kHeapBlockBytes);
  if (memory == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(memory);
  header->next = heap->blocks;
  heap->blocks = header;
  return header + 1;
}

void DestroyPrivateHeap(HeapHandle handle) {
  auto* heap = static_cast<Heap*>(handle);
  if (heap == nullptr) return;
  for (BlockHeader* block = heap->blocks; block != nullptr;) {
    BlockHeader* next = block->next;
    std::free(block);
    block = next;
  }
  delete heap;
}

ThreadHandle StartThread(ThreadRoutine routine, void* argument, std::size_t, std::uint32_t* id) {
  // The stack request is far below what this system allows; the default
  // stack is used.
  auto* thread = new (std::nothrow) Thread;
  if (thread == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  thread->ours = true;
  thread->holders.store(2);
  thread->routine = routine;
  thread->argument = argument;
  const int error = pthread_create(&thread->thread, nullptr, RunThread, thread);
  if (error != 0) {
    delete thread;
    errno = error;
    return nullptr;
  }
  // The id is known once the thread runs.
  while (thread->id.load() == 0 && !thread->ended.load()) sched_yield();
  if (id != nullptr) *id = thread->id.load();
  return thread;
}

void SleepMillis(std::uint32_t millis) {
  timespec delay{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

void SleepMicros(std::uint32_t micros) {
  timespec delay{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

bool ReadInstructionPointer(ThreadHandle, std::uint64_t&) {
  errno = ENOSYS;
  return false;
}

bool WaitForThreadEnd(ThreadHandle handle) {
  auto* thread = static_cast<Thread*>(handle);
  if (thread == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (!thread->ours) {
    errno = EDEADLK;  // only threads started here can be waited for
    return false;
  }
  if (!thread->joined) {
    const int error = pthread_join(thread->thread, nullptr);
    if (error != 0) {
      errno = error;
      return false;
    }
    thread->joined = true;
  }
  return true;
}

bool ThreadHasEnded(ThreadHandle handle) {
  auto* thread = static_cast<Thread*>(handle);
  return thread != nullptr && thread->ours && thread->ended.load();
}

bool CloseThreadHandle(ThreadHandle handle) {
  auto* thread = static_cast<Thread*>(handle);
  if (thread == nullptr) {
    errno = EINVAL;
    return false;
  }
  // A handle closed before its thread was waited for: the thread runs on
  // with its own reference.
  if (thread->ours && !thread->joined) {
    if (thread->ended.load())
      pthread_join(thread->thread, nullptr);
    else
      pthread_detach(thread->thread);  // it runs on, and lets go of the record at its end
  }
  LetGo(thread);
  return true;
}

}  // namespace platform
