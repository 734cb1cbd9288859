// The fact lock-free capture rests on, shown by a store-buffering litmus
// test: one thread stores its mark, passes LightBarrier (a compiler fence)
// and reads the state; the other stores the state, passes HeavyBarrier and
// reads the mark. Both reading the old value is a violation, which the heavy
// barrier must rule out. With a plain fence in its place the processor shows
// violations; the test looks for them too, so that it cannot pass on a
// machine where the two threads never run at the same moment. (A round shows
// a violation only when the owner's store is still on its way once the
// controller reads: so the test finds a barrier replaced by a plain fence,
// but not one replaced by something as slow as the barrier itself.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#endif

#include "platform/sync.h"

#include <x86intrin.h>

namespace {

// The processors this process may run on, up to two.
std::vector<int> TwoProcessors() {
  std::vector<int> found;
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return found;
  for (int cpu = 0; cpu < 64 && found.size() < 2; ++cpu)
    if (process & (DWORD_PTR{1} << cpu)) found.push_back(cpu);
#else
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return found;
  for (int cpu = 0; cpu < CPU_SETSIZE && found.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
#endif
  return found;
}

// Keeps the calling thread on one processor, so that the two sides run on
// two processors whenever both run; returns what it was allowed before.
struct Allowed {
#ifdef _WIN32
  DWORD_PTR mask = 0;
#else
  cpu_set_t set;
#endif
};
Allowed RunOn(int cpu) {
  Allowed before;
#ifdef _WIN32
  before.mask = SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu);
#else
  pthread_getaffinity_np(pthread_self(), sizeof(before.set), &before.set);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
#endif
  return before;
}
void Restore(const Allowed& before) {
#ifdef _WIN32
  if (before.mask != 0) SetThreadAffinityMask(GetCurrentThread(), before.mask);
#else
  pthread_setaffinity_np(pthread_self(), sizeof(before.set), &before.set);
#endif
}

// What the owner's side passes between its store and its load: the library's
// light barrier, or a bare compiler fence (what the light barrier is on
// Windows, spelled here so that the check of the harness does not depend on
// the platform).
enum class Light { kLibrary, kCompilerFence };

__attribute__((noinline)) void CompilerFence() { __asm__ volatile("" ::: "memory"); }

class Litmus {
 public:
  explicit Litmus(int ownerCpu) : owner_([this, ownerCpu] { Owner(ownerCpu); }) {}
  ~Litmus() {
    quit_.store(true);
    owner_.join();
  }

  // Runs `rounds` rounds with `heavy` on the controller's side and `light`
  // on the owner's; returns how many ended with both sides reading 0.
  template <typename Heavy>
  std::uint64_t Run(std::uint64_t rounds, Heavy heavy, Light light) {
    light_.store(light, std::memory_order_relaxed);
    std::uint64_t violations = 0;
    for (std::uint64_t i = 0; i < rounds; ++i) {
      const std::uint32_t round = ++round_number_;
      state_.store(0, std::memory_order_relaxed);
      mark_.store(0, std::memory_order_relaxed);
      // Both sides start at one reading of the processor's counter (the same
      // on every processor here), the owner later by a share of kSpread that
      // changes from round to round: a round can show something only when
      // the two overlap closely, and how closely depends on the machine.
      const std::uint64_t start = __rdtsc() + kLead;
      start_ = start;
      round_.store(round, std::memory_order_release);
      while (__rdtsc() < start) {
      }
      state_.store(1, std::memory_order_relaxed);
      heavy();
      const int sawMark = mark_.load(std::memory_order_relaxed);
      while (answered_.load(std::memory_order_acquire) != round) {
      }
      if (sawMark == 0 && ownerSaw_ == 0) ++violations;
    }
    return violations;
  }

 private:
  void Owner(int cpu) {
    RunOn(cpu);
    std::uint32_t round = 0;
    for (;;) {
      std::uint32_t next;
      while ((next = round_.load(std::memory_order_acquire)) == round)
        if (quit_.load(std::memory_order_relaxed)) return;
      round = next;
      const Light light = light_.load(std::memory_order_relaxed);
      // Both words into this processor's cache, where the controller has
      // them too: each side's store then waits for the other's copy to be
      // dropped, while its load is served at once.
      sink_ = state_.load(std::memory_order_relaxed) + mark_.load(std::memory_order_relaxed);
      const std::uint64_t start = start_ + (round * 7919u) % kSpread;
      while (__rdtsc() < start) {
      }
      mark_.store(1, std::memory_order_relaxed);
      if (light == Light::kLibrary)
        platform::LightBarrier();
      else
        CompilerFence();
      ownerSaw_ = state_.load(std::memory_order_relaxed);
      answered_.store(round, std::memory_order_release);
    }
  }

  // Counter units: time for the owner to see the round, and the range of
  // its start after the controller's.
  static constexpr std::uint64_t kLead = 4000;
  static constexpr std::uint64_t kSpread = 4096;

  alignas(64) std::atomic<int> state_{0};
  alignas(64) std::atomic<int> mark_{0};
  alignas(64) std::atomic<std::uint32_t> round_{0};
  std::uint64_t start_ = 0;  // published with round_
  alignas(64) std::atomic<std::uint32_t> answered_{0};
  alignas(64) int ownerSaw_ = 0;
  int sink_ = 0;
  std::atomic<Light> light_{Light::kLibrary};
  std::atomic<bool> quit_{false};
  std::uint32_t round_number_ = 0;
  std::thread owner_;
};

void PlainFence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Blocks of rounds with a plain fence and with the barrier under test
// alternate, so that both meet the same load on the machine. A busy machine
// runs the two threads at the same moment less often, and every kind of
// round then shows less: the rounds go on until a plain fence, at the rate
// it has shown, would have shown kExpected violations in the barrier's
// rounds (a barrier no better than it would then pass with a chance of
// e^-kExpected), or until the time is up: long, since on a machine that is
// busy with other work the two threads meet seldom, and the fallback's
// rounds, which stop every other thread, come slowly.
constexpr double kExpected = 10;
struct Tally {
  std::uint64_t plainRounds = 0, plainViolations = 0, rounds = 0, violations = 0;
  // What a plain fence would have shown in the barrier's rounds.
  double PlainExpected() const {
    return plainRounds == 0 ? 0 : static_cast<double>(plainViolations) * rounds / plainRounds;
  }
};
template <typename Heavy>
Tally Compare(Litmus& litmus, Heavy heavy, std::uint64_t atLeast) {
  constexpr std::uint64_t kBlock = 1000;
  constexpr auto kTime = std::chrono::seconds(240);
  const auto end = std::chrono::steady_clock::now() + kTime;
  Tally tally;
  while ((tally.rounds < atLeast || tally.plainViolations < kExpected || tally.PlainExpected() < kExpected) &&
         std::chrono::steady_clock::now() < end) {
    tally.plainViolations += litmus.Run(kBlock, PlainFence, Light::kCompilerFence);
    tally.plainRounds += kBlock;
    tally.violations += litmus.Run(kBlock, heavy, Light::kLibrary);
    tally.rounds += kBlock;
  }
  return tally;
}

class BarrierLitmus : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<int> cpus = TwoProcessors();
    if (cpus.size() < 2) GTEST_SKIP() << "one processor: no two threads ever run at the same moment";
    allowed_ = RunOn(cpus[0]);
    pinned_ = true;
    litmus_ = std::make_unique<Litmus>(cpus[1]);
  }
  void TearDown() override {
    litmus_.reset();
    if (pinned_) Restore(allowed_);
  }
  void Expect(const Tally& tally) {
    EXPECT_EQ(tally.violations, 0u) << "in " << tally.rounds << " rounds (a plain fence: "
                                    << tally.plainViolations << " in " << tally.plainRounds << ")";
    EXPECT_GE(tally.PlainExpected(), kExpected)
        << "a plain fence showed " << tally.plainViolations << " violations in " << tally.plainRounds
        << " rounds: the two threads did not run at the same moment often enough, in the time given, for "
        << tally.rounds << " rounds of the barrier to tell it from a plain fence";
    std::printf("barrier: %llu violations in %llu rounds; plain fence: %llu in %llu\n",
                static_cast<unsigned long long>(tally.violations), static_cast<unsigned long long>(tally.rounds),
                static_cast<unsigned long long>(tally.plainViolations),
                static_cast<unsigned long long>(tally.plainRounds));
  }
  std::unique_ptr<Litmus> litmus_;
  Allowed allowed_;
  bool pinned_ = false;
};

TEST_F(BarrierLitmus, TheHeavyBarrierLeavesNoStoreUnseen) {
  Expect(Compare(*litmus_, platform::HeavyBarrier, 20000));
}

// The way the heavy barrier falls back on when its page cannot be had, alone.
// (Natively both sides pass a full fence, and there is no heavy way.)
TEST_F(BarrierLitmus, TheFallbackLeavesNoStoreUnseenEither) {
  if (!platform::HeavyBarrierBy(platform::HeavyBarrierMethod::kPageAccess)) {
#ifdef _WIN32
    FAIL() << "the barrier page cannot be had: HeavyBarrier runs on its fallback alone";
#else
    GTEST_SKIP() << "no heavy barrier here";
#endif
  }
  // The page way is the one HeavyBarrier takes, and the test above passed
  // it; here the other one, alone.
  bool failed = false;
  Expect(Compare(
      *litmus_, [&] { failed |= !platform::HeavyBarrierBy(platform::HeavyBarrierMethod::kStopEveryThread); }, 5000));
  EXPECT_FALSE(failed) << "the barrier could not be passed this way";
}

}  // namespace
