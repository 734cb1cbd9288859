#include "capture/thread_table.h"

#include <new>

#include "platform/affinity.h"
#include "platform/thread.h"

ThreadTable gThreadTable;
platform::Lock gThreadTableLock;

namespace {

// Each thread remembers its entry in a thread slot, so that the hooks find
// the record without taking gThreadTableLock on every event. The slot holds
// null (not looked up yet), kNoRecord, or the record. Entries are never
// removed while the library is loaded, so a remembered record stays valid; a
// new thread that reuses an old id starts with an empty slot and finds the
// old entry in the table, as it would without the slot.
char gNoRecordMarker;
void* const kNoRecord = &gNoRecordMarker;

ThreadProfile* Remember(ThreadProfile* record) {
  platform::SetThreadSlot(record ? static_cast<void*>(record) : kNoRecord);
  return record;
}

// Returns true and sets `record` when the slot already knows the answer.
bool Remembered(ThreadProfile*& record) {
  void* slot = platform::GetThreadSlot();
  if (slot == nullptr) return false;
  record = slot == kNoRecord ? nullptr : static_cast<ThreadProfile*>(slot);
  return true;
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

ThreadProfile* FindOrCreateProfile() {
  ThreadProfile* record;
  if (Remembered(record)) return record;

  platform::LockGuard guard(gThreadTableLock);
  const std::uint32_t id = platform::CurrentThreadId();
  auto found = gThreadTable.find(id);
  if (found != gThreadTable.end()) return Remember(found->second);

  // Without memory for the record or its entry the event is dropped and
  // nothing is added: the thread's next entry event tries again.
  record = new (std::nothrow) ThreadProfile;
  if (record == nullptr) return nullptr;
  record->threadId = id;
  try {
    gThreadTable.emplace(id, record);
  } catch (const std::bad_alloc&) {
    delete record;
    return nullptr;
  }
  // A process already confined to the first processor is left alone;
  // otherwise every recorded thread is moved there, so that all of its
  // counter readings come from one processor.
  if (platform::ProcessAffinityMask() != 1) platform::RestrictCurrentThreadToFirstProcessor();
  return Remember(record);
}

ThreadProfile* LookupProfile() {
  ThreadProfile* record;
  if (Remembered(record)) return record;

  platform::LockGuard guard(gThreadTableLock);
  const std::uint32_t id = platform::CurrentThreadId();
  auto found = gThreadTable.find(id);
  if (found != gThreadTable.end()) return Remember(found->second);
  try {
    gThreadTable.emplace(id, nullptr);
  } catch (const std::bad_alloc&) {
    return nullptr;  // not remembered: the next event asks again
  }
  return Remember(nullptr);
}

FunctionStats* FindOrCreateStats(ThreadProfile& record, std::uint64_t address) {
  auto place = record.functions.lower_bound(address);
  if (place != record.functions.end() && place->first == address) return &place->second;
  try {
    place = record.functions.emplace_hint(place, address, FunctionStats{});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &place->second;
}

void CountCaller(FunctionStats& stats, std::uint64_t callSite) {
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
