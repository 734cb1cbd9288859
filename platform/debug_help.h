#pragma once
// Thin wrappers over the debug-help library. The library is not safe for
// concurrent calls: every function here except SymbolsSetOptions,
// SymbolsInitialize and SymbolsCleanup must be called under gSymbolLock.
#include <cstdint>
#include <string>

namespace platform {

using ProcessHandle = void*;

// The current process's handle, as the debug-help library is given it.
ProcessHandle CurrentProcess();

void SymbolsSetOptions(std::uint32_t options);
// Initialises the library for the process with the search path (may be null)
// and loads the symbols of every module already in the process. When the
// stack walks have initialised it already, only the search path is set.
bool SymbolsInitialize(ProcessHandle process, const wchar_t* searchPath);
// Ends the library's use for the process.
void SymbolsCleanup(ProcessHandle process);
// Whether the library is initialised for the process, by SymbolsInitialize
// or by the first stack walk.
bool SymbolsActive();

// From load to unload, the library's list of modules follows every module
// the process loads or unloads, so that stack walks through late-loaded
// modules work and their names resolve.
void StartModuleTracking();
void StopModuleTracking();

// The three lookups, with their texts widened from the library's 8-bit
// text: module and file names from the process's ANSI code page, symbol
// names from the code page the library gives them in (the ANSI code page of
// Windows' dbghelp; UTF-8, as GCC writes it, under Wine).
bool SymbolFromAddress(ProcessHandle process, std::uint64_t address,
                       std::wstring& name, std::uint64_t& displacement);
bool ModuleFromAddress(ProcessHandle process, std::uint64_t address,
                       std::uint64_t& base, std::uint64_t& size, std::wstring& name);
bool LineFromAddress(ProcessHandle process, std::uint64_t address,
                     std::wstring& file, std::uint32_t& line);

// Calls back once per loaded module with its narrow name and base address.
using ModuleCallback = void (*)(void* context, const char* name, std::uint64_t base);
bool EnumerateModules(ProcessHandle process, ModuleCallback callback, void* context);

}  // namespace platform
