#pragma once
// The event path's way to a function's statistics and a call site's
// counter. The ordered maps of a record keep the report's order, but
// descending them on every entry costs a cache miss per level; this index
// finds both with one probe, usually in one cache line. It is keyed by the
// two words an entry is made of: the return address into the entered
// function and the return address into its caller.
//
// It also remembers, per pair of words, what the stack walk made of the
// first entry with them: that is a fact of the addresses alone (until code
// is unloaded from them), so later entries are booked from the words
// without walking again.
//
// One per record, touched only by the record's own thread while capture
// runs and by the controller under the record's guard (see booking.h).
// Its table is its own allocation, on cache lines of its own.
#include <cstddef>
#include <cstdint>

#include "capture/hook_layout.h"
#include "platform/compiler.h"

struct FunctionStats;

// What the walk said of entries with a pair of words.
enum class WalkVerdict : std::uint8_t {
  kNotWalked,    // not known yet: walk
  kFrameWords,   // the walk found the two words: book them
  kNoCallSite,   // the walk found the function but could not step into its caller
  kDropped,      // the walk found no function: the entry is not booked
};

class CallSiteIndex {
 public:
  struct Slot {
    std::uint64_t functionReturn;  // 0: an empty slot
    std::uint64_t callSite;
    FunctionStats* stats;  // null until looked up, and after a clear
    // The call site's counter in stats->callers (null until counted), with
    // the walk's verdict in its two low bits (a counter is 4-byte aligned).
    std::uintptr_t counterAndVerdict;

    TUPO_NEVER_INSTRUMENT std::int32_t* counter() const {
      return reinterpret_cast<std::int32_t*>(counterAndVerdict & ~kVerdictBits);
    }
    TUPO_NEVER_INSTRUMENT WalkVerdict verdict() const {
      return static_cast<WalkVerdict>(counterAndVerdict & kVerdictBits);
    }
    TUPO_NEVER_INSTRUMENT void SetCounter(std::int32_t* counter) {
      counterAndVerdict = reinterpret_cast<std::uintptr_t>(counter) | (counterAndVerdict & kVerdictBits);
    }
    TUPO_NEVER_INSTRUMENT void SetVerdict(WalkVerdict verdict) {
      counterAndVerdict = (counterAndVerdict & ~kVerdictBits) | static_cast<std::uintptr_t>(verdict);
    }
  };

  CallSiteIndex() = default;
  ~CallSiteIndex();
  CallSiteIndex(const CallSiteIndex&) = delete;
  CallSiteIndex& operator=(const CallSiteIndex&) = delete;

  // The slot of the pair, or null when the pair has none yet.
  TUPO_NEVER_INSTRUMENT Slot* Find(std::uint64_t functionReturn, std::uint64_t callSite) {
    if (mask_ == 0) return nullptr;
    for (std::size_t at = Hash(functionReturn, callSite) & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.functionReturn == functionReturn && slot.callSite == callSite) return &slot;
      if (slot.functionReturn == 0) return nullptr;
    }
  }
  // The slot of the pair, made empty when it had none; null when the table
  // cannot grow for lack of memory. A pair whose functionReturn is 0 has no
  // slot (0 marks an empty one).
  Slot* FindOrAdd(std::uint64_t functionReturn, std::uint64_t callSite);

  // A clear: every statistics record is gone; what the walk said stays.
  void ForgetStatistics();
  // Code may have left some addresses: what the walk said goes.
  void ForgetVerdicts();

  // The epoch of code unloads the verdicts hold for (see
  // platform::WalkAnswersEpoch).
  std::uint32_t verdictEpoch = 0;

 private:
  static constexpr std::uintptr_t kVerdictBits = 3;
  static constexpr std::size_t kFirstCapacity = 64;

  TUPO_NEVER_INSTRUMENT static std::size_t Hash(std::uint64_t functionReturn, std::uint64_t callSite) {
    // The hooks' fast path computes it too (hooks_x64.S), on every entry:
    // two instructions and no product, whose latency came first on that
    // path. The words are code addresses, whose low bits vary most; the
    // table's probing takes care of what collides.
    return static_cast<std::size_t>((functionReturn ^ callSite) >> TUPO_INDEX_SHIFT);
  }
  bool Grow();
  friend struct HookLayout;  // checks where the hooks' fast path finds the fields

  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;  // capacity - 1; 0 before the first slot is added
  std::size_t used_ = 0;
};
