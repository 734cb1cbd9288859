#pragma once
// The call tree file (DumpCAPTree): the common header titled "Call tree
// summary", the module list, one section per thread with a tree, and the
// line with the dump's own duration.
//
// A section, in ascending thread-id order:
//
//   -------------------------------------------------------------------------------
//   Tree for thread	4711
//   Calls booked to a shorter path	12        (only when there were any)
//   Depth	Calls	SelfTicks	HierTicks	Function	Module
//       1	    1	      12	    5000	Main	app!C:\src\app.cpp@10
//       2	    3	    1200	    1800	Parse	app!C:\src\parse.cpp@40
//   (an empty line)
//
// One row per node, depth first, a node's children in ascending address
// order; the name cells as in the call-attributed report.
#include "capture/thread_table.h"
#include "report/report_file.h"
#include "symbols/symbol_caches.h"

// Writes the file to `path` from the trees as they are (capture stopped),
// and changes no data. 1 when it was written; 0 when no thread has a tree
// (nothing is then created), when the file cannot be opened (nor then),
// when a write, a flush or the close failed, or when memory ran out while
// writing (the file then holds what reached it).
int WriteCallTreeReport(const wchar_t* path);

// Whether any record holds a tree. Takes gThreadTableLock and each
// record's guard.
bool AnyCallTree();

// The record's section, or nothing for a thread without a tree. Caller
// holds gThreadTableLock; this takes the record's guard while reading it.
void WriteTreeSection(ReportWriter& out, ThreadProfile& record, SymbolCaches& caches);
