#pragma once
#include <string_view>

namespace platform {

// Tells the program's user one line (printable ASCII, without its line
// end) where a Windows program's user looks: the debugger's output
// (OutputDebugString) and the process's standard error, when it has one (a
// console program's, or wherever its starter sent it). Natively: standard
// error.
void TellUser(std::string_view line);

}  // namespace platform
