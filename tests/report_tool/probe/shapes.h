#pragma once
// Instrumented functions with known call shapes for tupo-report's parser
// test, built at -O1 without inlining. Their entry addresses and the source
// lines of their entries are exported, so the test knows what a report must
// give for each.
#include <cstdint>

void Leaf();
void Branch();             // calls Leaf from two call sites
void Trunk(int branches);  // calls Branch `branches` times, then Leaf once
int Recurse(int depth);    // direct recursion: depth + 1 calls
int Ping(int n);           // Ping and Pong call each other
int Pong(int n);
void Spin(std::uint64_t iterations);
// Trunk, Recurse, Ping, the function with the non-ASCII name, then Spin.
void Root(int branches, int depth, int pings, std::uint64_t spin);
void Worker(int branches);             // Branch `branches` times
// Busy until *stop is set, for the sampler; it never calls into the system,
// so every sample taken while it runs lies in its own code.
void PollSpin(const volatile bool* stop);

struct Shape {
  const char* name;  // as in the source, UTF-8
  const void* address;
  int line;
};
// Every function above, and Café, whose name is not ASCII.
extern const Shape kShapes[];
extern const int kShapeCount;
