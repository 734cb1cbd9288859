/*
 * An open-addressed hash table with linear probing and a power-of-two capacity. Pairs are never
 * removed singly: the two Forget functions blank values but keep keys, so probe chains stay
 * unbroken. FindOrAdd may move the table through Grow, which ends every slot pointer handed out
 * before.
 */
#include "capture/call_site_index.h"

#include <cstring>
#include <new>

#include "capture/node_arena.h"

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
  // With no table, FindOrAdd's test reads 4 > 3, so the first add comes here; with 64 slots the
  // 49th pair does (196 > 192) and gets 128.
  const std::size_t capacity = mask_ == 0 ? kFirstCapacity : 2 * (mask_ + 1);
  Slot* grown;
  try {
    grown = static_cast<Slot*>(AllocateOwnLines(capacity * sizeof(Slot)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memset(static_cast<void*>(grown), 0, capacity * sizeof(Slot));
  const std::size_t mask = capacity - 1;
  // Without a table mask_ is 0 and `i <= mask_` would still admit slot 0, hence the extra test.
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
    // Keeps the verdict in the low bits.
    slots_[i].SetCounter(nullptr);
  }
}

TUPO_NEVER_INSTRUMENT void CallSiteIndex::ForgetVerdicts() {
  for (std::size_t i = 0; mask_ != 0 && i <= mask_; ++i) slots_[i].SetVerdict(WalkVerdict::kNotWalked);
}
