// The exported control functions of the state and format words and of
// call-attributed capture. The host calls them from one thread at a time; none takes a lock
// around its read-modify-write of ProfilerState.
#include "capture/attribution.h"
#include "capture/booking.h"
#include "capture/thread_table.h"
#include "capture/time_sampler.h"
#include "platform/clock.h"
#include "platform/debug_help.h"
#include "report/cap_report.h"
#include "report/trace_report.h"
#include "report/tree_report.h"
#include "state/profiler_state.h"

// The library finds the modules loaded so far here; later ones join its
// list before it is next asked about names (platform/debug_help.h).
int InitProfiler(wchar_t* searchPath) {
  if (gSymProcess != nullptr) return 1;  // a second search path is ignored
  gSymProcess = platform::CurrentProcess();
  // Capture may already run (started at load) and walk stacks through the
  // same library, which is not safe for concurrent calls.
  platform::LockGuard guard(gSymbolLock);
  platform::SymbolsSetOptions(platform::kSymbolOptions);
  platform::SymbolsInitialize(gSymProcess, searchPath);  // a refusal leaves fewer names
  return 1;
}

int QueryProfiler() {
  return static_cast<int>(FormatFlags.load(std::memory_order_relaxed) |
                          ProfilerState.load(std::memory_order_relaxed));
}

void FormatProfiler(int flags) {
  FormatFlags.store(static_cast<std::uint32_t>(flags) & 0xFFFF0000u, std::memory_order_relaxed);
}

namespace {

// With time=samples a run of capture begins for the sampler, which books
// no pause, and its thread is set to work once capture runs.
void Run(std::int64_t from) {
  const bool sampled = gCaptureOptions.time == TimeSource::kSamples;
  if (sampled) BeginSampledRun(from);
  SetCapState(CAP_RUNNING);
  if (sampled) RunTimeSampler();  // without it capture still counts
}

}  // namespace

int StartCAP() {
  switch (CapState()) {
    case CAP_IDLE:
      gCapStartStamp = platform::ReadStamp();
      Run(gCapStartStamp);
      return 1;
    case CAP_STOPPED:  // resumed: the elapsed interval still runs from the first start
      Run(platform::ReadStamp());
      return 1;
    default:
      return 0;
  }
}

int StopCAP() {
  if (CapState() != CAP_RUNNING) return 0;
  gCapStopStamp = platform::ReadStamp();
  // Before the lock, so the hooks admit no new event while frames close.
  ChangeCapState(CAP_STOPPED);
  platform::LockGuard guard(gThreadTableLock);
  const bool sampled = gCaptureOptions.time == TimeSource::kSamples;
  ForEachProfile([sampled](ThreadProfile& record) {
    RecordGuard recordGuard(record);
    if (sampled) TakeLastSample(record, gCapStopStamp);
    CloseAllFrames(record, gCapStopStamp);
  });
  return 1;
}

void ClearCAP() {
  platform::LockGuard guard(gThreadTableLock);
  // Idle before the records are emptied: an event that reaches a record
  // after its reset then finds capture not running and books nothing, so
  // every record is empty once ClearCAP returns.
  ChangeCapState(CAP_IDLE);
  ForEachProfile([](ThreadProfile& record) {
    RecordGuard recordGuard(record);
    ResetCapture(record);
  });
}

int DumpCAP(const wchar_t* path) {
  if (CapState() != CAP_STOPPED) return 0;
  // A report not written leaves the data, whatever FMT_CLEAR says.
  if (!WriteCapReport(path)) return 0;
  // Read only now that the whole report is written.
  if (FormatHas(FMT_CLEAR)) ClearCAP();
  return 1;
}

int DumpCAPTree(const wchar_t* path) {
  if (CapState() != CAP_STOPPED) return 0;
  // It never discards the data, whatever FMT_CLEAR says: DumpCAP, called
  // after it, does that.
  return WriteCallTreeReport(path);
}

int DumpCAPTrace(const wchar_t* path) {
  if (CapState() != CAP_STOPPED) return 0;
  // Without trace=on nothing was kept, and no file is made. Like the tree,
  // it never discards the data: DumpCAP, called after it, does that.
  if (!gCaptureOptions.trace) return 0;
  return WriteTraceReport(path);
}
