#include "platform/stack_walk.h"

#include "platform/compiler.h"

// The hooks exist only in the Windows build; natively no walk succeeds.
namespace platform {

TUPO_NEVER_INSTRUMENT bool WalkFromEntryHook(std::uint64_t, std::uint64_t, std::uint64_t, EntryWalk&) {
  return false;
}
TUPO_NEVER_INSTRUMENT std::uint32_t WalkAnswersEpoch() { return kNoLastingWalks; }
void SelectWalkMemoryReader(WalkMemoryReader) {}
void RecordNextWalk() {}
WalkProfile ProfileRecordedWalk(int) { return WalkProfile{}; }

}  // namespace platform
