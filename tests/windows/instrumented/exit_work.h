#pragma once
// Instrumented work for the reports written at the process's end: a main
// thread's work whose calls are known exactly, and worker loops that count
// what they have done in memory the test reads after the process's end.
#include <cstdint>

// Fib(n) recursively, and Spin's loop of Step calls: Fib(n) makes
// 2 Fib(n+1) - 1 calls of Fib, Spin(n) n calls of Step.
int Fib(int n);
void Spin(int steps);
void Step();

// Forever: Step, then one more in `*done` (the only writer), so that when
// the thread is ended Step's calls are `*done` or one more.
[[noreturn]] void StepForever(volatile std::int64_t* done);
// Forever: a call of Thrower, whose callee throws, caught here, then one
// more in `*done`: Thrower's calls are `*done` or one more.
[[noreturn]] void ThrowForever(volatile std::int64_t* done);
void Thrower(int value);
// Forever: strings into and out of a map, through the C runtime's heap.
[[noreturn]] void AllocateForever();
