// ClearPoll and DumpPoll in the static library, where no library can be
// unloaded under a call (tupo.dll's are stubs; see poll_control.h).
#include "control/poll_control.h"
#include "tupo.h"

void ClearPoll() { ClearPollBody(); }
int DumpPoll(const wchar_t* path) { return DumpPollBody(path); }
