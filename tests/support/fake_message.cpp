/*
 * Collects the lines passed to TellUser in one list under a mutex, so several threads may add
 * lines while a test copies the list or empties it.
 */
#include "tests/support/fake_message.h"

#include <mutex>

#include "platform/message.h"

namespace {
std::mutex gMutex;
std::vector<std::string> gLines;
}  // namespace

namespace fake_message {

std::vector<std::string> Lines() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLines;
}

void Reset() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.clear();
}

}  // namespace fake_message

namespace platform {

void TellUser(std::string_view line) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.emplace_back(line);
}

}  // namespace platform
