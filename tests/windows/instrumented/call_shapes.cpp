/*
 * Provides small call patterns (leaf, recursion, a call into another module, an exception) that
 * mostly end in a volatile write to gSink.
 */
#include "call_shapes.h"

#include <stdexcept>

#include "probe_module.h"

#define PROBE __attribute__((noinline))

volatile int gSink;

PROBE void Leaf() { gSink = gSink + 1; }

PROBE void CallLeafTwice() {
  Leaf();
  Leaf();
}

// Recurse(3) makes four nested calls and returns 3; a negative depth would miss the stop at 0.
PROBE int Recurse(int depth) { return depth == 0 ? 0 : 1 + Recurse(depth - 1); }

PROBE int Pong(int n);
// Ping(3) runs Ping, Pong, Ping, Pong and returns 3.
PROBE int Ping(int n) { return n == 0 ? 0 : 1 + Pong(n - 1); }
PROBE int Pong(int n) { return n == 0 ? 0 : 1 + Ping(n - 1); }

PROBE void CallIntoModule() { ModuleFunction(); }

PROBE void CallsThenLeaf(void (*code)()) {
  code();
  Leaf();
}

PROBE void Thrower() { throw std::runtime_error("through instrumented frames"); }
PROBE void Passer() {
  Thrower();
  gSink = gSink + 1;
}
PROBE bool Catcher() {
  try {
    Passer();
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

PROBE void Spin(std::uint64_t iterations) {
  for (std::uint64_t i = 0; i < iterations; ++i) gSink = gSink + 1;
}

// The empty asm counts as a side effect, so calls are not optimized away.
PROBE void Empty() { __asm__ volatile(""); }
PROBE void CallsEmpty(int calls) {
  for (int i = 0; i < calls; ++i) Empty();
}
