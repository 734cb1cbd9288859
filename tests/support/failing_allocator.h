#pragma once
// Replaces the program's operator new and delete (link failing_allocator.cpp
// into the test) so that a test can make chosen allocations fail.

namespace failing_allocator {

// From now on, let `skip` allocations succeed, then fail the next `count`.
void Arm(long skip, int count = 1);
void Disarm();
// How many allocations failed since the last Arm.
int Failures();

}  // namespace failing_allocator
