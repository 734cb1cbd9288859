// The Sampler and the polling control functions, with scripted sampling
// services and clocks: the polling state machine, the sampled thread, the
// running time, failures, and a pause that waits for a pass under way.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sampling/hit_table.h"
#include "sampling/sampler.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/fake_sampling.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

bool operator==(const HitEntry& a, const HitEntry& b) { return a.address == b.address && a.hits == b.hits; }

namespace {

using Entries = std::vector<HitEntry>;

Entries All(const Sampler& sampler) {
  Entries entries(CountEntries(sampler));
  entries.resize(CollectEntries(sampler, static_cast<std::uint32_t>(entries.size()), entries.data()));
  return entries;
}

class SamplerTest : public SessionTest {
 protected:
  void SetUp() override {
    fake_debug_help::Reset();
    fake_sampling::Reset();
    fake_clock::SetTick(1000);
  }
  void TearDown() override {
    fake_sampling::OpenGate();
    ClearPoll();
    // Nothing of a Sampler outlives it.
    EXPECT_EQ(fake_sampling::OpenHandles(), 0);
    EXPECT_EQ(fake_sampling::RunningThreads(), 0);
    EXPECT_EQ(fake_sampling::LiveHeaps(), 0);
    EXPECT_EQ(fake_sampling::LiveBlocks(), 0);
  }
  static std::uint32_t OwnId() { return platform::CurrentThreadId(); }

  report_files::Scratch scratch_;
};

TEST_F(SamplerTest, PollingStateMachine) {
  enum Call { Start, Stop, Clear, Dump, DumpAndClear };
  struct Step {
    Call call;
    int returns;  // -1: nothing (ClearPoll)
    std::uint32_t state;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::uint32_t I = POLL_IDLE, R = POLL_RUNNING, S = POLL_STOPPED;
  const Case cases[] = {
      {"start, start again, stop, stop again", {{Start, 1, R}, {Start, 0, R}, {Stop, 1, S}, {Stop, 0, S}}},
      {"stop, clear and dump while idle", {{Stop, 0, I}, {Clear, -1, I}, {Dump, 0, I}, {DumpAndClear, 0, I}}},
      {"resume after a stop", {{Start, 1, R}, {Stop, 1, S}, {Start, 1, R}, {Stop, 1, S}}},
      {"clear while running ends polling", {{Start, 1, R}, {Clear, -1, I}, {Stop, 0, I}, {Start, 1, R}}},
      {"clear while stopped", {{Start, 1, R}, {Stop, 1, S}, {Clear, -1, I}, {Start, 1, R}}},
      {"no dump while running", {{Start, 1, R}, {Dump, 0, R}, {DumpAndClear, 0, R}, {Stop, 1, S}}},
      {"dumps keep the data until one clears it",
       {{Start, 1, R}, {Stop, 1, S}, {Dump, 1, S}, {Dump, 1, S}, {Start, 1, R}, {Stop, 1, S},
        {DumpAndClear, 1, I}, {DumpAndClear, 0, I}, {Start, 1, R}}},
  };
  ASSERT_EQ(StartCAP(), 1);  // the other mode's nibble must not move
  const auto path = scratch_.File(L"poll.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearPoll();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      Sampler* before = gSampler;
      int result = -1;
      switch (step.call) {
        case Start: result = StartPoll(); break;
        case Stop: result = StopPoll(); break;
        case Clear: ClearPoll(); break;
        case Dump:
        case DumpAndClear:
          FormatProfiler(step.call == Dump ? TUPO_DEFAULT_FORMAT & ~FMT_CLEAR : TUPO_DEFAULT_FORMAT);
          result = DumpPoll(path.wstring().c_str());
          EXPECT_EQ(std::filesystem::exists(path), result == 1) << "a file only from a dump that acted";
          std::filesystem::remove(path);
          break;
      }
      EXPECT_EQ(result, step.returns);
      EXPECT_EQ(QueryProfiler() & 0xFF, static_cast<int>(step.state | CAP_RUNNING));
      EXPECT_EQ(gSampler != nullptr, step.state != I);
      if (step.call != Clear && step.state != I && before != nullptr) {
        EXPECT_EQ(gSampler, before) << "the Sampler was replaced";
      }
      if (gSampler != nullptr) {
        EXPECT_EQ(gSampler->active.load(), step.state == R ? 1 : 0);
      }
    }
  }
}

TEST_F(SamplerTest, ConstructionSamplesEveryAddressOfTheCallingThread) {
  fake_sampling::SetInstructionPointer(OwnId(), 0xFFFFFFFFFFFFFFF0);
  ASSERT_EQ(StartPoll(), 1);
  ASSERT_TRUE(fake_sampling::AwaitReads(3));
  ASSERT_EQ(StopPoll(), 1);
  const Sampler& sampler = *gSampler;
  EXPECT_EQ(sampler.lowAddress, 0u);
  EXPECT_EQ(sampler.highAddress, ~std::uint64_t{0});
  EXPECT_EQ(sampler.starts, 1u);
  EXPECT_EQ(sampler.outOfRange, 0u);
  EXPECT_GE(sampler.samples, 3u);
  EXPECT_EQ(All(sampler), (Entries{{0xFFFFFFFFFFFFFFF0, sampler.samples}}));
  EXPECT_NE(sampler.samplerThreadId, 0u);
  EXPECT_EQ(sampler.errorCode, SamplerError::kNone);
  EXPECT_EQ(fake_sampling::LastStackRequest(), 1024u);
  EXPECT_EQ(fake_sampling::LastSleepRequest(), 5u);
}

TEST_F(SamplerTest, ResumeFromAnotherThreadKeepsSamplingTheFirstThread) {
  fake_sampling::SetInstructionPointer(OwnId(), 0x140001000);
  ASSERT_EQ(StartPoll(), 1);
  ASSERT_TRUE(fake_sampling::AwaitReads(2));
  ASSERT_EQ(StopPoll(), 1);
  Sampler* first = gSampler;

  std::thread([] {
    fake_sampling::SetInstructionPointer(OwnId(), 0x7FF600002000);
    EXPECT_EQ(StartPoll(), 1);
    EXPECT_TRUE(fake_sampling::AwaitReads(fake_sampling::ReadsBegun() + 3));
    EXPECT_EQ(StopPoll(), 1);
  }).join();
  ASSERT_EQ(gSampler, first);
  EXPECT_EQ(gSampler->starts, 2u);
  EXPECT_GE(gSampler->samples, 5u);
  EXPECT_EQ(All(*gSampler), (Entries{{0x140001000, gSampler->samples}}));
}

TEST_F(SamplerTest, StartsAndActiveMillisAddUpTheRunningIntervals) {
  // Running from +0 to +100 and from +400 to +650; the second pause adds
  // nothing. Started just before the tick count wraps, then so that the
  // wrap falls into the first interval, then into the second.
  for (std::uint32_t t0 : {1000u, 0xFFFFFFC0u, 0xFFFFFEC0u}) {
    SCOPED_TRACE(t0);
    ClearPoll();
    fake_clock::SetTick(t0);
    ASSERT_EQ(StartPoll(), 1);
    fake_clock::SetTick(t0 + 100);
    ASSERT_EQ(StopPoll(), 1);
    fake_clock::SetTick(t0 + 400);
    ASSERT_EQ(StartPoll(), 1);
    EXPECT_EQ(gSampler->resumeTick, t0 + 400);
    fake_clock::SetTick(t0 + 650);
    ASSERT_EQ(StopPoll(), 1);
    fake_clock::SetTick(t0 + 5000);
    EXPECT_EQ(gSampler->Pause(), 0);  // what a dump after the stop does
    EXPECT_EQ(StopPoll(), 0);
    EXPECT_EQ(gSampler->starts, 2u);
    EXPECT_EQ(gSampler->activeMillis, 350u);
  }
}

TEST_F(SamplerTest, FailedConstructionStepsLeaveAUsableSamplerThatSaysWhy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    SamplerError errorCode;
    std::uint32_t systemError;
    bool thread;
    bool heap;
  };
  const Case cases[] = {
      {"the handle cannot be duplicated", [] { fake_sampling::FailDuplicate(1234); }, SamplerError::kDuplicateHandle, 1234, false, false},
      {"the thread cannot be created", [] { fake_sampling::FailThreadStart(77); }, SamplerError::kStartThread, 0, false, true},
      {"the heap cannot be created", [] { fake_sampling::FailHeap(); }, SamplerError::kTakeBlock, 6, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearPoll();
    fake_sampling::Reset();
    fake_sampling::SetInstructionPointer(OwnId(), 0x140001000);
    c.arrange();
    ASSERT_EQ(StartPoll(), 1);
    EXPECT_EQ(PollState(), static_cast<std::uint32_t>(POLL_RUNNING));
    EXPECT_EQ(gSampler->samplerThread != nullptr, c.thread);
    EXPECT_EQ(gSampler->privateHeap != nullptr, c.heap);
    if (c.thread)
      ASSERT_TRUE(fake_sampling::AwaitReads(2));  // the booking fails
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(StopPoll(), 1);
    EXPECT_EQ(gSampler->errorCode, c.errorCode);
    EXPECT_EQ(gSampler->systemError, c.systemError);
    EXPECT_EQ(CountEntries(*gSampler), 0u);
    // Construction stopped before sampling was switched on; a resume still
    // counts a start.
    EXPECT_EQ(gSampler->starts, c.thread ? 1u : 0u);
    ASSERT_EQ(StartPoll(), 1);
    EXPECT_EQ(gSampler->starts, c.thread ? 2u : 1u);
    ASSERT_EQ(StopPoll(), 1);
    if (!c.thread) {
      EXPECT_EQ(gSampler->samples, 0u);
      EXPECT_EQ(fake_sampling::ReadsBegun(), 0u);
      EXPECT_EQ(gSampler->Stop(), 0) << "there is no thread to end";
    }
  }
}

TEST_F(SamplerTest, AFailedContextReadCountsThePassButBooksNothing) {
  ASSERT_EQ(StartPoll(), 1);  // no instruction pointer: every read fails
  ASSERT_TRUE(fake_sampling::AwaitReads(3));
  ASSERT_EQ(StopPoll(), 1);
  EXPECT_GE(gSampler->samples, 3u);
  EXPECT_EQ(CountEntries(*gSampler), 0u);
}

TEST_F(SamplerTest, BlockThatCannotBeHadLeavesTheTableAsItWas) {
  const std::uint64_t A = 0x140001230, C = 0x140001238;  // C shares A's first six digits
  struct Case {
    const char* name;
    std::vector<std::uint64_t> before;  // booked first
    std::int64_t blocks;                // then only this many more can be had
    std::uint64_t address;              // for this booking
  };
  const Case cases[] = {
      {"the root", {}, 0, A},
      {"the last node of a new address", {}, 21, A},
      {"the first node of a new branch", {A}, 0, C},
      {"a node deep in a new branch", {A}, 9, C},
      {"the counter block at the fourth hit", {A, A, A, C}, 0, A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_sampling::Reset();
    Sampler table;  // no thread: this thread books
    table.privateHeap = platform::CreatePrivateHeap();
    for (std::uint64_t address : c.before) BookSample(table, address);
    const Entries before = All(table);
    const std::uint32_t blocks = table.blockCount;

    fake_sampling::LimitBlocks(c.blocks, 8);
    BookSample(table, c.address);
    EXPECT_EQ(table.errorCode, SamplerError::kTakeBlock);
    EXPECT_EQ(table.systemError, 8u);
    EXPECT_EQ(table.blockCount, blocks + c.blocks);
    EXPECT_EQ(All(table), before);

    fake_sampling::LimitBlocks(-1, 0);
    BookSample(table, c.address);  // the table is still whole
    std::uint64_t expectedHits = 1;
    for (std::uint64_t address : c.before) expectedHits += address == c.address;
    std::uint64_t hits = 0;
    for (const HitEntry& entry : All(table))
      if (entry.address == c.address) hits = entry.hits;
    EXPECT_EQ(hits, expectedHits);
    EXPECT_EQ(CountEntries(table), before.size() + (expectedHits == 1));
    platform::DestroyPrivateHeap(table.privateHeap);
  }
}

TEST_F(SamplerTest, PauseWaitsForAPassThatAlreadySawSamplingOn) {
  fake_sampling::SetInstructionPointer(OwnId(), 0x140001000);
  fake_sampling::CloseGate();
  ASSERT_EQ(StartPoll(), 1);
  ASSERT_TRUE(fake_sampling::AwaitReads(1));  // the pass is inside its read
  std::future<int> stop = std::async(std::launch::async, StopPoll);
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the pause returned while a pass could still book";
  fake_sampling::OpenGate();
  EXPECT_EQ(stop.get(), 1);
  // That pass's booking is in, and none follows.
  const Entries paused = All(*gSampler);
  EXPECT_EQ(paused, (Entries{{0x140001000, 1}}));
  EXPECT_EQ(gSampler->samples, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(All(*gSampler), paused);
  EXPECT_EQ(fake_sampling::ReadsBegun(), 1u);
}

TEST_F(SamplerTest, StartWithoutMemoryForTheSamplerChangesNothing) {
  failing_allocator::Arm(0, 1);  // the Sampler record is the first allocation
  EXPECT_EQ(StartPoll(), 0);
  EXPECT_EQ(failing_allocator::Failures(), 1);
  failing_allocator::Disarm();
  EXPECT_EQ(PollState(), static_cast<std::uint32_t>(POLL_IDLE));
  EXPECT_EQ(gSampler, nullptr);
  EXPECT_EQ(fake_sampling::OpenHandles(), 0);
  EXPECT_EQ(fake_sampling::LiveHeaps(), 0);
  EXPECT_EQ(StartPoll(), 1);  // and it can be started later
}

TEST_F(SamplerTest, UnloadDestroysTheSamplerAndClearsOnlyPolling) {
  fake_sampling::SetInstructionPointer(OwnId(), 0x140001000);
  ASSERT_EQ(StartCAP(), 1);
  ASSERT_EQ(StartPoll(), 1);
  ASSERT_TRUE(fake_sampling::AwaitReads(2));
  OnProcessDetach();  // the session's own unload then finds nothing to do
  EXPECT_EQ(gSampler, nullptr);
  EXPECT_EQ(PollState(), static_cast<std::uint32_t>(POLL_IDLE));
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_RUNNING));
  EXPECT_EQ(fake_sampling::RunningThreads(), 0);
  EXPECT_EQ(fake_sampling::LiveBlocks(), 0);
}

}  // namespace
