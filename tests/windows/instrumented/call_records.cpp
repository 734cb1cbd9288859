/*
 * Leaves instrumented frames in different ways: by normal return, by exception, by longjmp and by
 * ending the thread.
 */
#include "call_records.h"

#include <windows.h>

#include <csetjmp>
#include <stdexcept>

#include <tupo.h>

#include "call_shapes.h"

#define PROBE __attribute__((noinline))

namespace {
volatile int gWork;
}

PROBE void Raise(bool throwing) {
  if (throwing) throw std::runtime_error("over three instrumented frames");
  gWork = gWork + 1;
}
PROBE void Relay(bool throwing) {
  Raise(throwing);
  gWork = gWork + 1;
}
PROBE bool CatchThreeUp(bool throwing) {
  try {
    Relay(throwing);
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

PROBE void Jump(std::jmp_buf* target, bool jumping) {
  // The frames jumped over hold no objects with destructors, which longjmp needs in C++.
  if (jumping) std::longjmp(*target, 1);
  gWork = gWork + 1;
}
PROBE void JumpRelay(std::jmp_buf* target, bool jumping) {
  Jump(target, jumping);
  gWork = gWork + 1;
}
PROBE bool JumpThreeUp(bool jumping) {
  std::jmp_buf target;
  // The direct call yields 0 and goes on to JumpRelay; a longjmp comes back here with 1, while
  // this frame is still live, as the buffer requires.
  if (setjmp(target) != 0) return true;
  JumpRelay(&target, jumping);
  return false;
}

PROBE void Ordinary(int calls) {
  for (int i = 0; i < calls; ++i) Leaf();
  Spin(200000);
}

PROBE void PoolRound(std::atomic<int>* rounds) {
  Leaf();
  rounds->fetch_add(1);
}
// The flag is read before each round, so a flag already set gives no rounds.
PROBE void PoolLoop(const std::atomic<bool>* stop, std::atomic<int>* rounds) {
  while (!stop->load()) PoolRound(rounds);
}

PROBE int StartFromHelper() { return StartCAP(); }

PROBE void EndInner() { ExitThread(0); }
PROBE void EndOuter() {
  EndInner();
  gWork = gWork + 1;
}
