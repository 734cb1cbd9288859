#pragma once
// Per-thread call records of call-attributed capture.
//
// Ownership: gThreadTable owns the records, a record its FunctionMap and
// its CallTree, the map its FunctionStats, each FunctionStats its
// CallerMap. The only other references into a record are its frames'
// `stats` and `node`, which point into the same record's map (std::map
// nodes never move) and tree (nor do tree nodes), and its index's slots,
// which point into the maps too.
//
// Everything a thread writes on its events (its record, the maps' nodes,
// the index, the tree) lies on cache lines of its own: threads that run
// side by side never write to one line.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>

#include "capture/booking.h"
#include "capture/call_site_index.h"
#include "capture/call_trace.h"
#include "capture/call_tree.h"
#include "capture/node_arena.h"
#include "platform/compiler.h"
#include "platform/thread.h"
#include "state/profiler_state.h"

// frames[0] is the sentinel, so at most 999 calls are open at once.
constexpr int kFrameCount = 1000;

// Calls per call site (the return address into the calling function).
using CallerMap = std::map<std::uint64_t, std::int32_t, std::less<std::uint64_t>,
                           ArenaAllocator<std::pair<const std::uint64_t, std::int32_t>>>;

struct FunctionStats {
  std::int32_t count = 0;       // closed calls
  std::int32_t openCount = 0;   // calls open on the thread's stack now
  std::int32_t recursions = 0;  // closed calls that had another call of this function open below
  std::int64_t selfCycles = 0;  // exclusive time of all closed calls
  std::int64_t hierCycles = 0;  // inclusive time of the closed outermost calls
  CallerMap callers;            // only counted while FMT_CALLERS is set
  // With time=samples the two times above are the sampler's, which alone
  // writes them (the owner only counts), and this marks the function as
  // booked in the sample being taken, so that a sample adds its inclusive
  // time once however often the function is on the stack.
  std::uint64_t sampleMark = 0;
  // The function's entry address (its key in the map), which a closed
  // call's event in the trace names.
  std::uint64_t address = 0;
};

// Keyed by the function's entry address.
using FunctionMap = std::map<std::uint64_t, FunctionStats, std::less<std::uint64_t>,
                             ArenaAllocator<std::pair<const std::uint64_t, FunctionStats>>>;

struct CallFrame {
  std::int64_t startStamp;  // start of the current stretch of exclusive time
  std::int64_t hierCycles;  // open: closed children's inclusive time; closed: its own
  std::int64_t selfCycles;  // exclusive time so far
  FunctionStats* stats;     // null in the sentinel
  // The function's stack pointer at its call of the entry hook; 0 when not
  // known. An inner call's is lower than its caller's.
  std::uint64_t stackAddress;
  // Its node in the record's call tree; null while the tree is off. The
  // sentinel's is the tree's root once an outermost call was booked there.
  CallTreeNode* node;
  // With time=samples: the number of the push that wrote the frame (the
  // record's `pushes` after it), written before everything else of the
  // frame, so that the sampler can tell a frame rewritten while it read it.
  std::uint64_t serial;
};

// What the sampler of time=samples keeps of a thread (capture/time_sampler.h).
// Written by the sampler, and by the controller and a thread that gets the
// record while the sampler is kept out (gThreadTableLock); on lines of its
// own, away from the owner's.
struct alignas(64) SampledTime {
  // The counter when the thread was last sampled, or when its time began:
  // the next sample weighs the time since. It belongs to capture run `run`
  // (see StartTimeSamples); a record not sampled in the current run begins
  // at the run's start or at `takenUp`, whichever is later.
  std::int64_t last = 0;
  std::uint32_t run = 0;
  std::int64_t takenUp = 0;  // the counter when the thread got the record
  // Samples of the thread while it was inside instrumented code, by what
  // they found: booked to its functions, inside a hook (booked to none), or
  // a stack that changed under every reading (booked to none).
  std::int64_t booked = 0;
  std::int64_t inHooks = 0;
  std::int64_t unread = 0;
  // The time of those inside a hook and of those unread (booked to no
  // function), counter units.
  std::int64_t hookCycles = 0;
  std::int64_t unreadCycles = 0;
  // The longest time between two of the thread's samples, counter units: no
  // booking is off by more than that at any moment.
  std::int64_t longestGap = 0;
  // The current sample's mark (FunctionStats::sampleMark).
  std::uint64_t mark = 0;
};

struct ThreadProfile {
  // Where the maps' nodes come from; released when the maps are emptied.
  NodeArena nodes;
  FunctionMap functions = FunctionMap(FunctionMap::allocator_type(&nodes));
  std::uint32_t threadId = 0;
  CallFrame frames[kFrameCount] = {};
  CallFrame* top = frames;
  // With time=samples: pushes so far (CallFrame::serial), stored after the
  // frame is the top.
  std::uint64_t pushes = 0;
  // Calls open beyond what the frames can hold, or whose statistics could
  // not be allocated. They are not booked; their exits only count this down,
  // so the frames below stay paired with their own exits.
  std::int32_t unbookedDepth = 0;
  // The stack address of the outermost of them.
  std::uint64_t unbookedStack = 0;
  // Set by the owner while it adds to one of the record's structures
  // (booking.h, rule 5): a node made apart linked into the functions or into
  // the call sites of `insertingInto`, the index, or the tree.
  enum class Inserting : std::uint8_t { kNothing, kFunction, kCallSite, kIndex, kTreeNode };
  Inserting inserting = Inserting::kNothing;
  FunctionStats* insertingInto = nullptr;
  // Who may touch the record, and when (see booking.h).
  RecordAccess access;
  // The event path's way into `functions` and their call sites.
  CallSiteIndex sites;
  // The calling-context tree, with tree=on; empty otherwise.
  CallTree tree;
  // The sampler's, with time=samples.
  SampledTime sampled;
  // With trace=on: the timeline of the thread's calls, and where each open
  // frame's call began on it (capture/call_trace.h); written with the frame,
  // before it becomes the top. Last, away from what the hooks' fast path
  // reads (capture/hook_layout.h).
  CallTrace trace;
  std::int64_t frameBegins[kFrameCount] = {};
  // With trace=on: the name the thread had when it ended (the system's
  // description of it, cut to the room), for the trace of a thread the
  // system no longer knows. Written by the owner at its end under the
  // record's lock, the length last.
  static constexpr std::uint32_t kNameRoom = 64;
  wchar_t endedName[kNameRoom] = {};
  std::uint32_t endedNameLength = 0;

  // On lines of its own (see above).
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* memory) noexcept;
};

// The owner's mark on its record while it adds to `what` (booking.h, rule
// 5): the stores in this order, so that a record whose owner ended shows
// what it was in the middle of.
class RecordAddition {
 public:
  TUPO_NEVER_INSTRUMENT RecordAddition(ThreadProfile& record, ThreadProfile::Inserting what,
                                       FunctionStats* into = nullptr)
      : record_(record) {
    record_.insertingInto = into;
    record_.inserting = what;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  TUPO_NEVER_INSTRUMENT ~RecordAddition() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    record_.inserting = ThreadProfile::Inserting::kNothing;
  }
  RecordAddition(const RecordAddition&) = delete;
  RecordAddition& operator=(const RecordAddition&) = delete;

 private:
  ThreadProfile& record_;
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

// Each thread remembers its record in a thread slot, so that the hooks find
// it without taking gThreadTableLock on every event. The slot holds null
// (not looked up yet), kNotInTable (an exit looked and found nothing: the
// next entry looks again), kLookingUp while the thread's own lookup runs
// (an event arriving then can only come from inside the lookup, see
// booking.h, and finds no record), or the record. Entries are never removed
// while the library is loaded, so a remembered record stays valid; a new
// thread that reuses an old id starts with an empty slot and finds the old
// entry in the table.
namespace thread_slot {
inline void* const kNotInTable = reinterpret_cast<void*>(1);
inline void* const kLookingUp = reinterpret_cast<void*>(2);
TUPO_NEVER_INSTRUMENT inline bool HoldsRecord(void* slot) { return reinterpret_cast<std::uintptr_t>(slot) > 2; }
}  // namespace thread_slot

// The slow ways of the two lookups below: the table, under its lock.
ThreadProfile* TakeUpProfileForEntry(void* slot);
ThreadProfile* TakeUpProfileForExit();

// The calling thread's record, created on its first entry event; null when
// memory for it cannot be had (the next entry tries again). A thread that
// gets a record, a new one or the one an ended thread with the same id
// left, is restricted to the first processor unless the options keep it
// where it is.
TUPO_NEVER_INSTRUMENT inline ThreadProfile* FindOrCreateProfile() {
  void* slot = platform::GetThreadSlot();
  if (thread_slot::HoldsRecord(slot)) return static_cast<ThreadProfile*>(slot);
  return TakeUpProfileForEntry(slot);
}
// The calling thread's record for an exit event, or null: an exit creates
// nothing, so a thread whose first events are exits (it was inside
// instrumented code when capture started) is recorded from its next entry.
TUPO_NEVER_INSTRUMENT inline ThreadProfile* LookupProfile() {
  void* slot = platform::GetThreadSlot();
  if (thread_slot::HoldsRecord(slot)) return static_cast<ThreadProfile*>(slot);
  return slot == nullptr ? TakeUpProfileForExit() : nullptr;
}
// The calling thread's record if it has one, without asking the table.
TUPO_NEVER_INSTRUMENT inline ThreadProfile* OwnProfile() {
  void* slot = platform::GetThreadSlot();
  return thread_slot::HoldsRecord(slot) ? static_cast<ThreadProfile*>(slot) : nullptr;
}

// The statistics of `address` in the record, created empty when absent;
// null when memory cannot be had. Only the record's own thread calls it.
FunctionStats* FindOrCreateStats(ThreadProfile& record, std::uint64_t address);
// Adds one call from `callSite` to `stats` of the record; a counter that
// cannot be allocated is skipped. Returns the counter, or null.
std::int32_t* CountCaller(ThreadProfile& record, FunctionStats& stats, std::uint64_t callSite);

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
