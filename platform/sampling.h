#pragma once
// What polling capture needs of the system: a handle through which another
// thread reads the calling thread's instruction pointer, the sampler thread,
// and the private heap that holds the hit table.
#include <cstddef>
#include <cstdint>

namespace platform {

using ThreadHandle = void*;
using HeapHandle = void*;

// Every block the private heap hands out has this size.
constexpr std::size_t kHeapBlockBytes = 256;

// A real handle of the calling thread (not a pseudo-handle), usable from
// any thread of the process. Null on failure; LastError (thread.h) tells why.
ThreadHandle DuplicateCurrentThread();

// A heap without a lock of its own: only one thread at a time may take
// blocks from it. Null on failure.
HeapHandle CreatePrivateHeap();
// kHeapBlockBytes zero-filled bytes, aligned to 16, or null (LastError then
// tells why). A null heap gives null.
void* TakeZeroedBlock(HeapHandle heap);
// Releases every block of the heap at once.
void DestroyPrivateHeap(HeapHandle heap);

using ThreadRoutine = std::uint32_t (*)(void* argument);
// Starts routine(argument) on a new thread, asking for a stack of
// `stackBytes` (the system may round it up); its id goes to `id`. Null on
// failure. While the thread runs, the module holding this code stays loaded.
ThreadHandle StartThread(ThreadRoutine routine, void* argument, std::size_t stackBytes, std::uint32_t* id);

void SleepMillis(std::uint32_t millis);
// A wait as short as the system allows down to `micros` (under Wine about
// that long on an idle machine; Windows itself may round it up to its timer's
// resolution).
void SleepMicros(std::uint32_t micros);

// The current instruction pointer of a thread of this process, read while
// it runs (it is not suspended). False when it cannot be read.
bool ReadInstructionPointer(ThreadHandle thread, std::uint64_t& address);

// Blocks until the thread has ended. False when the wait itself failed.
bool WaitForThreadEnd(ThreadHandle thread);
// Whether the thread has ended, without waiting.
bool ThreadHasEnded(ThreadHandle thread);
// Closes a handle from DuplicateCurrentThread or StartThread.
bool CloseThreadHandle(ThreadHandle thread);

}  // namespace platform
