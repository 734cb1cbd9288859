// The two services of the C++ runtime that would otherwise bring the posix
// thread library (winpthread) into tupo.dll: the guards of function-local
// statics and the per-thread storage of the exception runtime (emulated
// thread-local storage, which the compiler uses for its eh_globals). Linked
// into the DLL as an object, so the runtime's own are never pulled in.
//
// Why it matters: winpthread's load callback registers a vectored exception
// handler, which every exception raised anywhere in the process then passes,
// and Wine takes a lock of its own around each such handler. A process that
// exits while its threads throw then hangs far more often with tupo.dll
// loaded (Wine ends those threads wherever they are, locks held). The host's
// own copy of the thread library, if it has one, is the host's.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/thread.h"

namespace {

// A guard's first byte says "initialised" (the Itanium C++ ABI); the second
// one here "under way".
struct GuardBytes {
  std::atomic<std::uint8_t> done;
  std::atomic<std::uint8_t> busy;
};

// What the compiler emits for each emulated thread-local variable (libgcc's
// layout). loc.offset is 0 until the variable has a system slot, then the
// slot plus 1.
struct EmulatedTls {
  std::uintptr_t size;
  std::uintptr_t align;
  union {
    std::uintptr_t offset;
    void* ptr;
  } loc;
  void* templ;
};

// The slots made for the variables, so that a thread's blocks can be freed
// at its end. The runtime has one such variable; a few more fit.
constexpr int kMostSlots = 8;
std::atomic<DWORD> gSlots[kMostSlots];
std::atomic<int> gSlotCount{0};

// A block is allocated with room to align it; the word before the aligned
// address holds what HeapAlloc gave.
void* AllocateAligned(std::size_t size, std::size_t align) {
  if (align < sizeof(void*)) align = sizeof(void*);
  void* raw = HeapAlloc(GetProcessHeap(), 0, size + align + sizeof(void*));
  if (raw == nullptr) std::abort();  // as the runtime's own does
  auto at = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + align - 1) & ~(align - 1);
  reinterpret_cast<void**>(at)[-1] = raw;
  return reinterpret_cast<void*>(at);
}
void FreeAligned(void* block) { HeapFree(GetProcessHeap(), 0, static_cast<void**>(block)[-1]); }

}  // namespace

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

// (Declared as the compiler declares it.)
void* __emutls_get_address(void* object) {
  auto* variable = static_cast<EmulatedTls*>(object);
  auto& slotPlusOne = *reinterpret_cast<std::atomic<std::uintptr_t>*>(&variable->loc.offset);
  std::uintptr_t slot = slotPlusOne.load(std::memory_order_acquire);
  const DWORD error = GetLastError();
  if (slot == 0) {
    const DWORD made = TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES) std::abort();
    std::uintptr_t none = 0;
    if (slotPlusOne.compare_exchange_strong(none, std::uintptr_t{made} + 1, std::memory_order_acq_rel)) {
      const int index = gSlotCount.fetch_add(1);
      if (index < kMostSlots) gSlots[index].store(made);
      slot = made + 1;
    } else {
      TlsFree(made);
      slot = none;
    }
  }
  void* block = TlsGetValue(static_cast<DWORD>(slot - 1));
  if (block == nullptr) {
    block = AllocateAligned(variable->size, variable->align);
    if (variable->templ != nullptr)
      std::memcpy(block, variable->templ, variable->size);
    else
      std::memset(block, 0, variable->size);
    TlsSetValue(static_cast<DWORD>(slot - 1), block);
  }
  SetLastError(error);
  return block;
}

}  // extern "C"

namespace platform {

void ReleaseThreadStorage() {
  const int count = gSlotCount.load() < kMostSlots ? gSlotCount.load() : kMostSlots;
  const DWORD error = GetLastError();
  for (int i = 0; i < count; ++i) {
    const DWORD slot = gSlots[i].load();
    if (void* block = TlsGetValue(slot)) {
      TlsSetValue(slot, nullptr);
      FreeAligned(block);
    }
  }
  SetLastError(error);
}

}  // namespace platform
