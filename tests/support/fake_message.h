#pragma once
// Keeps the lines the profiler tells the user instead of showing them
// (replaces platform/message).
#include <string>
#include <vector>

namespace fake_message {

// Every line told since the last Reset, in order.
std::vector<std::string> Lines();
void Reset();

}  // namespace fake_message
