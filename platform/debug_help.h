#pragma once
// tupo's use of the debug-help library: the library's session for the
// process (tupo's own, or the host's), its module list kept current, the
// lookups with the library's faults contained. The library is not safe for
// concurrent calls: every function here that asks it must be called under
// gSymbolLock, except SymbolsSetOptions, SymbolsInitialize and
// SymbolsCleanup; the counters take no lock. (A module's own file, which
// tupo reads itself: platform/module_file.h.)
#include <cstdint>
#include <string>

namespace platform {

using ProcessHandle = void*;

// The current process's handle, as the debug-help library is given it.
ProcessHandle CurrentProcess();

// The library's options tupo sets (SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS |
// SYMOPT_LOAD_LINES): undecorated names, a module's symbols loaded when it
// is first asked about, source lines. InitProfiler sets them, and so does
// the first stack walk when it begins a session itself.
constexpr std::uint32_t kSymbolOptions = 0x16;

void SymbolsSetOptions(std::uint32_t options);
// Initialises the library for the process with the search path (may be null)
// and loads the symbols of every module already in the process. When the
// first stack walk has begun a session already, only the search path is set.
bool SymbolsInitialize(ProcessHandle process, const wchar_t* searchPath);
// Ends the library's use for the process.
void SymbolsCleanup(ProcessHandle process);
// Whether tupo began the library's session for the process itself: by
// SymbolsInitialize, or by the first stack walk when the host held none.
// A session the host holds on the same handle is never tupo's.
bool SymbolsSessionOurs();

// From load to unload, tupo follows every module the process loads or
// unloads, and the library's list of modules is brought up to date before
// it is next asked about names, so that names in late-loaded modules
// resolve. The cost grows with the modules loaded now, not with how many
// came and went.
void StartModuleTracking();
void StopModuleTracking();
// How many modules tupo has loaded into or unloaded from the library's
// list since it was loaded (for tests and measurements).
std::uint32_t LibraryModuleChanges();

// The three lookups, with their texts widened from the library's 8-bit
// text: module and file names from the process's ANSI code page, symbol
// names from the code page the library gives them in (the ANSI code page of
// Windows' dbghelp; UTF-8, as GCC writes it, under Wine).
//
// A fault inside the library during any call is contained: the call fails
// as a question that found nothing, and the module the question was about
// is asked nothing more while it stays loaded (its later questions fail
// without a call).
bool SymbolFromAddress(ProcessHandle process, std::uint64_t address,
                       std::wstring& name, std::uint64_t& displacement);
bool ModuleFromAddress(ProcessHandle process, std::uint64_t address,
                       std::uint64_t& base, std::uint64_t& size, std::wstring& name);
bool LineFromAddress(ProcessHandle process, std::uint64_t address,
                     std::wstring& file, std::uint32_t& line);

// The function that holds `address` with its whole name as the library
// gives it, without a length limit: for a module built by MSVC, the
// decorated name of the public symbol at the function's start undecorated
// in full (scope, template arguments, parameters, qualifiers); otherwise the
// name the library has.
bool FullSymbolFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& name,
                           std::uint64_t& displacement);

// Calls back once per loaded module with its narrow name and base address.
using ModuleCallback = void (*)(void* context, const char* name, std::uint64_t base);
bool EnumerateModules(ProcessHandle process, ModuleCallback callback, void* context);

}  // namespace platform
