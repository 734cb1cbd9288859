/*
 * Replies to each stack walk with the single answer last given, ignoring the addresses passed in,
 * and counts the walk. The answer is plain data while the count and epoch are atomic, so set it
 * before other threads walk.
 */
#include "tests/support/fake_stack_walk.h"

#include <atomic>

#include "platform/stack_walk.h"

namespace {
fake_stack_walk::Answer gAnswer{false, 0, 0, true};
std::atomic<std::uint32_t> gEpoch{0};
std::atomic<int> gWalks{0};
}  // namespace

namespace fake_stack_walk {
void Give(const Answer& answer) { gAnswer = answer; }
void SetEpoch(std::uint32_t epoch) { gEpoch = epoch; }
int Walks() { return gWalks.load(); }
void Reset() {
  gWalks = 0;
  gEpoch = 0;
  gAnswer = Answer{false, 0, 0, true};
}
}  // namespace fake_stack_walk

namespace platform {

bool WalkFromEntryHook(std::uint64_t, std::uint64_t, std::uint64_t, EntryWalk& walk) {
  ++gWalks;
  // These are filled in even when the answer's found is false.
  walk.functionReturn = gAnswer.functionReturn;
  walk.callSite = gAnswer.callSite;
  walk.lasting = gAnswer.lasting;
  return gAnswer.found;
}
std::uint32_t WalkAnswersEpoch() { return gEpoch.load(); }
void SelectWalkMemoryReader(WalkMemoryReader) {}
void RecordNextWalk() {}
WalkProfile ProfileRecordedWalk(int) { return WalkProfile{}; }

}  // namespace platform
