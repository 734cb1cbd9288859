#include "capture/residue.h"

#include <algorithm>
#include <new>

#include "capture/attribution.h"
#include "capture/hook_abi_x64.h"
#include "capture/thread_table.h"
#include "platform/clock.h"
#include "platform/compiler.h"

HookResidue gMeasuredResidue;
HookResidue gResidueAfterEpilogue;
HookResidue gResidueInsideFrame;
int gResidueRounds = 0;

namespace {

// The measurement's record while a round runs: only the loading thread
// calls the probe functions, and only from Round.
ThreadProfile* gProbeRecord = nullptr;

// Inner calls per round: enough that the caller's own entry and exit weigh
// little, few enough that a round fits between two ticks of the clock.
constexpr int kCalls = 256;

const FunctionStats* StatsOf(ThreadProfile& record, const void* function) {
  auto found = record.functions.find(reinterpret_cast<std::uint64_t>(function));
  return found == record.functions.end() ? nullptr : &found->second;
}

// The median of `count` values (reordered).
std::int64_t Median(std::int64_t* values, int count) {
  if (count == 0) return 0;
  std::nth_element(values, values + count / 2, values + count);
  return values[count / 2];
}

}  // namespace

// The probe hooks' handlers: the frame entry's path into the measurement's
// record.
extern "C" TUPO_NEVER_INSTRUMENT std::int64_t* ProbePenterHandler(std::uint64_t, std::uint64_t,
                                                                  std::uint64_t functionStack,
                                                                  std::int64_t entryStamp) noexcept {
  if (gProbeRecord == nullptr) return nullptr;
  const HookEntryWords words = WordsAtEntry(functionStack);
  return RecordProbeEntry(*gProbeRecord, words.functionReturn, words.callSite, functionStack, entryStamp);
}

extern "C" TUPO_NEVER_INSTRUMENT std::int64_t* ProbePexitHandler(std::uint64_t functionStack,
                                                                 std::int64_t exitStamp) noexcept {
  if (gProbeRecord == nullptr) return nullptr;
  return RecordProbeExit(*gProbeRecord, functionStack, exitStamp);
}

ResidueMeasurement::ResidueMeasurement(const HookProbes* probes) : probes_(probes) {
  if (probes_ == nullptr) return;
  record_ = new (std::nothrow) ThreadProfile;
  samples_ = new (std::nothrow) Samples;
  if (samples_ != nullptr) samples_->count[0] = samples_->count[1] = 0;
}

ResidueMeasurement::~ResidueMeasurement() {
  delete samples_;
  if (record_ == nullptr) return;
  DestroyProfile(*record_);
  delete record_;
}

int ResidueMeasurement::rounds() const { return samples_ == nullptr ? 0 : samples_->count[0] + samples_->count[1]; }

void ResidueMeasurement::Round() {
  if (record_ == nullptr || samples_ == nullptr) return;
  const int shape = next_;
  next_ = 1 - next_;
  int& count = samples_->count[shape];
  if (count == kRounds) return;

  // The same calls without hooks, to set against the caller's time.
  const std::int64_t plainStart = platform::ReadStamp();
  probes_->callerPlain(kCalls);
  const std::int64_t plain = (platform::ReadStamp() - plainStart) / kCalls;

  ResetCapture(*record_);
  gProbeRecord = record_;
  (shape == 0 ? probes_->callerGcc : probes_->callerInside)(kCalls);
  gProbeRecord = nullptr;

  const FunctionStats* empty =
      StatsOf(*record_, reinterpret_cast<const void*>(shape == 0 ? probes_->emptyGcc : probes_->emptyInside));
  const FunctionStats* outer =
      StatsOf(*record_, reinterpret_cast<const void*>(shape == 0 ? probes_->callerGcc : probes_->callerInside));
  if (empty == nullptr || outer == nullptr || empty->count != kCalls || outer->count != 1) return;
  const std::int64_t callee = empty->selfCycles / kCalls;
  samples_->callee[shape][count] = callee;
  // The caller's own hooks leave one callee's share in it as well.
  samples_->caller[shape][count] = (outer->selfCycles - callee) / kCalls;
  samples_->plain[shape][count] = plain;
  ++count;
}

HookResidue ResidueMeasurement::OfShape(int shape) const {
  HookResidue residue;
  if (samples_ == nullptr) return residue;
  const int count = samples_->count[shape];
  residue.callee = std::max<std::int64_t>(0, Median(samples_->callee[shape], count));
  residue.caller = std::max<std::int64_t>(
      0, Median(samples_->caller[shape], count) - Median(samples_->plain[shape], count));
  return residue;
}

HookResidue ResidueMeasurement::Result() const {
  const HookResidue a = OfShape(0), b = OfShape(1);
  HookResidue least;
  least.callee = a.callee < b.callee ? a.callee : b.callee;
  least.caller = a.caller < b.caller ? a.caller : b.caller;
  return least;
}
