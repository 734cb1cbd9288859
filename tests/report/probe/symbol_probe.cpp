/*
 * Supplies a DLL function whose return address and source line a test checks.
 */
#include "symbol_probe.h"

namespace {
// Two lines down is the line of the probe's definition.
constexpr int kLine = __LINE__ + 2;
}
__attribute__((noinline)) std::uint64_t SymbolProbeInDll() {
  return reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
}

int SymbolProbeInDllLine() { return kLine; }
