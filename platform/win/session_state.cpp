#include "platform/win/session_state.h"

#include "platform/compiler.h"

namespace platform {
namespace win {

namespace {

using State = SessionState;

State gState = State::kNoSession;

// Whether a call into the library is under way: set before each call and
// cleared when it returns, faulted or not, under gSymbolLock. Found set by
// the next holder of the lock, it says that the caller ended inside the
// library (a walking thread killed from outside, or ended by the process's
// exit), which may then hold a lock of its own that no one will give back,
// or have left its state half changed.
bool gCallUnderWay = false;

}  // namespace

TUPO_NEVER_INSTRUMENT SessionState CurrentSession() { return gState; }

TUPO_NEVER_INSTRUMENT void WalkFoundHostSession() {
  if (gState == State::kNoSession) gState = State::kHostSession;
}

TUPO_NEVER_INSTRUMENT void WalkFoundNoSession() {
  if (gState == State::kNoSession) gState = State::kWalksWithoutSession;
}

TUPO_NEVER_INSTRUMENT void BeganOwnSession() {
  if (gState == State::kNoSession || gState == State::kWalksWithoutSession) gState = State::kOwnSession;
}

void KeepHostSessionCurrent() {
  switch (gState) {
    case State::kNoSession:
    case State::kWalksWithoutSession:
    case State::kHostSession:
      gState = State::kHostSessionKept;
      break;
    default:
      break;
  }
}

TUPO_NEVER_INSTRUMENT void GiveUpLibrary() {
  switch (gState) {
    case State::kNoSession:
    case State::kWalksWithoutSession:
      gState = State::kGivenUp;
      break;
    case State::kHostSession:
    case State::kHostSessionKept:
      gState = State::kHostSessionGivenUp;
      break;
    case State::kOwnSession:
      gState = State::kOwnSessionGivenUp;
      break;
    default:
      break;
  }
}

void EndSession() {
  gState = State::kNoSession;
  gCallUnderWay = false;
}

TUPO_NEVER_INSTRUMENT bool LibraryGivenUp() {
  if (gCallUnderWay) GiveUpLibrary();
  return gState == State::kGivenUp || gState == State::kHostSessionGivenUp || gState == State::kOwnSessionGivenUp;
}

bool SessionReady() {
  return gState == State::kHostSession || gState == State::kHostSessionKept || gState == State::kOwnSession ||
         gState == State::kHostSessionGivenUp || gState == State::kOwnSessionGivenUp;
}

bool SessionOurs() { return gState == State::kOwnSession || gState == State::kOwnSessionGivenUp; }

bool SessionKeptCurrent() { return gState == State::kHostSessionKept || gState == State::kOwnSession; }

TUPO_NEVER_INSTRUMENT std::uint32_t CallLibrary(void (*call)(void*), void* context) {
  gCallUnderWay = true;
  const std::uint32_t fault = CallContainingFaults(call, context);
  gCallUnderWay = false;
  return fault;
}

}  // namespace win
}  // namespace platform
