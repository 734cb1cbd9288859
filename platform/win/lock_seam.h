#pragma once
// The steps of the lock's takeover of an ended holder (sync.cpp), open to
// the lock's own test: built with TUPO_LOCK_SEAM (that test's copy of
// sync.cpp only), the waiter calls LockTakeoverStep, which the test
// defines, at each of them; every other build has no call there.
namespace platform {

enum class TakeoverStep {
  kHolderRead,     // the waiter has read the word, not yet the holder's creation time
  kHolderClaimed,  // it has claimed that time, and not yet taken the word
};

void LockTakeoverStep(TakeoverStep step);

}  // namespace platform
