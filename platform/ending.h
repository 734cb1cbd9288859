#pragma once
// The process's end. When a process ends normally (the return from main,
// exit, ExitProcess) the system first ends every other thread wherever it
// was, and only then tells the libraries, under the loader's lock. One of
// those threads may have held the C runtime's heap lock (in malloc, in a
// throw), or been inside the host's libraries, and a lock so left is never
// given back: whatever takes it waits for ever.
//
// So once the thread that runs the end has said so (MarkProcessEnding),
// the platform takes, on that thread, nothing such a thread may have held:
// tupo.dll's own memory comes from pages of its own (and what it frees of
// the C runtime's heap stays where it is), names are converted by the
// system's functions instead of the host's (which allocate from the C
// runtime's heap), and a file opened for writing is written through the
// system's own calls under a temporary name, which takes the file's name
// only once the whole file is written (platform/file.h). Other threads go
// on as before.
#include <cstddef>

namespace platform {

// On the thread that runs the process's end; from then on, on that thread,
// ProcessEnding() is true.
void MarkProcessEnding();
bool ProcessEnding();

// tupo.dll's memory at the end (platform/win/ending_memory.cpp routes its
// malloc, free, realloc and calloc here on the ending thread): blocks from
// a region of its own, which no other thread ever touches. Null when the
// region cannot be had or is full.
void* TakeOwnBlock(std::size_t size);
// Whether `block` came from TakeOwnBlock.
bool IsOwnBlock(const void* block);
// The bytes an own block holds (at least what was asked for).
std::size_t OwnBlockSize(const void* block);
// Gives an own block back for later TakeOwnBlock calls.
void GiveBackOwnBlock(void* block);

}  // namespace platform
