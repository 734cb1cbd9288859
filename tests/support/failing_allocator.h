#pragma once
// Replaces the program's operator new and delete (link failing_allocator.cpp
// into the test) so that a test can make chosen allocations fail.

namespace failing_allocator {

// From now on, let `skip` allocations succeed, then fail the next `count`.
void Arm(long skip, int count = 1);
void Disarm();
// How many allocations failed since the last Arm.
int Failures();

// The next allocation, on whichever thread, waits inside the allocator
// until Release(): a thread can be held in the middle of what it does.
void HoldNext();
// The next operator delete on the calling thread waits until Release().
void HoldNextDeleteHere();
bool Holding();  // an allocation or a delete waits now
void Release();

}  // namespace failing_allocator
