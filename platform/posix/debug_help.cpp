#include "platform/debug_help.h"

// Natively there is no debug-help library: the process handle is a token and
// every question fails, which the reports handle as unresolved addresses.
namespace platform {

namespace {
int gProcessToken;
}

ProcessHandle CurrentProcess() { return &gProcessToken; }

void SymbolsSetOptions(std::uint32_t) {}
bool SymbolsInitialize(ProcessHandle, const wchar_t*) { return false; }
void SymbolsCleanup(ProcessHandle) {}
bool SymbolsSessionOurs() { return false; }
void StartModuleTracking() {}
void StopModuleTracking() {}
std::uint32_t LibraryModuleChanges() { return 0; }

bool SymbolFromAddress(ProcessHandle, std::uint64_t, std::wstring&, std::uint64_t&) { return false; }
bool ModuleFromAddress(ProcessHandle, std::uint64_t, std::uint64_t&, std::uint64_t&, std::wstring&) {
  return false;
}
bool LineFromAddress(ProcessHandle, std::uint64_t, std::wstring&, std::uint32_t&) { return false; }
bool FullSymbolFromAddress(ProcessHandle, std::uint64_t, std::wstring&, std::uint64_t&) { return false; }
bool EnumerateModules(ProcessHandle, ModuleCallback, void*) { return false; }

}  // namespace platform
