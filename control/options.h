#pragma once
// The options a user sets in the environment variable `tupo_options`:
// name=value pairs separated by colons, as sanitizer options are written,
// for example `entry=frame:affinity=keep`. Names and values are exact; an
// unknown name or value, or an item without a value, changes nothing, and a
// name given twice takes its last value.
#include <string_view>

#include "state/profiler_state.h"

// `affinity`: `first` (the default) moves every recorded thread to the
// first processor; `keep` leaves threads where they are, where the
// processor's counter runs at one rate on every core.
enum class AffinityChoice { kFirst, kKeep };

struct UserOptions {
  EntryMode entry = EntryMode::kWalk;  // `entry`: `walk` (the default) or `frame`
  AffinityChoice affinity = AffinityChoice::kFirst;
};

UserOptions ParseUserOptions(std::wstring_view text);
