#include "platform/win/symbol_session.h"

#include <windows.h>
#include <dbghelp.h>

#include "platform/compiler.h"
#include "platform/debug_help.h"
#include "platform/win/faulted_modules.h"
#include "platform/win/library_modules.h"
#include "platform/win/module_tracking.h"
#include "platform/win/session_state.h"

namespace platform {

namespace {

static_assert(kSymbolOptions == (SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES),
              "kSymbolOptions names other options");

// Under gSymbolLock: asks the library to begin a session for the process.
// Where none existed, what the loader reported so far is covered by the
// library's own scan; a session the host began keeps the reports, to be
// brought up to date. A fault gives the library up.
TUPO_NEVER_INSTRUMENT bool BeginSession(HANDLE process, const wchar_t* searchPath, bool existed) {
  if (!existed) win::TakeModuleChanges();
  BOOL ok = FALSE;
  if (!win::Contained([&] { ok = SymInitializeW(process, searchPath, TRUE); })) {
    win::GiveUpLibrary();
    return false;
  }
  return ok != FALSE;
}

}  // namespace

ProcessHandle CurrentProcess() { return GetCurrentProcess(); }

void SymbolsSetOptions(std::uint32_t options) {
  if (!win::LibraryGivenUp()) win::Contained([options] { SymSetOptions(options); });
}

bool SymbolsInitialize(ProcessHandle process, const wchar_t* searchPath) {
  HANDLE handle = static_cast<HANDLE>(process);
  if (win::LibraryGivenUp()) return false;
  if (win::CurrentSession() == win::SessionState::kOwnSession) {
    // The first walk began it, without a search path.
    BOOL ok = FALSE;
    return win::Contained([&] { ok = SymSetSearchPathW(handle, searchPath); }) && ok;
  }
  // Where the host holds a session on this handle (found by a walk, or
  // found now), the library's initialisation begins nothing; it is asked
  // all the same, as InitProfiler always asks it.
  const bool existed = win::SessionReady() || win::SessionExists(handle);
  if (win::LibraryGivenUp()) return false;  // the question faulted
  // InitProfiler asks for names: from now on tupo keeps the session's
  // module list current, whoever began it.
  if (existed) win::KeepHostSessionCurrent();
  const bool begun = BeginSession(handle, searchPath, existed);
  if (begun && !existed) win::BeganOwnSession();
  if (win::SessionKeptCurrent()) win::TakeLibraryModules(handle);
  return begun;
}

void SymbolsCleanup(ProcessHandle process) {
  if (!win::LibraryGivenUp()) win::Contained([&] { SymCleanup(static_cast<HANDLE>(process)); });
  win::EndSession();
  win::ForgetLibraryModules();
  win::ForgetFaultedModules();
}

bool SymbolsSessionOurs() { return win::SessionOurs(); }

namespace win {

TUPO_NEVER_INSTRUMENT void PrepareSymbolsForWalk(HANDLE process) {
  if (CurrentSession() != SessionState::kNoSession || LibraryGivenUp()) return;
  // Capture runs before InitProfiler (started at load, or the host never
  // calls it). A session the host holds on this handle serves the walk as
  // it is; otherwise the walk begins one, with the options InitProfiler
  // sets, and only then is it tupo's to end.
  if (SessionExists(process)) {
    WalkFoundHostSession();
    return;
  }
  if (LibraryGivenUp()) return;  // the question faulted
  Contained([] { SymSetOptions(kSymbolOptions); });
  if (BeginSession(process, nullptr, false)) {
    BeganOwnSession();
    TakeLibraryModules(process);
  } else {
    WalkFoundNoSession();  // nothing changes when the library was given up
  }
}

}  // namespace win

}  // namespace platform
