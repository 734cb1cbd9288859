#include "control/lifecycle.h"

#include <string>
#include <vector>

#include "capture/attribution.h"
#include "capture/residue.h"
#include "capture/thread_table.h"
#include "control/calibration.h"
#include "control/exit_reports.h"
#include "control/options.h"
#include "platform/affinity.h"
#include "platform/debug_help.h"
#include "platform/environment.h"
#include "platform/host.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "sampling/sampler.h"
#include "state/profiler_state.h"

namespace {
// Set once attach has created the locks; a refused load never does.
bool gAttached = false;
}  // namespace

bool StartupRequested(const std::wstring& value) {
  for (const wchar_t* accepted : {L"yes", L"on", L"startup"})
    if (platform::EqualsIgnoreCase(value, accepted)) return true;
  return false;
}

bool OnProcessAttach(const HookProbes* probes) {
  platform::UseHostLocale();
  if (!platform::HasStampCounter()) return false;

  gThreadTableLock.Create();
  gSymbolLock.Create();
  gAttached = true;
  if (!OpenThreadTable()) return false;  // detach, which follows, undoes the above
  platform::StartModuleTracking();

  {
    // The hooks' residue is measured inside the second the calibration
    // waits anyway, before the options: with compensation still off.
    ResidueMeasurement residue(probes);
    gMicroSecsPerTick = CalibrateTicks(&ResidueMeasurement::RoundOf, &residue);  // blocks for at least a second
    gMeasuredResidue = residue.Result();
    gResidueAfterEpilogue = residue.ResultAfterEpilogue();
    gResidueInsideFrame = residue.ResultInsideFrame();
    gResidueRounds = residue.rounds();
  }

  // Before any hook can run (capture may start right below). What cannot
  // be used is told, once, at this one reading: the user would otherwise
  // never learn why a capture runs with the defaults.
  std::vector<std::string> complaints;
  const UserOptions options =
      ParseUserOptions(platform::ReadEnvironment(L"tupo_options").value_or(L""), &complaints);
  for (const std::string& line : complaints) platform::TellUser(line);
  if (options.help)
    for (const std::string& line : OptionHelpLines()) platform::TellUser(line);
  gCaptureOptions.time = options.time;
  gCaptureOptions.entry = options.entry;
  // The hooks' own readings are what wants them on one processor; with
  // time=samples they read none, and the sampler keeps to one of its own.
  gCaptureOptions.restrictToFirstProcessor =
      options.time == TimeSource::kStamps &&
      (options.affinity == AffinityChoice::kFirst || !platform::StampCounterIsInvariant());
  gCaptureOptions.calleeResidue = options.compensate ? gMeasuredResidue.callee : 0;
  gCaptureOptions.callerResidue = options.compensate ? gMeasuredResidue.caller : 0;
  gReportOptions.names = options.names;
  gCaptureOptions.callTree = options.tree;
  gCaptureOptions.treeNodeLimit = options.treeNodes;
  gCaptureOptions.trace = options.trace;
  gCaptureOptions.traceEvents = options.traceEvents;
  gCaptureOptions.traceKeepsLast = options.traceKeepsLast;
  gCaptureOptions.traceMinNanos = options.traceMinNanos;
  gCaptureOptions.traceMinCycles = CyclesOfNanos(options.traceMinNanos);
  ChooseHookPath();
  PrepareExitReports(options.dump);
  if (options.ticks) FormatFlags.fetch_or(static_cast<std::uint32_t>(FMT_TICKS), std::memory_order_relaxed);

  std::optional<std::wstring> request = platform::ReadEnvironment(L"tupo");
  if (request && StartupRequested(*request)) StartCAP();
  return true;
}

void OnThreadDetach() {
  if (gAttached) RecordThreadEnd();
}

// At the process's end (ExitProcess, or the return from main) nothing is
// released: the other threads have already been ended wherever they were,
// and one may have held the heap's lock or any other, so that freeing a
// record or ending the debug-help library's use could wait for ever. The
// system reclaims it all. Only the reports that `dump` asks for are
// written, in ways that wait on nothing such a thread may hold.
void OnProcessDetach(bool processEnding) {
  if (!gAttached) return;
  if (processEnding) {
    WriteExitReports();
    return;
  }
  // No instrumented code runs any more: the modules that import the hooks
  // are unloaded before this library.
  CloseThreadTable();
  DiscardSampler();  // pauses, ends its thread, releases its table
  SetPollState(POLL_IDLE);
  // InitProfiler's session ends here, and so does one the first stack walk
  // began when capture ran before InitProfiler; a session the host holds on
  // the same handle, which the walks only used, is the host's to end.
  if (gSymProcess != nullptr || platform::SymbolsSessionOurs())
    platform::SymbolsCleanup(gSymProcess != nullptr ? gSymProcess : platform::CurrentProcess());
  gSymProcess = nullptr;
  platform::StopModuleTracking();
  platform::ReleaseHeavyBarrier();  // no control call runs any more
  gThreadTableLock.Destroy();
  gSymbolLock.Destroy();
  gAttached = false;
}
