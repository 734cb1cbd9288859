/*
 * Chains calls in tail position: TailChain(3) reaches TailEnd(8), which returns 9.
 */
#include "tail_calls.h"

#define PROBE __attribute__((noinline))

volatile int gTailSink;

PROBE int TailEnd(int n) {
  gTailSink = n;
  return n + 1;
}
PROBE int TailMiddle(int n) { return TailEnd(n * 2); }  // a call in tail position
PROBE int TailChain(int n) { return TailMiddle(n + 1); }
