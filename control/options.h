#pragma once
// The options a user sets in the environment variable `tupo_options`:
// name=value pairs separated by colons, as sanitizer options are written,
// for example `entry=frame:affinity=keep:names=full`. Names and values are exact; an
// unknown name or value, or an item without a value, changes nothing but
// is told to the user, and a name given twice takes its last value. The
// item `help` asks for the table of options to be told. A value that begins
// with a drive (`dump=C:\reports`) keeps the colon after the drive's letter.
//
// Every option is declared once, in kOptionTable (options.cpp): its name,
// the values it takes (named choices, or a count within bounds), its
// default and a line of help. The parser, its complaints and the help
// read the table, and the README's table of options follows it (a test
// compares the two).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/profiler_state.h"

// `affinity`: `first` (the default) moves every recorded thread to the
// first processor; `keep` leaves threads where they are, where the
// processor's counter runs at one rate on every core.
enum class AffinityChoice { kFirst, kKeep };

// What the user asked for. Defaults come from the table: a UserOptions made
// any other way than by ParseUserOptions holds them too.
struct UserOptions {
  UserOptions();
  EntryMode entry;
  AffinityChoice affinity;
  // `compensate`: `on` takes the hooks' residue off every call's times.
  bool compensate;
  NameStyle names;
  bool tree;               // `tree`: off, on
  std::int64_t treeNodes;  // `tree_nodes`: nodes per thread's tree
  TimeSource time;         // `time`: stamps, samples
  bool trace;                  // `trace`: off, on (only with time=stamps)
  std::int64_t traceEvents;    // `trace_events`: events a thread's trace holds
  std::int64_t traceMinNanos;  // `trace_min_ns`: the shortest call kept as an event
  bool traceKeepsLast;         // `trace_keep`: first, last
  // `dump`: the folder the reports go to when the process ends; empty for
  // none.
  std::wstring dump;
  // `ticks`: on sets FMT_TICKS at load.
  bool ticks;
  bool help = false;  // the item `help`: tell the user the table of options
};

enum class OptionKind {
  kChoice,  // one of the named values
  kCount,   // decimal digits only, from `least` to `most`
  kFolder,  // any text that is not empty: a folder's path
};

struct DeclaredOption {
  std::wstring_view name;
  OptionKind kind;
  // A choice's values, each with its field value, in the order the README
  // lists them; none for a count.
  const std::wstring_view* values;
  std::size_t valueCount;
  // A count's bounds; 0 for a choice.
  std::int64_t least, most;
  std::wstring_view byDefault;  // one of the values, or a count within the bounds
  const char* help;
  // Stores a choice's value by its number among `values`, or a count; null
  // for a folder.
  void (*store)(UserOptions& options, std::int64_t value);
  // Stores a folder; null for the others.
  void (*storeText)(UserOptions& options, std::wstring_view text);
};

// Every option, in the README's order.
extern const DeclaredOption kOptionTable[];
extern const std::size_t kOptionCount;

// Reads `text`. For every item it cannot use, in their order, adds to
// `complaints` (when given) one line for the user that names the item, what
// its option takes (or which options there are) and the value that stays;
// then one for an option whose value the others leave nothing to do
// (trace=on beside time=samples), which then keeps its default.
UserOptions ParseUserOptions(std::wstring_view text, std::vector<std::string>* complaints = nullptr);

// The table of options as lines for the user: how the variable is written,
// then for every option its values and default, and its help.
std::vector<std::string> OptionHelpLines();
