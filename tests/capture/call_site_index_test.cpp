// The per-thread index of (function return, call site) pairs under
// collisions: one function entered from many call sites and many functions
// entered from one call site, all with the same home slot at every size the
// table grows through. Every pair finds its own slot, and only its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "capture/call_site_index.h"

namespace {

// The home slot is taken from the pair's exclusive or, from bit 3 up, as far
// as the table's size asks: for tables of up to 4,096 slots bits 3 to 14.
// So words that differ only from bit 44 up (a difference the exclusive or
// keeps as it is) collide, in every table up to far beyond that size.
constexpr std::uint64_t kFunction = 0x140001005;  // a return address just behind the hook's call
constexpr std::uint64_t kSite = 0x14000A2F3;
constexpr int kCollidingShift = 44;
constexpr std::uint64_t Apart(int k) { return static_cast<std::uint64_t>(k) << kCollidingShift; }

// Each family's members, interleaved: (kFunction, another site) and
// (another function, kSite), starting with the pair both families share.
// 2 * 150 pairs take the table from 64 slots through 128 and 256 to 512.
constexpr int kEach = 150;
std::vector<std::pair<std::uint64_t, std::uint64_t>> CollidingPairs() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs{{kFunction, kSite}};
  for (int k = 1; k <= kEach; ++k) {
    pairs.emplace_back(kFunction, kSite + Apart(k));
    pairs.emplace_back(kFunction + Apart(k), kSite);
  }
  return pairs;
}

// What a test stores in a pair's slot, to know it again.
FunctionStats* Tag(std::size_t i) { return reinterpret_cast<FunctionStats*>((i + 1) * 16); }

TEST(CallSiteIndex, CollidingPairsShareOneRunOfSlots) {
  // The premise of the other test: the pairs chosen do collide. Added to a
  // new table (64 slots, which holds 48 before it grows), each takes the
  // place after the one before, from the first pair's home.
  const auto pairs = CollidingPairs();
  CallSiteIndex index;
  std::vector<const CallSiteIndex::Slot*> slots;
  for (std::size_t i = 0; i < 40; ++i) slots.push_back(index.FindOrAdd(pairs[i].first, pairs[i].second));
  std::set<std::ptrdiff_t> places;
  for (const CallSiteIndex::Slot* slot : slots) {
    ASSERT_NE(slot, nullptr);
    places.insert(((slot - slots[0]) % 64 + 64) % 64);
  }
  EXPECT_EQ(places.size(), slots.size());
  EXPECT_EQ(*places.rbegin(), static_cast<std::ptrdiff_t>(slots.size() - 1)) << "the pairs do not collide";
}

TEST(CallSiteIndex, EveryCollidingPairFindsItsOwnSlotAcrossGrowth) {
  const auto pairs = CollidingPairs();
  CallSiteIndex index;
  auto expectAllFound = [&](std::size_t added) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto [function, site] = pairs[i];
      CallSiteIndex::Slot* slot = index.Find(function, site);
      if (i >= added) {
        ASSERT_EQ(slot, nullptr) << "pair " << i << " not added yet, of " << added;
        continue;
      }
      ASSERT_NE(slot, nullptr) << "pair " << i << " of " << added;
      EXPECT_EQ(slot->functionReturn, function) << "pair " << i << " of " << added;
      EXPECT_EQ(slot->callSite, site) << "pair " << i << " of " << added;
      EXPECT_EQ(slot->stats, Tag(i)) << "pair " << i << " of " << added;
      EXPECT_EQ(slot->verdict(), i % 2 ? WalkVerdict::kFrameWords : WalkVerdict::kNoCallSite) << "pair " << i;
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    CallSiteIndex::Slot* slot = index.FindOrAdd(pairs[i].first, pairs[i].second);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(slot->stats, nullptr) << "pair " << i << " was given another pair's slot";
    slot->stats = Tag(i);
    slot->SetVerdict(i % 2 ? WalkVerdict::kFrameWords : WalkVerdict::kNoCallSite);
    // Adding it again finds the same slot, with what it holds.
    ASSERT_EQ(index.FindOrAdd(pairs[i].first, pairs[i].second), index.Find(pairs[i].first, pairs[i].second));
    expectAllFound(i + 1);
    if (testing::Test::HasFailure()) return;
  }
  // Pairs made of the two families' words crosswise collide as well, and
  // were never added.
  for (int k = 1; k <= kEach; ++k) EXPECT_EQ(index.Find(kFunction + Apart(k), kSite + Apart(k)), nullptr) << k;
  EXPECT_EQ(index.Find(kFunction, kSite + Apart(kEach + 1)), nullptr);
  EXPECT_EQ(index.Find(kFunction + Apart(kEach + 1), kSite), nullptr);
}

}  // namespace
