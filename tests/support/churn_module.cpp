// A small DLL without hooks, which tests and benchmarks load and unload
// again and again.
volatile int gChurnSink;

extern "C" __declspec(dllexport) __attribute__((noinline)) int ChurnModuleFunction(int value) {
  gChurnSink = value;
  return value + 1;
}
