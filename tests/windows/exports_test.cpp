// tupo.dll's exports: the hooks undecorated (also under GCC's names for
// them), and every control function under both its GCC and its MSVC name,
// which must be the same function.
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
      {"_Z9StartPollv", "?StartPoll@@YAHXZ"},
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
  ASSERT_EQ(names.size(), 14u);
  for (const std::string& name : names) EXPECT_NE(Export(name.c_str()), nullptr) << name;
  EXPECT_EQ(names.back(), "_pexit");
}

}  // namespace
