// tupo_options: how its text is read, that it is read at load, what the
// user is told of items that cannot be used and of the options on asking,
// and what the affinity choice does with the processor's answer about its
// counter.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/options.h"
#include "tests/support/fake_affinity.h"
#include "tests/support/fake_message.h"
#include "tests/support/session.h"

namespace {

// Each text is parsed on its own and all four results are compared, so a row also shows that its
// items leave the options they do not name at their defaults.
TEST(Options, TextIsNamesAndValuesSeparatedByColons) {
  struct Case {
    const wchar_t* text;
    EntryMode entry;
    AffinityChoice affinity;
    // The two members with initialisers hold the expected defaults, so a row names them only when
    // its text changes them or when a later column has to be reached.
    bool compensate = false;
    NameStyle names = NameStyle::kLibrary;
  };
  const EntryMode walk = EntryMode::kWalk, frame = EntryMode::kFrame;
  const AffinityChoice first = AffinityChoice::kFirst, keep = AffinityChoice::kKeep;
  const NameStyle full = NameStyle::kFull;
  const Case cases[] = {
      {L"compensate=on", walk, first, true},
      {L"compensate=on:compensate=off", walk, first, false},
      {L"entry=frame:compensate=on:affinity=keep", frame, keep, true},
      {L"compensate=yes", walk, first, false},
      {L"", walk, first},
      {L"names=full", walk, first, false, full},
      {L"entry=frame:names=full:affinity=keep", frame, keep, false, full},
      {L"names=full:names=dbghelp", walk, first},
      {L"names=Full", walk, first},
      {L"names=", walk, first},
      {L"entry=frame", frame, first},
      {L"affinity=keep", walk, keep},
      {L"entry=frame:affinity=keep", frame, keep},
      {L"affinity=keep:entry=frame", frame, keep},
      {L"entry=frame:entry=walk", walk, first},  // the last value counts
      {L"entry=", walk, first},
      {L"entry=bogus:affinity=keep", walk, keep},  // what is wrong changes nothing else
      {L"Entry=frame", walk, first},               // names and values are exact
      {L"entry=Frame", walk, first},
      {L"entry", walk, first},
      {L"=frame", walk, first},
      {L"::entry=frame::", frame, first},
      {L"colors=on:entry=frame", frame, first},
      {L"entry=frame ", walk, first},
      {L"entry=frame=walk", walk, first},
  };
  for (const Case& c : cases) {
    // The wide text is copied character by character into a narrow string for the trace; the texts
    // here are plain ASCII, so nothing is lost. The quotes make a trailing space, as in
    // "entry=frame ", visible in a failure.
    SCOPED_TRACE(::testing::Message() << "\"" << std::string(c.text, c.text + std::wcslen(c.text)) << "\"");
    const UserOptions options = ParseUserOptions(c.text);
    EXPECT_EQ(options.entry, c.entry);
    EXPECT_EQ(options.affinity, c.affinity);
    EXPECT_EQ(options.compensate, c.compensate);
    EXPECT_EQ(options.names, c.names);
  }
  // A list of 10,000 characters: read to its end.
  std::wstring longList;
  while (longList.size() < 10000) longList += L"unknown=value:";
  // The loop adds 14 characters at a time and stops at 715 rounds, 10,010 characters, with a colon
  // at the end. The item added here therefore stands by itself as the last of the list.
  longList += L"entry=frame";
  // The default is walk and no earlier item names entry, so frame can come only from the very last
  // item. A parser that stopped at a fixed length would return walk here.
  EXPECT_EQ(ParseUserOptions(longList).entry, frame);
}

// A count that is refused leaves the value from before it: the default, or what an earlier item
// set. The rows with 12 and x tell these two apart, since going back to the default would give
// 1000000 and not 12.
TEST(Options, ACountIsDecimalDigitsWithinItsBounds) {
  struct Case {
    const wchar_t* text;
    bool tree;
    std::int64_t nodes;
  };
  // Written out here and not taken from the option table, so that a changed default in the table
  // fails this test instead of moving along with it.
  constexpr std::int64_t kDefault = 1000000;
  // The value beyond 64 bits is ten times 2^64 plus 1. Digits gathered in a 64-bit integer that
  // wraps would leave 1, which lies within the bounds and would be accepted; the row expects the
  // default, so it fails on such a wrap. A number that wrapped to something out of bounds would
  // prove nothing.
  const Case cases[] = {
      {L"", false, kDefault},
      {L"tree=on", true, kDefault},
      {L"tree=off", false, kDefault},
      {L"tree=on:tree_nodes=5", true, 5},
      {L"tree_nodes=1", false, 1},
      {L"tree_nodes=007", false, 7},
      {L"tree_nodes=2147483647", false, 2147483647},
      {L"tree_nodes=12:tree_nodes=13", false, 13},  // the last value counts
      {L"tree_nodes=12:tree_nodes=x", false, 12},   // what cannot be read changes nothing
      {L"tree_nodes=0", false, kDefault},            // below the least
      {L"tree_nodes=2147483648", false, kDefault},   // above the most
      {L"tree_nodes=184467440737095516161", false, kDefault},  // beyond 64 bits: no wrap
      {L"tree_nodes=", false, kDefault},
      {L"tree_nodes=+5", false, kDefault},
      {L"tree_nodes=-5", false, kDefault},
      {L"tree_nodes= 5", false, kDefault},
      {L"tree_nodes=5 ", false, kDefault},
      {L"tree_nodes=0x10", false, kDefault},
      {L"tree_nodes=1e6", false, kDefault},
      {L"tree=On", false, kDefault},
      {L"tree=1", false, kDefault},
      {L"tree=5", false, kDefault},  // a choice takes no count
      {L"Tree_nodes=5", false, kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "\"" << std::string(c.text, c.text + std::wcslen(c.text)) << "\"");
    const UserOptions options = ParseUserOptions(c.text);
    EXPECT_EQ(options.tree, c.tree);
    EXPECT_EQ(options.treeNodes, c.nodes);
    // No row names entry, so any value but walk would mean that a tree item had been stored in the
    // wrong option.
    EXPECT_EQ(options.entry, EntryMode::kWalk);
  }
}

// Where the tests above call the parser directly, this one loads the library with each text and
// looks at the settings that capture and report then use. It covers the way from the text to
// gCaptureOptions and gReportOptions.
TEST(Options, AreReadAtLoadAndWhatCannotBeReadLeavesTheDefaults) {
  struct Case {
    const char* options;
    EntryMode entry;
    // Whether threads are to be held to the first processor. It is true for each row but the one
    // with affinity=keep, as first is the default.
    bool restricts;
    NameStyle names = NameStyle::kLibrary;
  };
  // One item of 10,000 characters without an equals sign, unlike the long list of short items
  // above. The table keeps the pointer from c_str(), so this string has to stay unchanged while
  // the cases run.
  std::string longList(10000, 'x');
  const Case cases[] = {
      {nullptr, EntryMode::kWalk, true},
      {"", EntryMode::kWalk, true},
      {"entry=", EntryMode::kWalk, true},
      {"entry=bogus", EntryMode::kWalk, true},
      {"bogus=1:affinity", EntryMode::kWalk, true},
      {longList.c_str(), EntryMode::kWalk, true},
      {"entry=frame:affinity=keep", EntryMode::kFrame, false},
      {"names=full", EntryMode::kWalk, true, NameStyle::kFull},
  };
  // The row with affinity=keep depends on this: with a counter that is not invariant the threads
  // would be restricted in spite of the option.
  fake_affinity::Reset();  // an invariant counter
  for (const Case& c : cases) {
    // The text is cut to 40 characters to keep the long item out of the failure output, and null
    // is handled apart because a std::string cannot be made from it.
    SCOPED_TRACE(c.options ? std::string(c.options).substr(0, 40) : "(unset)");
    // Declared inside the loop, so the session of one case is destroyed before the next case loads
    // with its own text.
    LibrarySession library(c.options);
    ASSERT_TRUE(library.attached());
    EXPECT_EQ(gCaptureOptions.entry, c.entry);
    EXPECT_EQ(gCaptureOptions.restrictToFirstProcessor, c.restricts);
    EXPECT_EQ(gCaptureOptions.calleeResidue, 0) << "compensation is off unless asked for";
    EXPECT_EQ(gReportOptions.names, c.names);
    // None of these texts holds ticks=on, so the options word must come out of the load exactly as
    // the default.
    EXPECT_EQ(QueryProfiler(), TUPO_DEFAULT_FORMAT);
    EXPECT_FALSE(gCaptureOptions.callTree);
    EXPECT_EQ(gCaptureOptions.treeNodeLimit, 1000000);
  }
  // The loop saw the tree settings at their defaults only. This load shows that given values
  // arrive too: the count 42 becomes the node limit.
  LibrarySession library("tree=on:tree_nodes=42");
  ASSERT_TRUE(library.attached());
  EXPECT_TRUE(gCaptureOptions.callTree);
  EXPECT_EQ(gCaptureOptions.treeNodeLimit, 42);
}

// Converts each wide character to a char by itself, which keeps the text only where it is ASCII.
// Option names and values are compared through it; the one text with an accented letter goes
// through it just for the trace.
std::string Narrow(std::wstring_view text) { return std::string(text.begin(), text.end()); }

// Each item that cannot be used is told once, in the order of the list,
// naming the item, what its option takes and the value that stays; the
// option keeps that value.
TEST(Options, AnItemThatCannotBeUsedIsToldWithWhatItsOptionTakes) {
  // The expected lines come first because they are the point of each row; entry and nodes have
  // their defaults as initialisers and are given where a usable item in the same text changes
  // them.
  struct Case {
    const wchar_t* text;
    std::vector<std::string> told;
    EntryMode entry = EntryMode::kWalk;
    std::int64_t nodes = 1000000;
  };
  const std::string item = "tupo: tupo_options item ";
  // The value named after "stays" is the one in force when the item is met: after tree_nodes=12
  // the bad item reports 12, not the default. An item that is wrong twice is told twice, so
  // entry=fram:affinity=kep:entry=fram gives three lines. In the text shown back, the tab and the
  // accented letter become one question mark each.
  const Case cases[] = {
      {L"entry=fram", {item + "\"entry=fram\" ignored: entry takes walk or frame; entry stays walk"}},
      {L"entry=frame:entry=fram",  // an earlier item's value stays
       {item + "\"entry=fram\" ignored: entry takes walk or frame; entry stays frame"}, EntryMode::kFrame},
      {L"entry", {item + "\"entry\" ignored: entry takes walk or frame; entry stays walk"}},
      {L"entry=", {item + "\"entry=\" ignored: entry takes walk or frame; entry stays walk"}},
      {L"entry=frame ", {item + "\"entry=frame \" ignored: entry takes walk or frame; entry stays walk"}},
      {L"names=Full", {item + "\"names=Full\" ignored: names takes dbghelp or full; names stays dbghelp"}},
      {L"tree_nodes=0",
       {item + "\"tree_nodes=0\" ignored: tree_nodes takes a count from 1 to 2147483647; tree_nodes stays 1000000"}},
      {L"tree_nodes=12:tree_nodes=x:entry=frame",
       {item + "\"tree_nodes=x\" ignored: tree_nodes takes a count from 1 to 2147483647; tree_nodes stays 12"},
       EntryMode::kFrame, 12},
      {L"entry=fram:affinity=kep:entry=fram",
       {item + "\"entry=fram\" ignored: entry takes walk or frame; entry stays walk",
        item + "\"affinity=kep\" ignored: affinity takes first or keep; affinity stays first",
        item + "\"entry=fram\" ignored: entry takes walk or frame; entry stays walk"}},
      // The user's text is shown in printable ASCII only.
      {L"entry=fr\tme\u00E9", {item + "\"entry=fr?me?\" ignored: entry takes walk or frame; entry stays walk"}},
      // Nothing to tell.
      {L"", {}},
      {L"::entry=frame::", {}, EntryMode::kFrame},
      {L"entry=frame:tree_nodes=5", {}, EntryMode::kFrame, 5},
      {L"help", {}},
      {L"help:entry=frame", {}, EntryMode::kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "\"" << Narrow(c.text) << "\"");
    // A new vector for each case, so that the comparison sees the lines of this one parse.
    std::vector<std::string> told;
    const UserOptions options = ParseUserOptions(c.text, &told);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(options.entry, c.entry);
    EXPECT_EQ(options.treeNodes, c.nodes);
    EXPECT_EQ(options.affinity, AffinityChoice::kFirst);
    EXPECT_EQ(options.names, NameStyle::kLibrary);
    // The expected flag is worked out from the text instead of having a column. That holds because
    // no row contains the letters "help" except as the bare item.
    EXPECT_EQ(options.help, std::wstring_view(c.text).find(L"help") != std::wstring_view::npos);
  }
}

// The trace is made of the hooks' counter readings: beside time=samples,
// whose hooks read none, trace=on is told and left off, whichever comes
// first; its other options are read as any.
TEST(Options, TheTraceNeedsTheTimeFromStamps) {
  struct Case {
    const wchar_t* text;
    bool trace;
    bool told;
  };
  // The conflict is judged on the values the whole list ends with: in the third row samples is
  // replaced by stamps, so the trace stays on and nothing is told. In the last row the trace was
  // not asked for, so there is nothing to refuse.
  for (const Case& c : {Case{L"trace=on:time=samples", false, true}, Case{L"time=samples:trace=on", false, true},
                        Case{L"trace=on:time=samples:time=stamps", true, false}, Case{L"trace=on", true, false},
                        Case{L"time=samples:trace=off", false, false}}) {
    SCOPED_TRACE(Narrow(c.text));
    std::vector<std::string> told;
    const UserOptions options = ParseUserOptions(c.text, &told);
    EXPECT_EQ(options.trace, c.trace);
    if (c.told) {
      EXPECT_EQ(told, std::vector<std::string>{"tupo: tupo_options item \"trace=on\" ignored: the trace needs "
                                               "time=stamps, and with time=samples the hooks read no time; trace "
                                               "stays off"});
    } else {
      EXPECT_TRUE(told.empty());
    }
    // The list of messages is optional. Leaving it out must drop the telling alone, not the rule
    // that turns the trace off.
    EXPECT_EQ(ParseUserOptions(c.text).trace, c.trace) << "the same without anyone told";
  }
  const UserOptions defaults = ParseUserOptions(L"");
  EXPECT_FALSE(defaults.trace);
  EXPECT_EQ(defaults.traceEvents, 1000000);
  EXPECT_EQ(defaults.traceMinNanos, 1000);
  EXPECT_TRUE(defaults.traceKeepsLast);
  // Zero is a valid least duration for trace_min_ns, while the trace_events=0 below is refused:
  // each count has its own lower bound.
  const UserOptions set = ParseUserOptions(L"trace=on:trace_events=5:trace_min_ns=0:trace_keep=first");
  EXPECT_TRUE(set.trace);
  EXPECT_EQ(set.traceEvents, 5);
  EXPECT_EQ(set.traceMinNanos, 0);
  EXPECT_FALSE(set.traceKeepsLast);
  std::vector<std::string> told;
  // Two items that cannot be used, a count below its least and a word that is not among the
  // values, give two lines, and the count keeps its default.
  EXPECT_EQ(ParseUserOptions(L"trace_events=0:trace_keep=oldest", &told).traceEvents, 1000000);
  EXPECT_EQ(told.size(), 2u);
}

// A name no option has is told with the names of every option there is.
TEST(Options, AnUnknownNameIsToldWithTheOptionsThereAre) {
  // Four ways to miss the table: a name not in it, a name in the wrong case, an empty name, and
  // help with a value, since help is known as a bare item and not as an option.
  for (const wchar_t* text : {L"colors=on", L"Entry=frame", L"=frame", L"help=1"}) {
    const std::wstring_view view(text);
    const std::string name = Narrow(view.substr(0, view.find(L'=')));
    SCOPED_TRACE(name);
    std::vector<std::string> told;
    // The usable item is put last, so that its effect shows that parsing went on after the unknown
    // name.
    const UserOptions options = ParseUserOptions(std::wstring(text) + L":entry=frame", &told);
    EXPECT_EQ(options.entry, EntryMode::kFrame);  // the rest still counts
    ASSERT_EQ(told.size(), 1u);
    const std::string& line = told[0];
    const std::string start = "tupo: tupo_options item \"" + Narrow(text) + "\" ignored: there is no option \"" +
                              name + "\"; the options are ";
    EXPECT_EQ(line.substr(0, start.size()), start) << line;
    std::string names;
    // Builds the list as the message writes it, in table order: three names a, b and c would give
    // "a, b and c". Taking the names from the table means that a new option needs no change here.
    for (std::size_t i = 0; i < kOptionCount; ++i)
      names += (i == 0 ? "" : i + 1 == kOptionCount ? " and " : ", ") + Narrow(kOptionTable[i].name);
    EXPECT_EQ(line.substr(start.size()), names + " (tupo_options=help describes them)");
  }
}

// `help` tells the whole table: every option with its values, its default
// and its help line.
TEST(Options, HelpListsEveryOptionOfTheTable) {
  const std::vector<std::string> lines = OptionHelpLines();
  ASSERT_EQ(lines.size(), 1 + 2 * kOptionCount);
  EXPECT_NE(lines[0].find("name=value items separated by colons"), std::string::npos) << lines[0];
  for (const std::string& line : lines) {
    // rfind with position 0 can match at the very start only, so this is a test for a prefix. The
    // same form is used for the values line below.
    EXPECT_EQ(line.rfind("tupo: ", 0), 0u) << line;
    // Printable ASCII runs from 0x20 to 0x7E. A byte above that fails whether char is signed, when
    // it is negative, or unsigned.
    for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
  }
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const DeclaredOption& declared = kOptionTable[i];
    SCOPED_TRACE(Narrow(declared.name));
    const std::string& values = lines[1 + 2 * i];
    EXPECT_EQ(values.rfind("tupo: " + Narrow(declared.name) + ": ", 0), 0u) << values;
    for (std::size_t v = 0; v < declared.valueCount; ++v)
      EXPECT_NE(values.find(Narrow(declared.values[v])), std::string::npos) << values;
    if (declared.kind == OptionKind::kCount) {
      EXPECT_NE(values.find("a count from " + std::to_string(declared.least) + " to " + std::to_string(declared.most)),
                std::string::npos)
          << values;
    }
    const std::string byDefault = "; default " + (declared.byDefault.empty() ? "none" : Narrow(declared.byDefault));
    // Compares the end of the line. If the line were shorter than the expected ending, the plain
    // subtraction would wrap to a huge position and substr would throw; min makes it 0, and the
    // comparison fails normally.
    EXPECT_EQ(values.substr(values.size() - std::min(values.size(), byDefault.size())), byDefault);
    EXPECT_EQ(lines[2 + 2 * i], std::string("tupo:     ") + declared.help);
  }
}

// At load, what the user is told goes out through the platform, once, and
// the capture runs with the defaults of what could not be used.
TEST(Options, AtLoadTheUserIsToldAndTheDefaultsRun) {
  {
    // The messages go out while the session is constructed, so the record of them has to be
    // emptied before that, not after.
    fake_message::Reset();
    LibrarySession library("entry=fram:tree=on:tree_nodes=x");
    ASSERT_TRUE(library.attached());
    EXPECT_EQ(gCaptureOptions.entry, EntryMode::kWalk);
    // The usable item stands between two that are refused, and it still takes effect.
    EXPECT_TRUE(gCaptureOptions.callTree);
    EXPECT_EQ(gCaptureOptions.treeNodeLimit, 1000000);
    const std::vector<std::string> expected = {
        "tupo: tupo_options item \"entry=fram\" ignored: entry takes walk or frame; entry stays walk",
        "tupo: tupo_options item \"tree_nodes=x\" ignored: tree_nodes takes a count from 1 to 2147483647; "
        "tree_nodes stays 1000000"};
    EXPECT_EQ(fake_message::Lines(), expected);
    // Nothing more is told later.
    ASSERT_EQ(StartCAP(), 1);
    // A whole start and stop is run between the two comparisons, so a message repeated by either
    // call would show up as an extra line.
    ASSERT_EQ(StopCAP(), 1);
    EXPECT_EQ(fake_message::Lines(), expected);
  }
  // The cast gives the null the same type as the strings; without it the braced list has no single
  // element type and the loop does not compile.
  for (const char* quiet : {static_cast<const char*>(nullptr), "", "entry=frame:names=full"}) {
    fake_message::Reset();
    LibrarySession library(quiet);
    ASSERT_TRUE(library.attached());
    EXPECT_TRUE(fake_message::Lines().empty()) << (quiet ? quiet : "(unset)");
  }
  {
    fake_message::Reset();
    LibrarySession library("help:entry=frame");
    ASSERT_TRUE(library.attached());
    EXPECT_EQ(gCaptureOptions.entry, EntryMode::kFrame);
    // The lines must equal the help text exactly, so the usable entry item beside help adds no
    // message of its own, while the check above shows that it was applied.
    EXPECT_EQ(fake_message::Lines(), OptionHelpLines());
  }
}

// ticks=on is the one option that changes the options word: as a
// FormatProfiler call that adds FMT_TICKS would.
TEST(Options, TicksOnSetsTheTickColumnsAtLoad) {
  // The third text has the value in the wrong case, which must leave the columns off just as
  // ticks=off does.
  for (const char* options : {"ticks=on", "ticks=off", "ticks=On"}) {
    SCOPED_TRACE(options);
    LibrarySession library(options);
    ASSERT_TRUE(library.attached());
    const bool on = std::string(options) == "ticks=on";
    // The whole word is compared and not just the one bit, so the option may add FMT_TICKS and
    // must leave the other default bits as they are.
    EXPECT_EQ(QueryProfiler(), TUPO_DEFAULT_FORMAT | (on ? FMT_TICKS : 0));
  }
}

// The last two rows differ in the counter alone: keep is honoured with an invariant counter and
// overruled without one, when the thread is restricted as with first.
TEST(Options, KeepingProcessorsNeedsACounterThatIsTheSameOnEveryProcessor) {
  struct Case {
    const char* options;
    bool invariantCounter;
    bool restricted;
  };
  const Case cases[] = {
      {nullptr, true, true},
      {"affinity=first", true, true},
      {"affinity=keep", true, false},
      {"affinity=keep", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.options ? c.options : "(unset)") << ", invariant " << c.invariantCounter);
    fake_affinity::Reset();
    // Set before the session is made, because the choice between keeping and restricting is
    // already in gCaptureOptions once the library has loaded.
    fake_affinity::SetInvariantCounter(c.invariantCounter);
    LibrarySession library(c.options);
    ASSERT_TRUE(library.attached());
    ASSERT_EQ(StartCAP(), 1);
    std::uint32_t id = 0;
    // A new thread for each case makes one call and ends. The join orders its write of id before
    // the comparison below, so id needs no lock or atomic.
    std::thread([&id] {
      id = platform::CurrentThreadId();
      Enter(0x140001000, 1, 2);
      Exit(3, 4);
    }).join();
    const auto restricted = fake_affinity::RestrictedThreads();
    EXPECT_EQ(restricted.size(), c.restricted ? 1u : 0u);
    // EXPECT_EQ above does not end the test, so the list can still be empty here after a failure,
    // and front() on an empty vector is undefined.
    if (c.restricted && !restricted.empty()) {
      EXPECT_EQ(restricted.front(), id);
    }
  }
}

// The README's table of options lists exactly the options the parser reads,
// each with every value it takes and its default.
TEST(Options, TheReadmeTableFollowsTheDeclarations) {
#ifdef _WIN32
  GTEST_SKIP() << "read by the native build, where the source tree's path is a path";
#else
  // TUPO_SOURCE_DIR must be defined as a string literal, since it is joined to the file name by
  // the compiler. Stream extraction would skip white space, which is why the whole buffer is
  // copied below.
  std::ifstream readme(TUPO_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme) << TUPO_SOURCE_DIR "/README.md";
  std::stringstream whole;
  whole << readme.rdbuf();
  const std::string text = whole.str();
  // The table is found by its exact heading, so rewording the heading in the README fails the next
  // assertion rather than checking nothing.
  const std::size_t section = text.find("| Option | Values | Default |");
  ASSERT_NE(section, std::string::npos);
  // The table ends at the first blank line. If none follows, end is npos and the length stays
  // larger than what is left, so substr takes the text up to its end.
  const std::size_t end = text.find("\n\n", section);
  std::istringstream table(text.substr(section, end - section));
  std::string line;
  std::getline(table, line);  // heading
  std::getline(table, line);  // rule
  std::size_t rows = 0;
  while (std::getline(table, line)) {
    ++rows;
    SCOPED_TRACE(line.substr(0, 60));
    // Stays null when no name matches. The comparison includes the closing backtick and the bar of
    // the first cell, so the row of tree_nodes is not taken for the option tree.
    const DeclaredOption* declared = nullptr;
    for (std::size_t i = 0; i < kOptionCount; ++i)
      if (line.rfind("| `" + Narrow(kOptionTable[i].name) + "` |", 0) == 0) declared = &kOptionTable[i];
    ASSERT_NE(declared, nullptr) << "an option the parser does not know";
    if (declared->byDefault.empty()) {
      // The row closes with a bar and no space after it, so the last "| " in it opens the
      // default's cell. Comparing from there to the end also refuses anything after the closing
      // bar.
      EXPECT_EQ(line.substr(line.rfind("| ")), "| none |");
    } else {
      const std::size_t lastCell = line.rfind("| `");
      EXPECT_EQ(line.substr(lastCell), "| `" + Narrow(declared->byDefault) + "` |");
    }
    // The colon after the closing backtick is part of the search: a value has to appear with a
    // description of its own, and a mention elsewhere in the row is not enough.
    for (std::size_t v = 0; v < declared->valueCount; ++v)
      EXPECT_NE(line.find("`" + Narrow(declared->values[v]) + "`: "), std::string::npos) << Narrow(declared->values[v]);
    if (declared->kind == OptionKind::kFolder) {
      EXPECT_NE(line.find("| a folder"), std::string::npos);
    }
    if (declared->kind == OptionKind::kCount) {
      const std::string bounds =
          "a count from `" + std::to_string(declared->least) + "` to `" + std::to_string(declared->most) + "`";
      EXPECT_NE(line.find(bounds), std::string::npos) << bounds;
    }
  }
  // The loop has shown that each row names a declared option; this catches an option that was
  // added to the table and left out of the README.
  EXPECT_EQ(rows, kOptionCount);
#endif
}

// Every default is among its option's values (or a count within its
// bounds), so a UserOptions made anywhere holds the declared defaults.
TEST(Options, DefaultsAreDeclaredValues) {
  // Checks the declarations themselves, without parsing any text. What a default must look like
  // depends on the kind: empty for a folder, a number within the bounds for a count, one of the
  // listed values for the rest.
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const DeclaredOption& declared = kOptionTable[i];
    SCOPED_TRACE(Narrow(declared.name));
    if (declared.kind == OptionKind::kFolder) {
      EXPECT_EQ(declared.valueCount, 0u);
      EXPECT_TRUE(declared.byDefault.empty()) << "no folder unless one is named";
      EXPECT_NE(declared.storeText, nullptr);
    } else if (declared.kind == OptionKind::kCount) {
      EXPECT_EQ(declared.valueCount, 0u);
      EXPECT_LE(declared.least, declared.most);
      const std::int64_t count = std::stoll(Narrow(declared.byDefault));
      // Turning the number back into text must give the same characters, so a default written as
      // 007 or +5 fails although it reads as a number.
      EXPECT_EQ(Narrow(declared.byDefault), std::to_string(count));
      EXPECT_GE(count, declared.least);
      EXPECT_LE(count, declared.most);
    } else {
      bool defaultListed = false;
      for (std::size_t v = 0; v < declared.valueCount; ++v) defaultListed |= declared.values[v] == declared.byDefault;
      EXPECT_TRUE(defaultListed);
    }
    EXPECT_NE(declared.help, nullptr);
  }
  // Made without the parser, to show that the member initialisers agree with the defaults. The
  // values are spelled out so that a change of a default has to be made here as well.
  EXPECT_EQ(UserOptions().entry, EntryMode::kWalk);
  EXPECT_EQ(UserOptions().affinity, AffinityChoice::kFirst);
  EXPECT_FALSE(UserOptions().compensate);
  EXPECT_EQ(UserOptions().names, NameStyle::kLibrary);
  EXPECT_FALSE(UserOptions().tree);
  EXPECT_EQ(UserOptions().treeNodes, 1000000);
  EXPECT_TRUE(UserOptions().dump.empty());
  EXPECT_FALSE(UserOptions().ticks);
}

// A folder is any text that is not empty; a value that begins with a drive
// keeps the drive's colon, and the items around it are read as before.
TEST(Options, AFolderIsTheValueAsItStandsWithADrivesColon) {
  // The colon both separates items and follows a drive letter, so the rows look at what stands
  // around it: one letter before it and a slash or backslash after it keep it in the value.
  struct Case {
    const wchar_t* text;
    const wchar_t* dump;
    EntryMode entry;
  };
  const EntryMode walk = EntryMode::kWalk, frame = EntryMode::kFrame;
  // In the second row the first colon belongs to the drive and the next one ends the item, so
  // entry=frame is still read. With two letters, as in CD, the value ends at the colon, and the
  // rest, a backslash and x, becomes an item of its own that changes nothing.
  const Case cases[] = {
      {L"dump=reports", L"reports", walk},
      {L"dump=C:\\reports\\run 1:entry=frame", L"C:\\reports\\run 1", frame},
      {L"entry=frame:dump=d:/out", L"d:/out", frame},
      {L"dump=Z:\\", L"Z:\\", walk},
      {L"dump=/tmp/out:entry=frame", L"/tmp/out", frame},
      {L"dump=a:entry=frame", L"a", frame},      // no drive: the colon ends the item
      {L"dump=C:", L"C", walk},                  // nor without a separator after it
      {L"dump=CD:\\x:entry=frame", L"CD", frame},  // nor after two letters
      {L"dump=1:\\x:entry=frame", L"1", frame},
      {L"dump=", L"", walk},
      {L"dump=one:dump=two", L"two", walk},
      {L"Dump=x", L"", walk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    const UserOptions options = ParseUserOptions(c.text);
    // Both sides are narrowed so that a failure prints readable text; the folders here are ASCII,
    // so the comparison loses nothing.
    EXPECT_EQ(Narrow(options.dump), Narrow(c.dump));
    EXPECT_EQ(options.entry, c.entry);
  }
}

}  // namespace
