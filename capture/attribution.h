#pragma once
// Turns each thread's entry and exit events into per-function statistics.
// All values are raw time-stamp counter units; nothing here scales.
#include <cstdint>

#include "capture/thread_table.h"

// An entry event: `functionReturn` is the return address into the entered
// function (just behind its 5-byte call to the entry hook), `callSite` the
// return address into its caller or 0, `entryStamp` the counter reading the
// entry handler took first.
void RecordEntry(std::uint64_t functionReturn, std::uint64_t callSite, std::int64_t entryStamp);

// An entry event whose function could not be found (the stack walk
// failed). Nothing is booked for it, but its exit must still pair with it,
// or that exit would close the caller's frame instead.
void RecordUnidentifiedEntry(std::int64_t entryStamp);

// An exit event with the counter reading the exit handler took first.
void RecordExit(std::int64_t exitStamp);

// StopCAP: closes every open frame of the record at `stopStamp`. Caller
// holds gThreadTableLock and the record's lock.
void CloseAllFrames(ThreadProfile& record, std::int64_t stopStamp);

// ClearCAP: discards the record's statistics and empties its frames. Caller
// holds gThreadTableLock and the record's lock.
void ResetCapture(ThreadProfile& record);
