#pragma once
// Compiler facts the whole library shares.

// For functions on the hook path: never given entry and exit hooks, even
// when the library is compiled with the instrumentation flags by mistake,
// so that a hook can never call itself back.
#define TUPO_NEVER_INSTRUMENT __attribute__((no_instrument_function))
