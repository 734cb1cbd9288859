#include "capture/booking.h"

void ChangeCapState(std::uint32_t state) {
  SetCapState(state);
  // Capture without a lock rests on one fact of the platform, and is correct
  // only where it holds: HeavyBarrier makes every processor that runs a
  // thread of this process pass a full barrier (taking a page's access away
  // interrupts each of them; see platform/win/sync.cpp). The owners' marks
  // are plain stores behind a compiler fence, so it is this barrier alone
  // that makes a mark set before it visible to the reads that follow here,
  // and this store visible to an owner that sets its mark after it (rule 2
  // above). barrier_litmus_test shows the fact on the machine it runs on.
  platform::HeavyBarrier();
}
