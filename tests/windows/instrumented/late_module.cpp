// An instrumented DLL that the test loads only while capture runs.
volatile int gLateSink;

extern "C" __declspec(dllexport) __attribute__((noinline)) void LateFunction() { gLateSink = gLateSink + 1; }

extern "C" __declspec(dllexport) __attribute__((noinline)) void LateCaller() { LateFunction(); }
