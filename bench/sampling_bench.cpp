// Polling capture's costs: a booking into the hit table for a known and for
// a new address, the table's memory per distinct address, the two walks a
// report makes, and the sampling period the system actually gives against
// the 5 ms asked for.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "platform/sampling.h"
#include "sampling/hit_table.h"
#include "sampling/sampler.h"

namespace {

using Clock = std::chrono::steady_clock;

double NanosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// An inert Sampler with a private heap of its own: its table only.
struct Table {
  Table() { sampler.privateHeap = platform::CreatePrivateHeap(); }
  ~Table() { sampler.Destroy(); }
  Sampler sampler;
};

constexpr std::uint64_t kModuleBase = 0x7FF612340000;
constexpr std::uint64_t kModuleSize = 0x400000;  // 4 MB of code

std::vector<std::uint64_t> SpreadOverModule(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> addresses;
  addresses.reserve(count);
  for (std::size_t i = 0; i < count; ++i) addresses.push_back(kModuleBase + random() % kModuleSize);
  return addresses;
}

void Bookings() {
  constexpr std::int64_t kRepeats = 10000000;
  {
    Table table;
    BookSample(table.sampler, kModuleBase + 0x1234);
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < kRepeats; ++i) BookSample(table.sampler, kModuleBase + 0x1234);
    const double one = NanosSince(start) / kRepeats;

    const std::vector<std::uint64_t> hot = SpreadOverModule(1000, 1);
    for (std::uint64_t address : hot) BookSample(table.sampler, address);
    const auto hotStart = Clock::now();
    for (std::int64_t i = 0; i < kRepeats; ++i) BookSample(table.sampler, hot[static_cast<std::size_t>(i % 1000)]);
    const double many = NanosSince(hotStart) / kRepeats;
    std::printf("BookSample, known address   : %6.1f ns (always the same one), %6.1f ns (1,000 in turn)\n", one,
                many);
  }
  {
    Table table;
    const std::vector<std::uint64_t> fresh = SpreadOverModule(200000, 2);
    const auto start = Clock::now();
    for (std::uint64_t address : fresh) BookSample(table.sampler, address);
    std::printf("BookSample, new address     : %6.1f ns (200,000 addresses spread over a 4 MB module)\n",
                NanosSince(start) / static_cast<double>(fresh.size()));
  }
}

void Memory() {
  std::printf("memory per distinct address (blocks x 256 bytes, addresses spread over a 4 MB module):\n");
  for (std::size_t count : {1000u, 10000u, 100000u}) {
    Table table;
    for (std::uint64_t address : SpreadOverModule(count, 3)) BookSample(table.sampler, address);
    const std::uint32_t entries = CountEntries(table.sampler);
    std::printf("  %7u addresses: %9u blocks, %7.1f blocks = %7.0f bytes per address\n", entries,
                table.sampler.blockCount, static_cast<double>(table.sampler.blockCount) / entries,
                256.0 * table.sampler.blockCount / entries);
  }
}

void Walk(const char* layout, const std::vector<std::uint64_t>& addresses) {
  Table table;
  for (std::uint64_t address : addresses) BookSample(table.sampler, address);
  const auto start = Clock::now();
  const std::uint32_t count = CountEntries(table.sampler);
  std::vector<HitEntry> entries(count);
  const std::uint32_t stored = CollectEntries(table.sampler, count, entries.data());
  const double nanos = NanosSince(start);
  std::printf("  %8u entries, %s: %7.1f ms (%5.1f ns per entry), %4.0f MB of blocks\n", stored, layout,
              nanos / 1e6, nanos / stored, 256.0 * table.sampler.blockCount / 1e6);
}

void Walks() {
  std::printf("CountEntries + CollectEntries:\n");
  // The cheapest layout for the trie: equal low 28 bits, so the addresses
  // part only in the high digits and each needs a chain of 6 nodes.
  std::vector<std::uint64_t> sparse;
  for (std::uint64_t i = 0; i < 1000000; ++i) sparse.push_back((i << 28) | 0x0123450);
  Walk("low 28 bits equal", sparse);
  std::vector<std::uint64_t> module;
  for (std::uint64_t i = 0; i < 200000; ++i) module.push_back(kModuleBase + 16 * i);
  Walk("every 16th byte of a module", module);
}

__attribute__((noinline)) void Spin(Clock::time_point end) {
  volatile std::uint64_t counter = 0;
  while (Clock::now() < end)
    for (int i = 0; i < 100000; ++i) counter = counter + 1;
}

void Period() {
  // The real sampler thread on this (spinning) thread for two seconds.
  constexpr int kMillis = 2000;
  Sampler sampler(1, 0, ~std::uint64_t{0});
  const auto start = Clock::now();
  Spin(start + std::chrono::milliseconds(kMillis));
  sampler.Pause();
  const double wall = NanosSince(start) / 1e6;
  const std::uint32_t samples = sampler.samples;
  const std::uint32_t booked = CountEntries(sampler) > 0 ? 1 : 0;
  std::printf("sampling period (asked for 5 ms): %.2f ms achieved (%u passes in %.0f ms, %u ms counted)%s\n",
              wall / samples, samples, wall, sampler.activeMillis, booked ? "" : ", nothing booked");

  // What one pass's context read costs, from another thread.
  constexpr int kReads = 2000;
  platform::ThreadHandle self = platform::DuplicateCurrentThread();
  double perRead = 0;
  int failed = 0;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint64_t address = 0;
    const auto readStart = Clock::now();
    for (int i = 0; i < kReads; ++i) failed += platform::ReadInstructionPointer(self, address) ? 0 : 1;
    perRead = NanosSince(readStart) / kReads / 1000.0;
    done = true;
  });
  while (!done) Spin(Clock::now() + std::chrono::milliseconds(1));  // read while running
  reader.join();
  platform::CloseThreadHandle(self);
  std::printf("context read of a running thread: %.1f us (%d of %d failed)\n", perRead, failed, kReads);
  sampler.Destroy();
}

}  // namespace

int main() {
  Bookings();
  Memory();
  Walks();
  Period();
  return 0;
}
