#pragma once
// The engine of polling capture: a background thread that wakes every 5 ms
// and, while sampling is on, reads the instruction pointer of the thread
// that created the Sampler and books it in the hit table.
#include <atomic>
#include <cstdint>

#include "platform/sampling.h"

struct HitNode;

// What failed last in a Sampler; kept for diagnosis, never reported.
enum class SamplerError : std::int32_t {
  kNone = 0,
  kDuplicateHandle = 1,  // construction: the creating thread's handle could not be duplicated
  kWaitForThread = 2,    // Stop: waiting for the sampler thread's end failed
  kCloseThread = 3,      // Stop: the sampler thread's handle could not be closed
  kTakeBlock = 4,        // hit table: no block from the private heap
  kStartThread = 5,      // construction: the sampler thread could not be created
};

constexpr std::uint32_t kSamplingPeriodMillis = 5;
constexpr std::size_t kSamplerStackBytes = 1024;

// Two threads use a Sampler: the control thread (the exported functions)
// and the sampler thread. The sampler thread alone writes samples,
// outOfRange, the table and blockCount; the control thread alone writes
// starts, resumeTick and activeMillis and the flags. Failures of either go
// to errorCode and systemError and are never reported to the host.
struct Sampler {
  // An inert record: no thread, no heap, sampling off.
  Sampler() = default;
  // Duplicates the calling thread's handle (the thread sampled for the
  // Sampler's whole life), creates the private heap and the sampler thread,
  // and switches sampling on when `startNow` is non-zero. A failed step
  // leaves a usable record without a thread.
  Sampler(int startNow, std::uint64_t lowAddress, std::uint64_t highAddress);
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Switches sampling off and adds the interval to activeMillis. Returns
  // only once no pass can book any more, so the table can then be read.
  // Returns the previous `active`.
  std::int32_t Pause();
  // Switches sampling on; returns the previous `active` (0 when it did).
  std::int32_t Resume();
  // Pauses, ends the sampler thread and waits for its end, closes both
  // thread handles. 1 when there was a thread to end.
  int Stop();
  // Stop, then releases the whole table with the private heap.
  void Destroy();

  // The sampler thread's routine; `sampler` is the Sampler. Exit code 0.
  static std::uint32_t SamplerThread(void* sampler);

  std::uint64_t lowAddress = 0;   // lowest instruction address booked
  std::uint64_t highAddress = 0;  // highest instruction address booked (inclusive)
  // Written by the control thread, read by the sampler thread once a pass.
  std::atomic<std::int32_t> active{0};         // 1 while sampling is on
  std::atomic<std::int32_t> stopRequested{0};  // 1 makes the sampler thread end
  platform::ThreadHandle samplerThread = nullptr;  // null when none runs
  platform::ThreadHandle sampledThread = nullptr;  // real handle of the creating thread
  std::uint32_t samplerThreadId = 0;
  std::uint32_t samples = 0;  // passes made while active ("total hits")
  std::uint32_t resumeTick = 0;    // tick count when sampling was last switched on
  std::uint32_t activeMillis = 0;  // milliseconds sampling was on, added up at each pause
  HitNode* tableRoot = nullptr;    // the hit table; null until the first booking
  std::uint32_t outOfRange = 0;    // passes whose address lay outside the range
  std::uint32_t blockCount = 0;    // blocks the table took from the private heap
  platform::HeapHandle privateHeap = nullptr;  // holds the whole table
  SamplerError errorCode = SamplerError::kNone;  // last failure
  std::uint32_t systemError = 0;   // the system's error code that went with it
  std::uint32_t starts = 0;        // times sampling was switched on
  // 1 from a pass's test of `active` to the end of its booking. Pause waits
  // for it to drop, so that a pass that saw sampling on cannot book while
  // the report reads the table.
  std::atomic<std::int32_t> passInProgress{0};

 private:
  void SamplePass();
};

// The one Sampler, null when none exists. Used by the control thread only.
extern Sampler* gSampler;

// If a Sampler exists: pauses it, destroys it, frees it and forgets it.
void DiscardSampler();
