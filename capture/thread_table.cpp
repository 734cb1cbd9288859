#include "capture/thread_table.h"

#include <new>

#include "platform/affinity.h"
#include "platform/compiler.h"
#include "platform/thread.h"

ThreadTable gThreadTable;

namespace {

// Each thread remembers its entry in a thread slot, so that the hooks find
// the record without taking gThreadTableLock on every event. The slot holds
// null (not looked up yet), kNoRecord, the record, or kLookingUp while the
// thread's own lookup runs: an event arriving then can only come from inside
// the lookup (see RecordLock) and finds no record. Entries are never
// removed while the library is loaded, so a remembered record stays valid; a
// new thread that reuses an old id starts with an empty slot and finds the
// old entry in the table, as it would without the slot.
char gNoRecordMarker;
char gLookingUpMarker;
void* const kNoRecord = &gNoRecordMarker;
void* const kLookingUp = &gLookingUpMarker;

TUPO_NEVER_INSTRUMENT ThreadProfile* Remember(ThreadProfile* record) {
  platform::SetThreadSlot(record ? static_cast<void*>(record) : kNoRecord);
  return record;
}

// Returns true and sets `record` when the slot already knows the answer.
TUPO_NEVER_INSTRUMENT bool Remembered(ThreadProfile*& record) {
  void* slot = platform::GetThreadSlot();
  if (slot == nullptr) return false;
  record = slot == kNoRecord || slot == kLookingUp ? nullptr : static_cast<ThreadProfile*>(slot);
  return true;
}

// What the slot holds after a lookup that could not decide (no memory): the
// next event asks again.
TUPO_NEVER_INSTRUMENT ThreadProfile* Undecided() {
  platform::SetThreadSlot(nullptr);
  return nullptr;
}

}  // namespace

bool OpenThreadTable() {
  gThreadTable.clear();
  return platform::CreateThreadSlot();
}

void CloseThreadTable() {
  for (auto& entry : gThreadTable) {
    if (entry.second == nullptr) continue;
    DestroyProfile(*entry.second);
    delete entry.second;
    entry.second = nullptr;
  }
  gThreadTable.clear();
  platform::DestroyThreadSlot();
}

TUPO_NEVER_INSTRUMENT ThreadProfile* FindOrCreateProfile() {
  ThreadProfile* record;
  if (Remembered(record)) return record;

  platform::SetThreadSlot(kLookingUp);
  platform::LockGuard guard(gThreadTableLock);
  const std::uint32_t id = platform::CurrentThreadId();
  auto found = gThreadTable.find(id);
  if (found != gThreadTable.end()) return Remember(found->second);

  // Without memory for the record or its entry the event is dropped and
  // nothing is added: the thread's next entry event tries again.
  record = new (std::nothrow) ThreadProfile;
  if (record == nullptr) return Undecided();
  record->threadId = id;
  try {
    gThreadTable.emplace(id, record);
  } catch (const std::bad_alloc&) {
    delete record;
    return Undecided();
  }
  // A process already confined to the first processor is left alone;
  // otherwise every recorded thread is moved there, so that all of its
  // counter readings come from one processor.
  if (platform::ProcessAffinityMask() != 1) platform::RestrictCurrentThreadToFirstProcessor();
  return Remember(record);
}

TUPO_NEVER_INSTRUMENT ThreadProfile* LookupProfile() {
  ThreadProfile* record;
  if (Remembered(record)) return record;

  platform::SetThreadSlot(kLookingUp);
  platform::LockGuard guard(gThreadTableLock);
  const std::uint32_t id = platform::CurrentThreadId();
  auto found = gThreadTable.find(id);
  if (found != gThreadTable.end()) return Remember(found->second);
  try {
    gThreadTable.emplace(id, nullptr);
  } catch (const std::bad_alloc&) {
    return Undecided();
  }
  return Remember(nullptr);
}

TUPO_NEVER_INSTRUMENT FunctionStats* FindOrCreateStats(ThreadProfile& record, std::uint64_t address) {
  auto place = record.functions.lower_bound(address);
  if (place != record.functions.end() && place->first == address) return &place->second;
  try {
    place = record.functions.emplace_hint(place, address, FunctionStats{});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &place->second;
}

TUPO_NEVER_INSTRUMENT void CountCaller(FunctionStats& stats, std::uint64_t callSite) {
  auto place = stats.callers.lower_bound(callSite);
  if (place == stats.callers.end() || place->first != callSite) {
    try {
      place = stats.callers.emplace_hint(place, callSite, 0);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  ++place->second;
}

void DestroyProfile(ThreadProfile& record) { record.functions.clear(); }

int DeepestNesting(const ThreadProfile& record) {
  int depth = 0;
  while (depth + 1 < kFrameCount && record.frames[depth + 1].stats != nullptr) ++depth;
  return depth;
}
