// The exported control functions of polling capture. The host calls them
// from one thread at a time; none takes a lock around its read-modify-write
// of ProfilerState.
#include <new>

#include "control/profiler_state.h"
#include "sampling/sampler.h"

int StartPoll() {
  switch (PollState()) {
    case POLL_IDLE: {
      // Every address is booked. Without a record nothing changes.
      auto* sampler = new (std::nothrow) Sampler(1, 0, ~std::uint64_t{0});
      if (sampler == nullptr) return 0;
      gSampler = sampler;
      SetPollState(POLL_RUNNING);
      return 1;
    }
    case POLL_STOPPED:
      // The existing Sampler keeps sampling the thread that created it.
      if (gSampler != nullptr) gSampler->Resume();
      SetPollState(POLL_RUNNING);
      return 1;
    default:
      return 0;
  }
}

int StopPoll() {
  if (PollState() != POLL_RUNNING) return 0;
  if (gSampler != nullptr) gSampler->Pause();
  SetPollState(POLL_STOPPED);
  return 1;
}

void ClearPoll() {
  DiscardSampler();
  SetPollState(POLL_IDLE);
}
