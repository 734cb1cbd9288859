#pragma once
// Sampling services with failures and instruction pointers chosen by the
// test (replaces platform/sampling at link time). Threads and blocks are
// real; it counts what is still open, so a test can see that everything was
// released.
#include <cstddef>
#include <cstdint>

namespace fake_sampling {

// Everything succeeds, no thread has an instruction pointer (every read
// fails), sleeps last 1 ms, nothing is held by a gate.
void Reset();

// The next DuplicateCurrentThread, CreatePrivateHeap or StartThread fails;
// the first and last leave `error` as the last error.
void FailDuplicate(std::uint32_t error);
void FailHeap();
void FailThreadStart(std::uint32_t error);
// After `blocks` more blocks, every block request fails with `error`;
// a negative count lifts the limit.
void LimitBlocks(std::int64_t blocks, std::uint32_t error);

// Every context read of the thread with this id gives `address`.
void SetInstructionPointer(std::uint32_t threadId, std::uint64_t address);

// While closed, a context read that has begun waits for the gate to open.
void CloseGate();
void OpenGate();
// Blocks until at least `count` context reads have begun (at most about
// five seconds); false if they did not.
bool AwaitReads(std::uint64_t count);
std::uint64_t ReadsBegun();

// What is held now: thread handles not closed, sampler threads not ended,
// heaps and blocks not released.
int OpenHandles();
int RunningThreads();
int LiveHeaps();
std::int64_t LiveBlocks();

// The last requests made.
std::size_t LastStackRequest();
std::uint32_t LastSleepRequest();

}  // namespace fake_sampling
