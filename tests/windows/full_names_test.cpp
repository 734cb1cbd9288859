// The Function cells of C++ functions that only their scope, parameters or
// qualifiers tell apart, with the default names and with names=full (the
// test runs both ways). With names=full every cell of the DLL's functions
// and call sites equals the name the toolchain's `nm -C` gives the
// function's address, whole, however long; with the default, the cells are
// the debug-help library's names as before.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "instrumented/full_names.h"
#include "report_reader.h"

namespace {

bool FullNames() {
  char options[256] = "";
  GetEnvironmentVariableA("tupo_options", options, sizeof(options));
  return std::strstr(options, "names=full") != nullptr;
}

std::string Hex(std::uint64_t value, bool upper = true) {
  char text[17];
  std::snprintf(text, sizeof(text), upper ? "%016llX" : "%llx", static_cast<unsigned long long>(value));
  return text;
}

// `nm -C`'s names of the DLL's functions, by address as linked.
std::multimap<std::uint64_t, std::string> NmFunctions() {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::ifstream in(std::filesystem::path(exe).parent_path() / "full_names.nm");
  std::multimap<std::uint64_t, std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    // "0000000225911449 T FullNamesWork(int)"
    if (line.size() < 20 || line[16] != ' ' || line[18] != ' ' || (line[17] != 'T' && line[17] != 't')) continue;
    if (line[19] == '.') continue;  // a section's own symbol
    names.emplace(std::stoull(line.substr(0, 16), nullptr, 16), line.substr(19));
  }
  return names;
}

class FullNamesReport : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProfiler(nullptr);
    ClearCAP();
    FormatProfiler(kReadableFormat);
    ASSERT_EQ(StartCAP(), 1);
    FullNamesWork(3);
    ASSERT_EQ(StopCAP(), 1);
    path_ = (std::filesystem::temp_directory_path() / ("tupo_full_names_" + std::to_string(GetCurrentProcessId()) +
                                                       ".txt"))
                .wstring();
    ASSERT_EQ(DumpCAP(path_.c_str()), 1);
    auto sections = ReadCapReport(path_);
    ASSERT_EQ(sections.count(GetCurrentThreadId()), 1u);
    section_ = sections[GetCurrentThreadId()];

    HMODULE dll = GetModuleHandleW(L"full_names.dll");
    ASSERT_NE(dll, nullptr);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_NE(VirtualQuery(dll, &info, sizeof(info)), 0u);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const char*>(dll) +
                                                            reinterpret_cast<const IMAGE_DOS_HEADER*>(dll)->e_lfanew);
    start_ = reinterpret_cast<std::uint64_t>(dll);
    end_ = start_ + nt->OptionalHeader.SizeOfImage;
  }
  void TearDown() override {
    if (!HasFailure()) DeleteFileW(path_.c_str());
    ClearCAP();
    FormatProfiler(TUPO_DEFAULT_FORMAT);
  }
  bool InDll(std::uint64_t address) const { return address >= start_ && address < end_; }

  std::wstring path_;
  ThreadSection section_;
  std::uint64_t start_ = 0, end_ = 0;
};

TEST_F(FullNamesReport, CellsAreTheToolchainsNamesOrTheLibrarysAsBefore) {
  const std::multimap<std::uint64_t, std::string> nm = NmFunctions();
  ASSERT_FALSE(nm.empty()) << "full_names.nm is missing";
  // The DLL may not lie where it was linked.
  std::uint64_t linkedWork = 0;
  for (const auto& entry : nm)
    if (entry.second == "FullNamesWork(int)") linkedWork = entry.first;
  ASSERT_NE(linkedWork, 0u);
  const std::uint64_t shift = reinterpret_cast<std::uint64_t>(&FullNamesWork) - linkedWork;
  // The function of nm's table that holds a linked address, and its start.
  auto containing = [&nm](std::uint64_t linked, std::uint64_t& start) {
    auto after = nm.upper_bound(linked);
    if (after == nm.begin()) return std::set<std::string>();
    start = std::prev(after)->first;
    std::set<std::string> names;
    for (auto range = nm.equal_range(start); range.first != range.second; ++range.first)
      names.insert(range.first->second);
    return names;
  };

  std::map<std::string, int> rowsPerCell;
  std::size_t longest = 0;
  int rows = 0, sites = 0;
  for (const auto& [address, row] : section_.functions) {
    if (!InDll(address)) continue;
    ++rows;
    ++rowsPerCell[row.name];
    longest = std::max(longest, row.name.size());
    SCOPED_TRACE(Hex(address) + " " + row.name.substr(0, 200));
    if (FullNames()) {
      std::uint64_t start = 0;
      const std::set<std::string> names = containing(address - shift, start);
      EXPECT_EQ(start, address - shift) << "not the start of a function";
      EXPECT_EQ(names.count(row.name), 1u);
    }
    for (const auto& [site, caller] : row.callers) {
      if (!InDll(site)) continue;
      ++sites;
      if (FullNames()) {
        std::uint64_t start = 0;
        const std::set<std::string> names = containing(site - shift, start);
        const std::size_t plus = caller.name.rfind(" + ");
        ASSERT_NE(plus, std::string::npos) << caller.name;
        EXPECT_EQ(names.count(caller.name.substr(0, plus)), 1u) << caller.name;
        EXPECT_EQ(caller.name.substr(plus + 3), Hex(site - shift - start, false)) << caller.name;
      }
    }
  }
  // FullNamesWork, three overloads, the function in the anonymous
  // namespace, two constructors and the destructor, both At, Outside, two
  // lambdas, the template's member.
  EXPECT_EQ(rows, 14);
  EXPECT_GE(sites, 13);
  if (FullNames()) {
    // Distinct functions, distinct cells; the template's name whole.
    EXPECT_EQ(rowsPerCell.size(), static_cast<std::size_t>(rows));
    EXPECT_GT(longest, 1000u);
  } else {
    // The library's names (Wine's give the debug information's own name of
    // a function): no parameter lists, constructors and lambdas without
    // scope, the template's name cut at 511 characters. So overloads,
    // constructors, lambdas and the const and non-const At share cells.
    const std::map<std::string, int> shared = {{"shapes::Overloaded", 3}, {"shapes::Widget::At", 2},
                                               {"Widget", 2},             {"operator()", 2},
                                               {"~Widget", 1},            {"Hidden", 1}};
    for (const auto& [cell, count] : shared) EXPECT_EQ(rowsPerCell[cell], count) << cell;
    EXPECT_LE(longest, 511u);
    EXPECT_EQ(rowsPerCell.size(), 9u);  // for 14 functions
  }
}

}  // namespace
