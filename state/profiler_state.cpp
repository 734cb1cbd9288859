/*
 * Gives the globals shared by capture, polling and reports their single definition and starting
 * values.
 */
#include "state/profiler_state.h"

// Zero leaves bit 0 clear, so the hook trampolines find no capture running.
std::atomic<std::uint32_t> ProfilerState{0};
std::atomic<std::uint32_t> FormatFlags{static_cast<std::uint32_t>(TUPO_DEFAULT_FORMAT)};
std::int64_t gCapStartStamp = 0;
std::int64_t gCapStopStamp = 0;
double gMicroSecsPerTick = 0.0;
CaptureOptions gCaptureOptions;
ReportOptions gReportOptions;
platform::ProcessHandle gSymProcess = nullptr;
platform::Lock gSymbolLock;
platform::Lock gThreadTableLock;
