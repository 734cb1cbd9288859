#pragma once
// Which session the debug-help library holds for the process, as one state,
// and every call into the library (Windows only). The state is read and
// changed under gSymbolLock, or at load and unload when nothing else runs.
#include <cstdint>

#include "platform/compiler.h"
#include "platform/win/fault_guard.h"

namespace platform {
namespace win {

// The session's states. There is one session per process handle: tupo's
// own, or one the host holds on the same handle, which tupo uses but leaves
// to the host to end. "Kept current": tupo brings the session's module list
// up to date from the loader's reports before each question about names.
// "Given up": the library faulted inside the session's own calls (its
// initialisation, its module list) or a caller ended inside one of its
// calls, so its state is unknown and it is asked nothing more; what the
// session was stays known, for the module names tupo gives from its own
// records and for the unload.
enum class SessionState : std::uint8_t {
  kNoSession,            // none known; the first walk looks for one
  kWalksWithoutSession,  // the first walk found none and could not begin one: walks do not look again
  kHostSession,          // the host's, found by the first walk: used as the host keeps it
  kHostSessionKept,      // the host's, since InitProfiler: kept current
  kOwnSession,           // begun by tupo (the first walk, or InitProfiler): kept current, tupo's to end
  kGivenUp,              // given up with no session
  kHostSessionGivenUp,   // given up in the host's session
  kOwnSessionGivenUp,    // given up in tupo's own session, still tupo's to end
};

SessionState CurrentSession();

// The transitions, each from the states its comment names (from any other
// it changes nothing).
//
// kNoSession to kHostSession: the first walk found the host's session.
void WalkFoundHostSession();
// kNoSession to kWalksWithoutSession: the first walk found no session and
// could not begin one; walks go on without names and do not look again.
void WalkFoundNoSession();
// kNoSession or kWalksWithoutSession to kOwnSession: tupo began a session,
// by the first walk or by InitProfiler.
void BeganOwnSession();
// kNoSession, kWalksWithoutSession, kHostSession or kHostSessionKept to
// kHostSessionKept: InitProfiler found the host's session, and asks for
// names in it from now on.
void KeepHostSessionCurrent();
// Any state that is not given up to its given-up counterpart (kNoSession
// and kWalksWithoutSession to kGivenUp): the library faulted inside the
// session's own calls, or a caller ended inside a call.
void GiveUpLibrary();
// Any state to kNoSession: the unload ended the library's use (and the
// mark of a call under way goes with it).
void EndSession();

// Whether the library is not to be asked any more. A call found still
// under way (CallLibrary) was the call of a thread that ended inside it:
// this gives the library up first.
bool LibraryGivenUp();
// Whether a session answers for the process, tupo's or the host's (or did,
// until the library was given up).
bool SessionReady();
// Whether tupo began the session, given up since or not.
bool SessionOurs();
// Whether the session's module list is kept current (and the library not
// given up).
bool SessionKeptCurrent();

// Runs `call`, a call into the library, inside the fault containment
// (fault_guard.h), and returns as ContainFaults does. While it runs the call
// is marked as under way: should the calling thread end inside it, the
// next holder of gSymbolLock finds the mark (LibraryGivenUp) and the
// library is asked nothing more, as after a fault. The mark is beside the
// state, not a state of its own: it is set only while a call runs, and
// found set only by the next caller, whatever the state was.
std::uint32_t CallLibrary(void (*call)(void*), void* context);
template <typename Call>
TUPO_NEVER_INSTRUMENT std::uint32_t CallLibrary(Call& call) {
  return CallLibrary(RunContained<Call>, &call);
}
// The same, true when the call returned (did not fault).
template <typename Call>
TUPO_NEVER_INSTRUMENT bool Contained(Call&& call) {
  return CallLibrary(call) == 0;
}

}  // namespace win
}  // namespace platform
