// The hit table on its own, with the real private heap: counts, widening,
// the walk order that the digit order gives, the collection limit, and a
// long random run checked against a plain map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "platform/sampling.h"
#include "sampling/hit_table.h"
#include "sampling/sampler.h"

bool operator==(const HitEntry& a, const HitEntry& b) { return a.address == b.address && a.hits == b.hits; }
void PrintTo(const HitEntry& entry, std::ostream* out) {
  *out << std::hex << "{0x" << entry.address << ", " << std::dec << entry.hits << "}";
}

namespace {

using Entries = std::vector<HitEntry>;

// Report order: low 28 bits first, then the high 36.
std::pair<std::uint64_t, std::uint64_t> WalkKey(std::uint64_t address) {
  return {address & 0x0FFFFFFFu, address >> 28};
}

class HitTableTest : public ::testing::Test {
 protected:
  HitTableTest() { table_.privateHeap = platform::CreatePrivateHeap(); }
  ~HitTableTest() override { platform::DestroyPrivateHeap(table_.privateHeap); }

  void Book(std::uint64_t address, int times = 1) {
    for (int i = 0; i < times; ++i) BookSample(table_, address);
  }
  Entries All() {
    Entries entries(CountEntries(table_));
    entries.resize(CollectEntries(table_, static_cast<std::uint32_t>(entries.size()), entries.data()));
    return entries;
  }
  std::uint64_t HitsOf(std::uint64_t address) {
    for (const HitEntry& entry : All())
      if (entry.address == address) return entry.hits;
    return 0;
  }

  Sampler table_;  // inert: no thread; only its table fields are used
};

TEST_F(HitTableTest, EmptyTableHasNoEntriesAndCollectsNothing) {
  EXPECT_EQ(CountEntries(table_), 0u);
  HitEntry untouched[2] = {{7, 7}, {7, 7}};
  EXPECT_EQ(CollectEntries(table_, 2, untouched), 0u);
  EXPECT_EQ(untouched[0], (HitEntry{7, 7}));
  EXPECT_EQ(table_.tableRoot, nullptr);
  EXPECT_EQ(table_.blockCount, 0u);
}

TEST_F(HitTableTest, FourthHitWidensTheCounterAndLeavesTheOthersAlone) {
  const std::uint64_t group = 0x140001230;  // the 16 addresses group+0 .. group+15
  Book(group + 5);
  EXPECT_EQ(table_.blockCount, 22u) << "a new address takes one node per level";
  Book(group + 5, 2);
  Book(group + 4);
  Book(group + 15, 3);
  Book(group + 16, 3);  // the next group
  const std::uint32_t packed = table_.blockCount;
  EXPECT_EQ(HitsOf(group + 5), 3u);

  Book(group + 5);  // the fourth
  EXPECT_EQ(table_.blockCount, packed + 1) << "one counter block";
  EXPECT_EQ(All(), (Entries{{group + 4, 1}, {group + 5, 4}, {group + 15, 3}, {group + 16, 3}}));

  Book(group + 5, 996);
  Book(group + 15);
  EXPECT_EQ(table_.blockCount, packed + 2) << "only the fourth hit widens";
  EXPECT_EQ(All(), (Entries{{group + 4, 1}, {group + 5, 1000}, {group + 15, 4}, {group + 16, 3}}));
  EXPECT_EQ(table_.errorCode, SamplerError::kNone);
}

TEST_F(HitTableTest, LowestAndHighestAddressesAreEntriesLikeAnyOther) {
  Book(~std::uint64_t{0}, 5);
  Book(0, 2);
  Book(0x0FFFFFFF);  // the same low 28 bits as the highest address, high part 0
  EXPECT_EQ(All(), (Entries{{0, 2}, {0x0FFFFFFF, 1}, {~std::uint64_t{0}, 5}}));
}

TEST_F(HitTableTest, WalkOrdersByLowTwentyEightBitsThenByTheHighPart) {
  const std::uint64_t inOrder[] = {
      0x0000000010000000,  // low 0, high 1
      (5ull << 28) | 0x10,
      (4ull << 28) | 0x100,  // smaller, but its low bits are larger
      (1ull << 28) | 0xABCDEF1,
      (2ull << 28) | 0xABCDEF1,
      0xFFFFFFFF0ABCDEF1,
      0x000000000FFFFFFF,  // low bits all set, high 0
      0x000000001FFFFFFF,
  };
  for (auto it = std::rbegin(inOrder); it != std::rend(inOrder); ++it) Book(*it);
  Entries expected;
  for (std::uint64_t address : inOrder) expected.push_back({address, 1});
  EXPECT_EQ(All(), expected);
}

TEST_F(HitTableTest, CollectStoresAtMostTheLimitInWalkOrder) {
  for (std::uint64_t address : {0x500u, 0x100u, 0x400u, 0x200u, 0x300u}) Book(address);
  HitEntry destination[5] = {};
  destination[3] = {9, 9};
  EXPECT_EQ(CollectEntries(table_, 3, destination), 3u);
  EXPECT_EQ(destination[0], (HitEntry{0x100, 1}));
  EXPECT_EQ(destination[2], (HitEntry{0x300, 1}));
  EXPECT_EQ(destination[3], (HitEntry{9, 9})) << "written past the limit";
  EXPECT_EQ(CollectEntries(table_, 0, destination), 0u);
}

TEST_F(HitTableTest, WithoutAHeapBookingFailsAndRecordsIt) {
  platform::DestroyPrivateHeap(table_.privateHeap);
  table_.privateHeap = nullptr;
  Book(0x140001000, 3);
  EXPECT_EQ(table_.errorCode, SamplerError::kTakeBlock);
  EXPECT_NE(table_.systemError, 0u);
  EXPECT_EQ(table_.tableRoot, nullptr);
  EXPECT_EQ(table_.blockCount, 0u);
  EXPECT_EQ(CountEntries(table_), 0u);
}

TEST_F(HitTableTest, AMillionRandomBookingsMatchAPlainMap) {
  // Addresses of a module, of anywhere, sharing their low 28 bits, and the
  // extremes; a few hot ones take half of the bookings, so both counter
  // forms occur in numbers.
  std::mt19937_64 random(20260303);
  std::vector<std::uint64_t> pool = {0, ~std::uint64_t{0}, 0x0FFFFFFF, 0x10000000};
  while (pool.size() < 16384) {
    switch (pool.size() % 3) {
      case 0: pool.push_back(0x7FF612340000 + random() % 0x100000); break;
      case 1: pool.push_back(random()); break;
      default: pool.push_back((random() << 28) | 0x0123456); break;
    }
  }
  std::map<std::uint64_t, std::uint64_t> expected;
  for (int i = 0; i < 1000000; ++i) {
    const std::uint64_t r = random();
    const std::uint64_t address = (r & 1) ? pool[(r >> 1) % 64] : pool[(r >> 1) % pool.size()];
    BookSample(table_, address);
    ++expected[address];
  }
  Entries want;
  for (const auto& entry : expected) want.push_back({entry.first, entry.second});
  std::sort(want.begin(), want.end(),
            [](const HitEntry& a, const HitEntry& b) { return WalkKey(a.address) < WalkKey(b.address); });

  EXPECT_EQ(CountEntries(table_), want.size());
  const Entries got = All();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "entry " << i;
  EXPECT_EQ(table_.errorCode, SamplerError::kNone);
}

}  // namespace
