// The accuracy benchmark's arithmetic and its reading of reports: a wrong
// distance, a row read into the wrong function or a call-site row taken
// for a function would give the benchmark's table wrong figures silently.
#include "accuracy_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace accuracy {
namespace {

// The distance is half the summed absolute difference of shares, each value being divided first by
// its own vector's total. It runs from 0 for equal shares to 1 when no entry is shared. For {1, 1}
// and {3, 1} the shares are 0.5, 0.5 and 0.75, 0.25, so the sum is 0.5 and the distance 0.25.
TEST(AccuracyDistance, IsHalfTheSumOfShareDifferences) {
  struct Case {
    std::vector<double> a, b;
    double distance;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 0.0},
      {{1, 2, 3}, {20, 40, 60}, 0.0},  // shares, not amounts
      {{1, 0}, {0, 5}, 1.0},
      {{1, 1}, {3, 1}, 0.25},
      {{2, 1, 1}, {0, 1, 3}, 0.5 * (0.5 + 0.0 + 0.5)},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(Distance(c.a, c.b), c.distance);
    // Swapping the arguments must change nothing, so neither side counts as the base the other is
    // measured against.
    EXPECT_DOUBLE_EQ(Distance(c.b, c.a), c.distance);
  }
  // Vectors of unequal length, a total of zero (no shares can be formed) and empty input all give
  // NaN. A 0 here would read as perfect agreement.
  EXPECT_TRUE(std::isnan(Distance({1, 2}, {1, 2, 3})));
  EXPECT_TRUE(std::isnan(Distance({0, 0}, {1, 2})));
  EXPECT_TRUE(std::isnan(Distance({}, {})));
}

// The excess is built from two known amounts, so the fit has an exact answer to find: five
// equations, two unknowns. The rows mix functions that mostly receive calls with ones that mostly
// make them, which is what lets the two amounts be told apart.
TEST(AccuracyFit, RecoversTheAmountsPerCallReceivedAndMade) {
  const std::vector<double> received = {1000, 10, 400, 1, 30}, made = {0, 900, 20, 50, 0};
  std::vector<double> excess;
  // The second entry, for example, is 0.011 * 10 + 0.013 * 900 = 11.81, nearly all of it from
  // calls made.
  for (std::size_t i = 0; i < received.size(); ++i) excess.push_back(0.011 * received[i] + 0.013 * made[i]);
  const Residue residue = FitResidue(excess, received, made);
  // `callee` is the amount per call received and `caller` the amount per call made; exchanging the
  // last two arguments of FitResidue would exchange them.
  EXPECT_NEAR(residue.callee, 0.011, 1e-12);
  EXPECT_NEAR(residue.caller, 0.013, 1e-12);

  // Calls made in proportion to calls received everywhere: no way to tell
  // the two amounts apart.
  const Residue none = FitResidue({3, 6}, {1, 2}, {2, 4});
  // Here made is twice received, so any pair with callee + 2 * caller = 3 fits both rows: 3 and 0
  // as well as 1 and 1. Both amounts are NaN rather than one arbitrary choice.
  EXPECT_TRUE(std::isnan(none.callee));
  EXPECT_TRUE(std::isnan(none.caller));
}

// A report as the DLL writes it with TUPO_DEFAULT_FORMAT | FMT_TICKS: a
// byte-order mark, CR LF line ends, two threads, call-site rows (one
// unresolved), and a module list whose lines hold tabs too.
const char kDefaultReport[] =
    "\xEF\xBB\xBF"
    "Call-attributed profiling summary\r\n"
    "Tue Mar 03 09:05:07 2026\r\n"
    "WinNT 6.2\r\n"
    "\r\n"
    "gMicroSecsPerTick\t0.25\r\n"
    "Ticks (elapsed/counted)\t10000/9168\r\n"
    "Secs  (elapsed/counted)\t0.0025/0.002292\r\n"
    "Total functions  3\r\n"
    "Total calls      8\r\n"
    "\r\n"
    "module\t\tbase\r\n"
    "app\t\t0000000140000000\r\n"
    "\r\n"
    "-------------------------------------------------------------------------------\r\n"
    "Profile for thread\t4711\r\n"
    "Max stack depth\t3\r\n"
    "Count\tSelfTicks\tSelfTicks/Call\tSelfTime\tSelfPercent\tHierTicks\tHierTime\tHierPercent\tFunction\tModule\t\r\n"
    "    1\t     3000\t          3000\t       1\t       36.9\t     7000\t       2\t       80.6\tMain\tapp!C:\\src\\app.cpp@10\t\r\n"
    "        \t       \t          \t        \t       \t          \t        \t     \t\t    1\t00007FF800001234\t!@\t\r\n"
    "    2\t     2500\t          1250\t       1\t       28.7\t     2500\t       1\t       28.7\tParse\tapp!C:\\src\\parse.cpp@40\t\r\n"
    "        \t       \t          \t        \t       \t          \t        \t     \t\t    2\tMain + 2a\tapp!C:\\src\\app.cpp@12\t\r\n"
    "\r\n"
    "-------------------------------------------------------------------------------\r\n"
    "Profile for thread\t4712\r\n"
    "Max stack depth\t2\r\n"
    "Count\tSelfTicks\tSelfTicks/Call\tSelfTime\tSelfPercent\tHierTicks\tHierTime\tHierPercent\tFunction\tModule\t\r\n"
    "    3\t      300\t           100\t       0\t        3.3\t      300\t       0\t        3.3\tParse\tapp!C:\\src\\parse.cpp@40\t\r\n"
    "        \t       \t          \t        \t       \t          \t        \t     \t\t    1\tMain + 2a\tapp!C:\\src\\app.cpp@12\t\r\n"
    "        \t       \t          \t        \t       \t          \t        \t     \t\t    2\tWorker + 10\tapp!C:\\src\\app.cpp@30\t\r\n"
    "    2\t      968\t           484\t       0\t       10.6\t     1268\t       0\t       13.9\tWorker\tapp!C:\\src\\app.cpp@28\t\r\n"
    "\r\n"
    "\r\n"
    "\r\n"
    "Profile report generated in 7 milliseconds.\r\n";

TEST(AccuracyReport, SumsEachFunctionOverThreadsAndReadsItsCallers) {
  std::istringstream in(kDefaultReport);
  BookedReport report;
  std::string error;
  ASSERT_TRUE(ParseCapReport(in, report, error)) << error;
  EXPECT_DOUBLE_EQ(report.microSecsPerTick, 0.25);
  // Four function rows give three entries, because Parse appears under both threads and call-site
  // rows add none. The size is checked before the lookups below, since [] on a standard map would
  // itself add a missing name.
  ASSERT_EQ(report.functions.size(), 3u);
  const BookedFunction& main = report.functions["Main"];
  EXPECT_EQ(main.count, 1);
  EXPECT_EQ(main.selfTicks, 3000);
  // An unresolved call site has no function name, so its address text serves as the key.
  EXPECT_EQ(main.callers, (std::map<std::string, std::int64_t>{{"00007FF800001234", 1}}));
  const BookedFunction& parse = report.functions["Parse"];
  EXPECT_EQ(parse.count, 5);
  EXPECT_EQ(parse.selfTicks, 2800);
  // Call sites belong to the function row above them and are keyed by name without the offset.
  // "Main + 2a" gives 2 in the first thread and 1 in the second, Worker gives 2, and together they
  // make Parse's count of 5.
  EXPECT_EQ(parse.callers, (std::map<std::string, std::int64_t>{{"Main", 3}, {"Worker", 2}}));
  EXPECT_EQ(report.functions["Worker"].selfTicks, 968);
  EXPECT_TRUE(report.functions["Worker"].callers.empty());
}

TEST(AccuracyReport, ReadsOtherLayouts) {
  // With an address column the call-site rows hold the address before the
  // name; without FMT_CALLERS there are none; LF line ends.
  const std::string address =
      "gMicroSecsPerTick\t2\n"
      "Count\tSelfTicks\tSelfTicks/Call\tSelfTime\tSelfPercent\tHierTicks\tHierTime\tHierPercent\tAddress\tFunction\t\n"
      "    4\t       40\t            10\t       0\t       40.0\t       90\t       0\t       90.0\t0000000140001000\tLeaf\t\n"
      "        \t       \t          \t        \t       \t          \t        \t     \t\t    4\t0000000140002010\tRoot + 10\t\n"
      "    1\t       50\t            50\t       0\t       50.0\t      100\t       0\t      100.0\t0000000140002000\tRoot\t\n"
      "\n"
      "Profile report generated in 0 milliseconds.\n";
  // The function name is the fourth column here, the tenth in the layout above and the ninth in
  // the default report, so a fixed column position cannot serve all three.
  const std::string bare =
      "gMicroSecsPerTick\t1.5\n"
      "Count\tSelfTicks\tSelfTicks/Call\tFunction\t\n"
      "    7\t       70\t            10\tLeaf\t\n"
      "\n"
      "Profile report generated in 0 milliseconds.\n";
  BookedReport report;
  std::string error;
  std::istringstream addressed(address);
  ASSERT_TRUE(ParseCapReport(addressed, report, error)) << error;
  EXPECT_EQ(report.functions["Leaf"].selfTicks, 40);
  EXPECT_EQ(report.functions["Leaf"].callers, (std::map<std::string, std::int64_t>{{"Root", 4}}));
  EXPECT_EQ(report.functions["Root"].count, 1);
  std::istringstream bareIn(bare);
  ASSERT_TRUE(ParseCapReport(bareIn, report, error)) << error;
  EXPECT_DOUBLE_EQ(report.microSecsPerTick, 1.5);
  // The same `report` is parsed into twice, so this also shows that a parse replaces what was
  // there: otherwise Root would remain and Leaf's count would be 4 + 7 = 11.
  ASSERT_EQ(report.functions.size(), 1u);
  EXPECT_EQ(report.functions["Leaf"].count, 7);
}

TEST(AccuracyReport, RefusesWhatItCannotReadRight) {
  const std::string heading = "Count\tSelfTicks\tSelfTicks/Call\tFunction\t\n";
  // The leading line end makes the blank line that ends the table. The "cut short" case differs
  // from a readable report only in lacking this text.
  const std::string closing = "\nProfile report generated in 0 milliseconds.\n";
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text has a single defect, so a refusal can be traced to the rule named in `what`.
  const Case cases[] = {
      {"cut short", "gMicroSecsPerTick\t1\n" + heading + "    7\t       70\t            10\tLeaf\t\n"},
      {"no ticks column", "gMicroSecsPerTick\t1\nCount\tSelfTime\tFunction\t\n    7\t 1\tLeaf\t\n" + closing},
      {"no tick length", heading + "    7\t       70\t            10\tLeaf\t\n" + closing},
      {"short function row", "gMicroSecsPerTick\t1\n" + heading + "    7\t       70\n" + closing},
      {"call site before any function", "gMicroSecsPerTick\t1\n" + heading + "\t    2\tMain + 2a\t\n" + closing},
      {"count not a number", "gMicroSecsPerTick\t1\n" + heading + "    x\t       70\t            10\tLeaf\t\n" + closing},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    // Report and error are new for each case; an error text left by an earlier case would
    // otherwise satisfy the check that a refusal gives its reason.
    BookedReport report;
    std::string error;
    EXPECT_FALSE(ParseCapReport(in, report, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(AccuracyReference, ReadsWhatItWrites) {
  // The fields hold different nonzero values, so one that is skipped or read into another's place
  // shows up. 0.25 is exact in binary, so writing it as text costs no precision.
  ReferenceRun run;
  run.seconds = 0.25;
  run.passes = 180;
  run.unattributed = 3;
  run.outside = 40;
  run.failed = 1;
  run.counts = {{"leaf_mix_0", 100}, {"big_3", 76}};
  std::stringstream text;
  WriteReferenceRun(text, run);
  ReferenceRun again;
  std::string error;
  ASSERT_TRUE(ReadReferenceRun(text, again, error)) << error;
  EXPECT_DOUBLE_EQ(again.seconds, 0.25);
  EXPECT_EQ(again.passes, 180u);
  EXPECT_EQ(again.unattributed, 3u);
  EXPECT_EQ(again.outside, 40u);
  EXPECT_EQ(again.failed, 1u);
  EXPECT_EQ(again.counts, run.counts);

  // A run whose output stops early is not taken for a run with fewer samples.
  const std::string whole = text.str();
  // The text is cut just before its first "end". Were that word not written, find would return
  // npos, substr would keep the whole text, and the expected refusal would not come.
  std::istringstream cut(whole.substr(0, whole.find("end")));
  EXPECT_FALSE(ReadReferenceRun(cut, again, error));
}

// The kind ends at the first underscore, so "leaf_mix_3" is "leaf" and not "leaf_mix"; a name
// without an underscore is its own kind.
TEST(AccuracyKinds, AreTheNamesPrefixes) {
  EXPECT_EQ(KindOf("leaf_mix_3"), "leaf");
  EXPECT_EQ(KindOf("acc_round"), "acc");
  EXPECT_EQ(KindOf("main"), "main");
}

}  // namespace
}  // namespace accuracy
