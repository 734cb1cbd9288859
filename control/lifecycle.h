#pragma once
#include <string>

// Whether a value of the environment variable `tupo` asks for capture to
// start at load: "yes", "on" or "startup", in any case.
bool StartupRequested(const std::wstring& value);

struct HookProbes;

// The loader's process attach and detach. Attach returns false to refuse
// the load (no time-stamp counter); detach after a refused attach does
// nothing. With `probes` (a program that links the trampolines) attach also
// measures the hooks' residue (capture/residue.h). `processEnding`: the
// process ends (rather than the library being freed).
bool OnProcessAttach(const HookProbes* probes = nullptr);
void OnProcessDetach(bool processEnding = false);

// The loader's thread detach, on the thread that ends: its open calls end
// now, not at the next stop.
void OnThreadDetach();
