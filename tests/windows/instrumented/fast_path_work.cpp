/*
 * Calls one leaf from a loop, or once after an optional unwind.
 */
#include "fast_path_work.h"

extern "C" __attribute__((noinline)) int FastLeaf(int x) { return x * 3 + 1; }

extern "C" __attribute__((noinline)) int FastCaller(int calls) {
  int x = 0;
  for (int i = 0; i < calls; ++i) x = FastLeaf(x);
  return x;
}

namespace {
__attribute__((noinline)) void ThrowThrough(int depth) {
  // Thrown at depth 0, this skips FastLeaf in all the waiting frames, leaving only the call after
  // the catch.
  if (depth == 0) throw depth;
  ThrowThrough(depth - 1);
  FastLeaf(depth);
}
}  // namespace

extern "C" __attribute__((noinline)) int FastLeafAfterThrow(bool doThrow) {
  try {
    if (doThrow) ThrowThrough(3);
  } catch (int) {
  }
  return FastLeaf(1);
}
