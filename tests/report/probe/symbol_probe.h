#pragma once
// A function in a DLL of the test's own, built with debug information.
#include <cstdint>

#if defined(SYMBOL_PROBE_BUILDING)
#define SYMBOL_PROBE_API __declspec(dllexport)
#else
#define SYMBOL_PROBE_API __declspec(dllimport)
#endif

// Returns its own return address: the call site in its caller.
SYMBOL_PROBE_API std::uint64_t SymbolProbeInDll();
// The source line of SymbolProbeInDll's first instruction.
SYMBOL_PROBE_API int SymbolProbeInDllLine();
