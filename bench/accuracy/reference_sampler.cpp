#include "reference_sampler.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

namespace accuracy {

bool FunctionSet::Add(const void* address) {
  const DWORD64 start = reinterpret_cast<DWORD64>(address);
  DWORD64 base = 0;
  const PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(start, &base, nullptr);
  if (!entry || base + entry->BeginAddress != start) return false;
  const Range range{start, base + entry->EndAddress, size()};
  starts_.push_back(start);
  sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), range,
                                  [](const Range& a, const Range& b) { return a.begin < b.begin; }),
                 range);
  return true;
}

int FunctionSet::Find(std::uint64_t pc) const {
  auto after = std::upper_bound(sorted_.begin(), sorted_.end(), pc,
                                [](std::uint64_t value, const Range& range) { return value < range.begin; });
  if (after == sorted_.begin()) return -1;
  const Range& range = *(after - 1);
  return pc < range.end ? range.index : -1;
}

SampledThread ThisThread() {
  SampledThread thread;
  HANDLE handle = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle,
                      THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, 0))
    thread.handle = handle;
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  thread.stackLow = low;
  thread.stackHigh = high;
  return thread;
}

void Release(SampledThread& thread) {
  if (thread.handle) CloseHandle(thread.handle);
  thread.handle = nullptr;
}

namespace {

// Walks out from the context's frame. Caller frames are looked up by the
// byte before their return address, which lies in the call instruction
// (a call may be its function's last instruction). Nothing here takes a
// lock the suspended thread could hold, nor allocates: the walk reads the
// unwind tables and the thread's stack only, and stops when the stack
// pointer leaves the thread's stack or fails to move outwards.
int Attribute(CONTEXT& context, const FunctionSet& known, std::uint64_t stackLow, std::uint64_t stackHigh,
              bool& outside) {
  for (int depth = 0; depth < 512; ++depth) {
    const DWORD64 pc = context.Rip;
    if (pc == 0) break;
    const int index = known.Find(depth == 0 ? pc : pc - 1);
    if (index >= 0) {
      outside = depth > 0;
      return index;
    }
    const DWORD64 sp = context.Rsp;
    DWORD64 base = 0;
    const PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(pc, &base, nullptr);
    if (entry) {
      void* handlerData = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, pc, entry, &context, &handlerData, &establisher, nullptr);
    } else if (depth == 0 && sp >= stackLow && sp + 8 <= stackHigh) {
      // A function without an unwind entry calls nothing: its return
      // address is on top of the stack.
      context.Rip = *reinterpret_cast<const DWORD64*>(sp);
      context.Rsp = sp + 8;
    } else {
      break;
    }
    if (context.Rsp <= sp || context.Rsp < stackLow || context.Rsp >= stackHigh) break;
  }
  return kNoKnownFunction;
}

}  // namespace

int SampleOnce(const SampledThread& thread, const FunctionSet& known, bool* outside) {
  if (!thread.handle || SuspendThread(thread.handle) == static_cast<DWORD>(-1)) return kReadFailed;
  CONTEXT context;
  std::memset(&context, 0, sizeof context);
  context.ContextFlags = CONTEXT_FULL;
  int result = kReadFailed;
  bool unwound = false;
  if (GetThreadContext(thread.handle, &context))
    result = Attribute(context, known, thread.stackLow, thread.stackHigh, unwound);
  if (outside) *outside = unwound;
  ResumeThread(thread.handle);
  return result;
}

ReferenceSampler::ReferenceSampler(const FunctionSet& known, SampledThread thread, int periodMicros)
    : known_(known), thread_(thread), counts_(static_cast<std::size_t>(known.size()), 0) {
  sampler_ = std::thread([this, periodMicros] { Run(periodMicros); });
}

ReferenceSampler::~ReferenceSampler() { Stop(); }

void ReferenceSampler::Stop() {
  stop_ = true;
  if (sampler_.joinable()) sampler_.join();
}

void ReferenceSampler::Run(int periodMicros) {
  using Clock = std::chrono::steady_clock;
  // The system sleeps in whole milliseconds; a random spin after the sleep
  // keeps the samples from keeping step with any period of the work.
  std::minstd_rand random(16);
  std::uniform_int_distribution<int> jitter(0, periodMicros / 2);
  const DWORD sleepMillis = static_cast<DWORD>(std::max(1, periodMicros / 1000));
  while (!stop_.load()) {
    Sleep(sleepMillis);
    const auto until = Clock::now() + std::chrono::microseconds(jitter(random));
    while (Clock::now() < until) {
    }
    bool outside = false;
    const int result = SampleOnce(thread_, known_, &outside);
    ++passes_;
    if (result >= 0) {
      ++counts_[static_cast<std::size_t>(result)];
      outside_ += outside;
    }
    else if (result == kNoKnownFunction)
      ++unattributed_;
    else
      ++failed_;
  }
}

}  // namespace accuracy
