#include "platform/debug_help.h"

#include <windows.h>
#include <dbghelp.h>

#include "platform/host.h"

namespace platform {

namespace {

// The symbol record: the fixed part followed by a 1024-byte name area, of
// which the library may use 512 characters.
constexpr DWORD kSymbolRecordSize = 1056;
constexpr DWORD kSymbolNameLimit = 512;
static_assert(sizeof(IMAGEHLP_SYMBOL64) == 32, "unexpected IMAGEHLP_SYMBOL64 layout");
static_assert(sizeof(IMAGEHLP_MODULE64) == 1680, "unexpected IMAGEHLP_MODULE64 layout");
static_assert(sizeof(IMAGEHLP_LINE64) == 40, "unexpected IMAGEHLP_LINE64 layout");

BOOL CALLBACK ForwardModule(PCSTR name, DWORD64 base, PVOID context) {
  auto* forward = static_cast<std::pair<ModuleCallback, void*>*>(context);
  forward->first(forward->second, name, base);
  return TRUE;
}

}  // namespace

ProcessHandle CurrentProcess() { return GetCurrentProcess(); }

void SymbolsSetOptions(std::uint32_t options) { SymSetOptions(options); }

bool SymbolsInitialize(ProcessHandle process, const wchar_t* searchPath) {
  return SymInitializeW(static_cast<HANDLE>(process), searchPath, TRUE) != FALSE;
}

void SymbolsCleanup(ProcessHandle process) { SymCleanup(static_cast<HANDLE>(process)); }

bool SymbolFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& name,
                       std::uint64_t& displacement) {
  alignas(IMAGEHLP_SYMBOL64) unsigned char buffer[kSymbolRecordSize] = {};
  auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL64*>(buffer);
  symbol->SizeOfStruct = kSymbolRecordSize;
  symbol->MaxNameLength = kSymbolNameLimit;
  DWORD64 offset = 0;
  if (!SymGetSymFromAddr64(static_cast<HANDLE>(process), address, &offset, symbol)) return false;
  // The library fills at most MaxNameLength characters; keep the text terminated.
  buffer[kSymbolRecordSize - 1] = 0;
  name = WidenFromAnsi(symbol->Name);
  displacement = offset;
  return true;
}

bool ModuleFromAddress(ProcessHandle process, std::uint64_t address, std::uint64_t& base,
                       std::uint64_t& size, std::wstring& name) {
  IMAGEHLP_MODULE64 module = {};
  module.SizeOfStruct = sizeof(module);
  if (!SymGetModuleInfo64(static_cast<HANDLE>(process), address, &module)) return false;
  module.ModuleName[sizeof(module.ModuleName) - 1] = 0;
  base = module.BaseOfImage;
  size = module.ImageSize;
  name = WidenFromAnsi(module.ModuleName);
  return true;
}

bool LineFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& file,
                     std::uint32_t& line) {
  IMAGEHLP_LINE64 record = {};
  record.SizeOfStruct = sizeof(record);
  DWORD displacement = 0;
  if (!SymGetLineFromAddr64(static_cast<HANDLE>(process), address, &displacement, &record))
    return false;
  line = record.LineNumber;
  file = record.FileName ? WidenFromAnsi(record.FileName) : std::wstring();
  return true;
}

bool EnumerateModules(ProcessHandle process, ModuleCallback callback, void* context) {
  std::pair<ModuleCallback, void*> forward(callback, context);
  return SymEnumerateModules64(static_cast<HANDLE>(process), ForwardModule, &forward) != FALSE;
}

}  // namespace platform
