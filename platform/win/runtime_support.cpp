// The services of the C++ runtime that would otherwise bring the posix
// thread library (winpthread) and emulated thread-local storage into
// tupo.dll: the guards of function-local statics, the per-thread state of
// exception handling, and the lock of the runtime's reserve for exceptions
// thrown without memory. Linked into the DLL as an object, so the runtime's
// own are never pulled in.
//
// Why it matters:
// - winpthread's load callback registers a vectored exception handler,
//   which every exception raised anywhere in the process then passes, and
//   Wine takes a lock of its own around each such handler. A process that
//   exits while its threads throw then hangs far more often with tupo.dll
//   loaded (Wine ends those threads wherever they are, locks held).
// - Emulated thread-local storage takes a system slot per variable and a
//   block per thread and gives none of them back when the library is freed:
//   a host that loads and frees tupo again and again runs out of slots.
//   Here one slot of the library's own holds each thread's state; a
//   FreeLibrary gives it back with every thread's block.
// - winpthread's mutex allocates its state at its first lock. The reserve
//   is locked only when an exception cannot be allocated, so without memory
//   that lock failed, threw, and the throw locked again until the stack ran
//   out.
// The host's own copy of the thread library, if it has one, is the host's.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/thread.h"

namespace {

// A guard's first byte says "initialised" (the Itanium C++ ABI); the second
// one here "under way".
struct GuardBytes {
  std::atomic<std::uint8_t> done;
  std::atomic<std::uint8_t> busy;
};

// A thread's state of exception handling, as the Itanium C++ ABI lays it
// out (__cxa_eh_globals): the exceptions caught and not yet finished, and
// the count of those thrown and not yet caught. All zero for a thread that
// handles none.
struct ExceptionGlobals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};

// The threads' states, claimed by a thread at its first exception and given
// back at its end, for a later thread to reuse. The first chunk lies in the
// library's image: a thread needs no memory for its state unless more than
// kBlocks threads hold one at once. Chunks are only appended while the
// library is loaded; a FreeLibrary frees the appended ones. No lock: a
// thread killed anywhere here holds nothing that another waits for, and
// leaves at most its own block taken until the unload.
struct Block {
  ExceptionGlobals globals;  // first: the runtime's pointer is the block's
  std::atomic<bool> taken;
};
struct Chunk {
  static constexpr int kBlocks = 8;
  Block blocks[kBlocks];
  std::atomic<Chunk*> next;
};
Chunk gFirstChunk;

// The slot that holds each thread's block, plus 1; 0 until the first
// exception anywhere in the library.
std::atomic<std::uintptr_t> gSlotPlusOne{0};

DWORD Slot() {
  std::uintptr_t slot = gSlotPlusOne.load(std::memory_order_acquire);
  if (slot != 0) return static_cast<DWORD>(slot - 1);
  const DWORD made = TlsAlloc();
  if (made == TLS_OUT_OF_INDEXES) std::abort();  // as the runtime's own does
  std::uintptr_t none = 0;
  if (gSlotPlusOne.compare_exchange_strong(none, std::uintptr_t{made} + 1, std::memory_order_acq_rel)) return made;
  TlsFree(made);  // another thread made it first
  return static_cast<DWORD>(none - 1);
}

Block* ClaimBlock() {
  for (;;) {
    Chunk* last = nullptr;
    for (Chunk* chunk = &gFirstChunk; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
      for (Block& block : chunk->blocks) {
        if (!block.taken.load(std::memory_order_relaxed) && !block.taken.exchange(true, std::memory_order_acquire))
          return &block;
      }
      last = chunk;
    }
    void* memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Chunk));
    if (memory == nullptr) std::abort();  // as the runtime's own does
    Chunk* none = nullptr;
    if (!last->next.compare_exchange_strong(none, new (memory) Chunk(), std::memory_order_acq_rel))
      HeapFree(GetProcessHeap(), 0, memory);  // another thread appended one: look again
  }
}

// The values of the runtime's lock (its pthread_mutex_t word). The word of
// a lock never initialised holds the thread library's static initialiser,
// which is not kHeld either.
constexpr std::intptr_t kFree = 0;
constexpr std::intptr_t kHeld = 1;

std::atomic<std::intptr_t>& LockWord(std::intptr_t* mutex) {
  return *reinterpret_cast<std::atomic<std::intptr_t>*>(mutex);
}

}  // namespace

// Declared as the runtime declares it (libstdc++'s eh_alloc.cc): frees the
// memory of the reserve for exceptions.
namespace __gnu_cxx {
void __freeres() noexcept;
}

extern "C" {

int __cxa_guard_acquire(std::int64_t* guard) {
  auto* bytes = reinterpret_cast<GuardBytes*>(guard);
  for (;;) {
    if (bytes->done.load(std::memory_order_acquire) != 0) return 0;
    std::uint8_t idle = 0;
    if (bytes->busy.compare_exchange_strong(idle, 1, std::memory_order_acquire)) {
      if (bytes->done.load(std::memory_order_acquire) == 0) return 1;  // the caller initialises
      bytes->busy.store(0, std::memory_order_release);
      return 0;
    }
    platform::YieldToOthers();
  }
}

void __cxa_guard_release(std::int64_t* guard) {
  auto* bytes = reinterpret_cast<GuardBytes*>(guard);
  bytes->done.store(1, std::memory_order_release);
  bytes->busy.store(0, std::memory_order_release);
}

void __cxa_guard_abort(std::int64_t* guard) {
  reinterpret_cast<GuardBytes*>(guard)->busy.store(0, std::memory_order_release);
}

// The exception runtime's way to the calling thread's state.
void* __cxa_get_globals() noexcept {
  const DWORD error = GetLastError();  // TlsGetValue sets it
  const DWORD slot = Slot();
  void* block = TlsGetValue(slot);
  if (block == nullptr) {
    block = ClaimBlock();
    TlsSetValue(slot, block);
  }
  SetLastError(error);
  return block;
}

void* __cxa_get_globals_fast() noexcept { return __cxa_get_globals(); }

// The lock of the runtime's reserve for exceptions (its only user in the
// DLL; a piece of the runtime that needed more of the thread library's
// mutex would bring winpthread's, and the link would fail on the names
// defined twice). It allocates nothing: it is taken exactly when memory has
// run out. Held for a few instructions, so a waiter yields.
int pthread_mutex_init(std::intptr_t* mutex, const void*) {
  LockWord(mutex).store(kFree, std::memory_order_relaxed);
  return 0;
}

int pthread_mutex_destroy(std::intptr_t*) { return 0; }

int pthread_mutex_lock(std::intptr_t* mutex) {
  std::atomic<std::intptr_t>& word = LockWord(mutex);
  for (;;) {
    std::intptr_t seen = word.load(std::memory_order_relaxed);
    if (seen != kHeld && word.compare_exchange_weak(seen, kHeld, std::memory_order_acquire)) return 0;
    platform::YieldToOthers();
  }
}

int pthread_mutex_unlock(std::intptr_t* mutex) {
  LockWord(mutex).store(kFree, std::memory_order_release);
  return 0;
}

}  // extern "C"

namespace platform {

void ReleaseThreadStorage() {
  const std::uintptr_t slot = gSlotPlusOne.load(std::memory_order_acquire);
  if (slot == 0) return;
  const DWORD error = GetLastError();
  if (auto* block = static_cast<Block*>(TlsGetValue(static_cast<DWORD>(slot - 1)))) {
    TlsSetValue(static_cast<DWORD>(slot - 1), nullptr);
    block->globals = ExceptionGlobals{};
    block->taken.store(false, std::memory_order_release);
  }
  SetLastError(error);
}

void ReleaseRuntimeStorage() {
  Chunk* chunk = gFirstChunk.next.exchange(nullptr);
  while (chunk != nullptr) {
    Chunk* next = chunk->next.load();
    HeapFree(GetProcessHeap(), 0, chunk);
    chunk = next;
  }
  // TlsFree clears the slot in every thread, so whoever gets it next finds
  // no value of ours.
  if (const std::uintptr_t slot = gSlotPlusOne.exchange(0)) TlsFree(static_cast<DWORD>(slot - 1));
  __gnu_cxx::__freeres();
}

}  // namespace platform
