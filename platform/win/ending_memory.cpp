// tupo.dll's malloc, free, realloc and calloc, and so its operator new and
// delete, which the C++ runtime builds on them: the DLL is linked with
// --wrap for the four, so every call of them from its own code and from
// the runtime it carries comes here. Until the process's end they are the C
// runtime's own. On the thread that runs the end (platform/ending.h) a
// block comes from pages of tupo's own instead, and a block of the C
// runtime's heap is left where it is: that heap's lock may be held by a
// thread the system ended in the middle of an allocation.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/ending.h"

extern "C" {

void* __real_malloc(std::size_t size);
void __real_free(void* block);
void* __real_realloc(void* block, std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);

void* __wrap_malloc(std::size_t size) {
  if (!platform::ProcessEnding()) return __real_malloc(size);
  void* block = platform::TakeOwnBlock(size == 0 ? 1 : size);
  if (block == nullptr) errno = ENOMEM;
  return block;
}

void __wrap_free(void* block) {
  if (block == nullptr) return;
  if (platform::IsOwnBlock(block)) {
    // Own blocks are taken and given back on the ending thread alone.
    if (platform::ProcessEnding()) platform::GiveBackOwnBlock(block);
    return;
  }
  if (!platform::ProcessEnding()) __real_free(block);
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  if (!platform::ProcessEnding()) return __real_calloc(count, size);
  if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = __wrap_malloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void* __wrap_realloc(void* block, std::size_t size) {
  if (!platform::ProcessEnding()) {
    // An own block outlives the end only on another thread, which never
    // gets one.
    return platform::IsOwnBlock(block) ? nullptr : __real_realloc(block, size);
  }
  if (block == nullptr) return __wrap_malloc(size);
  if (!platform::IsOwnBlock(block)) {
    // How much a block of the C runtime's heap holds is known only under
    // that heap's lock. Nothing tupo does at the end grows such a block.
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t held = platform::OwnBlockSize(block);
  if (size <= held) return block;
  void* grown = __wrap_malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, held);
  platform::GiveBackOwnBlock(block);
  return grown;
}

}  // extern "C"
