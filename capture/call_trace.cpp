#include "capture/call_trace.h"

#include "platform/pages.h"

namespace {

TUPO_NEVER_INSTRUMENT std::uint64_t ChunksFor(std::uint64_t capacity) {
  return (capacity + CallTrace::kChunkEvents - 1) / CallTrace::kChunkEvents;
}

}  // namespace

CallTrace::~CallTrace() {
  if (chunks_ == nullptr) return;
  // The table is as long as the capacity it was made for; the chunks made
  // are its first ones, in order.
  for (std::size_t i = 0; chunks_[i] != nullptr; ++i) platform::GiveBackPages(chunks_[i]);
  platform::GiveBackPages(chunks_);
}

// Out of line: once per chunk. The table first (zeroed, with a null after
// its last chunk, which the release looks for), then the chunk; each is
// stored where it belongs only once it is made, so a writer that ends in
// between leaves at most memory unused. Both come in pages from the system,
// not from the heap: chunks are made all the while a trace fills, so a
// thread may well be ended in the middle of making one (platform/pages.h).
TUPO_NEVER_INSTRUMENT __attribute__((noinline)) TraceEvent* CallTrace::NewChunk(std::uint64_t capacity) {
  if (chunks_ == nullptr) {
    const std::size_t bytes = (ChunksFor(capacity) + 1) * sizeof(TraceEvent*);
    auto table = static_cast<TraceEvent**>(platform::TakePages(bytes));
    if (table == nullptr) {
      refused_ += 1;
      return nullptr;
    }
    chunks_ = table;
  }
  auto chunk = static_cast<TraceEvent*>(platform::TakePages(kChunkEvents * sizeof(TraceEvent)));
  if (chunk == nullptr) {
    refused_ += 1;
    return nullptr;
  }
  chunks_[next_ / kChunkEvents] = chunk;
  return chunk + next_ % kChunkEvents;
}

void CallTrace::Clear() {
  written_ = 0;
  next_ = 0;
  refused_ = 0;
}

void CallTrace::Settle(std::uint64_t capacity, bool keepLast) {
  if (capacity == 0) return;
  const std::uint64_t expected = written_ % capacity;
  if (next_ != expected) {
    // Cut short between the count and the step to the next slot: the event
    // is whole and counted.
    next_ = expected;
    return;
  }
  // Cut short before the count, perhaps while writing the slot. Once round
  // (in a buffer that keeps the last), that slot held the oldest event;
  // before that, it lies beyond what is held, and the next append writes
  // it whole.
  if (keepLast && written_ >= capacity && chunks_ != nullptr && chunks_[next_ / kChunkEvents] != nullptr)
    chunks_[next_ / kChunkEvents][next_ % kChunkEvents].functionAndDepth = 0;
}
