#include "tests/support/failing_allocator.h"

#include "platform/pages.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

std::atomic<long> gSkip{0};
std::atomic<int> gToFail{0};
std::atomic<int> gFailures{0};
std::atomic<bool> gHoldNext{false};
std::atomic<bool> gHolding{false};
std::atomic<bool> gHoldNextDelete{false};
std::atomic<std::thread::id> gHoldDeleteOn{};

void Hold() {
  gHolding = true;
  while (gHolding.load()) std::this_thread::yield();
}

void WaitIfHeld() {
  bool hold = true;
  if (!gHoldNext.load() || !gHoldNext.compare_exchange_strong(hold, false)) return;
  Hold();
}

void WaitIfDeleteHeld() {
  bool hold = true;
  if (!gHoldNextDelete.load() || gHoldDeleteOn.load() != std::this_thread::get_id() ||
      !gHoldNextDelete.compare_exchange_strong(hold, false))
    return;
  Hold();
}

bool Fails() {
  if (gToFail.load() <= 0) return false;
  if (gSkip.fetch_sub(1) > 0) return false;
  if (gToFail.fetch_sub(1) <= 0) return false;
  ++gFailures;
  return true;
}

}  // namespace

namespace failing_allocator {

void Arm(long skip, int count) {
  gFailures = 0;
  gSkip = skip;
  gToFail = count;
}

void Disarm() { gToFail = 0; }

int Failures() { return gFailures.load(); }

void HoldNext() { gHoldNext = true; }
void HoldNextDeleteHere() {
  gHoldDeleteOn = std::this_thread::get_id();
  gHoldNextDelete = true;
}
bool Holding() { return gHolding.load(); }
void Release() { gHolding = false; }

}  // namespace failing_allocator

// The replacements pair malloc with free; GCC cannot see that they replace
// the library's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  WaitIfHeld();
  if (!Fails())
    if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  WaitIfHeld();
  return Fails() ? nullptr : std::malloc(size ? size : 1);
}
void operator delete(void* memory) noexcept {
  if (memory != nullptr) WaitIfDeleteHeld();
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

// The pages that the hooks take from the system (platform/pages.h) fail and
// wait like any other allocation here; zeroed and page-aligned, as the
// system's are.
namespace platform {

void* TakePages(std::size_t bytes) noexcept {
  WaitIfHeld();
  if (Fails()) return nullptr;
  constexpr std::size_t kPage = 4096;
  auto* raw = static_cast<unsigned char*>(std::calloc(1, bytes + kPage + sizeof(void*)));
  if (raw == nullptr) return nullptr;
  const auto start = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + kPage - 1) & ~(kPage - 1);
  auto* memory = reinterpret_cast<unsigned char*>(start);
  std::memcpy(memory - sizeof(void*), &raw, sizeof(void*));
  return memory;
}

void GiveBackPages(void* at) noexcept {
  if (at == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<unsigned char*>(at) - sizeof(void*), sizeof(void*));
  std::free(raw);
}

}  // namespace platform
