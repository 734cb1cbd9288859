// Built with the hooks: calls whose counts the test knows.
#include "workload.h"

#define WORK __attribute__((noinline))

WORK int Leaf(int x) { return x * 3 + 1; }

WORK int Recurse(int depth) { return depth == 0 ? Leaf(depth) : 1 + Recurse(depth - 1); }

WORK int Outer(int rounds) {
  int sum = 0;
  for (int i = 0; i < rounds; ++i) sum += Leaf(i) + Recurse(4);
  return sum;
}
