#include "capture/call_site_index.h"

#include <atomic>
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

CallSiteIndex::~CallSiteIndex() { FreeOwnLines(slots_); }

TUPO_NEVER_INSTRUMENT CallSiteIndex::Slot* CallSiteIndex::FindOrAdd(std::uint64_t functionReturn,
                                                                  std::uint64_t callSite) {
  if (functionReturn == 0) return nullptr;
  if (Slot* slot = Find(functionReturn, callSite)) return slot;
  // At most three quarters full, so that a probe ends soon.
  if ((used_ + 1) * 4 > (mask_ + 1) * 3 && !Grow()) return nullptr;
  std::size_t at = Hash(functionReturn, callSite) & mask_;
  while (slots_[at].functionReturn != 0) at = (at + 1) & mask_;
  slots_[at] = Slot{functionReturn, callSite, nullptr, 0};
  ++used_;
  return &slots_[at];
}

TUPO_NEVER_INSTRUMENT bool CallSiteIndex::Grow() {
  const std::size_t capacity = mask_ == 0 ? kFirstCapacity : 2 * (mask_ + 1);
  Slot* grown;
  try {
    grown = static_cast<Slot*>(AllocateOwnLines(capacity * sizeof(Slot)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memset(static_cast<void*>(grown), 0, capacity * sizeof(Slot));
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; mask_ != 0 && i <= mask_; ++i) {
    const Slot& slot = slots_[i];
    if (slot.functionReturn == 0) continue;
    std::size_t at = Hash(slot.functionReturn, slot.callSite) & mask;
    while (grown[at].functionReturn != 0) at = (at + 1) & mask;
    grown[at] = slot;
  }
  FreeOwnLines(slots_);
  slots_ = grown;
  mask_ = mask;
  return true;
}

void CallSiteIndex::ForgetStatistics() {
  for (std::size_t i = 0; mask_ != 0 && i <= mask_; ++i) {
    slots_[i].stats = nullptr;
    slots_[i].SetCounter(nullptr);
  }
}

TUPO_NEVER_INSTRUMENT void CallSiteIndex::ForgetVerdicts() {
  for (std::size_t i = 0; mask_ != 0 && i <= mask_; ++i) slots_[i].SetVerdict(WalkVerdict::kNotWalked);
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
