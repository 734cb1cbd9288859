// The hook trampolines alone, around handlers of this test's own that
// change what the real ones may change: the host's last-error value passes
// through both hooks unchanged, and the last counter reading of an event
// goes where the handler says, taken after the handler has returned.
#include <windows.h>

#include <gtest/gtest.h>
#include <x86intrin.h>

#include <atomic>
#include <cstdint>

#include "instrumented/value_probes.h"

// What the trampolines read and call (the library's own are not linked).
std::atomic<std::uint32_t> ProfilerState{1};  // bit 0: capture runs
// Its first byte chooses the hooks of time=samples when not 0.
struct TrampolineOptions {
  std::uint8_t hooks;  // a HookPath
};
TrampolineOptions gCaptureOptions{0};
// The fast path of time=samples reads these too; it is never taken here.
std::atomic<std::uint32_t> FormatFlags{0};
extern "C" {
std::uint32_t tupo_record_slot_offset = 0;
}
extern "C" {
std::atomic<std::uint32_t> tupo_module_unloads{0};
}

namespace {

constexpr DWORD kHandlerError = 0xBADC0DE;

struct HandlerCalls {
  int count = 0;
  std::int64_t firstReading = 0;  // the stamp the trampoline passed
  std::uint64_t done = 0;         // the counter as the handler returned
};
HandlerCalls gEntry, gExit;
bool gGiveSlot = true;
std::int64_t gEntrySlot = 0, gExitSlot = 0;

// As the real handlers, each says where the last reading goes and leaves the
// event's own stamp there until then; unlike them, each also changes the
// thread's last-error value, as a system call inside a handler may.
std::int64_t* Handle(HandlerCalls& calls, std::int64_t stamp, std::int64_t& slot) {
  calls.count += 1;
  calls.firstReading = stamp;
  SetLastError(kHandlerError);
  slot = stamp;
  calls.done = __rdtsc();
  return gGiveSlot ? &slot : nullptr;
}

}  // namespace

extern "C" std::int64_t* PenterHandler(std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t entryStamp) {
  return Handle(gEntry, entryStamp, gEntrySlot);
}
extern "C" std::int64_t* PexitHandler(std::uint64_t, std::int64_t exitStamp) {
  return Handle(gExit, exitStamp, gExitSlot);
}
// The load's probe hooks share the trampolines' file; this test never
// calls them.
extern "C" std::int64_t* ProbePenterHandler(std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t) {
  return nullptr;
}
extern "C" std::int64_t* ProbePexitHandler(std::uint64_t, std::int64_t) { return nullptr; }
// Nor the hooks of time=samples (below).
extern "C" void SampledPenterHandler(std::uint64_t, std::uint64_t, std::uint64_t) {}
extern "C" void SampledPexitHandler(std::uint64_t) {}

namespace {

class HookTrampolines : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gEntry = gExit = HandlerCalls();
    gGiveSlot = GetParam();
  }
};

TEST_P(HookTrampolines, TheHostsLastErrorValuePassesThroughBothHooks) {
  for (DWORD value : {DWORD{0}, DWORD{1234}, DWORD{0xFFFFFFFF}}) {
    SetLastError(value);
    EXPECT_EQ(LastErrorInside(), value) << "after the entry hook";
    EXPECT_EQ(GetLastError(), value) << "after the exit hook";
  }
  EXPECT_EQ(gEntry.count, 3);
  EXPECT_EQ(gExit.count, 3);
}

// The reading that starts the next stretch of a function's time is taken
// after the handler: the bookkeeping is not booked to any function.
TEST_P(HookTrampolines, TheLastReadingIsTakenAfterTheHandler) {
  gEntrySlot = gExitSlot = -1;
  const std::uint64_t inside = StampInside();
  const std::uint64_t after = __rdtsc();
  ASSERT_EQ(gEntry.count, 1);
  ASSERT_EQ(gExit.count, 1);
  EXPECT_LT(static_cast<std::uint64_t>(gEntry.firstReading), gEntry.done);
  EXPECT_LT(static_cast<std::uint64_t>(gExit.firstReading), gExit.done);
  if (GetParam()) {
    EXPECT_GE(static_cast<std::uint64_t>(gEntrySlot), gEntry.done) << "the entry's last reading";
    EXPECT_LE(static_cast<std::uint64_t>(gEntrySlot), inside);
    EXPECT_GE(static_cast<std::uint64_t>(gExitSlot), gExit.done) << "the exit's last reading";
    EXPECT_LE(static_cast<std::uint64_t>(gExitSlot), after);
  } else {
    // No place given: nothing is stored, the handler's own value stays.
    EXPECT_EQ(gEntrySlot, gEntry.firstReading);
    EXPECT_EQ(gExitSlot, gExit.firstReading);
  }
}

INSTANTIATE_TEST_SUITE_P(Handler, HookTrampolines, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "GivesAPlace" : "GivesNone";
                         });

}  // namespace
