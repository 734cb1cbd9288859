#pragma once
// What one instrumented call's hooks leave inside the functions' times,
// measured when the library loads, for compensate=on.
//
// The counter readings that bound the hooks' own time are taken inside the
// trampolines, but not all of a call's cost lies between them: the register
// saves before the first reading and the restores after the last, the calls
// of the hooks, and what the booking does to the caches and the branch
// predictors are booked to the function that runs at that moment. Per call
// one part falls inside the function called, one inside its caller. The
// measurement runs probe functions through probe hooks made as the hooks
// are (hooks_x64.S), booked into a record of its own that is in no thread
// table, and takes the median of many rounds.
#include <cstdint>

// The probe functions, in the trampolines' object (only the DLL and the
// hook benchmark link it): an empty function, and a caller whose body is
// only `calls` calls of it, in two shapes (the exit hook after the
// epilogue, as GCC makes it, and inside the frame), and the caller without
// hooks.
struct HookProbes {
  void (*callerGcc)(int calls);
  void (*emptyGcc)();
  void (*callerInside)(int calls);
  void (*emptyInside)();
  void (*callerPlain)(int calls);
};

extern "C" {
void tupo_probe_caller_gcc(int);
void tupo_probe_empty_gcc();
void tupo_probe_caller_msvc(int);
void tupo_probe_empty_msvc();
void tupo_probe_caller_plain(int);
}
// For a program that links the trampolines.
inline const HookProbes* LinkedHookProbes() {
  static const HookProbes probes{tupo_probe_caller_gcc, tupo_probe_empty_gcc, tupo_probe_caller_msvc,
                                 tupo_probe_empty_msvc, tupo_probe_caller_plain};
  return &probes;
}

// Counter units per call: left inside the function called, and inside its
// caller beyond what the same call costs without hooks.
struct HookResidue {
  std::int64_t callee = 0;
  std::int64_t caller = 0;
};

// The measurement, a round at a time while the load waits for the clock.
class ResidueMeasurement {
 public:
  // Without probes (a program without the trampolines) or without memory
  // for its record it measures nothing, and the result stays 0.
  explicit ResidueMeasurement(const HookProbes* probes);
  ~ResidueMeasurement();
  ResidueMeasurement(const ResidueMeasurement&) = delete;
  ResidueMeasurement& operator=(const ResidueMeasurement&) = delete;

  void Round();
  static void RoundOf(void* measurement) { static_cast<ResidueMeasurement*>(measurement)->Round(); }

  // The median over the rounds, the lesser of the two shapes: never more
  // than one of them leaves.
  HookResidue Result() const;
  // Per shape, for the benchmark and the README.
  HookResidue ResultAfterEpilogue() const { return OfShape(0); }
  HookResidue ResultInsideFrame() const { return OfShape(1); }
  int rounds() const;

  // Rounds kept per shape; later rounds measure nothing.
  static constexpr int kRounds = 2048;

 private:
  HookResidue OfShape(int shape) const;

  const HookProbes* probes_;
  struct ThreadProfile* record_ = nullptr;
  // Per round: the empty function's exclusive time per call, the caller's
  // per inner call, and the same caller's without hooks.
  struct Samples {
    std::int64_t callee[2][kRounds];
    std::int64_t caller[2][kRounds];
    std::int64_t plain[2][kRounds];
    int count[2];
  };
  Samples* samples_ = nullptr;
  int next_ = 0;  // the shape of the next round
};

// What the load measured (0 where nothing was): the amounts compensation
// takes off, each shape's, and in how many rounds.
extern HookResidue gMeasuredResidue;
extern HookResidue gResidueAfterEpilogue;
extern HookResidue gResidueInsideFrame;
extern int gResidueRounds;
