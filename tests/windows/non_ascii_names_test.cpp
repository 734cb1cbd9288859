// Names outside 7-bit ASCII through the real debug-help library, in both
// reports, under three text policies of the host: each name arrives in the
// bytes of the report's code page. The names come from DWARF, which GCC
// writes in UTF-8, and from an export table holding 8-bit text in code page
// 1252.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "instrumented/non_ascii.h"
#include "instrumented/odd_exports.h"
#include "tests/support/environment.h"
#include "tupo.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFormat = TUPO_DEFAULT_FORMAT & ~FMT_CLEAR;  // the same data for every dump

class NonAsciiNames : public ::testing::Test {
 protected:
  // Both modes at once on this thread: the calls are booked, and the
  // samples land in Fläche while it spins.
  static void SetUpTestSuite() {
    HMODULE dll = LoadLibraryW(L"odd_exports.dll");
    const auto ansi = dll ? reinterpret_cast<void (*)()>(GetProcAddress(dll, kOddAnsiName)) : nullptr;
    ready_ = ansi != nullptr;
    if (!ready_) return;
    InitProfiler(nullptr);
    ClearCAP();
    ClearPoll();
    FormatProfiler(kFormat);
    StartCAP();
    StartPoll();
    CallNonAscii(200);
    ansi();
    StopPoll();
    StopCAP();
  }
  static void TearDownTestSuite() {
    ClearCAP();
    ClearPoll();
    FormatProfiler(TUPO_DEFAULT_FORMAT);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "odd_exports.dll or its 8-bit export is missing"; }

  std::string Dump(int (*dump)(const wchar_t*), const char* which) {
    const fs::path path =
        fs::temp_directory_path() / ("tupo_non_ascii_" + std::to_string(GetCurrentProcessId()) + which);
    EXPECT_EQ(dump(path.wstring().c_str()), 1);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    fs::remove(path);
    return bytes;
  }

  static bool ready_;
};

bool NonAsciiNames::ready_ = false;

struct Policy {
  const char* what;
  const char* utf8Text;  // ARDO_TEXT_UTF8
  const char* codePage;  // ARDO_LANGUAGE_CODEPAGE
  std::string mark;
  std::string flaeche, zhuk, gruesse;  // "Fläche", "Жук", "Grüße" as the report must hold them
};

// Where the code page lacks a character, the host's conversion writes the
// code page's replacement: its best fit where it has one (a for \u00E4 in
// 1251), '?' otherwise.
const Policy kPolicies[] = {
    {"1252", nullptr, "1252", "", "Fl\xE4" "che", "???", "Gr\xFC\xDF" "e"},
    {"1251", nullptr, "1251", "", "Flache", "\xC6\xF3\xEA", "Gru?e"},
    {"UTF-8", "1", "1252", "\xEF\xBB\xBF", "Fl\xC3\xA4" "che", "\xD0\x96\xD1\x83\xD0\xBA",
     "Gr\xC3\xBC\xC3\x9F" "e"},
};

bool Contains(const std::string& bytes, const std::string& part) { return bytes.find(part) != std::string::npos; }

TEST_F(NonAsciiNames, CallAttributedReport) {
  for (const Policy& p : kPolicies) {
    SCOPED_TRACE(p.what);
    test_env::Scoped utf8("ARDO_TEXT_UTF8", p.utf8Text);
    test_env::Scoped codePage("ARDO_LANGUAGE_CODEPAGE", p.codePage);
    const std::string report = Dump(DumpCAP, "_cap.txt");
    EXPECT_EQ(report.compare(0, p.mark.size() + 15, p.mark + "Call-attributed"), 0) << report.substr(0, 20);
    // Function rows: the name cell, then the module cell.
    EXPECT_TRUE(Contains(report, "\t" + p.flaeche + "\tnon_ascii_names_test!")) << report;
    EXPECT_TRUE(Contains(report, "\t" + p.zhuk + "\tnon_ascii_names_test!")) << report;
    EXPECT_TRUE(GetACP() != 1252 || Contains(report, "\t" + p.gruesse + "\todd_exports!@\t"))
        << "the export's name is 1252 text, read as the ANSI code page\n" << report;
    // A call-site row: Жук called from CallNonAscii.
    EXPECT_TRUE(Contains(report, "\tCallNonAscii + ")) << report;
  }
}

TEST_F(NonAsciiNames, PollingReport) {
  for (const Policy& p : kPolicies) {
    SCOPED_TRACE(p.what);
    test_env::Scoped utf8("ARDO_TEXT_UTF8", p.utf8Text);
    test_env::Scoped codePage("ARDO_LANGUAGE_CODEPAGE", p.codePage);
    const std::string report = Dump(DumpPoll, "_poll.txt");
    EXPECT_EQ(report.compare(0, p.mark.size() + 15, p.mark + "Polling summary"), 0) << report.substr(0, 20);
    EXPECT_TRUE(Contains(report, "\t" + p.flaeche + " + ")) << "a sample inside Fläche\n" << report;
  }
}

}  // namespace
