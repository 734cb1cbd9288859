#pragma once
// Turns each thread's entry and exit events into per-function statistics.
// All values are raw time-stamp counter units; nothing here scales.
#include <cstdint>

#include "capture/thread_table.h"

// The three events of a thread's calls. `stackAddress` is the instrumented
// function's stack pointer at its call of the hook (0: unknown): frames
// remember it, so that an event shows which open calls an unwind (an
// exception, a longjmp) left without their exits, and those are closed at
// the event's stamp before it is booked. The stamp is the counter reading
// the handler took first.
//
// Each returns where the caller stores its final counter reading, which
// starts the next stretch of exclusive time once the bookkeeping is done
// (the trampolines take it last of all); null when there is nothing to
// store. Until then the place holds the event's own stamp.

// An entry event: `functionReturn` is the return address into the entered
// function (just behind its 5-byte call to the entry hook), `callSite` the
// return address into its caller or 0.
std::int64_t* RecordEntry(std::uint64_t functionReturn, std::uint64_t callSite, std::uint64_t stackAddress,
                          std::int64_t entryStamp);

// An entry event whose function could not be found (the stack walk
// failed). Nothing is booked for it, but its exit must still pair with it,
// or that exit would close the caller's frame instead.
std::int64_t* RecordUnidentifiedEntry(std::uint64_t stackAddress, std::int64_t entryStamp);

// An exit event.
std::int64_t* RecordExit(std::uint64_t stackAddress, std::int64_t exitStamp);

// The calling thread ends: its open calls end now. Its record (and so its
// statistics) stays; a later thread given the same id starts from an empty
// stack.
void RecordThreadEnd();

// StopCAP: closes every open frame of the record at `stopStamp`. Caller
// holds gThreadTableLock and the record's lock.
void CloseAllFrames(ThreadProfile& record, std::int64_t stopStamp);

// ClearCAP: discards the record's statistics and empties its frames. Caller
// holds gThreadTableLock and the record's lock.
void ResetCapture(ThreadProfile& record);
