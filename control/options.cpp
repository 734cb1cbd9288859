/*
 * Turns the text of tupo_options into a UserOptions and words what the user is told about it. The
 * table's defaults fill the fields first; the parser then cuts the text at colons, looks up an
 * item's name and hands its value to Apply, which writes the field through the row's store
 * pointer. An item that cannot be used becomes a complaint naming the value still in force, so the
 * parser tracks that text beside the converted fields. Trace is checked against time after the
 * last item, so their order in the text does not matter.
 */
#include "control/options.h"

#include <string>
#include <utility>

namespace {

// An option's values, in the order of the enumeration they stand for.
template <typename Enum, auto Field>
void StoreChoice(UserOptions& options, std::int64_t index) {
  // The position in the value list becomes the field's value unchecked, so reordering a list
  // without its enumeration would silently change what the names mean. For bool, position 0 is
  // false and 1 is true.
  options.*Field = static_cast<Enum>(index);
}

// The field is a template argument, so an instantiation is a plain function whose address fits
// DeclaredOption::store.
template <auto Field>
void StoreCount(UserOptions& options, std::int64_t count) {
  options.*Field = count;
}

template <auto Field>
void StoreText(UserOptions& options, std::wstring_view text) {
  // Copies the characters: the view points into the caller's text, which at load is a temporary
  // that is gone once parsing returns.
  options.*Field = std::wstring(text);
}

constexpr std::wstring_view kEntryValues[] = {L"walk", L"frame"};      // EntryMode
constexpr std::wstring_view kAffinityValues[] = {L"first", L"keep"};  // AffinityChoice
constexpr std::wstring_view kSwitchValues[] = {L"off", L"on"};         // false, true
constexpr std::wstring_view kNamesValues[] = {L"dbghelp", L"full"};   // NameStyle
constexpr std::wstring_view kTimeValues[] = {L"stamps", L"samples"};  // TimeSource
constexpr std::wstring_view kKeepValues[] = {L"first", L"last"};       // false, true

// Takes the array by reference so that its length is deduced; the table's valueCount then follows
// when a value is added to a list.
template <std::size_t N>
constexpr std::size_t Count(const std::wstring_view (&)[N]) {
  return N;
}

}  // namespace

// A default must be one that Apply accepts, because the constructor ignores the result and most
// fields have no other initial value. The empty default of dump is the exception: Apply refuses
// it, and the string stays empty as constructed.
constexpr DeclaredOption kOptionTable[] = {
    {L"entry", OptionKind::kChoice, kEntryValues, Count(kEntryValues), 0, 0, L"walk",
     "walk: the entry hook learns the entered function and its call site from a stack walk under one "
     "lock; frame: from the two words the function's call of the hook left on its stack",
     StoreChoice<EntryMode, &UserOptions::entry>, nullptr},
    {L"affinity", OptionKind::kChoice, kAffinityValues, Count(kAffinityValues), 0, 0, L"first",
     "first: every recorded thread is moved to the first processor; keep: threads stay where they run, "
     "when the time-stamp counter is invariant",
     StoreChoice<AffinityChoice, &UserOptions::affinity>, nullptr},
    {L"compensate", OptionKind::kChoice, kSwitchValues, Count(kSwitchValues), 0, 0, L"off",
     "off: times as measured; on: what the hooks of each call leave inside the function called and inside "
     "its caller, measured at load, is taken off both",
     StoreChoice<bool, &UserOptions::compensate>, nullptr},
    {L"names", OptionKind::kChoice, kNamesValues, Count(kNamesValues), 0, 0, L"dbghelp",
     "dbghelp: the Function cell holds the name the debug-help library gives; full: the function's whole C++ "
     "name as nm -C prints it, with scope, template arguments, parameters and qualifiers, without a length limit",
     StoreChoice<NameStyle, &UserOptions::names>, nullptr},
    {L"tree", OptionKind::kChoice, kSwitchValues, Count(kSwitchValues), 0, 0, L"off",
     "off: no call tree; on: each thread also keeps its calling-context tree, which DumpCAPTree writes",
     StoreChoice<bool, &UserOptions::tree>, nullptr},
    {L"tree_nodes", OptionKind::kCount, nullptr, 0, 1, 2147483647, L"1000000",
     "the most nodes a thread's call tree holds; calls of paths beyond it are booked to their deepest "
     "existing node",
     StoreCount<&UserOptions::treeNodes>, nullptr},
    {L"time", OptionKind::kChoice, kTimeValues, Count(kTimeValues), 0, 0, L"stamps",
     "stamps: the hooks read the time-stamp counter at every entry and exit; samples: the hooks only count, "
     "and a thread of tupo's own samples every recorded thread's open calls many thousand times a second",
     StoreChoice<TimeSource, &UserOptions::time>, nullptr},
    {L"trace", OptionKind::kChoice, kSwitchValues, Count(kSwitchValues), 0, 0, L"off",
     "off: no trace; on: each thread also keeps the timeline of its calls, which DumpCAPTrace writes in the "
     "Chrome trace event format (needs time=stamps)",
     StoreChoice<bool, &UserOptions::trace>, nullptr},
    {L"trace_events", OptionKind::kCount, nullptr, 0, 1, 2147483647, L"1000000",
     "the most events a thread's trace holds",
     StoreCount<&UserOptions::traceEvents>, nullptr},
    {L"trace_min_ns", OptionKind::kCount, nullptr, 0, 0, 2147483647, L"1000",
     "the shortest call, in nanoseconds of inclusive time, that the trace keeps as an event; a shorter one "
     "stays inside its caller's",
     StoreCount<&UserOptions::traceMinNanos>, nullptr},
    {L"trace_keep", OptionKind::kChoice, kKeepValues, Count(kKeepValues), 0, 0, L"last",
     "first: a thread's full trace keeps its first events and counts the later ones as not kept; last: it drops "
     "its oldest event for each new one, as a flight recorder does",
     StoreChoice<bool, &UserOptions::traceKeepsLast>, nullptr},
    {L"dump", OptionKind::kFolder, nullptr, 0, 0, 0, L"",
     "a folder: when the process ends normally, the call-attributed report, the call tree (tree=on) and the "
     "polling report (when polling ran) are written into it, each under a temporary name first",
     nullptr, StoreText<&UserOptions::dump>},
    {L"ticks", OptionKind::kChoice, kSwitchValues, Count(kSwitchValues), 0, 0, L"off",
     "off: the options word as FormatProfiler leaves it; on: FMT_TICKS is set at load, so that the reports give "
     "every time in ticks too, for a program that never calls FormatProfiler",
     StoreChoice<bool, &UserOptions::ticks>, nullptr},
};
// A constant expression, since ParseUserOptions uses it as an array bound; it also serves as
// Find's result for an unknown name.
constexpr std::size_t kOptionCount = sizeof(kOptionTable) / sizeof(kOptionTable[0]);

namespace {

// A count written as decimal digits alone, within [least, most]; -1 when it
// is not one.
std::int64_t ReadCount(std::wstring_view text, std::int64_t least, std::int64_t most) {
  // Without this, an empty value would read as 0, which trace_min_ns accepts.
  if (text.empty()) return -1;
  std::int64_t value = 0;
  for (wchar_t digit : text) {
    if (digit < L'0' || digit > L'9') return -1;
    value = value * 10 + (digit - L'0');
    // Checked at every digit, so value is at most `most` before the next multiplication. With
    // 2147483647 as the bound, "2147483648" passes nine digits as 214748364 and is refused at the
    // tenth.
    if (value > most) return -1;  // before it could overflow
  }
  return value < least ? -1 : value;
}

// Stores `value` for the option; false, and nothing changed, when the
// option does not take it.
bool Apply(UserOptions& options, const DeclaredOption& declared, std::wstring_view value) {
  if (declared.kind == OptionKind::kFolder) {
    // "dump=" is therefore refused and complained about; it does not clear a folder set by an
    // earlier item.
    if (value.empty()) return false;
    declared.storeText(options, value);
    return true;
  }
  if (declared.kind == OptionKind::kCount) {
    const std::int64_t count = ReadCount(value, declared.least, declared.most);
    if (count < 0) return false;
    declared.store(options, count);
    return true;
  }
  for (std::size_t index = 0; index < declared.valueCount; ++index) {
    // The whole value must match, case included: for entry, "frame" stores index 1, while "Frame"
    // matches nothing and is refused.
    if (declared.values[index] != value) continue;
    declared.store(options, static_cast<std::int64_t>(index));
    return true;
  }
  return false;
}

// The option's number in the table, or kOptionCount for a name it lacks.
std::size_t Find(std::wstring_view name) {
  // The bound is tested before the name, so a failed search stops at kOptionCount without reading
  // past the table.
  std::size_t option = 0;
  while (option < kOptionCount && kOptionTable[option].name != name) ++option;
  return option;
}

constexpr char kPrefix[] = "tupo: ";

// The user's own text in a line for the user: printable ASCII as it is,
// anything else (a control character, a letter beyond ASCII) as '?', so
// that the line stays one line in any code page.
std::string Shown(std::wstring_view text) {
  std::string shown;
  for (wchar_t c : text) shown.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return shown;
}

// "a, b or c" (or "a, b and c").
template <typename Word>
std::string Listed(std::size_t count, Word word, const char* last = " or ") {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    // The last word gets `last` in place of the comma: three words give "a, b or c", two give "a
    // or b", and a single one no separator.
    if (i > 0) list += i + 1 == count ? last : ", ";
    list += word(i);
  }
  return list;
}

// What the option takes: "walk or frame", "a count from 1 to 2147483647".
std::string Takes(const DeclaredOption& declared) {
  if (declared.kind == OptionKind::kFolder) return "a folder";
  if (declared.kind == OptionKind::kCount)
    return "a count from " + std::to_string(declared.least) + " to " + std::to_string(declared.most);
  return Listed(declared.valueCount, [&](std::size_t i) { return Shown(declared.values[i]); });
}

// Where the item at the start of `text` ends: at the first colon, except
// the one of a drive that begins a value (`C:\` or `C:/`).
std::size_t ItemEnd(std::wstring_view text) {
  const std::size_t equals = text.find(L'=');
  const std::size_t colon = text.find(L':');
  // A drive's colon stands exactly two places after the equals sign. The npos test must come
  // first, since npos + 2 wraps to 1 and would match the colon of "a:b". In "help:entry=frame" the
  // equals sign belongs to a later item, the distance does not fit, and the colon at 4 ends the
  // item. The size test guards the read of text[colon + 1].
  if (equals == std::wstring_view::npos || colon != equals + 2 || colon + 1 >= text.size()) return colon;
  const wchar_t drive = text[equals + 1], after = text[colon + 1];
  const bool letter = (drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z');
  if (!letter || (after != L'\\' && after != L'/')) return colon;
  // In "dump=C:\reports:tree=on" the equals sign is at 4 and the drive's colon at 6, so the search
  // resumes at 7 and ends the item at 15. Further colons in a value are not spared.
  return text.find(L':', colon + 1);
}

}  // namespace

// Runs the defaults through the same Apply as the user's items, so both are converted alike.
UserOptions::UserOptions() {
  for (std::size_t option = 0; option < kOptionCount; ++option)
    Apply(*this, kOptionTable[option], kOptionTable[option].byDefault);
}

UserOptions ParseUserOptions(std::wstring_view text, std::vector<std::string>* complaints) {
  UserOptions options;
  // What each option holds so far, for the complaints: its default until an
  // item sets it.
  std::wstring_view holds[kOptionCount];
  // These views point into the table or into `text`, so they are good only while the caller's text
  // lives.
  for (std::size_t option = 0; option < kOptionCount; ++option) holds[option] = kOptionTable[option].byDefault;

  while (!text.empty()) {
    const std::size_t end = ItemEnd(text);
    const std::wstring_view item = text.substr(0, end);
    // The last item has no colon after it; npos + 1 would wrap to 0, remove nothing and loop for
    // ever.
    text.remove_prefix(end == std::wstring_view::npos ? text.size() : end + 1);
    if (item.empty()) continue;  // "::" and a colon at either end say nothing
    if (item == L"help") {
      options.help = true;
      continue;
    }
    const std::size_t equals = item.find(L'=');
    // Without an equals sign the whole item is the name, so that a bare "entry" is still told what
    // entry takes. Only the first equals sign splits; later ones belong to the value.
    const std::wstring_view name = item.substr(0, equals);
    const std::size_t option = Find(name);
    // The tests depend on their order: the first keeps the table index in range, and the second
    // stops npos + 1 from wrapping to 0, which would make a bare "dump" set the folder to "dump".
    if (option < kOptionCount && equals != std::wstring_view::npos &&
        Apply(options, kOptionTable[option], item.substr(equals + 1))) {
      // Recorded only after success, so "entry=frame:entry=fast" is told that entry takes walk or
      // frame and stays frame.
      holds[option] = item.substr(equals + 1);
      continue;
    }
    if (complaints == nullptr) continue;
    std::string line = std::string(kPrefix) + "tupo_options item \"" + Shown(item) + "\" ignored: ";
    if (option == kOptionCount) {
      line += "there is no option \"" + Shown(name) + "\"; the options are " +
              Listed(kOptionCount, [](std::size_t i) { return Shown(kOptionTable[i].name); }, " and ") +
              " (tupo_options=help describes them)";
    } else {
      const std::string shownName = Shown(kOptionTable[option].name);
      line += shownName + " takes " + Takes(kOptionTable[option]) + "; " + shownName + " stays " + Shown(holds[option]);
    }
    complaints->push_back(std::move(line));
  }
  // The trace is made of the hooks' counter readings, which time=samples
  // does without.
  if (options.trace && options.time == TimeSource::kSamples) {
    // Switched off even when no complaints are collected, so a caller never gets trace together
    // with samples.
    options.trace = false;
    if (complaints != nullptr)
      complaints->push_back(std::string(kPrefix) +
                            "tupo_options item \"trace=on\" ignored: the trace needs time=stamps, and with "
                            "time=samples the hooks read no time; trace stays off");
  }
  return options;
}

std::vector<std::string> OptionHelpLines() {
  std::vector<std::string> lines;
  lines.push_back(std::string(kPrefix) +
                  "tupo_options, read when tupo.dll loads, holds name=value items separated by colons, "
                  "such as entry=frame:tree=on (the item help prints this list). The options:");
  for (std::size_t option = 0; option < kOptionCount; ++option) {
    const DeclaredOption& declared = kOptionTable[option];
    // Gives, for instance, "tupo: tree_nodes: a count from 1 to 2147483647; default 1000000". An
    // empty default, as dump has, is shown as "none".
    lines.push_back(std::string(kPrefix) + Shown(declared.name) + ": " + Takes(declared) + "; default " +
                    (declared.byDefault.empty() ? std::string("none") : Shown(declared.byDefault)));
    lines.push_back(std::string(kPrefix) + "    " + declared.help);
  }
  return lines;
}
