#include "platform/pages.h"

#include <windows.h>

namespace platform {

// The kernel takes and gives the pages whole: a thread ended inside either
// call holds nothing afterwards.
void* TakePages(std::size_t bytes) noexcept {
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void GiveBackPages(void* at) noexcept {
  if (at != nullptr) VirtualFree(at, 0, MEM_RELEASE);
}

}  // namespace platform
