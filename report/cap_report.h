#pragma once
// The call-attributed report: header with the capture's totals, module
// list, one table per thread, and the line with the dump's own duration.
#include <cstdint>

#include "capture/thread_table.h"
#include "report/report_file.h"
#include "symbols/symbol_caches.h"

// Writes the whole report to `path` from the records as they are (capture
// stopped). 1 when it was written; 0 when the file cannot be opened (nothing
// is then created), when a write, a flush or the close failed, or when
// memory ran out while writing (the file then holds what reached it).
int WriteCapReport(const wchar_t* path);

// Set by ComputeCapTotals at the start of every dump, over every record
// (also the threads whose section is left out); read by the header and the
// percent columns. They keep their values until the next dump.
extern std::int32_t gTotalFunctions;
extern std::int64_t gTotalCalls;
extern std::int64_t gCountedCycles;  // counter units

// Holds gThreadTableLock, and each record's lock while reading it.
void ComputeCapTotals();

// The header's own lines, below the common ones: the elapsed and counted
// ticks and seconds and the two totals.
void WriteCapSummary(ReportWriter& out);

// The record's table, or nothing for a thread that never nested calls
// (deepest nesting 1 or less). Caller holds gThreadTableLock; this takes
// the record's lock while reading it.
void WriteThreadSection(ReportWriter& out, ThreadProfile& record, SymbolCaches& caches);

// The cell values, for counter units `cycles`.
// Whole milliseconds, halves rounded up, as a signed 32-bit integer.
std::int32_t CapMilliseconds(std::int64_t cycles);
// Share of gCountedCycles in percent, raised by half a unit of the printed
// decimal so that one-digit output rounds halves up; 0 when nothing was
// counted.
double CapPercent(std::int64_t cycles);
// Ticks per closed call, truncated; 0 for a function without closed calls.
std::int64_t CapTicksPerCall(std::int64_t selfCycles, std::int32_t count);
