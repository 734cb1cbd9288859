// The accuracy benchmark's reference sampler books each sample to the
// innermost known function on the sampled thread's stack: a sample in
// code that function calls (code without unwind information, a callback
// under the C runtime's qsort, a wait in the system) belongs to it, as
// tupo books self time. Each case parks a thread at a known place and
// samples it there; nothing depends on timing.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "reference_sampler.h"

// Shared with the assembly below.
extern "C" {
volatile int gArrived = 0;
volatile int gReleased = 0;
void SpinWithoutUnwindInfo();
}

// A function with no unwind entry (no .seh_proc), as hand-written
// assembly may be: it says it has arrived and spins until released.
asm(".text\n"
    ".globl SpinWithoutUnwindInfo\n"
    "SpinWithoutUnwindInfo:\n"
    "  movl $1, gArrived(%rip)\n"
    "1:\n"
    "  pause\n"
    "  cmpl $0, gReleased(%rip)\n"
    "  je 1b\n"
    "  ret\n");

#define UNKNOWN extern "C" __attribute__((noipa))
#define KNOWN extern "C" __attribute__((noipa))

namespace {
HANDLE gWakeUp = nullptr;
std::atomic<bool> gSpun{false};
}  // namespace

// Code without hooks: not in the known set.
UNKNOWN void Park() {
  gArrived = 1;
  while (!gReleased) __asm__ volatile("pause");
}
UNKNOWN int CompareAndParkOnce(const void* a, const void* b) {
  if (!gSpun.exchange(true)) Park();
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// The known functions ("instrumented"). Each result is used after its
// call, so that no call is in tail position.
KNOWN int SpinsItself() {
  gArrived = 1;
  while (!gReleased) __asm__ volatile("pause");
  return 1;
}
KNOWN int CallsUnknownCode() {
  Park();
  return gReleased + 1;
}
KNOWN int CallsCodeWithoutUnwindInfo() {
  SpinWithoutUnwindInfo();
  return gReleased + 1;
}
KNOWN int SortsThroughTheRuntime() {
  int values[16];
  for (int i = 0; i < 16; ++i) values[i] = (i * 7) % 16;
  std::qsort(values, 16, sizeof values[0], CompareAndParkOnce);
  return values[0] + 1;
}
KNOWN int CallsTheSorter() { return SortsThroughTheRuntime() + 1; }
KNOWN int WaitsInTheSystem() {
  gArrived = 1;
  WaitForSingleObject(gWakeUp, INFINITE);
  return gReleased + 1;
}

namespace accuracy {
namespace {

using Body = int (*)();
UNKNOWN int ParksWithoutKnownCaller() {
  Park();
  return gReleased + 1;
}

const Body kKnown[] = {SpinsItself,       CallsUnknownCode, CallsCodeWithoutUnwindInfo, SortsThroughTheRuntime,
                       CallsTheSorter, WaitsInTheSystem};

struct Sample {
  int index;
  bool outside;
};

// Runs `body` on a thread of its own, samples it three times once it has
// arrived, and releases it.
std::vector<Sample> SampleParked(const FunctionSet& known, Body body) {
  gArrived = 0;
  gReleased = 0;
  gSpun = false;
  ResetEvent(gWakeUp);
  SampledThread target;
  std::atomic<bool> ready{false};
  std::thread thread([&] {
    target = ThisThread();
    ready = true;
    body();
  });
  while (!ready.load() || !gArrived) Sleep(1);
  std::vector<Sample> samples;
  for (int i = 0; i < 3; ++i) {
    Sample sample{0, false};
    sample.index = SampleOnce(target, known, &sample.outside);
    samples.push_back(sample);
  }
  gReleased = 1;
  SetEvent(gWakeUp);
  thread.join();
  Release(target);
  return samples;
}

class ReferenceSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gWakeUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (Body body : kKnown) ASSERT_TRUE(known_.Add(reinterpret_cast<const void*>(body)));
  }
  void TearDown() override { CloseHandle(gWakeUp); }
  int IndexOf(Body body) {
    for (int i = 0; i < known_.size(); ++i)
      if (kKnown[i] == body) return i;
    return -1;
  }
  FunctionSet known_;
};

TEST_F(ReferenceSamplerTest, BooksEachSampleToTheInnermostKnownFunction) {
  struct Case {
    const char* where;
    Body body, booked;
    bool outside;
  };
  const Case cases[] = {
      {"in the known function's own code", SpinsItself, SpinsItself, false},
      {"in code it calls", CallsUnknownCode, CallsUnknownCode, true},
      {"in code without unwind information it calls", CallsCodeWithoutUnwindInfo, CallsCodeWithoutUnwindInfo, true},
      {"in a callback under qsort, below two known callers", CallsTheSorter, SortsThroughTheRuntime, true},
      {"in a wait in the system", WaitsInTheSystem, WaitsInTheSystem, true},
  };
  for (const Case& c : cases)
    for (const Sample& sample : SampleParked(known_, c.body)) {
      EXPECT_EQ(sample.index, IndexOf(c.booked)) << c.where;
      // A sample taken before the wait began lies in the function itself.
      if (c.body != WaitsInTheSystem) {
        EXPECT_EQ(sample.outside, c.outside) << c.where;
      }
    }
  for (const Sample& sample : SampleParked(known_, ParksWithoutKnownCaller))
    EXPECT_EQ(sample.index, kNoKnownFunction);
}

TEST_F(ReferenceSamplerTest, KnowsAFunctionByItsWholeExtentOnly) {
  const auto start = reinterpret_cast<std::uint64_t>(&SpinsItself);
  EXPECT_EQ(known_.Find(start), IndexOf(SpinsItself));
  EXPECT_EQ(known_.Find(start + 4), IndexOf(SpinsItself));
  EXPECT_EQ(known_.Find(reinterpret_cast<std::uint64_t>(&Park)), -1);
  // Only a function's start, with an unwind entry of its own, is taken.
  EXPECT_FALSE(known_.Add(reinterpret_cast<const char*>(&SpinsItself) + 4));
  EXPECT_FALSE(known_.Add(reinterpret_cast<const void*>(&SpinWithoutUnwindInfo)));
  EXPECT_EQ(known_.size(), 6);
}

}  // namespace
}  // namespace accuracy
