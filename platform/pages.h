#pragma once
// Memory in whole pages straight from the system, for what the hooks take
// while a thread's calls are booked: a thread that the system ends in the
// middle of taking it leaves no lock held. (Ended inside an allocation from
// the process's heap, it would leave the heap's lock held, and every later
// allocation in the process, by the program and by tupo, would wait for it
// for ever.)
#include <cstddef>

namespace platform {

// `bytes` of zeroed, readable and writable memory, aligned to a page; null
// when the system gives none.
void* TakePages(std::size_t bytes) noexcept;
// Gives back memory that TakePages gave; null is nothing.
void GiveBackPages(void* at) noexcept;

}  // namespace platform
