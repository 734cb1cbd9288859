#pragma once
// ClearPoll and DumpPoll end the sampler thread, and the sampler thread holds
// a reference to tupo.dll while it runs (it ends with FreeLibraryAndExitThread).
// A host that calls them after its own FreeLibrary has no reference left but
// that one: the thread's end would then unload the library under the call.
// So tupo.dll enters them through stubs that hold a reference of their own
// for the call and give it back by jumping to FreeLibrary, which returns
// straight to the host, with no code of the library left to return to
// (platform/win/held_calls_x64.S). The static library calls them plainly
// (poll_entry.cpp).
#include <cstdint>

void ClearPollBody();
// DumpPoll. When it discards the Sampler its result is 1; the stub relies on
// that (FreeLibrary's own result, TRUE, is what the host then gets).
int DumpPollBody(const wchar_t* path);

// The polling report of the Sampler as it stands (polling stopped), without
// discarding anything whatever FMT_CLEAR says: DumpPoll's report, and the
// one written at the process's end. 1 when it was written.
int WritePollingAsItStands(const wchar_t* path);
