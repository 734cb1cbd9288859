#include "control/exit_reports.h"

#include "control/poll_control.h"
#include "platform/ending.h"
#include "platform/file.h"
#include "report/cap_report.h"
#include "report/trace_report.h"
#include "report/tree_report.h"
#include "sampling/sampler.h"
#include "state/profiler_state.h"
#include "tupo.h"

const wchar_t kExitCallTreeName[] = L"call-tree.txt";
const wchar_t kExitTraceName[] = L"trace.json";
const wchar_t kExitCapReportName[] = L"call-attributed.txt";
const wchar_t kExitPollReportName[] = L"polling.txt";

namespace {

// Set at load, read at the end; empty: no reports. Its text is taken at
// load, so the end allocates nothing for it.
std::wstring gExitFolder;

std::wstring InFolder(const wchar_t* name) {
  std::wstring path = gExitFolder;
  if (!path.empty() && path.back() != platform::kPathSeparator && path.back() != L'/')
    path += platform::kPathSeparator;
  return path + name;
}

}  // namespace

void PrepareExitReports(const std::wstring& folder) {
  gExitFolder = folder.empty() ? std::wstring() : platform::FullPath(folder.c_str());
  // A folder that cannot be made leaves the reports unwritten at the end.
  if (!gExitFolder.empty()) platform::MakeFolder(gExitFolder.c_str());
}

void WriteExitReports() {
  platform::MarkProcessEnding();
  if (gExitFolder.empty()) return;
  // Stopped as StopCAP and StopPoll stop them: the other threads' open
  // calls close at the stop (they ended inside them), and a thread that
  // ended in the middle of an event has its record settled.
  if (CapState() == CAP_RUNNING) StopCAP();
  if (PollState() == POLL_RUNNING) StopPoll();
  const bool capture = CapState() == CAP_STOPPED;
  const bool polling = PollState() == POLL_STOPPED && gSampler != nullptr;
  if (!capture && !polling) return;
  // Names as a host that called InitProfiler gets them.
  if (gSymProcess == nullptr) InitProfiler(nullptr);
  if (capture) {
    if (gCaptureOptions.callTree) WriteCallTreeReport(InFolder(kExitCallTreeName).c_str());
    if (gCaptureOptions.trace) WriteTraceReport(InFolder(kExitTraceName).c_str());
    WriteCapReport(InFolder(kExitCapReportName).c_str());
  }
  if (polling) WritePollingAsItStands(InFolder(kExitPollReportName).c_str());
}
