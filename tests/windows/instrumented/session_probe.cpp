// An instrumented DLL that a test loads (and with it tupo.dll) and unloads
// again.
volatile int gSessionProbeSink;

extern "C" __declspec(dllexport) __attribute__((noinline)) void SessionProbeInner() {
  gSessionProbeSink = gSessionProbeSink + 1;
}

extern "C" __declspec(dllexport) __attribute__((noinline)) void SessionProbeOuter() { SessionProbeInner(); }
