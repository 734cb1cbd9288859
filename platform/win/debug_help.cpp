#include "platform/debug_help.h"

#include <windows.h>
#include <dbghelp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/win/faulted_modules.h"
#include "platform/win/library_modules.h"
#include "platform/win/module_tracking.h"
#include "platform/win/session_state.h"

// The lookups: the library's module list brought up to date first, the
// question asked unless the library faulted on the module (then a module's
// range and name come from the loader's records), and the library's 8-bit
// texts widened.
namespace platform {

using win::Contained;
using win::MayAsk;
using win::RememberFault;

namespace {

// The symbol record: the fixed part followed by a 1024-byte name area, of
// which the library may use 512 characters.
constexpr DWORD kSymbolRecordSize = 1056;
constexpr DWORD kSymbolNameLimit = 512;
static_assert(sizeof(IMAGEHLP_SYMBOL64) == 32, "unexpected IMAGEHLP_SYMBOL64 layout");
static_assert(sizeof(IMAGEHLP_MODULE64) == 1680, "unexpected IMAGEHLP_MODULE64 layout");
static_assert(sizeof(IMAGEHLP_LINE64) == 40, "unexpected IMAGEHLP_LINE64 layout");

// A module the library is not asked about (it faulted on it) is still known
// by tupo's own records of the loader's reports: its range, and its name as
// the library gives module names, the file's name without its extension.
bool ModuleFromRecords(ProcessHandle process, std::uint64_t address, std::uint64_t& base, std::uint64_t& size,
                       std::wstring& name) {
  std::wstring path;
  if (process == nullptr || !win::SessionReady() || !win::LoadedModuleOf(address, base, size, path)) return false;
  const std::size_t slash = path.find_last_of(L"\\/");
  name = path.substr(slash == std::wstring::npos ? 0 : slash + 1);
  const std::size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) name.resize(dot);
  return true;
}

// Symbol names come as 8-bit text whose code page is a fact of the library:
// Windows' dbghelp reads PDB files and answers in the ANSI code page, while
// Wine's passes the bytes of the debug information on as they are, and GCC
// writes DWARF names in UTF-8 (its wide functions only widen those bytes
// from the ANSI code page, so they do not help). Module and file names Wine
// converts to the ANSI code page itself, as Windows does.
bool SymbolNamesAreUtf8() {
  // Wine's ntdll exports its version; Windows' does not. Asked once.
  static const bool underWine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return underWine;
}

std::wstring WidenSymbolName(const char* name) {
  if (SymbolNamesAreUtf8()) {
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (size > 0) {
      std::wstring wide(static_cast<std::size_t>(size), L'\0');
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, &wide[0], size);
      wide.resize(static_cast<std::size_t>(size) - 1);  // without the terminator
      return wide;
    }
    // Not UTF-8, so not written by GCC: an 8-bit export name of a DLL
    // without debug information, say. Read as Windows would read it.
  }
  return WidenFromAnsi(name);
}

}  // namespace

bool SymbolFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& name,
                       std::uint64_t& displacement) {
  win::ApplyModuleChanges();
  if (!MayAsk(address)) return false;
  alignas(IMAGEHLP_SYMBOL64) unsigned char buffer[kSymbolRecordSize] = {};
  auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL64*>(buffer);
  symbol->SizeOfStruct = kSymbolRecordSize;
  symbol->MaxNameLength = kSymbolNameLimit;
  DWORD64 offset = 0;
  BOOL found = FALSE;
  if (!Contained([&] { found = SymGetSymFromAddr64(static_cast<HANDLE>(process), address, &offset, symbol); })) {
    RememberFault(address);
    return false;
  }
  if (!found) return false;
  // The library fills at most MaxNameLength characters; keep the text terminated.
  buffer[kSymbolRecordSize - 1] = 0;
  name = WidenSymbolName(symbol->Name);
  displacement = offset;
  return true;
}

bool ModuleFromAddress(ProcessHandle process, std::uint64_t address, std::uint64_t& base,
                       std::uint64_t& size, std::wstring& name) {
  win::ApplyModuleChanges();
  if (!MayAsk(address)) return ModuleFromRecords(process, address, base, size, name);
  IMAGEHLP_MODULE64 module = {};
  module.SizeOfStruct = sizeof(module);
  BOOL found = FALSE;
  if (!Contained([&] { found = SymGetModuleInfo64(static_cast<HANDLE>(process), address, &module); })) {
    RememberFault(address);
    return ModuleFromRecords(process, address, base, size, name);
  }
  if (!found) return false;
  module.ModuleName[sizeof(module.ModuleName) - 1] = 0;
  base = module.BaseOfImage;
  size = module.ImageSize;
  name = WidenFromAnsi(module.ModuleName);
  return true;
}

bool LineFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& file,
                     std::uint32_t& line) {
  win::ApplyModuleChanges();
  if (!MayAsk(address)) return false;
  IMAGEHLP_LINE64 record = {};
  record.SizeOfStruct = sizeof(record);
  DWORD displacement = 0;
  BOOL found = FALSE;
  if (!Contained([&] {
        found = SymGetLineFromAddr64(static_cast<HANDLE>(process), address, &displacement, &record);
      })) {
    RememberFault(address);
    return false;
  }
  if (!found) return false;
  line = record.LineNumber;
  file = record.FileName ? WidenFromAnsi(record.FileName) : std::wstring();
  return true;
}

bool FullSymbolFromAddress(ProcessHandle process, std::uint64_t address, std::wstring& name,
                           std::uint64_t& displacement) {
  // Not testable here (there is no MSVC on the build machines, and Wine's
  // library gives DWARF names, which have no decoration): kept small.
  win::ApplyModuleChanges();
  if (!MayAsk(address)) return false;
  HANDLE handle = static_cast<HANDLE>(process);
  constexpr DWORD kNameChars = 8192;  // MSVC cuts decorated names at 4,096 characters
  std::vector<unsigned char> buffer(sizeof(SYMBOL_INFO) + kNameChars);
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer.data());
  auto ask = [&](DWORD64& offset) {
    std::fill(buffer.begin(), buffer.end(), 0);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = kNameChars;
    BOOL found = FALSE;
    if (!Contained([&] { found = SymFromAddr(handle, address, &offset, symbol); })) {
      RememberFault(address);
      return false;
    }
    buffer.back() = 0;
    return found != FALSE;
  };
  // The function's symbol, whose name the library gives without parameters.
  DWORD64 offset = 0;
  if (!ask(offset)) return false;
  const DWORD64 start = symbol->Address;
  name = WidenSymbolName(symbol->Name);
  displacement = offset;
  // The public symbol at the same start keeps the decoration, which the
  // library undecorates in full.
  const DWORD options = SymGetOptions();
  SymSetOptions((options & ~static_cast<DWORD>(SYMOPT_UNDNAME)) | SYMOPT_PUBLICS_ONLY);
  DWORD64 publicOffset = 0;
  const bool found = ask(publicOffset);
  SymSetOptions(options);
  if (!found || symbol->Address != start || symbol->Name[0] != '?') return true;
  std::vector<char> undecorated(kNameChars);
  DWORD length = 0;
  if (!Contained([&] { length = UnDecorateSymbolName(symbol->Name, undecorated.data(), kNameChars, UNDNAME_COMPLETE); }))
    return true;
  if (length > 0) name = WidenFromAnsi(undecorated.data());
  return true;
}

}  // namespace platform
