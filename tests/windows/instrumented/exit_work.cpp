/*
 * Supplies finite work with exact call counts, and endless loops that stop only when their thread
 * is ended from outside.
 */
#include "exit_work.h"

#include <map>
#include <string>

volatile int gSink;

// Each function keeps its own calls: none is inlined into another.
#define WORK __attribute__((noinline))

// Fib(5) returns 5 after 15 calls, counting the outermost.
WORK int Fib(int n) { return n < 2 ? n : Fib(n - 1) + Fib(n - 2); }

WORK void Step() { gSink = gSink + 1; }

WORK void Spin(int steps) {
  for (int i = 0; i < steps; ++i) Step();
}

WORK void StepForever(volatile std::int64_t* done) {
  for (;;) {
    Step();
    *done = *done + 1;
  }
}

WORK static void Raise(int value) { throw value; }

WORK void Thrower(int value) {
  Raise(value);
  gSink = value;  // not reached
}

WORK void ThrowForever(volatile std::int64_t* done) {
  for (int i = 0;; ++i) {
    try {
      Thrower(i);
    } catch (int) {
    }
    *done = *done + 1;
  }
}

WORK void AllocateForever() {
  std::map<int, std::string> strings;
  for (unsigned i = 0;; ++i) {
    // Keys wrap at 512, which bounds the map; lengths run from 16 to 315.
    strings[static_cast<int>(i % 512)] = std::string(16 + i % 300, 'x');
    // The key may be absent: i = 7 gives 91, not yet inserted, and erase does nothing.
    if (i % 7 == 0) strings.erase(static_cast<int>(i * 13 % 512));
  }
}
