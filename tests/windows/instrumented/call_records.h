#pragma once
// Instrumented functions for what real programs do to call records:
// exceptions and longjmp over instrumented frames, threads already inside
// instrumented code when capture starts, threads that end inside it.
#include <atomic>

// Catches, three frames up, what Raise throws through Relay when `throwing`;
// otherwise the same calls return normally. Returns whether it caught.
bool CatchThreeUp(bool throwing);
// The same with setjmp in JumpThreeUp and longjmp in Jump, through JumpRelay.
bool JumpThreeUp(bool jumping);
// Ordinary work after the unwinds: Leaf `calls` times, and a spin.
void Ordinary(int calls);

// A pool worker: inside PoolLoop until `stop` is set, calling PoolRound,
// which calls Leaf.
void PoolLoop(const std::atomic<bool>* stop, std::atomic<int>* rounds);

// Starts call-attributed capture from inside an instrumented function.
int StartFromHelper();

// Ends the calling thread inside EndOuter, which called EndInner.
void EndOuter();
