/*
 * Burns time, then makes one short call.
 */
#include "non_ascii.h"

#include <windows.h>

volatile int gNonAsciiSink;

__attribute__((noinline)) void Fläche(int millis) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(millis);
  // At least one batch of 2,000,000 steps runs, even for 0 milliseconds, and the last may overrun
  // the end.
  do {
    for (int i = 0; i < 2000000; ++i) gNonAsciiSink = gNonAsciiSink + 1;
  } while (GetTickCount64() < end);
}

__attribute__((noinline)) void Жук() { gNonAsciiSink = gNonAsciiSink + 2; }

__attribute__((noinline)) void CallNonAscii(int millis) {
  Fläche(millis);
  Жук();
}
