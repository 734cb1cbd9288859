/*
 * Provides thread handles, private heaps, sleeps and instruction pointer reads whose results a
 * test scripts. The setters store switches that the platform functions consult, and those
 * functions keep counts of what is open. One mutex guards the switches and counts, and a condition
 * variable links the reading thread to the test: it announces that a read has begun and that the
 * gate has changed. A test can close the gate, await a read, act while that read is held, then
 * open the gate.
 */
#include "tests/support/fake_sampling.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sampling.h"
#include "platform/thread.h"

namespace {

struct FakeThread {
  std::uint32_t id = 0;  // the thread the handle stands for
  std::thread thread;    // only for threads started here
  // Shared with the running thread, which sets it at its end and may outlive this object if the
  // handle is closed first.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

struct Heap {
  std::int64_t blocks = 0;
  struct Block* first = nullptr;
};
// Header in front of each block handed out; the links let the heap free its blocks together.
struct Block {
  Block* next;
  void* padding;  // keeps the 256 bytes behind the header 16-byte aligned
};

std::mutex gMutex;
std::condition_variable gChanged;
bool gFailDuplicate = false, gFailHeap = false, gFailThread = false;
std::uint32_t gDuplicateError = 0, gThreadError = 0;
// Negative means no limit, 0 refuses every request, and a positive count goes down with each block
// taken.
std::int64_t gBlocksLeft = -1;
std::uint32_t gBlockError = 0;
std::map<std::uint32_t, std::uint64_t> gAddresses;
bool gGateClosed = false;
std::uint64_t gReadsBegun = 0;
int gOpenHandles = 0, gRunningThreads = 0, gLiveHeaps = 0;
std::int64_t gLiveBlocks = 0;
std::size_t gStackRequest = 0;
std::uint32_t gSleepRequest = 0;

}  // namespace

namespace fake_sampling {

// The counts of open handles, running threads, heaps and blocks are left alone, because those
// things are still held after a reset. The notification releases reads waiting at the gate.
void Reset() {
  std::lock_guard<std::mutex> lock(gMutex);
  gFailDuplicate = gFailHeap = gFailThread = false;
  gBlocksLeft = -1;
  gAddresses.clear();
  gGateClosed = false;
  gReadsBegun = 0;
  gStackRequest = 0;
  gSleepRequest = 0;
  gChanged.notify_all();
}

void FailDuplicate(std::uint32_t error) {
  std::lock_guard<std::mutex> lock(gMutex);
  gFailDuplicate = true;
  gDuplicateError = error;
}
void FailHeap() {
  std::lock_guard<std::mutex> lock(gMutex);
  gFailHeap = true;
}
void FailThreadStart(std::uint32_t error) {
  std::lock_guard<std::mutex> lock(gMutex);
  gFailThread = true;
  gThreadError = error;
}
void LimitBlocks(std::int64_t blocks, std::uint32_t error) {
  std::lock_guard<std::mutex> lock(gMutex);
  gBlocksLeft = blocks;
  gBlockError = error;
}
void SetInstructionPointer(std::uint32_t threadId, std::uint64_t address) {
  std::lock_guard<std::mutex> lock(gMutex);
  gAddresses[threadId] = address;
}
void CloseGate() {
  std::lock_guard<std::mutex> lock(gMutex);
  gGateClosed = true;
}
void OpenGate() {
  std::lock_guard<std::mutex> lock(gMutex);
  gGateClosed = false;
  gChanged.notify_all();
}
bool AwaitReads(std::uint64_t count) {
  std::unique_lock<std::mutex> lock(gMutex);
  return gChanged.wait_for(lock, std::chrono::seconds(5), [&] { return gReadsBegun >= count; });
}
std::uint64_t ReadsBegun() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gReadsBegun;
}
int OpenHandles() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gOpenHandles;
}
int RunningThreads() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gRunningThreads;
}
int LiveHeaps() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLiveHeaps;
}
std::int64_t LiveBlocks() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLiveBlocks;
}
std::size_t LastStackRequest() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gStackRequest;
}
std::uint32_t LastSleepRequest() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gSleepRequest;
}

}  // namespace fake_sampling

namespace platform {

ThreadHandle DuplicateCurrentThread() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gFailDuplicate) {
    // The failure is used up here, so the next call succeeds.
    gFailDuplicate = false;
    platform::SetLastError(gDuplicateError);
    return nullptr;
  }
  auto* thread = new FakeThread;
  thread->id = CurrentThreadId();
  ++gOpenHandles;
  return thread;
}

HeapHandle CreatePrivateHeap() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gFailHeap) {
    gFailHeap = false;
    return nullptr;
  }
  ++gLiveHeaps;
  return new Heap;
}

void* TakeZeroedBlock(HeapHandle handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto* heap = static_cast<Heap*>(handle);
  if (heap == nullptr || gBlocksLeft == 0) {
    // A null heap reports error 6 and uses up none of the limit. After LimitBlocks(2, e), two
    // requests succeed and the third and later ones fail with e.
    platform::SetLastError(heap == nullptr ? 6 : gBlockError);
    return nullptr;
  }
  if (gBlocksLeft > 0) --gBlocksLeft;
  auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block) + kHeapBlockBytes));
  block->next = heap->first;
  heap->first = block;
  ++heap->blocks;
  ++gLiveBlocks;
  // Steps over the header, so the caller sees only the zeroed bytes behind it.
  return block + 1;
}

void DestroyPrivateHeap(HeapHandle handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto* heap = static_cast<Heap*>(handle);
  for (Block* block = heap->first; block != nullptr;) {
    // The link is read first because freeing the block destroys it.
    Block* next = block->next;
    std::free(block);
    block = next;
  }
  gLiveBlocks -= heap->blocks;
  --gLiveHeaps;
  delete heap;
}

ThreadHandle StartThread(ThreadRoutine routine, void* argument, std::size_t stackBytes, std::uint32_t* id) {
  std::lock_guard<std::mutex> lock(gMutex);
  gStackRequest = stackBytes;
  if (gFailThread) {
    gFailThread = false;
    platform::SetLastError(gThreadError);
    return nullptr;
  }
  auto* thread = new FakeThread;
  ++gOpenHandles;
  ++gRunningThreads;
  // The lambda copies the ended flag rather than the FakeThread pointer, so closing the handle
  // cannot leave the thread with a dangling object.
  thread->thread = std::thread([routine, argument, ended = thread->ended] {
    routine(argument);
    std::lock_guard<std::mutex> lock(gMutex);
    --gRunningThreads;
    // Set after the count drops and under the same lock, so once ThreadHasEnded is true,
    // RunningThreads no longer includes this thread.
    ended->store(true);
  });
  // Every started thread gets this same id, so one SetInstructionPointer call for it covers them
  // all.
  thread->id = 0x5A5A;
  if (id != nullptr) *id = thread->id;
  return thread;
}

void SleepMillis(std::uint32_t millis) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gSleepRequest = millis;
  }
  // The lock is released before sleeping so other threads can go on. A request for 1000 ms is
  // recorded as 1000 but sleeps about 1 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void SleepMicros(std::uint32_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }

bool ReadInstructionPointer(ThreadHandle handle, std::uint64_t& address) {
  std::unique_lock<std::mutex> lock(gMutex);
  // Counted and announced before the gate, so AwaitReads can see a read that is still held there.
  ++gReadsBegun;
  gChanged.notify_all();
  // Waiting gives up the mutex, which lets OpenGate run. The address is looked up afterwards, so
  // one set while the gate was closed is the one returned.
  gChanged.wait(lock, [] { return !gGateClosed; });
  auto found = gAddresses.find(static_cast<FakeThread*>(handle)->id);
  if (found == gAddresses.end()) {
    platform::SetLastError(31);
    return false;
  }
  address = found->second;
  return true;
}

bool WaitForThreadEnd(ThreadHandle handle) {
  auto* thread = static_cast<FakeThread*>(handle);
  // Handles from DuplicateCurrentThread own no std::thread, and a thread can be joined only once;
  // both cases fail with error 6.
  if (!thread->thread.joinable()) {
    platform::SetLastError(6);
    return false;
  }
  // Joined without holding gMutex, since the ending thread needs it to finish and would otherwise
  // deadlock.
  thread->thread.join();
  return true;
}

bool ThreadHasEnded(ThreadHandle handle) { return static_cast<FakeThread*>(handle)->ended->load(); }

bool CloseThreadHandle(ThreadHandle handle) {
  auto* thread = static_cast<FakeThread*>(handle);
  // Destroying a joinable std::thread would terminate the process, so a thread not yet waited for
  // is detached and runs on.
  if (thread->thread.joinable()) thread->thread.detach();
  delete thread;
  std::lock_guard<std::mutex> lock(gMutex);
  --gOpenHandles;
  return true;
}

}  // namespace platform
