#pragma once
#include <cstdint>

namespace platform {

struct EntryWalk {
  std::uint64_t functionReturn = 0;  // return address into the entered function
  std::uint64_t callSite = 0;        // return address into its caller, 0 if unknown
  // Whether the answer, success or failure, is one of the code at the
  // addresses the walk met, so that it holds until code is unloaded from
  // them: false when the walk could not be made at all (the debug-help
  // library could not be initialised).
  bool lasting = false;
};

// Walks three frames up from inside the entry trampoline: the trampoline's own
// frame, the instrumented function (which has not run its prologue yet) and
// its caller. `instructionPointer` is the trampoline's call to the handler.
// Returns false when the first or second step fails. The first walk
// initialises the debug-help library if nothing has yet. Call under
// gSymbolLock.
bool WalkFromEntryHook(std::uint64_t stackPointer, std::uint64_t framePointer,
                       std::uint64_t instructionPointer, EntryWalk& walk);

// A number that moves whenever code may have left an address (a module was
// unloaded): what a walk found holds as long as this stays the same.
// kNoLastingWalks when unloads cannot be seen: then nothing a walk found
// may be kept.
constexpr std::uint32_t kNoLastingWalks = 0xFFFFFFFFu;
std::uint32_t WalkAnswersEpoch();

// How the walker reads this process's stack and code: directly where that is
// known to be safe (the default), or always through the system's
// cross-process read. Only measurements switch this.
enum class WalkMemoryReader { Direct, System };
void SelectWalkMemoryReader(WalkMemoryReader reader);

// Where a walk's time goes, for measurements. While recording, the next
// walk keeps a list of the calls the debug-help library makes back into the
// walker (memory reads, function table and module base lookups); the
// profile then replays each kind `rounds` times and gives its cost per walk
// in counter units, with the number of calls.
struct WalkProfile {
  std::uint64_t reads = 0, tables = 0, bases = 0;          // calls in one walk
  double readCycles = 0, tableCycles = 0, baseCycles = 0;  // per walk
  // The library's own lookups that the walker's answers replace, and
  // whether both give the same answers.
  double libraryTableCycles = 0, libraryBaseCycles = 0;
  bool sameAnswers = false;
};
void RecordNextWalk();
WalkProfile ProfileRecordedWalk(int rounds);

}  // namespace platform
