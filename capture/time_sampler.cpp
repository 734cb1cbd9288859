#include "capture/time_sampler.h"

#include <atomic>

#include "capture/thread_table.h"
#include "platform/affinity.h"
#include "platform/clock.h"
#include "platform/sampling.h"
#include "platform/sync.h"
#include "state/profiler_state.h"

namespace {

// The run of capture the sampler books into, and when it began. Written by
// StartCAP before the state says running; read by the sampler, which reads
// the state first.
std::atomic<std::uint32_t> gRun{0};
std::atomic<std::int64_t> gRunStart{0};

// Whether a sampler thread is at work or about to be. Under
// gThreadTableLock, so that the thread's decision to end, when it finds
// capture not running, and StartCAP's decision to start one, never miss
// each other.
bool gSamplerAtWork = false;

// A pass reads at most every frame of a thread; what it read of the frames
// is kept here before it is booked (the sampler's stack is its own).
constexpr std::uint32_t kSamplerStackBytes = 64 * 1024;
// Readings of a stack before the sample is counted as unread.
constexpr int kReadings = 4;

template <typename T>
T Read(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

struct SeenFrame {
  FunctionStats* stats;
  CallTreeNode* node;
};

// The open calls from the top down as they were when the top was read, or
// -1 when a frame was rewritten under the reading.
int ReadStack(const ThreadProfile& record, SeenFrame* seen) {
  const std::uint64_t pushes = Read(record.pushes);
  const CallFrame* top = Read(record.top);
  const CallFrame* first = &record.frames[1];
  if (top < first || top > &record.frames[kFrameCount - 1]) return 0;  // the sentinel: outside instrumented code
  int count = 0;
  for (const CallFrame* frame = top; frame >= first; --frame) {
    FunctionStats* stats = Read(frame->stats);
    CallTreeNode* node = Read(frame->node);
    if (Read(frame->serial) > pushes || stats == nullptr) return -1;
    seen[count++] = SeenFrame{stats, node};
  }
  return count;
}

void Book(ThreadProfile& record, const SeenFrame* seen, int count, std::int64_t weight) {
  const std::uint64_t mark = ++record.sampled.mark;
  seen[0].stats->selfCycles += weight;
  if (seen[0].node != nullptr) seen[0].node->selfCycles += weight;
  const CallTreeNode* previousNode = nullptr;
  for (int i = 0; i < count; ++i) {
    FunctionStats& stats = *seen[i].stats;
    if (stats.sampleMark != mark) {  // a recursion's time counts once
      stats.sampleMark = mark;
      stats.hierCycles += weight;
    }
    // A call booked to a shorter path shares the node of the call below it.
    CallTreeNode* node = seen[i].node;
    if (node != nullptr && node != previousNode) node->hierCycles += weight;
    previousNode = node;
  }
  record.sampled.booked += 1;
}

void SamplePass() {
  const std::uint32_t run = gRun.load(std::memory_order_acquire);
  const std::int64_t runStart = gRunStart.load(std::memory_order_relaxed);
  const std::int64_t now = platform::ReadStamp();
  ForEachProfile([&](ThreadProfile& record) { SampleRecord(record, now, run, runStart); });
}

std::uint32_t SamplerThread(void*) {
  // Its readings all from one processor, and off the first, where recorded
  // threads may be kept.
  platform::RestrictCurrentThreadToLastProcessor();
  for (;;) {
    {
      platform::LockGuard guard(gThreadTableLock);
      if (CapState() != CAP_RUNNING) {
        gSamplerAtWork = false;
        return 0;
      }
      SamplePass();
    }
    platform::SleepMicros(kTimeSamplePeriodMicros);
  }
}

}  // namespace

void SampleRecord(ThreadProfile& record, std::int64_t now, std::uint32_t run, std::int64_t runStart) {
  SampledTime& sampled = record.sampled;
  if (sampled.run != run) {
    sampled.run = run;
    sampled.last = runStart > sampled.takenUp ? runStart : sampled.takenUp;
  }
  const std::int64_t weight = now - sampled.last;
  if (weight <= 0) return;
  sampled.last = now;
  if (weight > sampled.longestGap) sampled.longestGap = weight;
  if (record.access.hookActive.load(std::memory_order_acquire) != 0) {
    sampled.inHooks += 1;
    sampled.hookCycles += weight;
    return;
  }
  static SeenFrame seen[kFrameCount];  // the sampler's alone (under gThreadTableLock)
  for (int reading = 0; reading < kReadings; ++reading) {
    const int count = ReadStack(record, seen);
    if (count == 0) return;  // outside instrumented code: no one's time
    if (count > 0) {
      Book(record, seen, count, weight);
      return;
    }
  }
  sampled.unread += 1;
  sampled.unreadCycles += weight;
}

void BeginSampledRun(std::int64_t start) {
  gRunStart.store(start, std::memory_order_relaxed);
  gRun.fetch_add(1, std::memory_order_release);
}

void BeginSampledThread(ThreadProfile& record) {
  const std::int64_t now = platform::ReadStamp();
  record.sampled.takenUp = now;
  record.sampled.last = now;
}

bool RunTimeSampler() {
  platform::LockGuard guard(gThreadTableLock);
  if (gSamplerAtWork) return true;
  platform::ThreadHandle thread = platform::StartThread(&SamplerThread, nullptr, kSamplerStackBytes, nullptr);
  if (thread == nullptr) return false;
  platform::CloseThreadHandle(thread);
  gSamplerAtWork = true;
  return true;
}

void TakeLastSample(ThreadProfile& record, std::int64_t stop) {
  SampleRecord(record, stop, gRun.load(std::memory_order_acquire), gRunStart.load(std::memory_order_relaxed));
}

bool TimeSamplerAtWork() {
  platform::LockGuard guard(gThreadTableLock);
  return gSamplerAtWork;
}

std::uint32_t CurrentSampledRun() { return gRun.load(std::memory_order_acquire); }
std::int64_t CurrentSampledRunStart() { return gRunStart.load(std::memory_order_relaxed); }
