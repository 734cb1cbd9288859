// tupo.dll's exports: the hooks undecorated (also under GCC's names for
// them), and every control function under both its GCC and its MSVC name,
// which must be the same function. And one thing it must not import.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tupo.h"

namespace {

FARPROC Export(const char* name) { return GetProcAddress(GetModuleHandleW(L"tupo.dll"), name); }

TEST(Exports, HooksAndBothNamesOfEveryControlFunction) {
  ASSERT_NE(GetModuleHandleW(L"tupo.dll"), nullptr);
  for (const char* hook : {"_penter", "_pexit", "__return__", "_monstartup"}) EXPECT_NE(Export(hook), nullptr) << hook;
  EXPECT_EQ(Export("__return__"), Export("_pexit"));

  const char* const names[][2] = {
      {"_Z12InitProfilerPw", "?InitProfiler@@YAHPEA_W@Z"}, {"_Z13QueryProfilerv", "?QueryProfiler@@YAHXZ"},
      {"_Z14FormatProfileri", "?FormatProfiler@@YAXH@Z"},  {"_Z8StartCAPv", "?StartCAP@@YAHXZ"},
      {"_Z7StopCAPv", "?StopCAP@@YAHXZ"},                  {"_Z8ClearCAPv", "?ClearCAP@@YAXXZ"},
      {"_Z7DumpCAPPKw", "?DumpCAP@@YAHPEB_W@Z"},           {"_Z11DumpCAPTreePKw", "?DumpCAPTree@@YAHPEB_W@Z"},
      {"_Z12DumpCAPTracePKw", "?DumpCAPTrace@@YAHPEB_W@Z"}, {"_Z9StartPollv", "?StartPoll@@YAHXZ"},
      {"_Z8StopPollv", "?StopPoll@@YAHXZ"},                {"_Z9ClearPollv", "?ClearPoll@@YAXXZ"},
      {"_Z8DumpPollPKw", "?DumpPoll@@YAHPEB_W@Z"},
  };
  for (const auto& name : names) {
    EXPECT_NE(Export(name[0]), nullptr) << name[0];
    EXPECT_EQ(Export(name[0]), Export(name[1])) << name[1];
  }
  // Through either name the function is the one this program links to.
  auto query = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(Export("?QueryProfiler@@YAHXZ")));
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query(), QueryProfiler());
}

// The definition file MSVC-built hosts make their import library from names
// exactly what the DLL exports: the MSVC names and the hooks.
TEST(Exports, TheMsvcDefinitionFileNamesEveryMsvcExport) {
  std::ifstream def(TUPO_MSVC_DEF);
  ASSERT_TRUE(def) << TUPO_MSVC_DEF;
  std::vector<std::string> names;
  bool inExports = false;
  for (std::string line; std::getline(def, line);) {
    if (line.rfind("EXPORTS", 0) == 0) {
      inExports = true;
      continue;
    }
    const auto start = line.find_first_not_of(' ');
    if (inExports && start != std::string::npos) names.push_back(line.substr(start));
  }
  ASSERT_EQ(names.size(), 15u);
  for (const std::string& name : names) EXPECT_NE(Export(name.c_str()), nullptr) << name;
  EXPECT_EQ(names.back(), "_pexit");
}

// No copy of the posix thread library in the DLL: its load callback
// registers a vectored exception handler, which every exception raised in
// the host would then pass (and Wine locks around each such handler).
TEST(Exports, NoVectoredExceptionHandlerIsRegistered) {
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(L"tupo.dll"));
  ASSERT_NE(base, nullptr);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  ASSERT_NE(directory.VirtualAddress, 0u);
  std::vector<std::string> imported;
  for (auto* dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); dll->Name != 0;
       ++dll)
    for (auto* entry = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + dll->OriginalFirstThunk);
         entry->u1.AddressOfData != 0; ++entry)
      if (!(entry->u1.Ordinal & IMAGE_ORDINAL_FLAG64))
        imported.push_back(reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + entry->u1.AddressOfData)->Name);
  EXPECT_GT(imported.size(), 10u) << "the import table was not read";
  for (const std::string& name : imported) EXPECT_NE(name, "AddVectoredExceptionHandler");
}

}  // namespace
