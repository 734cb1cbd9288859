#include "control/options.h"

namespace {

void Apply(UserOptions& options, std::wstring_view name, std::wstring_view value) {
  if (name == L"entry") {
    if (value == L"walk") options.entry = EntryMode::kWalk;
    if (value == L"frame") options.entry = EntryMode::kFrame;
  } else if (name == L"affinity") {
    if (value == L"first") options.affinity = AffinityChoice::kFirst;
    if (value == L"keep") options.affinity = AffinityChoice::kKeep;
  }
}

}  // namespace

UserOptions ParseUserOptions(std::wstring_view text) {
  UserOptions options;
  while (!text.empty()) {
    const std::size_t end = text.find(L':');
    const std::wstring_view item = text.substr(0, end);
    const std::size_t equals = item.find(L'=');
    if (equals != std::wstring_view::npos) Apply(options, item.substr(0, equals), item.substr(equals + 1));
    if (end == std::wstring_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return options;
}
