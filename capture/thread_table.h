#pragma once
// Per-thread call records of call-attributed capture.
//
// Ownership: gThreadTable owns the records, a record its FunctionMap, the
// map its FunctionStats, each FunctionStats its CallerMap. The only other
// references into a record are its frames' `stats`, which point into the
// same record's map (std::map nodes never move).
#include <atomic>
#include <cstdint>
#include <map>
#include <thread>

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

// Keeps a record's own thread and the walkers (StopCAP, ClearCAP, the
// report) off the record at the same time while capture is not running: the
// walkers take it per record, the owner for an event that finds capture not
// running (one the hooks admitted just before a stop or a clear). While
// capture runs the owner books under its busy mark instead (see
// attribution.cpp). Contention happens only with a walker, which holds it
// briefly except while the report writes that record.
//
// It knows which side holds it. The owner finding it held by itself at the
// start of an event means the event comes from inside its own handling of
// one (the library built with the hooks by mistake, or a template it
// instantiates): such an event is not booked, so the hooks never call
// themselves back.
class RecordLock {
 public:
  // False, and the lock stays as it was, when the owner holds it already.
  TUPO_NEVER_INSTRUMENT bool EnterAsOwner() {
    for (;;) {
      const std::uint8_t was = holder_.exchange(kOwner, std::memory_order_acquire);
      if (was == kFree) return true;
      if (was == kOwner) return false;
      // A walker holds it. The exchange wrote over its mark, which only the
      // owner reads, and only here: the walker's leave frees it all the same.
      while (holder_.load(std::memory_order_relaxed) != kFree) std::this_thread::yield();
    }
  }
  // Walkers never write over a mark: an owner waiting on one must not take
  // it for its own.
  TUPO_NEVER_INSTRUMENT void EnterAsWalker() {
    std::uint8_t expected = kFree;
    while (!holder_.compare_exchange_weak(expected, kWalker, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      while (holder_.load(std::memory_order_relaxed) != kFree) std::this_thread::yield();
      expected = kFree;
    }
  }
  TUPO_NEVER_INSTRUMENT void Leave() { holder_.store(kFree, std::memory_order_release); }

 private:
  enum : std::uint8_t { kFree, kOwner, kWalker };
  std::atomic<std::uint8_t> holder_{kFree};
};

// The owner's hold on its record for an event while capture is not running;
// not held for an event from inside the owner's own handling of one, which
// must then book nothing.
class BookingGuard {
 public:
  TUPO_NEVER_INSTRUMENT explicit BookingGuard(RecordLock& lock) : lock_(lock), held_(lock.EnterAsOwner()) {}
  TUPO_NEVER_INSTRUMENT ~BookingGuard() {
    if (held_) lock_.Leave();
  }
  bool held() const { return held_; }
  BookingGuard(const BookingGuard&) = delete;
  BookingGuard& operator=(const BookingGuard&) = delete;

 private:
  RecordLock& lock_;
  const bool held_;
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
  // Set by the record's own thread while it books an event with capture
  // running, without the lock (see attribution.cpp); walkers wait for it to
  // drop.
  std::atomic<std::uint8_t> busy{0};
  // Taken by walkers, and by the record's own thread for an event that finds
  // capture not running.
  RecordLock lock;
};

// A walker's hold on one record: its lock, and the end of a booking the
// record's own thread began while capture still ran. Walkers change the
// state and pass platform::HeavyBarrier() before they take it.
class RecordGuard {
 public:
  explicit RecordGuard(ThreadProfile& record) : record_(record) {
    record_.lock.EnterAsWalker();
    while (record_.busy.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  ~RecordGuard() { record_.lock.Leave(); }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;

 private:
  ThreadProfile& record_;
};

// Thread id (ascending) to record, never null. Entries are only added.
using ThreadTable = std::map<std::uint32_t, ThreadProfile*>;

// Guarded by gThreadTableLock.
extern ThreadTable gThreadTable;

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
// Adds one call from `callSite`; a counter that cannot be allocated is
// skipped.
void CountCaller(FunctionStats& stats, std::uint64_t callSite);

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
