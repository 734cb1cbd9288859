#pragma once
// Each thread's timeline of its calls (tupo_options trace=on): one event per
// closed call whose inclusive time reaches the threshold (trace_min_ns),
// with where it began on the thread's timeline and how long it took, in a
// bounded buffer of the thread's own (trace_events events). A full buffer
// keeps its first events and counts the later ones as not kept, or, as a
// flight recorder does, makes room for each new event by dropping the
// oldest (trace_keep).
//
// The timeline is the time the report books. An outermost call begins at
// its entry's counter reading; inside it, time runs only while the
// thread's functions run: a call begins where its caller's booked time
// (its exclusive time so far and its closed callees' inclusive times)
// stands at the entry, and lasts its inclusive time. The hooks' own time is
// left out as the report leaves it out, so the events' durations are the
// report's inclusive times and every call lies inside its caller; against
// the counter, a thread's events inside one outermost call fall behind by
// the hooks' time spent since that call began.
//
// Events are appended as calls close, callees before their callers, so the
// buffer holds each thread's calls in the order of their ends; an event
// says how deep its call was, and the report rebuilds the nesting from that.
//
// Who touches it (booking.h): the owner appends inside its booking of an
// event, and so does the controller when StopCAP closes a thread's open
// calls; the dump reads it and ClearCAP empties it under the record's
// guard. An owner that ends in the middle of an append leaves the event
// uncounted (it is written whole before it is counted); when the buffer
// had come round, the slot it was writing over held the oldest event, which
// the settling of the record then marks as lost. Memory comes in chunks as
// the buffer fills, in pages of their own from the system (not from the
// heap: platform/pages.h); emptying keeps it for the next capture, and it is
// released with the record at unload.
#include <cstddef>
#include <cstdint>

#include "platform/compiler.h"

struct TraceEvent {
  // The function's entry address in the low 48 bits (a user-mode address
  // of x86-64 Windows needs 47), the depth of the call above them (1 for
  // an outermost call). 0 in a slot that holds no event.
  std::uint64_t functionAndDepth;
  std::int64_t begin;     // on the thread's timeline, counter units
  std::int64_t duration;  // the call's inclusive time, counter units

  static constexpr int kDepthShift = 48;
  static constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kDepthShift) - 1;
  std::uint64_t Function() const { return functionAndDepth & kAddressMask; }
  int Depth() const { return static_cast<int>(functionAndDepth >> kDepthShift); }
};

class CallTrace {
 public:
  static constexpr std::size_t kChunkEvents = 1024;

  CallTrace() = default;
  ~CallTrace();  // releases the chunks
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;

  // The slot the next event goes to in a buffer of `capacity` events, or
  // null when it is not to be kept: the buffer is full and keeps its first
  // events, or memory for the slot's chunk cannot be had (the event is then
  // counted as not kept). Only its writer calls it, inside its booking.
  TUPO_NEVER_INSTRUMENT TraceEvent* NextSlot(std::uint64_t capacity, bool keepLast) {
    if (written_ >= capacity && !keepLast) {
      refused_ += 1;
      return nullptr;
    }
    TraceEvent** chunk = chunks_ != nullptr ? &chunks_[next_ / kChunkEvents] : nullptr;
    if (chunk == nullptr || *chunk == nullptr) return NewChunk(capacity);
    return *chunk + next_ % kChunkEvents;
  }
  // The slot NextSlot gave holds its event whole: it counts, and the next
  // one goes to the slot after it (round to the first in a full buffer that
  // keeps the last). The two stores in this order, each after the one
  // before (booking.h, rule 5): `written_` alone says what is stored.
  TUPO_NEVER_INSTRUMENT void CountStored() { written_ += 1; }
  TUPO_NEVER_INSTRUMENT void Advance(std::uint64_t capacity) { next_ = next_ + 1 == capacity ? 0 : next_ + 1; }

  // Events stored since the last clear, those a full buffer wrote over
  // included; and events that were not kept (the buffer full, or no memory).
  std::uint64_t Written() const { return written_; }
  std::uint64_t Refused() const { return refused_; }
  // Events the buffer holds, of `capacity`.
  std::uint64_t Held(std::uint64_t capacity) const { return written_ < capacity ? written_ : capacity; }
  // Events stored and no longer held: written over by later ones.
  std::uint64_t Overwritten(std::uint64_t capacity) const { return written_ - Held(capacity); }

  // Calls `visit(const TraceEvent&)` for every event held, oldest first,
  // skipping slots that hold none. The caller holds the record's guard.
  template <typename Visit>
  void ForEach(std::uint64_t capacity, Visit visit) const {
    const std::uint64_t held = Held(capacity);
    std::uint64_t slot = written_ < capacity ? 0 : written_ % capacity;
    for (std::uint64_t i = 0; i < held; ++i) {
      const TraceEvent& event = chunks_[slot / kChunkEvents][slot % kChunkEvents];
      if (event.functionAndDepth != 0) visit(event);
      slot = slot + 1 == capacity ? 0 : slot + 1;
    }
  }

  // Empties the buffer and keeps its memory.
  void Clear();
  // After its writer ended in the middle of an event, perhaps of an append:
  // the next slot agrees with the count again, and the slot an append may
  // have been writing over, when the buffer had come round, holds no event
  // (it held the oldest, and may now hold parts of two). The caller holds
  // the record as booking.h says.
  void Settle(std::uint64_t capacity, bool keepLast);

 private:
  TraceEvent* NewChunk(std::uint64_t capacity);

  TraceEvent** chunks_ = nullptr;  // capacity / kChunkEvents chunks (rounded up), each made when first needed
  std::uint64_t written_ = 0;
  std::uint64_t next_ = 0;  // the slot the next event goes to
  std::uint64_t refused_ = 0;
};
