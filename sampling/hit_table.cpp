#include "sampling/hit_table.h"

#include <cstdint>

#include "platform/sampling.h"
#include "platform/thread.h"
#include "sampling/sampler.h"

namespace {

constexpr int kLevels = 22;
constexpr std::uint64_t kWidened = std::uint64_t{1} << 63;

static_assert(platform::kHeapBlockBytes == sizeof(HitNode), "nodes are heap blocks");

// The 64-bit counters of a widened leaf word, one per address of its group.
struct HitCounters {
  std::uint64_t counts[16];
  std::uint64_t unused[16];
};
static_assert(sizeof(HitCounters) == platform::kHeapBlockBytes, "counter blocks are heap blocks");

unsigned Digit(std::uint64_t address, int k) {
  return static_cast<unsigned>(address >> ((92 - 4 * k) % 64)) & 0xFu;
}

void* TakeBlock(Sampler& sampler) {
  void* block = platform::TakeZeroedBlock(sampler.privateHeap);
  if (block == nullptr) {
    sampler.errorCode = SamplerError::kTakeBlock;
    sampler.systemError = platform::LastError();
    return nullptr;
  }
  ++sampler.blockCount;
  return block;
}

HitNode* NodeIn(std::uint64_t slot) { return reinterpret_cast<HitNode*>(static_cast<std::uintptr_t>(slot)); }
std::uint64_t SlotFor(const void* block) { return reinterpret_cast<std::uintptr_t>(block); }

// Heap blocks are aligned and lie in the lower half of the address space,
// so the address fits in 63 bits with its bit 0 dropped.
HitCounters* CountersIn(std::uint64_t word) {
  return reinterpret_cast<HitCounters*>(static_cast<std::uintptr_t>(word << 1));
}
std::uint64_t WidenedWord(const HitCounters* counters) {
  return (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(counters)) >> 1) | kWidened;
}

std::uint64_t CounterOf(std::uint64_t word, unsigned x) {
  if (word & kWidened) return CountersIn(word)->counts[x];
  return (word >> (2 * x)) & 3u;
}

// Depth first, slots in ascending order. The path value gains one digit per
// level and keeps its low 64 bits, so after the 22 digits and the counter
// index it is exactly the booked address. `visit(address, hits)` returns
// false to end the walk.
template <typename Visit>
bool Walk(const HitNode* node, int level, std::uint64_t path, Visit& visit) {
  for (unsigned digit = 0; digit < 16; ++digit) {
    const std::uint64_t slot = node->slots[digit];
    if (slot == 0) continue;
    const std::uint64_t here = (path << 4) + digit;
    if (level < kLevels) {
      if (!Walk(NodeIn(slot), level + 1, here, visit)) return false;
      continue;
    }
    for (unsigned x = 0; x < 16; ++x) {
      const std::uint64_t hits = CounterOf(slot, x);
      if (hits != 0 && !visit((here << 4) + x, hits)) return false;
    }
  }
  return true;
}

}  // namespace

void BookSample(Sampler& sampler, std::uint64_t address) {
  // Each block is linked in only once it has been obtained, so a failure
  // at any step leaves every slot referring to a real block.
  if (sampler.tableRoot == nullptr) {
    auto* root = static_cast<HitNode*>(TakeBlock(sampler));
    if (root == nullptr) return;
    sampler.tableRoot = root;
  }
  HitNode* node = sampler.tableRoot;
  for (int k = 1; k < kLevels; ++k) {
    std::uint64_t& slot = node->slots[Digit(address, k)];
    if (slot == 0) {
      void* block = TakeBlock(sampler);
      if (block == nullptr) return;
      slot = SlotFor(block);
    }
    node = NodeIn(slot);
  }

  std::uint64_t& word = node->slots[Digit(address, kLevels)];
  const unsigned x = static_cast<unsigned>(address & 0xFu);
  if (word & kWidened) {
    CountersIn(word)->counts[x] += 1;
    return;
  }
  if (((word >> (2 * x)) & 3u) < 3u) {
    word += std::uint64_t{1} << (2 * x);
    return;
  }
  // The fourth hit: 2 bits no longer hold the count.
  auto* counters = static_cast<HitCounters*>(TakeBlock(sampler));
  if (counters == nullptr) return;  // stays packed, its counter at 3
  for (unsigned i = 0; i < 16; ++i) counters->counts[i] = (word >> (2 * i)) & 3u;
  counters->counts[x] += 1;
  word = WidenedWord(counters);
}

std::uint32_t CountEntries(const Sampler& sampler) {
  if (sampler.tableRoot == nullptr) return 0;
  std::uint32_t count = 0;
  auto visit = [&count](std::uint64_t, std::uint64_t) {
    ++count;
    return true;
  };
  Walk(sampler.tableRoot, 1, 0, visit);
  return count;
}

std::uint32_t CollectEntries(const Sampler& sampler, std::uint32_t limit, HitEntry* destination) {
  if (sampler.tableRoot == nullptr || limit == 0) return 0;
  std::uint32_t stored = 0;
  auto visit = [&](std::uint64_t address, std::uint64_t hits) {
    destination[stored++] = HitEntry{address, hits};
    return stored < limit;
  };
  Walk(sampler.tableRoot, 1, 0, visit);
  return stored;
}

std::vector<HitEntry> HitList(const Sampler& sampler) {
  std::vector<HitEntry> entries(CountEntries(sampler));
  entries.resize(CollectEntries(sampler, static_cast<std::uint32_t>(entries.size()), entries.data()));
  return entries;
}
