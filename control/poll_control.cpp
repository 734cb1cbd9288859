// The exported functions of polling capture. The host calls them from one
// thread at a time; none takes a lock around its read-modify-write of
// ProfilerState.
#include <new>
#include <vector>

#include "control/poll_control.h"
#include "report/poll_report.h"
#include "sampling/hit_table.h"
#include "sampling/sampler.h"
#include "state/profiler_state.h"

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

void ClearPollBody() {
  DiscardSampler();
  SetPollState(POLL_IDLE);
}

int DumpPollBody(const wchar_t* path) {
  if (PollState() != POLL_STOPPED) return 0;
  // A report not written leaves everything, whatever FMT_CLEAR says.
  if (!WritePollingAsItStands(path)) return 0;
  if (FormatHas(FMT_CLEAR)) ClearPollBody();
  return 1;
}

int WritePollingAsItStands(const wchar_t* path) {
  Sampler* sampler = gSampler;
  PollSummary summary;
  std::vector<HitEntry> entries;
  if (sampler != nullptr) {
    // Paused, and no pass books any more: the table holds still while it
    // is read.
    sampler->Pause();
    summary = PollSummary{sampler->starts, sampler->samples, sampler->activeMillis};
    // Read before the file is opened, so that running out of memory for the
    // list leaves no file behind.
    try {
      entries = HitList(*sampler);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  return WritePollReport(path, summary, entries);
}
