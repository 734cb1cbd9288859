#pragma once
// The hit table: for every instruction address the sampler thread booked,
// how many samples fell on it. A sparse trie of 256-byte zero-filled blocks
// from the Sampler's private heap, 22 levels of 4-bit digits deep. It lives
// in the Sampler's fields (tableRoot, blockCount, privateHeap) and records
// failures in its errorCode and systemError.
//
// Digit k (1 to 22) is the address's 4-bit group at bit (92 - 4k) mod 64:
// bits 27..0 first, then 63..28, then 27..4 once more. A walk therefore
// yields entries in ascending order of the low 28 bits, and among equal low
// 28 bits in ascending order of the high 36 bits.
#include <cstdint>
#include <vector>

struct Sampler;

// A node: 16 slots, each empty or referring to a node of the next level
// (levels 1 to 21), or holding a leaf word (level 22). The rest of the
// block stays zero.
struct HitNode {
  std::uint64_t slots[16];
  std::uint64_t unused[16];
};
static_assert(sizeof(HitNode) == 256, "a node is one block");

struct HitEntry {
  std::uint64_t address;
  std::uint64_t hits;
};
static_assert(sizeof(HitEntry) == 16, "entries are 16 bytes");

// Adds one sample at `address`. Only the sampler thread books, without a
// lock. A block that cannot be had drops the sample and leaves the table as
// it was (errorCode kTakeBlock).
void BookSample(Sampler& sampler, std::uint64_t address);

// The number of addresses with a non-zero count.
std::uint32_t CountEntries(const Sampler& sampler);

// Stores at most `limit` entries into `destination` in walk order; returns
// how many it stored.
std::uint32_t CollectEntries(const Sampler& sampler, std::uint32_t limit, HitEntry* destination);

// Every entry in walk order, counted first so that the list is taken in one
// allocation (std::bad_alloc when it cannot be had).
std::vector<HitEntry> HitList(const Sampler& sampler);
