#pragma once
// The globals every layer reads: the state and option words, the capture
// interval, the tick length, the debug-help process and the two global
// locks. This layer includes nothing of the layers above it.
#include <atomic>
#include <cstdint>

#include "platform/compiler.h"
#include "platform/debug_help.h"
#include "platform/sync.h"
#include "tupo.h"

// Bits 0-3: call-attributed state, bits 4-7: polling state. The hook
// trampolines test bit 0 (set exactly in CAP_RUNNING) with a plain load, so
// this must stay a lone 32-bit word. Written only by the host's controlling
// thread (one at a time). Stores release and loads acquire (plain moves on
// x86), so a thread that sees CAP_STOPPED also sees gCapStopStamp.
extern std::atomic<std::uint32_t> ProfilerState;
// Report options in bits 16-31; bits 0-15 always 0.
extern std::atomic<std::uint32_t> FormatFlags;

// Counter readings bounding the elapsed interval of call-attributed capture.
extern std::int64_t gCapStartStamp;
extern std::int64_t gCapStopStamp;

// Microseconds per tick (16 time-stamp counter units); set once at load.
extern double gMicroSecsPerTick;

// The process handle the debug-help library was initialised under; null
// until InitProfiler.
extern platform::ProcessHandle gSymProcess;
// Serialises every call into the debug-help library.
extern platform::Lock gSymbolLock;
// Guards the thread table's structure and every walk over all records.
// Taken before gSymbolLock where both are held, never after it.
extern platform::Lock gThreadTableLock;

// How the entry hook learns the entered function and its call site: by the
// debug-help library's stack walk, under gSymbolLock (the default), or from
// the two words the instrumented function's call of the hook left on its
// stack, without the walk and without a lock.
enum class EntryMode : std::uint8_t { kWalk, kFrame };

// Where the times of call-attributed capture come from: the time-stamp
// counter read by the hooks at every entry and exit (the default), or
// samples of each recorded thread's open calls taken by a thread of the
// profiler's own, weighted by the time between them (capture/time_sampler.h),
// with hooks that read no counter and only count.
enum class TimeSource : std::uint8_t { kStamps, kSamples };

// The hooks' ways while capture runs: the counter readings around the
// stamps' handlers; the handlers of time=samples; or, with time=samples,
// the trampolines' own fast path in front of those handlers, for the frame
// entry or for entries the walk judged (hooks_x64.S). The fast path does
// not follow the tree.
enum class HookPath : std::uint8_t { kStamps, kSampled, kSampledFrameWords, kSampledWalked };

// Choices made once at load, before any hook runs, from `tupo_options` and
// the processor; read by the hooks without a lock, never changed after.
struct CaptureOptions {
  // First, where the hook trampolines test it (capture/hook_layout.h): which
  // of their ways they take, as the options below make it (ChooseHookPath,
  // capture/attribution.h).
  HookPath hooks = HookPath::kStamps;
  TimeSource time = TimeSource::kStamps;
  EntryMode entry = EntryMode::kWalk;
  // Recorded threads are moved to the first processor, so that all of a
  // thread's counter readings come from one processor.
  bool restrictToFirstProcessor = true;
  // With compensate=on: what one call's hooks leave inside the function
  // called and inside its caller (the saves and restores around the
  // counter readings, and what the booking does to the caches), in counter
  // units, measured at load; taken off each closed call's exclusive time and
  // its caller's. Both 0 otherwise: the times as measured.
  std::int64_t calleeResidue = 0;
  std::int64_t callerResidue = 0;
  // Each thread also keeps its calling-context tree (capture/call_tree.h),
  // of at most `treeNodeLimit` nodes. Changed after load only by the hook
  // benchmark, with the records emptied.
  bool callTree = false;
  std::int64_t treeNodeLimit = 1000000;
  // Each thread also keeps the timeline of its calls (capture/call_trace.h):
  // every closed call of at least `traceMinCycles` counter units (the
  // user's `traceMinNanos`), in a buffer of `traceEvents` events that, once
  // full, makes room for each new event (`traceKeepsLast`) or keeps what it
  // has. Only with the time from stamps. Changed after load only by the
  // hook benchmark, with the records emptied.
  bool trace = false;
  bool traceKeepsLast = true;
  std::int64_t traceMinNanos = 1000;
  std::int64_t traceMinCycles = 0;
  std::int64_t traceEvents = 1000000;
};
extern CaptureOptions gCaptureOptions;

// What a report's Function cell holds: the name the debug-help library
// gives (the default), or the function's whole C++ name as a C++ toolchain
// prints it, from the module's own symbol table where it has one.
enum class NameStyle : std::uint8_t { kLibrary, kFull };

// Choices made once at load, from `tupo_options`; read by the reports
// without a lock, never changed after.
struct ReportOptions {
  NameStyle names = NameStyle::kLibrary;
};
extern ReportOptions gReportOptions;

TUPO_NEVER_INSTRUMENT inline std::uint32_t CapState() {
  return ProfilerState.load(std::memory_order_acquire) & static_cast<std::uint32_t>(CAP_MASK);
}
inline std::uint32_t PollState() {
  return ProfilerState.load(std::memory_order_acquire) & static_cast<std::uint32_t>(POLL_MASK);
}
inline void SetCapState(std::uint32_t state) {
  std::uint32_t word = ProfilerState.load(std::memory_order_relaxed);
  ProfilerState.store((word & ~static_cast<std::uint32_t>(CAP_MASK)) | state, std::memory_order_release);
}
inline void SetPollState(std::uint32_t state) {
  std::uint32_t word = ProfilerState.load(std::memory_order_relaxed);
  ProfilerState.store((word & ~static_cast<std::uint32_t>(POLL_MASK)) | state, std::memory_order_release);
}
TUPO_NEVER_INSTRUMENT inline bool FormatHas(int flag) {
  return (FormatFlags.load(std::memory_order_relaxed) & static_cast<std::uint32_t>(flag)) != 0;
}
