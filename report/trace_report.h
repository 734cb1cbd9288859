#pragma once
// The trace file (DumpCAPTrace): every thread's timeline of its calls
// (capture/call_trace.h) in the Chrome trace event format, the JSON that
// Perfetto's UI, speedscope and Chromium's trace viewer open. UTF-8
// without a mark, whatever the host's text policy, and no header, module
// list or closing line of the reports:
//
//   {"traceEvents":[
//   {"ph":"M","pid":12,"tid":0,"name":"process_name","args":{"name":"app.exe"}},
//   {"ph":"M","pid":12,"tid":4711,"name":"thread_name","args":{"name":"thread 4711"}},
//   {"ph":"X","pid":12,"tid":4711,"ts":10.250,"dur":4.000,"name":"Main","args":{"module":"app",...}},
//   ...
//   ],
//   "displayTimeUnit":"ns",
//   "otherData":{...}}
//
// One complete event ("X") per kept call: its begin on the thread's
// timeline and its duration, in microseconds since the first StartCAP, to
// the nanosecond; its name the report's Function cell, and its module,
// source file and line (FMT_MODULE) and address (FMT_ADDRESS) as
// arguments. A thread's events come depth first, each call before its
// callees. Every event lies inside its caller's and after its earlier
// siblings' (with compensate=on, calls whose hooks' residue makes them
// overlap by a few nanoseconds are moved apart, never lengthened). The
// file's otherData says what the timeline is and, per thread, how many
// events were kept, written over and not kept.
#include <cstdint>

// Writes the file to `path` from the traces as they are (capture stopped),
// and changes no data. 1 when it was written; 0 when the file cannot be
// opened (nothing is then created), when a write, a flush or the close
// failed, or when memory ran out while writing (the file then holds what
// reached it).
int WriteTraceReport(const wchar_t* path);
