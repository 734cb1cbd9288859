#include "platform/stack_walk.h"

// The hooks exist only in the Windows build; natively no walk succeeds.
namespace platform {

bool WalkFromEntryHook(std::uint64_t, std::uint64_t, std::uint64_t, EntryWalk&) { return false; }
void SelectWalkMemoryReader(WalkMemoryReader) {}

}  // namespace platform
