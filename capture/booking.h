#pragma once
// Who may touch a thread's call record, and when: the booking protocol.
//
// Two sides use a record. Its owner, the thread it belongs to, books every
// entry and exit event in it. The controller (StopCAP, ClearCAP and the
// report, on the host's controlling thread) reads or changes every record.
//
// 1. While capture runs, the owner books without a lock and without a locked
//    instruction: it sets its record's busy mark (OwnerMark), reads the
//    state, books only if capture runs, and drops the mark.
// 2. The controller changes the state with ChangeCapState, which passes the
//    heavy barrier after the store. Only then does it touch a record, each
//    under a RecordGuard: the record lock, then a wait for the mark to drop.
//    Owner (store mark, load state) and controller (store state, load mark)
//    then cannot both miss the other's store: either the owner sees the new
//    state, or the controller sees the mark and waits for that booking to
//    end. So no booking that saw capture running overlaps the controller's
//    work on its record.
// 3. An event that finds capture not running may meet the controller at
//    work: it takes the record lock instead (BookingGuard).
// 4. An event that finds its own mark set, or the lock held by its own
//    side, comes from inside its own thread's handling of an event (tupo
//    built with the hooks by mistake, or a template it instantiates): it
//    books nothing, so the hooks never call themselves back.
// 5. An owner may end in the middle of an event without a word: killed from
//    outside (TerminateThread), or by the process's exit. Its mark, or its
//    hold on the record lock, then stays set. So the controller's waits,
//    after a short spin, ask the system now and then whether the owner (the
//    record's `owner`: its id and creation time, as ids are given again)
//    has ended, and if it has, take the record as it stands; so does a new
//    thread that continues the record under the ended thread's id. The
//    bookings are ordered for it (attribution.cpp): a push writes the new
//    frame before it makes it the top, a pop makes the frame below the top
//    before it books the call it closes. So what an ended owner leaves is
//    its interrupted event booked in part or not at all, and
//    SettleInterruptedEvent makes the record whole again: it counts the open
//    calls afresh, and sets aside unread a map whose insertion was cut short
//    (it may be half-linked). The open calls are closed at the stop, as for
//    any ended thread.
//
// The owner's side pays a plain store and a compiler fence per event: the
// whole ordering cost is the controller's, in the heavy barrier.
#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "platform/compiler.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "state/profiler_state.h"

// How the controller waits for an owner (rule 5): `held` says whether the
// owner still holds what is waited for. It asks whether `owner` has ended
// once it has waited kMillisecondsBeforeAsking by the tick clock (or
// kSpinsBeforeAsking turns, should that clock stand still), and again as
// long after each answer that the owner runs (or kSpinsBetweenAsks turns).
// True when the owner has ended; false once `held` says no. Time, not turns
// alone, bounds the wait: a turn gives the processor away, and where busy
// threads share it (every recorded thread shares the first processor by
// default) a turn lasts a whole time slice, so that 2,000 turns took
// seconds, for every record an ended owner left marked.
constexpr unsigned kSpinsBeforeAsking = 2000;
constexpr unsigned kSpinsBetweenAsks = 1000;
constexpr std::uint32_t kMillisecondsBeforeAsking = 2;
template <typename Held>
bool WaitForOwner(const platform::ThreadIdentity& owner, Held held) {
  if (!held()) return false;
  std::uint32_t since = platform::TickCount();
  for (unsigned spins = 1, patience = kSpinsBeforeAsking;; ++spins) {
    platform::YieldToOthers();
    if (!held()) return false;
    if (spins < patience && platform::TickCount() - since < kMillisecondsBeforeAsking) continue;
    if (platform::HasEnded(owner)) return true;
    since = platform::TickCount();
    spins = 0;
    patience = kSpinsBetweenAsks;
  }
}

// The record lock. It knows which side holds it, so that the owner can tell
// an event from inside its own handling of one (rule 4).
class RecordLock {
 public:
  // False, and the lock stays as it was, when the owner holds it already.
  TUPO_NEVER_INSTRUMENT bool EnterAsOwner() {
    for (;;) {
      const std::uint8_t was = holder_.exchange(kOwner, std::memory_order_acquire);
      if (was == kFree) return true;
      if (was == kOwner) return false;
      // The controller holds it. The exchange wrote over its mark, which only
      // the owner reads, and only here: the controller's leave frees it all
      // the same.
      while (holder_.load(std::memory_order_relaxed) != kFree) platform::YieldToOthers();
    }
  }
  // The controller never writes over a mark: an owner waiting on one must
  // not take it for its own. True when the lock was taken from `owner`,
  // which ended holding it (rule 5).
  TUPO_NEVER_INSTRUMENT bool EnterAsController(const platform::ThreadIdentity& owner) {
    std::uint8_t expected = kFree;
    while (!holder_.compare_exchange_weak(expected, kController, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      if (WaitForOwner(owner, [this] { return holder_.load(std::memory_order_relaxed) != kFree; })) {
        holder_.store(kController, std::memory_order_relaxed);
        return true;
      }
      expected = kFree;
    }
    return false;
  }
  TUPO_NEVER_INSTRUMENT void Leave() { holder_.store(kFree, std::memory_order_release); }
  // Whether an owner holds it; only for a record whose owner has ended.
  bool HeldByOwner() const { return holder_.load(std::memory_order_relaxed) == kOwner; }

 private:
  enum : std::uint8_t { kFree, kOwner, kController };
  std::atomic<std::uint8_t> holder_{kFree};
};

// What each record carries for the protocol.
struct RecordAccess {
  // Set by the owner while it books an event with capture running (rule 1).
  std::atomic<std::uint8_t> busy{0};
  // With time=samples: set by the hooks for the whole of an event, a walk
  // included, so that the sampler books that time to no function. Beside
  // `busy`, so that the hooks' fast path sets and clears both at once.
  std::atomic<std::uint8_t> hookActive{0};
  RecordLock lock;
  // The thread that books into the record: set when it makes the record or
  // continues an ended thread's, under gThreadTableLock, and read under it.
  platform::ThreadIdentity owner;
};

// A thread continues a record that an ended thread of the same id left, under
// gThreadTableLock (so no controller is at it): a mark or a hold on the lock
// that thread left goes. True when there was one: its event was cut short.
inline bool ClearWhatAnEndedOwnerLeft(RecordAccess& access) {
  access.hookActive.store(0, std::memory_order_relaxed);  // ended in a hook, perhaps in its walk
  const bool left = access.busy.load(std::memory_order_relaxed) != 0 || access.lock.HeldByOwner();
  if (left) {
    access.busy.store(0, std::memory_order_relaxed);
    access.lock.Leave();
  }
  return left;
}

// The owner's mark around one event while capture may run (rule 1).
class OwnerMark {
 public:
  TUPO_NEVER_INSTRUMENT explicit OwnerMark(RecordAccess& access) : access_(access) {
    access_.busy.store(1, std::memory_order_relaxed);
    platform::LightBarrier();
  }
  TUPO_NEVER_INSTRUMENT ~OwnerMark() { access_.busy.store(0, std::memory_order_release); }
  OwnerMark(const OwnerMark&) = delete;
  OwnerMark& operator=(const OwnerMark&) = delete;

 private:
  RecordAccess& access_;
};

// Whether the owner is inside its own booking of an event (rule 4).
TUPO_NEVER_INSTRUMENT inline bool InOwnBooking(const RecordAccess& access) {
  return access.busy.load(std::memory_order_relaxed) != 0;
}

// The owner's hold on its record for an event while capture is not running
// (rule 3); not held for an event from inside the owner's own handling of
// one, which must then book nothing.
class BookingGuard {
 public:
  TUPO_NEVER_INSTRUMENT explicit BookingGuard(RecordAccess& access)
      : lock_(access.lock), held_(lock_.EnterAsOwner()) {}
  TUPO_NEVER_INSTRUMENT ~BookingGuard() {
    if (held_) lock_.Leave();
  }
  bool held() const { return held_; }
  BookingGuard(const BookingGuard&) = delete;
  BookingGuard& operator=(const BookingGuard&) = delete;

 private:
  RecordLock& lock_;
  const bool held_;
};

// The controller's hold on one record (rule 2): its lock, then the end of a
// booking the owner began while capture still ran. Only after
// ChangeCapState, or with capture already not running, and under
// gThreadTableLock. When the owner ended holding either (rule 5), the record
// is taken as it stands and settled first: `Record` has a member `access`
// and SettleInterruptedEvent(Record&).
template <typename Record>
class RecordGuard {
 public:
  explicit RecordGuard(Record& record) : access_(record.access) {
    bool cutShort = access_.lock.EnterAsController(access_.owner);
    if (WaitForOwner(access_.owner, [this] { return access_.busy.load(std::memory_order_acquire) != 0; })) {
      access_.busy.store(0, std::memory_order_relaxed);
      cutShort = true;
    }
    if (cutShort) SettleInterruptedEvent(record);
  }
  ~RecordGuard() { access_.lock.Leave(); }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;

 private:
  RecordAccess& access_;
};

// The controller's change of the call-attributed state before it touches
// any record (rule 2): the store, then the heavy barrier.
void ChangeCapState(std::uint32_t state);
