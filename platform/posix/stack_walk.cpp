#include "platform/stack_walk.h"

#include "platform/compiler.h"

// The hooks exist only in the Windows build; natively no walk succeeds.
namespace platform {

TUPO_NEVER_INSTRUMENT bool WalkFromEntryHook(std::uint64_t, std::uint64_t, std::uint64_t, EntryWalk&) {
  return false;
}
void SelectWalkMemoryReader(WalkMemoryReader) {}
void RecordNextWalk() {}
WalkProfile ProfileRecordedWalk(int) { return WalkProfile{}; }

}  // namespace platform
