// The accuracy benchmark's arithmetic and file reading, portable: the
// distance between two sets of shares, the self times of a call-attributed
// report, and the reference sampler's counts as the reference program
// writes them.
#ifndef TUPO_BENCH_ACCURACY_STATS_H
#define TUPO_BENCH_ACCURACY_STATS_H

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace accuracy {

// Total-variation distance between the shares that two lists of weights
// (counts, times; one entry per function, in the same order) give: half
// the sum of |a_i / sum a - b_i / sum b|, from 0 (the same shares) to 1
// (nothing in common). NaN when the lists differ in length or either sums
// to zero, as no shares exist then.
double Distance(const std::vector<double>& a, const std::vector<double>& b);

// One function of a call-attributed report, summed over its threads.
struct BookedFunction {
  std::int64_t count = 0;
  std::int64_t selfTicks = 0;
  // Calls by caller, from the call-site rows: the caller's name without
  // the site's offset ("Main" for "Main + 2a").
  std::map<std::string, std::int64_t> callers;
};

struct BookedReport {
  double microSecsPerTick = 0;
  // With time=samples: the ticks the sampler booked to no function (inside
  // hooks, or unread), over all threads.
  std::int64_t unbookedTicks = 0;
  std::map<std::string, BookedFunction> functions;  // by the "Function" cell
};

// Reads a call-attributed report written with FMT_TICKS and the header
// (any other columns, call-site rows with FMT_CALLERS, a byte-order mark,
// CR LF or LF line ends). False, with `error` saying why, when the header has no
// "gMicroSecsPerTick", a table has no "SelfTicks" column, a row has fewer
// cells than its table's heading needs, or the report's closing line is
// missing (a report cut short).
bool ParseCapReport(std::istream& in, BookedReport& report, std::string& error);

// The reference sampler's result for one run of the reference program.
struct ReferenceRun {
  double seconds = 0;            // the work's wall time, sampling included
  std::uint64_t passes = 0;      // samples taken
  std::uint64_t unattributed = 0;  // no known function on the stack
  std::uint64_t outside = 0;       // booked to a known caller of the code sampled
  std::uint64_t failed = 0;        // context not read
  std::map<std::string, std::uint64_t> counts;  // samples by function name
};

void WriteReferenceRun(std::ostream& out, const ReferenceRun& run);
bool ReadReferenceRun(std::istream& in, ReferenceRun& run, std::string& error);

// What the hooks leave per call, fitted: the least-squares amounts `callee`
// and `caller` for which, over all functions i,
//   excess_i ~ callee * received_i + caller * made_i,
// where excess_i is the time booked to i beyond its true time, received_i
// its calls and made_i the calls it makes. NaN for both when the functions
// do not determine them (no calls, or calls received and made in the same
// proportion everywhere).
struct Residue {
  double callee, caller;
};
Residue FitResidue(const std::vector<double>& excess, const std::vector<double>& received,
                   const std::vector<double>& made);

// A function's kind, the prefix of its name before the first '_'
// ("leaf_mix_3" is a "leaf"); the whole name when it has none.
std::string KindOf(const std::string& name);

}  // namespace accuracy

#endif
