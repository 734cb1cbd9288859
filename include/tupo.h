#pragma once
// tupo: in-process profiler for 64-bit Windows programs.
//
// Load tupo.dll beside modules built with function entry/exit hooks (MSVC
// /Gh /GH; MinGW GCC: see the README and cmake/TupoInstrument.cmake) and
// drive it through the functions below. The control functions are not
// thread-safe: call them from one thread at a time.

#if defined(TUPO_STATIC) || !defined(_WIN32)
#define TUPO_API
#elif defined(TUPO_BUILDING)
#define TUPO_API __declspec(dllexport)
#else
#define TUPO_API __declspec(dllimport)
#endif

// Report options, bits 16 to 28 of the word FormatProfiler stores and
// QueryProfiler returns. TUPO_DEFAULT_FORMAT is the value at load.
constexpr int FMT_TIME = 0x00010000;        // "SelfTime" (and "HierTime" with FMT_HIER)
constexpr int FMT_TICKS = 0x00020000;       // "SelfTicks", "SelfTicks/Call" (and "HierTicks")
constexpr int FMT_PERCENT = 0x00040000;     // "SelfPercent" (and "HierPercent")
constexpr int FMT_HIER = 0x00080000;        // the hierarchical (inclusive) columns
constexpr int FMT_RECURSIONS = 0x00100000;  // "Recursions"
constexpr int FMT_CALLERS = 0x00200000;     // count calls per call site, list them
constexpr int FMT_ADDRESS = 0x00400000;     // "Address" column
constexpr int FMT_MODULE = 0x00800000;      // "Module" column (module!file@line)
constexpr int FMT_HEADER = 0x01000000;      // header section
constexpr int FMT_MODULES = 0x02000000;     // loaded-module list
constexpr int FMT_DEPTH = 0x04000000;       // "Max stack depth" line per thread
constexpr int FMT_CLEAR = 0x10000000;       // discard a mode's data after its report
constexpr int TUPO_DEFAULT_FORMAT = 0x17AD0000;

// States, in the low byte of QueryProfiler's result.
constexpr int CAP_MASK = 0x0F;  // call-attributed capture
constexpr int CAP_IDLE = 0x00;
constexpr int CAP_RUNNING = 0x01;
constexpr int CAP_STOPPED = 0x02;
constexpr int POLL_MASK = 0xF0;  // polling capture
constexpr int POLL_IDLE = 0x00;
constexpr int POLL_RUNNING = 0x10;
constexpr int POLL_STOPPED = 0x20;

// Initialises symbol resolution with a search path (may be null). Only the
// first call acts. Returns 1.
TUPO_API int InitProfiler(wchar_t* searchPath);
// The option bits OR both states.
TUPO_API int QueryProfiler();
// Replaces every option bit; the low 16 bits of `flags` are ignored.
TUPO_API void FormatProfiler(int flags);

// Call-attributed capture. Start and stop return 1 when they acted, 0 when
// the mode was not in a state they act in.
TUPO_API int StartCAP();
TUPO_API int StopCAP();
TUPO_API void ClearCAP();
// Writes the call-attributed report; 1 when written (with FMT_CLEAR the data
// is then discarded), 0 unless stopped, when the file cannot be opened
// (nothing written), or when a write to it failed or memory ran out (the
// file holds the part that reached it). Whenever it returns 0 the data is
// kept, whatever FMT_CLEAR says.
TUPO_API int DumpCAP(const wchar_t* path);
// Writes the call tree of each thread (capture run with tupo_options
// tree=on); 1 when written, 0 unless stopped, when the file cannot be
// opened or a write fails, or when no tree was collected (no file is then
// made). Never discards data, whatever FMT_CLEAR says: call it before
// DumpCAP.
TUPO_API int DumpCAPTree(const wchar_t* path);
// Writes the timeline of each thread's calls (capture run with tupo_options
// trace=on) in the Chrome trace event format, JSON that Perfetto's UI,
// speedscope and Chromium's trace viewer open; 1 when written, 0 unless
// stopped, when the file cannot be opened or a write fails, or without
// trace=on (no file is then made). Never discards data, whatever
// FMT_CLEAR says: call it before DumpCAP.
TUPO_API int DumpCAPTrace(const wchar_t* path);

// Polling capture of the calling thread's instruction pointer every 5 ms.
TUPO_API int StartPoll();
TUPO_API int StopPoll();
TUPO_API void ClearPoll();
// Writes the polling report; returns as DumpCAP does (0 unless stopped, or
// when the file cannot be opened, a write to it failed or memory ran out,
// the data then kept).
TUPO_API int DumpPoll(const wchar_t* path);

// The hooks instrumented code calls; not for direct use.
extern "C" TUPO_API void _penter();
extern "C" TUPO_API void _pexit();
