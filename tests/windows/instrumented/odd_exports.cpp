// Instrumented, but built without debug information: only the export table
// written in odd_exports.S names these functions.
volatile int gOddSink;

extern "C" __attribute__((noinline)) void OddInner() { gOddSink = gOddSink + 1; }

extern "C" __attribute__((noinline)) void OddOuter() {
  OddInner();
  gOddSink = gOddSink + 2;
}

extern "C" __attribute__((noinline)) void OddAnsi() { gOddSink = gOddSink + 3; }
