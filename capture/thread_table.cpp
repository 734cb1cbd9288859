#include "capture/thread_table.h"

#include <new>

#include "platform/affinity.h"
#include "platform/compiler.h"
#include "platform/thread.h"
#include "state/profiler_state.h"

ThreadTable gThreadTable;

namespace {

using thread_slot::kLookingUp;
using thread_slot::kNotInTable;

TUPO_NEVER_INSTRUMENT ThreadProfile* Remember(ThreadProfile* record) {
  platform::SetThreadSlot(record);
  return record;
}

// A thread taking up a record: all of its counter readings should come
// from one processor. A process already confined to the first one is left
// alone.
TUPO_NEVER_INSTRUMENT void SettleOnProcessor() {
  if (gCaptureOptions.restrictToFirstProcessor && platform::ProcessAffinityMask() != 1)
    platform::RestrictCurrentThreadToFirstProcessor();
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
  platform::LockGuard guard(gThreadTableLock);
  const std::uint32_t id = platform::CurrentThreadId();
  auto found = gThreadTable.find(id);
  if (found != gThreadTable.end()) {
    SettleOnProcessor();  // a new thread with an ended thread's id
    return Remember(found->second);
  }

  // Without memory for the record or its entry the event is dropped and
  // nothing is added: the thread's next entry event tries again.
  ThreadProfile* record = new (std::nothrow) ThreadProfile;
  if (record == nullptr) return Remember(nullptr);
  record->threadId = id;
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
  platform::LockGuard guard(gThreadTableLock);
  auto found = gThreadTable.find(platform::CurrentThreadId());
  if (found == gThreadTable.end()) {
    platform::SetThreadSlot(kNotInTable);
    return nullptr;
  }
  SettleOnProcessor();
  return Remember(found->second);
}

TUPO_NEVER_INSTRUMENT FunctionStats* FindOrCreateStats(ThreadProfile& record, std::uint64_t address) {
  auto place = record.functions.lower_bound(address);
  if (place != record.functions.end() && place->first == address) return &place->second;
  try {
    place = record.functions.emplace_hint(
        place, address, FunctionStats{0, 0, 0, 0, 0, CallerMap(CallerMap::allocator_type(&record.nodes))});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &place->second;
}

TUPO_NEVER_INSTRUMENT std::int32_t* CountCaller(FunctionStats& stats, std::uint64_t callSite) {
  auto place = stats.callers.lower_bound(callSite);
  if (place == stats.callers.end() || place->first != callSite) {
    try {
      place = stats.callers.emplace_hint(place, callSite, 0);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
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
