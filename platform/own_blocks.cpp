#include "platform/own_blocks.h"

#include <cstdint>
#include <initializer_list>

#include "platform/ending.h"

namespace platform {

namespace {

// The own blocks: one reserved region, committed as it is carved. A block
// is a power of two from 32 bytes, its first 16 bytes a header; freed
// blocks wait on one list per size. Only the ending thread takes and gives
// blocks, so nothing here takes a lock.
constexpr std::size_t kHeader = 16;
constexpr int kLeastClass = 5;   // 32 bytes
constexpr int kMostClass = 40;   // within any region below
constexpr std::uint64_t kMark = 0x6B636F6C426E774FULL;  // "OwnBlock"
constexpr std::size_t kCommitStep = std::size_t{1} << 20;

struct Header {
  std::uint64_t sizeClass;
  std::uint64_t mark;
};

struct Region {
  char* base = nullptr;
  char* end = nullptr;
  char* next = nullptr;       // where the next new block is carved
  char* committed = nullptr;  // the end of what is committed
  void* freed[kMostClass + 1] = {};
};
Region gRegion;

bool Reserve() {
  // As much address space as the system gives; nothing of it is memory
  // until it is committed.
  for (int shift : {36, 34, 32, 30, 28}) {
    const std::size_t size = std::size_t{1} << shift;
    char* base = own_blocks::ReserveAddressSpace(size);
    if (base == nullptr) continue;
    gRegion.base = gRegion.next = gRegion.committed = base;
    gRegion.end = gRegion.base + size;
    return true;
  }
  return false;
}

int ClassFor(std::size_t size) {
  if (size > (std::size_t{1} << kMostClass) - kHeader) return -1;
  int sizeClass = kLeastClass;
  while ((std::size_t{1} << sizeClass) - kHeader < size) ++sizeClass;
  return sizeClass;
}

char* Carve(std::size_t bytes) {
  if (gRegion.base == nullptr && !Reserve()) return nullptr;
  if (bytes > static_cast<std::size_t>(gRegion.end - gRegion.next)) return nullptr;
  char* block = gRegion.next;
  char* needed = block + bytes;
  if (needed > gRegion.committed) {
    std::size_t more = static_cast<std::size_t>(needed - gRegion.committed);
    more = (more + kCommitStep - 1) / kCommitStep * kCommitStep;
    if (more > static_cast<std::size_t>(gRegion.end - gRegion.committed))
      more = static_cast<std::size_t>(gRegion.end - gRegion.committed);
    if (!own_blocks::CommitPages(gRegion.committed, more)) return nullptr;
    gRegion.committed += more;
  }
  gRegion.next = needed;
  return block;
}

Header* HeaderOf(const void* block) {
  return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(block)) - kHeader);
}

}  // namespace

void* TakeOwnBlock(std::size_t size) {
  const int sizeClass = ClassFor(size);
  if (sizeClass < 0) return nullptr;
  char* block = static_cast<char*>(gRegion.freed[sizeClass]);
  if (block != nullptr) {
    gRegion.freed[sizeClass] = *reinterpret_cast<void**>(block + kHeader);
  } else {
    block = Carve(std::size_t{1} << sizeClass);
    if (block == nullptr) return nullptr;
  }
  *reinterpret_cast<Header*>(block) = Header{static_cast<std::uint64_t>(sizeClass), kMark};
  return block + kHeader;
}

bool IsOwnBlock(const void* block) {
  const char* at = static_cast<const char*>(block);
  return gRegion.base != nullptr && at >= gRegion.base + kHeader && at < gRegion.next;
}

std::size_t OwnBlockSize(const void* block) {
  return (std::size_t{1} << HeaderOf(block)->sizeClass) - kHeader;
}

void GiveBackOwnBlock(void* block) {
  Header* header = HeaderOf(block);
  if (header->mark != kMark) return;  // not a block as given out (given back twice): left alone
  header->mark = 0;
  const auto sizeClass = static_cast<std::size_t>(header->sizeClass);
  *static_cast<void**>(block) = gRegion.freed[sizeClass];
  gRegion.freed[sizeClass] = reinterpret_cast<char*>(header);
}

}  // namespace platform
