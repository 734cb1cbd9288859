// A module on which the debug-help library faults (Wine's faults reading
// the debug information of a class template on a 2,000-character type):
// the fault is contained, the module's rows fall back as addresses without
// a symbol (with names=full they are named from the module's own symbol
// table), the library is asked nothing more about that module, and the
// reports are written whole, again and again, with the other modules named.
// The test runs both ways. (With names=full the rows look alike whether
// the library is asked again or not: the questions are counted on their
// way from tupo.dll to the library.)
#include <windows.h>
#include <dbghelp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "instrumented/call_shapes.h"
#include "instrumented/heavy_templates.h"
#include "instrumented/probe_module.h"
#include "report_reader.h"

namespace {

std::string Hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(value));
  return text;
}

std::string ReadBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The questions tupo.dll puts to the library about an address in
// heavy_templates.dll, counted by wrappers put into tupo.dll's own import
// table. A question that never came back to its wrapper faulted (the
// containment unwound it); after that one, none should be put.
namespace questions {

std::uint64_t gStart = 0, gEnd = 0;  // the module's image
std::atomic<int> gAsked{0}, gReturned{0}, gAfterAFault{0};

// Counts a question about `address`, before it is put.
void Note(DWORD64 address) {
  if (address < gStart || address >= gEnd) return;
  if (gAsked.load() != gReturned.load()) ++gAfterAFault;
  ++gAsked;
}
template <typename Result>
Result Returned(DWORD64 address, Result result) {
  if (address >= gStart && address < gEnd) ++gReturned;
  return result;
}

decltype(&SymGetSymFromAddr64) gSymbol;
decltype(&SymFromAddr) gFullSymbol;
decltype(&SymGetModuleInfo64) gModule;
decltype(&SymGetLineFromAddr64) gLine;

BOOL WINAPI Symbol(HANDLE process, DWORD64 address, PDWORD64 displacement, PIMAGEHLP_SYMBOL64 symbol) {
  Note(address);
  return Returned(address, gSymbol(process, address, displacement, symbol));
}
BOOL WINAPI FullSymbol(HANDLE process, DWORD64 address, PDWORD64 displacement, PSYMBOL_INFO symbol) {
  Note(address);
  return Returned(address, gFullSymbol(process, address, displacement, symbol));
}
BOOL WINAPI Module(HANDLE process, DWORD64 address, PIMAGEHLP_MODULE64 module) {
  Note(address);
  return Returned(address, gModule(process, address, module));
}
BOOL WINAPI Line(HANDLE process, DWORD64 address, PDWORD displacement, PIMAGEHLP_LINE64 line) {
  Note(address);
  return Returned(address, gLine(process, address, displacement, line));
}

// Puts `wrapper` into the import table of `module` in the place of the
// library's function `name`, whose address goes to `original`.
template <typename Function>
bool Wrap(HMODULE module, const char* name, Function wrapper, Function& original) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    if (_stricmp(reinterpret_cast<const char*>(base + library->Name), "dbghelp.dll") != 0) continue;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + library->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
      const auto* named = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(named->Name), name) != 0) continue;
      DWORD access;
      if (!VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &access)) return false;
      original = reinterpret_cast<Function>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONGLONG>(wrapper);
      VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), access, &access);
      return true;
    }
  }
  return false;
}

bool Install() {
  HMODULE heavy = GetModuleHandleW(L"heavy_templates.dll");
  HMODULE tupo = GetModuleHandleW(L"tupo.dll");
  if (heavy == nullptr || tupo == nullptr) return false;
  auto* base = reinterpret_cast<const unsigned char*>(heavy);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  gStart = reinterpret_cast<std::uint64_t>(base);
  gEnd = gStart + headers->OptionalHeader.SizeOfImage;
  return Wrap(tupo, "SymGetSymFromAddr64", &Symbol, gSymbol) && Wrap(tupo, "SymFromAddr", &FullSymbol, gFullSymbol) &&
         Wrap(tupo, "SymGetModuleInfo64", &Module, gModule) && Wrap(tupo, "SymGetLineFromAddr64", &Line, gLine);
}

}  // namespace questions

bool FullNames() {
  char options[256] = "";
  GetEnvironmentVariableA("tupo_options", options, sizeof(options));
  return std::strstr(options, "names=full") != nullptr;
}

class DebugHelpFault : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool counted = questions::Install();
    ASSERT_TRUE(counted);
    InitProfiler(nullptr);
    ClearCAP();
    ASSERT_EQ(StartCAP(), 1);
    HeavyWork(1);
    CallLeafTwice();
    CallIntoModule();
    ASSERT_EQ(StopCAP(), 1);
  }
  void TearDown() override {
    ClearCAP();
    FormatProfiler(TUPO_DEFAULT_FORMAT);
    for (const std::wstring& path : paths_) DeleteFileW(path.c_str());
  }

  // Dumps with `format` (the data stays for the next dump) and gives the
  // report's path; the report must be whole. The library faulted on the
  // module once in this process (in this dump or an earlier one), and was
  // not asked about it again.
  std::wstring Dump(int format) {
    FormatProfiler(format & ~FMT_CLEAR);
    paths_.push_back((std::filesystem::temp_directory_path() /
                      ("tupo_fault_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(paths_.size()) +
                       ".txt"))
                         .wstring());
    EXPECT_EQ(DumpCAP(paths_.back().c_str()), 1);
    const std::string bytes = ReadBytes(paths_.back());
    EXPECT_NE(bytes.find("\r\n\r\n\r\nProfile report generated in "), std::string::npos) << bytes;
    EXPECT_EQ(questions::gAsked - questions::gReturned, 1) << "questions about the module that faulted";
    EXPECT_EQ(questions::gAfterAFault, 0) << "questions about the module after it faulted";
    return paths_.back();
  }

  std::vector<std::wstring> paths_;
};

TEST_F(DebugHelpFault, TheModuleFallsBackAndEverythingElseIsNamed) {
  const std::uint64_t heavy[] = {reinterpret_cast<std::uint64_t>(&HeavyWork), HeavySevenLevels(), HeavySixLevels(),
                                 HeavyPlain()};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first report" : "second report");
    std::map<std::uint32_t, ThreadSection> sections = ReadCapReport(Dump(kReadableFormat));
    ASSERT_EQ(sections.count(GetCurrentThreadId()), 1u);
    const ThreadSection& section = sections[GetCurrentThreadId()];
    // Every function of the module that faulted, the six-level member and
    // the plain function too (which the library would answer if it were
    // asked again), shows as an address without a symbol: no name (the
    // address has its own cell here), no source line; the module is known
    // from the loader. With names=full the module's own symbol table names
    // them all the same, the seven-level member whole.
    const char* fullNames[] = {"HeavyWork(int)", "(anonymous namespace)::Holder<std::pair<std::pair<std::pair<",
                               "(anonymous namespace)::Holder<std::pair<std::pair<std::pair<",
                               "HeavyPlainFunction(int)"};
    for (int i = 0; i < 4; ++i) {
      auto row = section.functions.find(heavy[i]);
      ASSERT_NE(row, section.functions.end()) << Hex(heavy[i]);
      EXPECT_EQ(row->second.count, 1) << Hex(heavy[i]);
      if (FullNames())
        EXPECT_EQ(row->second.name.rfind(fullNames[i], 0), 0u) << Hex(heavy[i]) << " " << row->second.name;
      else
        EXPECT_EQ(row->second.name, "") << Hex(heavy[i]);
      EXPECT_EQ(row->second.module, "heavy_templates!@") << Hex(heavy[i]);
    }
    if (FullNames()) {
      const std::string& seven = section.functions.at(heavy[1]).name;
      EXPECT_GT(seven.size(), 2000u);
      EXPECT_EQ(seven.substr(seven.size() - 11), ">::Get(int)") << seven.size();
    }
    // The other modules are named: this program and its own DLL.
    const FunctionRow* leaf = FindNamed(section, "Leaf");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->count, 2);
    EXPECT_EQ(leaf->module.rfind("dbghelp_fault_test!", 0), 0u) << leaf->module;
    EXPECT_NE(leaf->module.find("call_shapes.cpp@"), std::string::npos) << leaf->module;
    const FunctionRow* inModule = FindNamed(section, "ModuleFunction");
    ASSERT_NE(inModule, nullptr);
    EXPECT_EQ(inModule->module.rfind("probe_module!", 0), 0u) << inModule->module;
  }
}

TEST_F(DebugHelpFault, WithoutTheAddressColumnTheAddressStandsForTheName) {
  const std::string report = ReadBytes(Dump(TUPO_DEFAULT_FORMAT));
  if (FullNames()) {
    EXPECT_NE(report.find("\tHeavyPlainFunction(int)\theavy_templates!@\t\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\tLeaf()\tdbghelp_fault_test!"), std::string::npos) << report;
  } else {
    EXPECT_NE(report.find("\t" + Hex(HeavySevenLevels()) + "\theavy_templates!@\t\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\t" + Hex(HeavyPlain()) + "\theavy_templates!@\t\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\tLeaf\tdbghelp_fault_test!"), std::string::npos) << report;
  }
  // The module list still lists the module.
  EXPECT_NE(report.find("\nheavy_templates\t\t"), std::string::npos) << report;
}

}  // namespace
