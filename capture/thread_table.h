#pragma once
// Per-thread call records of call-attributed capture.
//
// Ownership: gThreadTable owns the records, a record its FunctionMap, the
// map its FunctionStats, each FunctionStats its CallerMap. The only other
// references into a record are its frames' `stats`, which point into the
// same record's map (std::map nodes never move).
#include <cstdint>
#include <map>

#include "capture/booking.h"
#include "platform/compiler.h"
#include "state/profiler_state.h"

// frames[0] is the sentinel, so at most 999 calls are open at once.
constexpr int kFrameCount = 1000;

// Calls per call site (the return address into the calling function).
using CallerMap = std::map<std::uint64_t, std::int32_t>;

struct FunctionStats {
  std::int32_t count = 0;       // closed calls
  std::int32_t openCount = 0;   // calls open on the thread's stack now
  std::int32_t recursions = 0;  // closed calls that had another call of this function open below
  std::int64_t selfCycles = 0;  // exclusive time of all closed calls
  std::int64_t hierCycles = 0;  // inclusive time of the closed outermost calls
  CallerMap callers;            // only counted while FMT_CALLERS is set
};

// Keyed by the function's entry address.
using FunctionMap = std::map<std::uint64_t, FunctionStats>;

struct CallFrame {
  std::int64_t startStamp;  // start of the current stretch of exclusive time
  std::int64_t hierCycles;  // open: closed children's inclusive time; closed: its own
  std::int64_t selfCycles;  // exclusive time so far
  FunctionStats* stats;     // null in the sentinel
  // The function's stack pointer at its call of the entry hook; 0 when not
  // known. An inner call's is lower than its caller's.
  std::uint64_t stackAddress;
};

struct ThreadProfile {
  FunctionMap functions;
  std::uint32_t threadId = 0;
  CallFrame frames[kFrameCount] = {};
  CallFrame* top = frames;
  // Calls open beyond what the frames can hold, or whose statistics could
  // not be allocated. They are not booked; their exits only count this down,
  // so the frames below stay paired with their own exits.
  std::int32_t unbookedDepth = 0;
  // The stack address of the outermost of them.
  std::uint64_t unbookedStack = 0;
  // Set by the owner while it links a new entry into one of the record's
  // maps (booking.h, rule 5): the functions, or the call sites of
  // `insertingInto`.
  enum class Inserting : std::uint8_t { kNothing, kFunction, kCallSite };
  Inserting inserting = Inserting::kNothing;
  FunctionStats* insertingInto = nullptr;
  // Who may touch the record, and when (see booking.h).
  RecordAccess access;
};

// Makes whole a record whose owner ended in the middle of an event (booking.h,
// rule 5); called with the record held (RecordGuard, or a new owner taking it
// up under gThreadTableLock). Defined with the bookings, in attribution.cpp.
void SettleInterruptedEvent(ThreadProfile& record);

// Thread id (ascending) to record, never null. Entries are only added.
using ThreadTable = std::map<std::uint32_t, ThreadProfile*>;

// Guarded by gThreadTableLock. Never destroyed: the process's end reclaims
// it, and a destructor would be one more thing to run at an exit whose
// other threads Wine has ended wherever they were (see OnProcessDetach).
extern ThreadTable& gThreadTable;

// At load, after gThreadTableLock exists: an empty table. Returns false when
// the per-thread slot cannot be had.
bool OpenThreadTable();
// At unload: frees every record. No instrumented code runs any more.
void CloseThreadTable();

// The calling thread's record, created on its first entry event; null when
// memory for it cannot be had (the next entry tries again). A thread that
// takes up a record, its own new one or one an ended thread of the same id
// left, is restricted to the first processor unless the options keep it
// where it is.
ThreadProfile* FindOrCreateProfile();
// The calling thread's record for an exit event, or null: an exit creates
// nothing, so a thread whose first events are exits (it was inside
// instrumented code when capture started) is recorded from its next entry.
ThreadProfile* LookupProfile();
// The calling thread's record if it has taken one up, without asking the
// table.
ThreadProfile* OwnProfile();

// The statistics of `address` in the record, created empty when absent;
// null when memory cannot be had. Only the record's own thread calls it.
FunctionStats* FindOrCreateStats(ThreadProfile& record, std::uint64_t address);
// Adds one call from `callSite` to `stats` of the record; a counter that
// cannot be allocated is skipped.
void CountCaller(ThreadProfile& record, FunctionStats& stats, std::uint64_t callSite);

// Frees everything the record owns; the caller frees the record.
void DestroyProfile(ThreadProfile& record);

// The deepest nesting the thread has reached since its record was created or
// last emptied: frames keep their contents when popped, so this is the
// number of consecutive frames from frames[1] up that have statistics.
int DeepestNesting(const ThreadProfile& record);

// Visits every record in ascending thread-id order. Hold gThreadTableLock.
template <typename Visit>
void ForEachProfile(Visit visit) {
  for (auto& entry : gThreadTable) visit(*entry.second);
}
