// A module on which the debug-help library faults (Wine's faults reading
// the debug information of a class template on a 2,000-character type):
// the fault is contained, the module's rows fall back as addresses without
// a symbol (with names=full they are named from the module's own symbol
// table), the library is asked nothing more about that module, and the
// reports are written whole, again and again, with the other modules named.
// The test runs both ways.
#include <windows.h>

#include <gtest/gtest.h>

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

bool FullNames() {
  char options[256] = "";
  GetEnvironmentVariableA("tupo_options", options, sizeof(options));
  return std::strstr(options, "names=full") != nullptr;
}

class DebugHelpFault : public ::testing::Test {
 protected:
  void SetUp() override {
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
  // report's bytes; the report must be whole.
  std::wstring Dump(int format) {
    FormatProfiler(format & ~FMT_CLEAR);
    paths_.push_back((std::filesystem::temp_directory_path() /
                      ("tupo_fault_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(paths_.size()) +
                       ".txt"))
                         .wstring());
    EXPECT_EQ(DumpCAP(paths_.back().c_str()), 1);
    const std::string bytes = ReadBytes(paths_.back());
    EXPECT_NE(bytes.find("\r\n\r\n\r\nProfile report generated in "), std::string::npos) << bytes;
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
