// The accuracy benchmark's reference: samples of one thread of this process,
// each booked to the innermost function of a known set on the thread's
// stack, as tupo books self time (time in code without hooks, such as the
// C runtime, the heap and the system, belongs to its instrumented caller).
// Windows only: it suspends the thread, reads its context and unwinds it
// through the modules' unwind tables.
#ifndef TUPO_BENCH_ACCURACY_REFERENCE_SAMPLER_H
#define TUPO_BENCH_ACCURACY_REFERENCE_SAMPLER_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace accuracy {

// The known functions, each with the extent its unwind entry gives.
class FunctionSet {
 public:
  // Adds the function that starts at `address`; its index is the number of
  // functions added before. False when the address is not the start of a
  // function with an unwind entry (then nothing is added).
  bool Add(const void* address);
  // The index of the function holding `pc`, or -1.
  int Find(std::uint64_t pc) const;
  int size() const { return static_cast<int>(starts_.size()); }

 private:
  struct Range {
    std::uint64_t begin, end;
    int index;
  };
  std::vector<std::uint64_t> starts_;
  std::vector<Range> sorted_;  // by begin
};

// A thread to sample, taken on that thread itself.
struct SampledThread {
  void* handle = nullptr;  // with the rights to suspend it and read its context
  std::uint64_t stackLow = 0, stackHigh = 0;
};
SampledThread ThisThread();
void Release(SampledThread& thread);

// What one sample found.
enum : int { kNoKnownFunction = -1, kReadFailed = -2 };

// Suspends the thread, reads its context and walks its stack from the
// innermost frame out until a frame's address lies in a known function; the
// thread runs on before this returns. The known function's index, or one
// of the values above. It must not be called from the sampled thread.
// With `outside`, tells whether the sampled address lay outside the known
// function it was booked to (in code it called).
int SampleOnce(const SampledThread& thread, const FunctionSet& known, bool* outside = nullptr);

// Samples a thread from a thread of its own, every `periodMicros` (whole
// milliseconds, as the system sleeps) and a random spin of up to half of
// it more, until stopped.
class ReferenceSampler {
 public:
  ReferenceSampler(const FunctionSet& known, SampledThread thread, int periodMicros);
  ~ReferenceSampler();
  void Stop();

  const std::vector<std::uint64_t>& counts() const { return counts_; }  // by function index
  std::uint64_t unattributed() const { return unattributed_; }        // no known function on the stack
  std::uint64_t outside() const { return outside_; }  // booked to a caller of the code sampled
  std::uint64_t failed() const { return failed_; }                    // context not read
  std::uint64_t passes() const { return passes_; }

 private:
  void Run(int periodMicros);

  const FunctionSet& known_;
  SampledThread thread_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t unattributed_ = 0, outside_ = 0, failed_ = 0, passes_ = 0;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace accuracy

#endif
