// Instrumented calls for the module churn benchmark: each entry walks the
// stack under the default entry mode.
volatile int gChurnWorkSink;

__attribute__((noinline)) static void ChurnLeaf() { gChurnWorkSink = gChurnWorkSink + 1; }

extern "C" __attribute__((noinline)) void ChurnWork(int calls) {
  for (int i = 0; i < calls; ++i) ChurnLeaf();
}
