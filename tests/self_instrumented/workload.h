#pragma once

int Leaf(int x);
// depth + 1 nested calls of itself, the innermost one calling Leaf.
int Recurse(int depth);
// `rounds` times: Leaf, then Recurse(4).
int Outer(int rounds);
