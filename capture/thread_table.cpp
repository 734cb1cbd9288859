#include "capture/thread_table.h"

#include <atomic>
#include <new>

#include "platform/affinity.h"
#include "platform/compiler.h"
#include "platform/thread.h"
#include "state/profiler_state.h"

ThreadTable& gThreadTable = *new ThreadTable;

namespace {

// Each thread remembers its record in a thread slot, so that the hooks
// find it without taking gThreadTableLock on every event. The slot holds
// null (not looked up yet), kNotInTable (an exit looked and found nothing:
// the next entry looks again), kLookingUp while the thread's own lookup
// runs (an event arriving then can only come from inside the lookup, see
// RecordLock, and finds no record), or the record. Entries are never
// removed while the library is loaded, so a remembered record stays valid;
// a new thread that reuses an old id starts with an empty slot and finds the
// old entry in the table.
char gNotInTableMarker;
char gLookingUpMarker;
void* const kNotInTable = &gNotInTableMarker;
void* const kLookingUp = &gLookingUpMarker;

TUPO_NEVER_INSTRUMENT ThreadProfile* Remember(ThreadProfile* record) {
  platform::SetThreadSlot(record);
  return record;
}

// The record the slot holds, or null.
TUPO_NEVER_INSTRUMENT ThreadProfile* RecordIn(void* slot) {
  return slot == kNotInTable || slot == kLookingUp ? nullptr : static_cast<ThreadProfile*>(slot);
}

// A thread taking up a record: all of its counter readings should come
// from one processor. A process already confined to the first one is left
// alone.
TUPO_NEVER_INSTRUMENT void SettleOnProcessor() {
  if (gCaptureOptions.restrictToFirstProcessor && platform::ProcessAffinityMask() != 1)
    platform::RestrictCurrentThreadToFirstProcessor();
}

// A new thread with an ended thread's id takes up its record; whatever that
// thread was in the middle of is settled first (booking.h, rule 5).
TUPO_NEVER_INSTRUMENT ThreadProfile* TakeUp(ThreadProfile* record) {
  const platform::ThreadIdentity self = platform::CurrentThreadIdentity();
  if (!platform::SameThread(record->access.owner, self)) {
    if (ClearWhatAnEndedOwnerLeft(record->access)) SettleInterruptedEvent(*record);
    record->access.owner = self;
  }
  SettleOnProcessor();
  return Remember(record);
}

// Links `node` into `map` at `hint` with the record's marks around it: only
// the linking can leave the map half-changed, since the node was made apart.
template <typename Map>
TUPO_NEVER_INSTRUMENT typename Map::iterator Link(ThreadProfile& record, ThreadProfile::Inserting what,
                                                  FunctionStats* into, Map& map, typename Map::iterator hint,
                                                  typename Map::node_type node) {
  record.insertingInto = into;
  record.inserting = what;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // stores in this order, for an ended owner's record
  auto place = map.insert(hint, std::move(node));
  std::atomic_signal_fence(std::memory_order_seq_cst);
  record.inserting = ThreadProfile::Inserting::kNothing;
  return place;
}

}  // namespace

bool OpenThreadTable() {
  gThreadTable.clear();
  return platform::CreateThreadSlot();
}

void CloseThreadTable() {
  for (auto& entry : gThreadTable) {
    DestroyProfile(*entry.second);
    delete entry.second;
  }
  gThreadTable.clear();
  platform::DestroyThreadSlot();
}

TUPO_NEVER_INSTRUMENT ThreadProfile* FindOrCreateProfile() {
  void* slot = platform::GetThreadSlot();
  if (slot != nullptr && slot != kNotInTable) return RecordIn(slot);

  platform::SetThreadSlot(kLookingUp);
  platform::LockGuard guard(gThreadTableLock, platform::LockGuard::Quietly{});
  const std::uint32_t id = platform::CurrentThreadId();
  auto found = gThreadTable.find(id);
  if (found != gThreadTable.end()) return TakeUp(found->second);  // a new thread with an ended thread's id

  // Without memory for the record or its entry the event is dropped and
  // nothing is added: the thread's next entry event tries again.
  ThreadProfile* record = new (std::nothrow) ThreadProfile;
  if (record == nullptr) return Remember(nullptr);
  record->threadId = id;
  record->access.owner = platform::CurrentThreadIdentity();
  try {
    gThreadTable.emplace(id, record);
  } catch (const std::bad_alloc&) {
    delete record;
    return Remember(nullptr);
  }
  SettleOnProcessor();
  return Remember(record);
}

TUPO_NEVER_INSTRUMENT ThreadProfile* LookupProfile() {
  void* slot = platform::GetThreadSlot();
  if (slot != nullptr) return RecordIn(slot);

  platform::SetThreadSlot(kLookingUp);
  platform::LockGuard guard(gThreadTableLock, platform::LockGuard::Quietly{});
  auto found = gThreadTable.find(platform::CurrentThreadId());
  if (found == gThreadTable.end()) {
    platform::SetThreadSlot(kNotInTable);
    return nullptr;
  }
  return TakeUp(found->second);
}

TUPO_NEVER_INSTRUMENT ThreadProfile* OwnProfile() { return RecordIn(platform::GetThreadSlot()); }

// New entries are made in a map of their own and then linked into the
// record's (see Link).
TUPO_NEVER_INSTRUMENT FunctionStats* FindOrCreateStats(ThreadProfile& record, std::uint64_t address) {
  auto place = record.functions.lower_bound(address);
  if (place != record.functions.end() && place->first == address) return &place->second;
  FunctionMap made;
  try {
    made.emplace(address, FunctionStats{});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  place = Link(record, ThreadProfile::Inserting::kFunction, nullptr, record.functions, place,
               made.extract(made.begin()));
  return &place->second;
}

TUPO_NEVER_INSTRUMENT void CountCaller(ThreadProfile& record, FunctionStats& stats, std::uint64_t callSite) {
  auto place = stats.callers.lower_bound(callSite);
  if (place == stats.callers.end() || place->first != callSite) {
    CallerMap made;
    try {
      made.emplace(callSite, 0);
    } catch (const std::bad_alloc&) {
      return;
    }
    place = Link(record, ThreadProfile::Inserting::kCallSite, &stats, stats.callers, place,
                 made.extract(made.begin()));
  }
  ++place->second;
}

void DestroyProfile(ThreadProfile& record) { record.functions.clear(); }

int DeepestNesting(const ThreadProfile& record) {
  int depth = 0;
  while (depth + 1 < kFrameCount && record.frames[depth + 1].stats != nullptr) ++depth;
  return depth;
}
