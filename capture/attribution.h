#pragma once
// Turns each thread's entry and exit events into per-function statistics.
// All values are raw time-stamp counter units; nothing here scales.
#include <cstdint>

#include "capture/hook_abi_x64.h"
#include "capture/thread_table.h"
#include "platform/stack_walk.h"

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

// The stack walk of one entry, as the entry handler makes it (under
// gSymbolLock): true with the function and the call site it found, false
// when it found no function. `answer.lasting` says whether the answer holds
// for every entry with the same stack words until the next unload.
using EntryWalk = bool (*)(const void* context, platform::EntryWalk& answer);

// An entry event of the default entry mode, whose function and call site
// the stack walk gives. The walk's answer depends on the entry's two stack
// words alone (`words`: they are what the walk's second and third steps
// find, unless a step fails), so the thread walks the first entry with each
// pair and books later ones from the words as that walk said: with the
// call site, without it, or not at all. `epoch` is the number of unloads as
// of now (platform::WalkAnswersEpoch): when it moves, code may have left
// addresses, and every pair is walked again. `walk(context, ...)` walks.
std::int64_t* RecordWalkedEntry(const HookEntryWords& words, std::uint32_t epoch, EntryWalk walk,
                                const void* context, std::uint64_t stackAddress, std::int64_t entryStamp);

// An entry event whose function could not be found (the stack walk
// failed). Nothing is booked for it, but its exit must still pair with it,
// or that exit would close the caller's frame instead.
std::int64_t* RecordUnidentifiedEntry(std::uint64_t stackAddress, std::int64_t entryStamp);

// An exit event.
std::int64_t* RecordExit(std::uint64_t stackAddress, std::int64_t exitStamp);

// The same events with time=samples (capture/time_sampler.h): the hooks read
// no counter, and the bookings only count; the times are the sampler's.
// Each marks the record as inside a hook for the whole event.
void RecordSampledEntry(std::uint64_t functionReturn, std::uint64_t callSite, std::uint64_t stackAddress);
void RecordSampledWalkedEntry(const HookEntryWords& words, std::uint32_t epoch, EntryWalk walk, const void* context,
                              std::uint64_t stackAddress);
void RecordSampledUnidentifiedEntry(std::uint64_t stackAddress);
void RecordSampledExit(std::uint64_t stackAddress);

// Sets the hooks' way (CaptureOptions::hooks) for the time source, entry
// mode and tree chosen; after any change of those, with capture not running.
void ChooseHookPath();

// The load's measurement of the hooks' residue (residue.h): an entry and an
// exit booked into `record`, the measurement's own, as capture books them,
// whatever the state.
std::int64_t* RecordProbeEntry(ThreadProfile& record, std::uint64_t functionReturn, std::uint64_t callSite,
                               std::uint64_t stackAddress, std::int64_t entryStamp);
std::int64_t* RecordProbeExit(ThreadProfile& record, std::uint64_t stackAddress, std::int64_t exitStamp);

// The calling thread ends: its open calls end now. Its record (and so its
// statistics) stays; a later thread given the same id starts from an empty
// stack.
void RecordThreadEnd();

// StopCAP: closes every open frame of the record at `stopStamp` (with
// time=samples only counts them). Caller holds gThreadTableLock and the
// record's lock.
void CloseAllFrames(ThreadProfile& record, std::int64_t stopStamp);

// ClearCAP: discards the record's statistics and empties its frames. Caller
// holds gThreadTableLock and the record's lock.
void ResetCapture(ThreadProfile& record);
