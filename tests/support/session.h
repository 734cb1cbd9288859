#pragma once
// Test scaffolding for the core linked directly into a test program.
#include <gtest/gtest.h>

#include <cstdint>

#include "capture/attribution.h"
#include "capture/thread_table.h"
#include "control/lifecycle.h"
#include "platform/thread.h"
#include "state/profiler_state.h"
#include "tests/support/environment.h"
#include "tests/support/fake_clock.h"

// Runs the load handler as the loader would, with the scripted clock so the
// one-second calibration takes no time, and the unload handler at the end.
// Every global starts as at a fresh load; `options` is what tupo_options
// holds while the library loads (null: unset).
class LibrarySession {
 public:
  explicit LibrarySession(const char* options = nullptr) {
    test_env::Set("tupo", nullptr);
    test_env::Set("tupo_options", options);
    ProfilerState.store(0);
    FormatFlags.store(static_cast<std::uint32_t>(TUPO_DEFAULT_FORMAT));
    gCapStartStamp = 0;
    gCapStopStamp = 0;
    gSymProcess = nullptr;
    fake_clock::SetTick(0, 1000);        // the wait ends at once, after 2000 ms
    fake_clock::SetStamp(16, 32000000);  // 2,000,000 ticks: one microsecond each
    attached_ = OnProcessAttach();
    test_env::Set("tupo_options", nullptr);
    fake_clock::SetStamp(1, 0);
  }
  ~LibrarySession() {
    if (attached_) OnProcessDetach();
    ProfilerState.store(0);
  }
  bool attached() const { return attached_; }

 private:
  bool attached_;
};

class SessionTest : public ::testing::Test {
 protected:
  LibrarySession session_;
};

// One entry event on the calling thread into the function at `function`,
// called from `site`, as the hooks deliver it: the first counter reading is
// `entry`, the last `done`. `stack` is the function's stack address (0:
// unknown).
inline void Enter(std::uint64_t function, std::uint64_t site, std::int64_t entry, std::int64_t done,
                  std::uint64_t stack = 0) {
  if (std::int64_t* last = RecordEntry(function + 5, site, stack, entry)) *last = done;
}
inline void Enter(std::uint64_t function, std::int64_t entry, std::int64_t done) {
  Enter(function, 0, entry, done);
}

// One exit event on the calling thread, first reading `exit`, last `done`.
inline void Exit(std::int64_t exit, std::int64_t done, std::uint64_t stack = 0) {
  if (std::int64_t* last = RecordExit(stack, exit)) *last = done;
}

// The calling thread's record, without creating one.
inline ThreadProfile* OwnRecord() {
  platform::LockGuard guard(gThreadTableLock);
  auto found = gThreadTable.find(platform::CurrentThreadId());
  return found == gThreadTable.end() ? nullptr : found->second;
}

inline const FunctionStats* StatsOf(const ThreadProfile* record, std::uint64_t function) {
  if (record == nullptr) return nullptr;
  auto found = record->functions.find(function);
  return found == record->functions.end() ? nullptr : &found->second;
}
