/*
 * Serves platform clock reads from scripted numbers. ReadStamp hands out either the calling
 * thread's own stamp or one atomic counter shared between threads, while TickCount draws on a
 * single atomic tick. SetStamp and UseSharedCounter switch the calling thread between the two
 * stamp sources.
 */
#include "tests/support/fake_clock.h"

#include <atomic>

#include "platform/clock.h"

namespace {
thread_local std::int64_t tStamp = 1;
thread_local std::int64_t tStampStep = 0;
thread_local std::uint64_t tStampReads = 0;
thread_local bool tOwnStamp = false;
std::atomic<bool> gShared{false};
std::atomic<std::int64_t> gSharedStamp{0};
std::atomic<std::uint32_t> gTick{0};
std::atomic<std::uint32_t> gTickStep{0};
}  // namespace

namespace fake_clock {

void SetStamp(std::int64_t value, std::int64_t step) {
  tOwnStamp = true;
  tStamp = value;
  tStampStep = step;
}

void SetTick(std::uint32_t value, std::uint32_t step) {
  gTick = value;
  gTickStep = step;
}

void UseSharedCounter(std::int64_t start) {
  gSharedStamp = start;
  gShared = true;
  tOwnStamp = false;
}

std::uint64_t StampReads() { return tStampReads; }

}  // namespace fake_clock

namespace platform {

std::int64_t ReadStamp() {
  ++tStampReads;
  // The thread's own script outranks the shared counter. After SetStamp(100, 5), reads give 100,
  // 105, 110.
  if (gShared.load() && !tOwnStamp) return gSharedStamp.fetch_add(1);
  std::int64_t value = tStamp;
  tStamp += tStampStep;
  return value;
}

std::uint32_t TickCount() { return gTick.fetch_add(gTickStep.load()); }

}  // namespace platform
