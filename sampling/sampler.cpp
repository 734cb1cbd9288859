#include "sampling/sampler.h"

#include "platform/clock.h"
#include "platform/thread.h"
#include "sampling/hit_table.h"

Sampler* gSampler = nullptr;

Sampler::Sampler(int startNow, std::uint64_t low, std::uint64_t high) : lowAddress(low), highAddress(high) {
  sampledThread = platform::DuplicateCurrentThread();
  if (sampledThread == nullptr) {
    errorCode = SamplerError::kDuplicateHandle;
    systemError = platform::LastError();
    return;
  }
  // Not checked: without a heap the first booking fails and says so.
  privateHeap = platform::CreatePrivateHeap();
  samplerThread = platform::StartThread(&Sampler::SamplerThread, this, kSamplerStackBytes, &samplerThreadId);
  if (samplerThread == nullptr) {
    errorCode = SamplerError::kStartThread;
    return;
  }
  // The thread may already run; it finds sampling off and only sleeps.
  if (startNow != 0 && active.load() == 0) {
    const std::uint32_t now = platform::TickCount();
    ++starts;
    active.store(1);
    resumeTick = now;
  }
}

std::uint32_t Sampler::SamplerThread(void* argument) {
  auto& sampler = *static_cast<Sampler*>(argument);
  while (sampler.stopRequested.load() == 0) {
    platform::SleepMillis(kSamplingPeriodMillis);
    // Announce the pass before testing `active`, and Pause clears `active`
    // before testing the announcement (both sequentially consistent): so
    // either this pass sees sampling off, or Pause sees the pass and waits
    // for its end, whose release makes the booking visible to the reader.
    sampler.passInProgress.store(1);
    if (sampler.active.load() != 0) sampler.SamplePass();
    sampler.passInProgress.store(0, std::memory_order_release);
  }
  return 0;
}

void Sampler::SamplePass() {
  ++samples;  // counts even when the read fails
  std::uint64_t address = 0;
  if (!platform::ReadInstructionPointer(sampledThread, address)) return;
  if (address < lowAddress || address > highAddress) {
    ++outOfRange;
    return;
  }
  BookSample(*this, address);
}

std::int32_t Sampler::Pause() {
  const std::int32_t was = active.load();
  active.store(0);
  if (was != 0) activeMillis += platform::TickCount() - resumeTick;  // modulo 2^32, across a wrap too
  // A pass lasts one context read and one booking. A thread killed in the
  // middle of one (at process exit, before the unload) never ends it.
  if (samplerThread != nullptr)
    while (passInProgress.load() != 0 && !platform::ThreadHasEnded(samplerThread)) platform::YieldToOthers();
  return was;
}

std::int32_t Sampler::Resume() {
  const std::int32_t was = active.load();
  if (was != 0) return was;
  const std::uint32_t now = platform::TickCount();
  ++starts;
  active.store(1);
  resumeTick = now;
  return 0;
}

int Sampler::Stop() {
  Pause();
  if (samplerThread == nullptr) {
    // A Sampler whose thread could not be created still holds the sampled
    // thread's handle.
    if (sampledThread != nullptr) platform::CloseThreadHandle(sampledThread);
    sampledThread = nullptr;
    return 0;
  }
  stopRequested.store(1);
  // Waits on the thread rather than spinning: it may sleep up to a period.
  // Not on the sampler thread itself: there the library's unload runs in the
  // thread's last step (it gives up its reference to the library as it
  // ends), and nothing of the thread is left to wait for.
  const bool onItself = platform::CurrentThreadId() == samplerThreadId;
  if (!onItself && !platform::WaitForThreadEnd(samplerThread)) {
    errorCode = SamplerError::kWaitForThread;
    systemError = platform::LastError();
  }
  if (!platform::CloseThreadHandle(samplerThread)) {
    errorCode = SamplerError::kCloseThread;
    systemError = platform::LastError();
  }
  platform::CloseThreadHandle(sampledThread);
  samplerThread = nullptr;
  sampledThread = nullptr;
  return 1;
}

void Sampler::Destroy() {
  Stop();
  // One step releases every block of the table.
  if (privateHeap != nullptr) platform::DestroyPrivateHeap(privateHeap);
  privateHeap = nullptr;
  tableRoot = nullptr;
}

void DiscardSampler() {
  if (gSampler == nullptr) return;
  gSampler->Pause();
  gSampler->Destroy();
  delete gSampler;
  gSampler = nullptr;
}
