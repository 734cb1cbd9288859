#include "tests/support/fake_affinity.h"

#include <mutex>

#include "platform/affinity.h"
#include "platform/thread.h"

namespace {
std::mutex gMutex;
std::uint64_t gMask = 3;
bool gInvariant = true;
std::vector<std::uint32_t> gRestricted;
}  // namespace

namespace fake_affinity {

void SetProcessMask(std::uint64_t mask) {
  std::lock_guard<std::mutex> lock(gMutex);
  gMask = mask;
}

std::vector<std::uint32_t> RestrictedThreads() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gRestricted;
}

void SetInvariantCounter(bool invariant) {
  std::lock_guard<std::mutex> lock(gMutex);
  gInvariant = invariant;
}

void Reset() {
  std::lock_guard<std::mutex> lock(gMutex);
  gMask = 3;
  gInvariant = true;
  gRestricted.clear();
}

}  // namespace fake_affinity

namespace platform {

std::uint64_t ProcessAffinityMask() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gMask;
}

void RestrictCurrentThreadToFirstProcessor() {
  std::lock_guard<std::mutex> lock(gMutex);
  gRestricted.push_back(CurrentThreadId());
}

void RestrictCurrentThreadToLastProcessor() {}

bool StampCounterIsInvariant() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gInvariant;
}

}  // namespace platform
