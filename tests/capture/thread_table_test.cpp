// Records per thread: creation, affinity, walk order, and what a clear keeps.
#include <new>
#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/fake_affinity.h"
#include "tests/support/session.h"

namespace {

constexpr std::uint64_t A = 0x140001000;

class ThreadTableTest : public SessionTest {
 protected:
  void SetUp() override {
    fake_affinity::Reset();
    ASSERT_EQ(StartCAP(), 1);
  }
};

// Runs `work` on `count` new threads, one after another, and keeps them all
// alive until the last has worked, so that no thread id is reused. Returns
// their ids in order.
template <typename Work>
std::vector<std::uint32_t> OnThreads(int count, Work work) {
  std::vector<std::uint32_t> ids;
  std::vector<std::thread> threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < count; ++i) {
    std::promise<std::uint32_t> worked;
    std::future<std::uint32_t> id = worked.get_future();
    threads.emplace_back([&work, worked = std::move(worked), released]() mutable {
      work();
      worked.set_value(platform::CurrentThreadId());
      released.wait();
    });
    ids.push_back(id.get());
  }
  release.set_value();
  for (std::thread& thread : threads) thread.join();
  return ids;
}

void OneCall() {
  Enter(A, 0, 1);
  Exit(5, 6);
}

TEST_F(ThreadTableTest, AffinityIsSetOnlyWhenTheProcessIsNotConfinedToTheFirstProcessor) {
  struct Case {
    std::uint64_t processMask;
    bool restricted;
  };
  for (Case c : {Case{1, false}, Case{3, true}, Case{2, true}, Case{0, true}}) {
    fake_affinity::Reset();
    fake_affinity::SetProcessMask(c.processMask);
    std::vector<std::uint32_t> ids = OnThreads(2, [] {
      OneCall();
      OneCall();  // only the record's creation restricts
    });
    EXPECT_EQ(fake_affinity::RestrictedThreads(), c.restricted ? ids : std::vector<std::uint32_t>())
        << "process mask " << c.processMask;
  }
}

// A record that an ended thread left under an id the system has given to a
// new thread: the new thread takes it up at its first event, an entry or an
// exit, and is restricted to the first processor as a thread is when its
// record is made (affinity=first, the default).
TEST_F(ThreadTableTest, ANewThreadTakingUpAnEndedThreadsRecordIsRestricted) {
  for (bool entryFirst : {true, false}) {
    SCOPED_TRACE(entryFirst ? "entry first" : "exit first");
    fake_affinity::Reset();
    std::promise<std::uint32_t> started;
    std::promise<void> left;
    std::shared_future<void> recordLeft = left.get_future().share();
    std::thread thread([&started, recordLeft, entryFirst] {
      started.set_value(platform::CurrentThreadId());
      recordLeft.wait();
      if (entryFirst)
        OneCall();
      else
        Exit(5, 6);
    });
    const std::uint32_t id = started.get_future().get();
    {
      platform::LockGuard guard(gThreadTableLock);
      auto* record = new (std::nothrow) ThreadProfile;
      record->threadId = id;
      if (!gThreadTable.emplace(id, record).second) delete record;  // one left by the first round
    }
    left.set_value();
    thread.join();
    EXPECT_EQ(fake_affinity::RestrictedThreads(), std::vector<std::uint32_t>{id});
  }
}

// The ended thread was killed in the middle of an event: its mark and its
// hold on the record lock stayed. The new thread clears them and books.
TEST_F(ThreadTableTest, ANewThreadTakesUpARecordLeftInTheMiddleOfAnEvent) {
  std::promise<std::uint32_t> started;
  std::promise<void> left;
  std::shared_future<void> recordLeft = left.get_future().share();
  std::thread thread([&started, recordLeft] {
    started.set_value(platform::CurrentThreadId());
    recordLeft.wait();
    OneCall();
  });
  const std::uint32_t id = started.get_future().get();
  ThreadProfile* record = new (std::nothrow) ThreadProfile;
  record->threadId = id;
  record->access.owner = platform::ThreadIdentity{id, 1};  // made at another time: another thread
  record->access.busy.store(1);
  ASSERT_TRUE(record->access.lock.EnterAsOwner());
  {
    platform::LockGuard guard(gThreadTableLock);
    ASSERT_TRUE(gThreadTable.emplace(id, record).second);
  }
  left.set_value();
  thread.join();
  const FunctionStats* stats = StatsOf(record, A);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->count, 1);
  platform::LockGuard guard(gThreadTableLock);
  RecordGuard hold(*record);  // free again
}

TEST_F(ThreadTableTest, ThreadsGetSeparateStatisticsAndAreWalkedInIdOrder) {
  std::vector<std::uint32_t> ids = OnThreads(5, OneCall);
  std::vector<std::uint32_t> walked;
  {
    platform::LockGuard guard(gThreadTableLock);
    ForEachProfile([&](ThreadProfile& record) {
      walked.push_back(record.threadId);
      const FunctionStats* stats = StatsOf(&record, A);
      ASSERT_NE(stats, nullptr);
      EXPECT_EQ(stats->count, 1);
    });
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(walked, ids);
}

TEST_F(ThreadTableTest, ClearKeepsEveryRecordEmptied) {
  std::vector<std::uint32_t> ids = OnThreads(3, [] {
    Enter(A, 0, 1);
    Enter(A + 16, 2, 3);  // left open
  });
  ClearCAP();
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_IDLE));
  platform::LockGuard guard(gThreadTableLock);
  ASSERT_EQ(gThreadTable.size(), ids.size());
  for (std::uint32_t id : ids) {
    ThreadProfile* record = gThreadTable.at(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->threadId, id);
    EXPECT_TRUE(record->functions.empty());
    EXPECT_EQ(record->top, &record->frames[0]);
    EXPECT_TRUE(std::all_of(std::begin(record->frames), std::end(record->frames), [](const CallFrame& f) {
      return f.startStamp == 0 && f.selfCycles == 0 && f.hierCycles == 0 && f.stats == nullptr;
    }));
  }
}

}  // namespace
