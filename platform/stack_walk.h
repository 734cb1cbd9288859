#pragma once
#include <cstdint>

namespace platform {

struct EntryWalk {
  std::uint64_t functionReturn = 0;  // return address into the entered function
  std::uint64_t callSite = 0;        // return address into its caller, 0 if unknown
};

// Walks three frames up from inside the entry trampoline: the trampoline's own
// frame, the instrumented function (which has not run its prologue yet) and
// its caller. `instructionPointer` is the trampoline's call to the handler.
// Returns false when the first or second step fails. The first walk
// initialises the debug-help library if nothing has yet. Call under
// gSymbolLock.
bool WalkFromEntryHook(std::uint64_t stackPointer, std::uint64_t framePointer,
                       std::uint64_t instructionPointer, EntryWalk& walk);

// How the walker reads this process's stack and code: directly where that is
// known to be safe (the default), or always through the system's
// cross-process read. Only measurements switch this.
enum class WalkMemoryReader { Direct, System };
void SelectWalkMemoryReader(WalkMemoryReader reader);

}  // namespace platform
