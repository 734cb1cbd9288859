#include "capture/booking.h"

void ChangeCapState(std::uint32_t state) {
  SetCapState(state);
  // The owners' marks are plain stores behind a compiler fence: what makes
  // them visible here, and this store to them, is the heavy barrier alone
  // (see platform/sync.h for the platform fact it rests on).
  platform::HeavyBarrier();
}
