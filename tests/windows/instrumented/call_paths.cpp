/*
 * Makes a fixed pattern of nested calls, with volatile writes to gWork as the work, so that call
 * counts follow from the constants.
 */
#include "call_paths.h"

#include <windows.h>

#define PROBE __attribute__((noinline))

namespace {
volatile unsigned gWork;
}

PROBE void Shared(int work) {
  for (int i = 0; i < work; ++i) gWork = gWork * 3 + 1;
}

PROBE void ViaShort() {
  for (int i = 0; i < 3; ++i) Shared(100);
}

PROBE void ViaLong() { Shared(200000); }

PROBE void Nest(int depth) {
  // Nest(3) enters Nest four times, at depths 3, 2, 1 and 0; the write after the call keeps it
  // from being a tail call.
  if (depth > 0) Nest(depth - 1);
  gWork = gWork + 1;
}

// An int, not a library exception type: its construction calls no
// instrumented inline code.
PROBE void Throw() { throw 7; }
PROBE void PassOn() {
  Throw();
  gWork = gWork + 1;
}
PROBE void CatchThree() {
  try {
    PassOn();
  } catch (int) {
    gWork = gWork + 1;
  }
  Shared(10);
}

PROBE void PathsMain() {
  ViaShort();
  ViaLong();
  Nest(3);
  for (int i = 0; i < 5; ++i) CatchThree();
}

PROBE void EndsInner() { ExitThread(0); }
PROBE void EndsOuter() {
  EndsInner();
  gWork = gWork + 1;
}
