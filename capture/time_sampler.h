#pragma once
// Times of call-attributed capture from samples (tupo_options time=samples).
//
// The hooks then read no counter: they count calls, recursions and call
// sites and keep each thread's frame stack, which is the thread's stack of
// instrumented calls. A thread of the profiler's own, the time sampler,
// looks at every recorded thread's frames many thousand times a second,
// without stopping the thread, and books the time since it last looked at
// that thread (its own counter readings, in counter units like the stamps):
// as exclusive time to the function of the innermost open call, as
// inclusive time once to every distinct function on the stack, and the same
// to the call tree's nodes. A thread inside a hook (its record's
// `hookActive`) has that time booked to no function, and so has a thread
// outside instrumented code. So each thread's times add up to the time it
// spent inside instrumented functions, as with the stamps, and the report
// keeps its units and layout.
//
// Reading frames that change under it: the owner writes a frame's number
// (CallFrame::serial) before the rest of the frame and counts the push
// (ThreadProfile::pushes) after the frame became the top. The sampler reads
// the count first, then the top, then each frame's function and node and
// only then its number: a frame whose number is above the count read was
// (re)written while it was read, and the reading is made again; after a few
// tries the sample is counted as unread and booked to nothing. A frame
// whose number passes was on the stack, as read, when the top was read.
//
// Who touches what: the sampler writes only the times of the functions and
// tree nodes (which the owner never writes in this mode) and its own fields
// of the record (ThreadProfile::sampled). It samples under gThreadTableLock,
// and only while capture runs, so that the controller's walks (stop, clear,
// the reports), which hold that lock, and the unload never meet it; so does
// a thread that continues an ended thread's record.
#include <cstdint>

struct ThreadProfile;

// How often the sampler looks at each thread: its wait between passes.
// Under Wine a wait ends up to some 50 µs late (the host system's timer
// slack), so this asks for less than the 100 µs that 10,000 looks a second
// take; a pass itself lasts a microsecond or two.
constexpr std::uint32_t kTimeSamplePeriodMicros = 10;

// StartCAP, with time=samples. Before capture runs: a new run of capture
// begins at `start` (the pause before it is no thread's time). Then, once it
// runs: the sampler thread is started unless it is at work. False when it
// could not be started (capture then counts, and books no time). The
// thread ends by itself when it finds capture not running.
void BeginSampledRun(std::int64_t start);
bool RunTimeSampler();

// A thread gets a record (under gThreadTableLock): its time begins now.
void BeginSampledThread(ThreadProfile& record);

// StopCAP, with the record held (RecordGuard) under gThreadTableLock: the
// thread's time up to the stop, booked to where it is now.
void TakeLastSample(ThreadProfile& record, std::int64_t stop);

// One sample of `record` at the sampler's counter reading `now`, of capture
// run `run` that began at `runStart`; under gThreadTableLock. For the
// sampler thread, and for tests.
void SampleRecord(ThreadProfile& record, std::int64_t now, std::uint32_t run, std::int64_t runStart);

// Whether the sampler thread is at work (it ends by itself once it finds
// capture not running), for tests and benchmarks.
bool TimeSamplerAtWork();

// The current run of capture (BeginSampledRun), for tests.
std::uint32_t CurrentSampledRun();
std::int64_t CurrentSampledRunStart();
