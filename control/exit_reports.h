#pragma once
// The reports written when the process ends normally, for a program that
// never calls tupo itself: with `dump=FOLDER` in tupo_options, the end of
// the process writes what capture holds then, as DumpCAPTree, DumpCAPTrace,
// DumpCAP and DumpPoll would have written it at the program's last line.
#include <string>

// At load: remembers `folder`, made absolute against the current folder
// then, and makes it unless it exists (its parent must). Empty: no reports.
void PrepareExitReports(const std::wstring& folder);

// At the process's end, on the thread that ends it, after the system has
// ended every other thread and under the loader's lock. Stops what runs,
// begins the symbol session when InitProfiler never ran, and writes, into
// the folder:
//   call-tree.txt        with tree=on, when calls were booked;
//   trace.json           with trace=on;
//   call-attributed.txt  unless call-attributed capture is idle;
//   polling.txt          when polling ran (a Sampler exists).
// Nothing is discarded, whatever FMT_CLEAR says. Waits on nothing an ended
// thread may hold (platform/ending.h; tupo's own locks and records are taken
// over from a thread that ended holding them, capture/booking.h). Marks the
// process's end even without a folder.
void WriteExitReports();

// The file names, in the folder.
extern const wchar_t kExitCallTreeName[];
extern const wchar_t kExitTraceName[];
extern const wchar_t kExitCapReportName[];
extern const wchar_t kExitPollReportName[];
