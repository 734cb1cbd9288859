#include "capture/node_arena.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kLine = 64;

TUPO_NEVER_INSTRUMENT std::size_t WholeLines(std::size_t bytes) { return (bytes + kLine - 1) & ~(kLine - 1); }

}  // namespace

TUPO_NEVER_INSTRUMENT void* AllocateOwnLines(std::size_t bytes) {
  // One line more than the whole lines the memory needs: room to start on a
  // line boundary with the raw pointer just below it.
  auto* raw = static_cast<unsigned char*>(::operator new(WholeLines(bytes) + kLine));
  const auto start = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + kLine - 1) & ~(kLine - 1);
  auto* memory = reinterpret_cast<unsigned char*>(start);
  std::memcpy(memory - sizeof(void*), &raw, sizeof(void*));
  return memory;
}

TUPO_NEVER_INSTRUMENT void FreeOwnLines(void* memory) noexcept {
  if (memory == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<unsigned char*>(memory) - sizeof(void*), sizeof(void*));
  ::operator delete(raw);
}

TUPO_NEVER_INSTRUMENT void* NodeArena::Allocate(std::size_t bytes) {
  // A block starts with its link, padded so that the nodes stay 16-byte
  // aligned.
  constexpr std::size_t kHeader = 16;
  static_assert(sizeof(Block) <= kHeader, "block header");
  // The stores come in an order that leaves the arena usable wherever the
  // owner may be ended (booking.h, rule 5): the list of blocks whole, and
  // free_ + left_ within one block (the old left_ is below `bytes`, so below
  // either block's room); at worst the rest of a block goes unused.
  bytes = (bytes + 15) & ~std::size_t{15};
  if (bytes > left_) {
    const std::size_t size = blockCount_ < kSmallBlocks || bytes > kBlockBytes / 2 ? bytes : kBlockBytes;
    auto* block = static_cast<Block*>(AllocateOwnLines(kHeader + size));
    block->next = blocks_;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // linked before it is listed
    blocks_ = block;
    ++blockCount_;
    free_ = reinterpret_cast<unsigned char*>(block) + kHeader;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    left_ = size;
  }
  void* memory = free_;
  left_ -= bytes;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  free_ += bytes;
  return memory;
}

void NodeArena::Release() noexcept {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    FreeOwnLines(blocks_);
    blocks_ = next;
  }
  free_ = nullptr;
  left_ = 0;
  blockCount_ = 0;
}
