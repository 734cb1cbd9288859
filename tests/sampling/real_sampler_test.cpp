// The Sampler on the real sampling services of this platform: its thread
// runs, passes are counted, and everything is released at the end (the
// native build checks for leaks). Only Windows can read another thread's
// instruction pointer; natively every pass finds nothing to book.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sampling/hit_table.h"
#include "sampling/sampler.h"

namespace {

using Clock = std::chrono::steady_clock;

__attribute__((noinline)) void Spin(int millis) {
  const auto end = Clock::now() + std::chrono::milliseconds(millis);
  volatile std::uint64_t counter = 0;
  while (Clock::now() < end)
    for (int i = 0; i < 100000; ++i) counter = counter + 1;
}

TEST(RealSampler, SamplesTheCreatingThreadUntilDestroyed) {
  const auto started = Clock::now();
  auto* sampler = new Sampler(1, 0, ~std::uint64_t{0});
  ASSERT_EQ(sampler->errorCode, SamplerError::kNone);
  ASSERT_NE(sampler->samplerThread, nullptr);
  ASSERT_NE(sampler->privateHeap, nullptr);
  // However busy the machine, some passes come; the counters are read
  // only while paused.
  Spin(100);
  EXPECT_EQ(sampler->Pause(), 1);
  for (int round = 0; round < 100 && sampler->samples < 5; ++round) {
    sampler->Resume();
    Spin(100);
    sampler->Pause();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const std::uint32_t samples = sampler->samples;
  EXPECT_GE(samples, 5u);
  // Every pass sleeps a period first (the margin is for coarse clocks).
  EXPECT_LE(samples, static_cast<std::uint64_t>(elapsed) / 4 + 2) << "one pass per 5 ms at most, in " << elapsed << " ms";

  std::vector<HitEntry> entries(CountEntries(*sampler));
  entries.resize(CollectEntries(*sampler, static_cast<std::uint32_t>(entries.size()), entries.data()));
  std::uint64_t booked = 0;
  for (const HitEntry& entry : entries) booked += entry.hits;
#ifdef _WIN32
  EXPECT_EQ(booked, samples) << "every read of a running thread succeeds";
  EXPECT_GT(sampler->blockCount, 0u);
#else
  EXPECT_EQ(booked, 0u);
#endif
  Spin(20);
  EXPECT_EQ(sampler->samples, samples) << "a paused Sampler takes no samples";

  EXPECT_EQ(sampler->Stop(), 1);
  EXPECT_EQ(sampler->samplerThread, nullptr);
  EXPECT_EQ(sampler->sampledThread, nullptr);
  EXPECT_EQ(sampler->Stop(), 0) << "the thread has ended already";
  sampler->Destroy();
  EXPECT_EQ(sampler->errorCode, SamplerError::kNone);
  delete sampler;
}

}  // namespace
