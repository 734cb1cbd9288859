#pragma once
// The options a user sets in the environment variable `tupo_options`:
// name=value pairs separated by colons, as sanitizer options are written,
// for example `entry=frame:affinity=keep:names=full`. Names and values are exact; an
// unknown name or value, or an item without a value, changes nothing, and a
// name given twice takes its last value.
//
// Every option is declared once, in kOptionTable (options.cpp): its name,
// the values it takes, its default and a line of help. The parser reads the
// table, and the README's table of options follows it (a test compares the
// two).
#include <cstddef>
#include <string_view>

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
};

struct OptionSpec {
  std::wstring_view name;
  // The values it takes, each with its field value, in the order the README
  // lists them.
  const std::wstring_view* values;
  std::size_t valueCount;
  std::wstring_view byDefault;  // one of the values
  const char* help;
  // Stores the value numbered `index` among `values`.
  void (*store)(UserOptions& options, std::size_t index);
};

// Every option, in the README's order.
extern const OptionSpec kOptionTable[];
extern const std::size_t kOptionCount;

UserOptions ParseUserOptions(std::wstring_view text);
