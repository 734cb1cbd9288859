#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {

// munmap needs the length: it is kept in a page of its own below the memory.
std::size_t PageBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

void* TakePages(std::size_t bytes) noexcept {
  const std::size_t page = PageBytes();
  const std::size_t length = page + (bytes + page - 1) / page * page;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  std::memcpy(base, &length, sizeof length);
  return static_cast<char*>(base) + page;
}

void GiveBackPages(void* at) noexcept {
  if (at == nullptr) return;
  char* base = static_cast<char*>(at) - PageBytes();
  std::size_t length;
  std::memcpy(&length, base, sizeof length);
  munmap(base, length);
}

}  // namespace platform
