#include "capture/thread_table.h"

#include <atomic>
#include <new>
#include <utility>

#include "capture/time_sampler.h"
#include "platform/affinity.h"
#include "platform/compiler.h"
#include "platform/thread.h"
#include "state/profiler_state.h"

namespace {
// The table itself lies in the library's image, made at load and never
// destroyed (thread_table.h); CloseThreadTable empties it, so a FreeLibrary
// leaves none of it on the heap.
alignas(ThreadTable) unsigned char gThreadTableStorage[sizeof(ThreadTable)];
}  // namespace
ThreadTable& gThreadTable = *new (gThreadTableStorage) ThreadTable;

namespace {

using thread_slot::kLookingUp;
using thread_slot::kNotInTable;

TUPO_NEVER_INSTRUMENT ThreadProfile* Remember(ThreadProfile* record) {
  platform::SetThreadSlot(record);
  return record;
}

// A thread that gets a record: all of its counter readings should come
// from one processor. A process already confined to the first one is left
// alone.
TUPO_NEVER_INSTRUMENT void SettleOnProcessor() {
  if (gCaptureOptions.restrictToFirstProcessor && platform::ProcessAffinityMask() != 1)
    platform::RestrictCurrentThreadToFirstProcessor();
}

// A new thread with an ended thread's id continues its record; whatever that
// thread was in the middle of is settled first (booking.h, rule 5).
TUPO_NEVER_INSTRUMENT ThreadProfile* TakeUp(ThreadProfile* record) {
  const platform::ThreadIdentity self = platform::CurrentThreadIdentity();
  if (!platform::SameThread(record->access.owner, self)) {
    if (ClearWhatAnEndedOwnerLeft(record->access)) SettleInterruptedEvent(*record);
    record->access.owner = self;
    if (gCaptureOptions.time == TimeSource::kSamples) BeginSampledThread(*record);
  }
  SettleOnProcessor();
  return Remember(record);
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

void* ThreadProfile::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return AllocateOwnLines(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void ThreadProfile::operator delete(void* memory) noexcept { FreeOwnLines(memory); }

TUPO_NEVER_INSTRUMENT ThreadProfile* TakeUpProfileForEntry(void* slot) {
  if (slot == kLookingUp) return nullptr;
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
  if (gCaptureOptions.time == TimeSource::kSamples) BeginSampledThread(*record);
  try {
    gThreadTable.emplace(id, record);
  } catch (const std::bad_alloc&) {
    delete record;
    return Remember(nullptr);
  }
  SettleOnProcessor();
  return Remember(record);
}

TUPO_NEVER_INSTRUMENT ThreadProfile* TakeUpProfileForExit() {
  platform::SetThreadSlot(kLookingUp);
  platform::LockGuard guard(gThreadTableLock, platform::LockGuard::Quietly{});
  auto found = gThreadTable.find(platform::CurrentThreadId());
  if (found == gThreadTable.end()) {
    platform::SetThreadSlot(kNotInTable);
    return nullptr;
  }
  return TakeUp(found->second);
}

// A node is made apart, then linked in under the record's mark (booking.h,
// rule 5): an owner that ends while it makes one leaves the maps whole; one
// that ends while it links leaves that map to be set aside.
namespace {

template <typename Map, typename... Args>
TUPO_NEVER_INSTRUMENT bool MakeNode(Map& made, Args&&... args) {
  try {
    made.emplace(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

template <typename Map>
TUPO_NEVER_INSTRUMENT typename Map::iterator Link(ThreadProfile& record, ThreadProfile::Inserting what,
                                                  FunctionStats* into, Map& map, typename Map::iterator hint,
                                                  Map& made) {
  const RecordAddition linking(record, what, into);
  return map.insert(hint, made.extract(made.begin()));  // allocates nothing
}

}  // namespace

TUPO_NEVER_INSTRUMENT FunctionStats* FindOrCreateStats(ThreadProfile& record, std::uint64_t address) {
  auto place = record.functions.lower_bound(address);
  if (place != record.functions.end() && place->first == address) return &place->second;
  FunctionMap made(record.functions.get_allocator());
  if (!MakeNode(made, address,
                FunctionStats{0, 0, 0, 0, 0, CallerMap(CallerMap::allocator_type(&record.nodes)), 0, address}))
    return nullptr;
  return &Link(record, ThreadProfile::Inserting::kFunction, nullptr, record.functions, place, made)->second;
}

TUPO_NEVER_INSTRUMENT std::int32_t* CountCaller(ThreadProfile& record, FunctionStats& stats, std::uint64_t callSite) {
  auto place = stats.callers.lower_bound(callSite);
  if (place == stats.callers.end() || place->first != callSite) {
    CallerMap made(stats.callers.get_allocator());
    if (!MakeNode(made, callSite, 0)) return nullptr;
    place = Link(record, ThreadProfile::Inserting::kCallSite, &stats, stats.callers, place, made);
  }
  ++place->second;
  return &place->second;
}

void DestroyProfile(ThreadProfile& record) {
  record.sites.ForgetStatistics();
  record.functions.clear();
  record.nodes.Release();
}

int DeepestNesting(const ThreadProfile& record) {
  int depth = 0;
  while (depth + 1 < kFrameCount && record.frames[depth + 1].stats != nullptr) ++depth;
  return depth;
}
