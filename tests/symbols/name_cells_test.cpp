// The name cells of a report row for every combination of FMT_ADDRESS,
// FMT_MODULE and a known or unknown name, and names written in the bytes of
// the host's report code page.
#include <functional>

#include "report/report_file.h"
#include "symbols/name_cells.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

namespace {

using report_files::ReadBytes;

constexpr std::uint64_t kRender = 0x140001000;
// 0x1F bytes into the 0x100 bytes of Render, so the name cell reads "Render + 1f": the
// displacement is in hex, without a prefix.
constexpr std::uint64_t kKnown = kRender + 0x1F;
// Outside the one module and every symbol the tests add, so the symbol, module and line lookups
// all fail for it.
constexpr std::uint64_t kUnknown = 0x7FF700000010;

class NameCells : public SessionTest {
 protected:
  void SetUp() override {
    fake_debug_help::Reset();
    fake_debug_help::AddSymbol(kRender, 0x100, L"Render");
    // Spans 0x140000000 to 0x14000FFFF, so the symbols that single tests add at 0x140005000 to
    // 0x140009000 also get "scene" in their position cell.
    fake_debug_help::AddModule(0x140000000, 0x10000, "scene");
    fake_debug_help::AddLine(kRender, 0x100, L"D:\\src\\draw", 88);
    // Must come before any Cells call, which passes on gSymProcess: lookups with a null process
    // find nothing.
    InitProfiler(nullptr);
  }
  // The bytes WriteNameCells writes for `address` with `flags`, without
  // any mark (the writer is made on the bare file).
  std::string Cells(int flags, std::uint64_t address) {
    return Written(flags, [&](ReportWriter& out, SymbolCaches& caches) {
      WriteNameCells(out, gSymProcess, address, caches);
    });
  }
  std::string Written(int flags, const std::function<void(ReportWriter&, SymbolCaches&)>& write) {
    FormatProfiler(flags);
    // The inner block destroys the writer before ReadBytes opens the same file. The caches are new
    // for each call, so no name or question count carries over from an earlier one.
    const auto path = scratch_.File(L"cells.txt");
    {
      ReportWriter out(platform::OpenTextFileForWriting(path.wstring().c_str()));
      SymbolCaches caches;
      write(out, caches);
    }
    return ReadBytes(path);
  }

  report_files::Scratch scratch_;
  // Members are constructed before SetUp runs, so both settings already hold when InitProfiler is
  // called.
  test_env::Scoped utf8_{"ARDO_TEXT_UTF8", nullptr};
  test_env::Scoped codePage_{"ARDO_LANGUAGE_CODEPAGE", "1252"};
};

TEST_F(NameCells, CellsByOptions) {
  struct Case {
    int flags;
    std::uint64_t address;
    const char* text;
  };
  const int base = TUPO_DEFAULT_FORMAT & ~(FMT_ADDRESS | FMT_MODULE);
  const int address = base | FMT_ADDRESS, module = base | FMT_MODULE, both = address | module;
  // The tab after the position is written even without FMT_MODULE, so the columns stay aligned. An
  // unknown address stands in for the name as 16 hex digits, but only when there is no address
  // cell. With FMT_ADDRESS the name cell stays empty instead of repeating it.
  const Case cases[] = {
      {module, kKnown, "Render + 1f\tscene!D:\\src\\draw@88\t"},
      {module, kUnknown, "00007FF700000010\t!@\t"},
      {base, kKnown, "Render + 1f\t\t"},
      {base, kUnknown, "00007FF700000010\t\t"},
      {both, kKnown, "000000014000101F\tRender + 1f\tscene!D:\\src\\draw@88\t"},
      {both, kUnknown, "00007FF700000010\t\t!@\t"},
      {address, kKnown, "000000014000101F\tRender + 1f\t\t"},
      {address, kUnknown, "00007FF700000010\t\t\t"},
      {module, kRender, "Render\tscene!D:\\src\\draw@88\t"},  // no displacement
  };
  for (const Case& c : cases) EXPECT_EQ(Cells(c.flags, c.address), c.text) << std::hex << c.flags;
}

TEST_F(NameCells, MissingPartsOfThePositionKeepTheirSeparators) {
  fake_debug_help::AddSymbol(0x140005000, 0x100, L"NoLine");
  fake_debug_help::AddLine(0x140006000, 0x100, L"gen.cpp", 0);
  fake_debug_help::AddSymbol(0x140006000, 0x100, L"LineZero");
  EXPECT_EQ(Cells(TUPO_DEFAULT_FORMAT, 0x140005000), "NoLine\tscene!@\t");
  // A line number of 0 is left out rather than printed, while the file name and the "@" remain.
  EXPECT_EQ(Cells(TUPO_DEFAULT_FORMAT, 0x140006000), "LineZero\tscene!gen.cpp@\t");
}

TEST_F(NameCells, WithoutModuleNothingButTheSymbolIsAsked) {
  // The text is dropped; the call is made only for the questions it causes.
  Cells(TUPO_DEFAULT_FORMAT & ~FMT_MODULE, kKnown);
  EXPECT_EQ(fake_debug_help::Counts().symbol, 1);
  EXPECT_EQ(fake_debug_help::Counts().module, 0);
  EXPECT_EQ(fake_debug_help::Counts().line, 0);
}

TEST_F(NameCells, NamesArriveInTheBytesOfTheReportCodePage) {
  constexpr std::uint64_t kLatin = 0x140008000, kCyrillic = 0x140009000;
  fake_debug_help::AddSymbol(kLatin, 0x100, L"Gr\u00FC\u00DFe");
  fake_debug_help::AddLine(kLatin, 0x100, L"C:\\Qu\u00E9bec\\a.cpp", 7);
  fake_debug_help::AddSymbol(kCyrillic, 0x100, L"\u0416\u0443\u043A");
  struct Case {
    const char* isUtf8Text;
    const char* languageCodePage;
    std::uint64_t address;
    std::string text;
  };
  // ARDO_TEXT_UTF8 set to "1" wins over the code page, as the 1251 row giving UTF-8 shows. The
  // literals are split before "e" and "bec" because a hex escape takes every hex digit that
  // follows: "\x9Fe" would be read as one escape.
  const Case cases[] = {
      {"1", "1252", kLatin, "Gr\xC3\xBC\xC3\x9F" "e\tscene!C:\\Qu\xC3\xA9" "bec\\a.cpp@7\t"},
      {nullptr, "65001", kLatin, "Gr\xC3\xBC\xC3\x9F" "e\tscene!C:\\Qu\xC3\xA9" "bec\\a.cpp@7\t"},
      {nullptr, "1252", kLatin, "Gr\xFC\xDF" "e\tscene!C:\\Qu\xE9" "bec\\a.cpp@7\t"},
      {"1", "1251", kCyrillic, "\xD0\x96\xD1\x83\xD0\xBA\tscene!@\t"},
#ifdef _WIN32
      // The native stand-in knows no code page but UTF-8 and Latin-1.
      {nullptr, "1251", kCyrillic, "\xC6\xF3\xEA\tscene!@\t"},
#endif
  };
  for (const Case& c : cases) {
    test_env::Scoped utf8("ARDO_TEXT_UTF8", c.isUtf8Text);
    test_env::Scoped codePage("ARDO_LANGUAGE_CODEPAGE", c.languageCodePage);
    EXPECT_EQ(Cells(TUPO_DEFAULT_FORMAT, c.address), c.text) << c.languageCodePage;
  }
}

TEST_F(NameCells, TheCodePageIsAskedAfreshForEveryAddress) {
  fake_debug_help::AddSymbol(0x140008000, 0x100, L"\u00E9t\u00E9");
  // Both calls share one writer and one cache, so the second finds the name already resolved and
  // still writes other bytes: U+00E9 is first E9, then C3 A9. Storing converted bytes in the
  // caches would break this.
  const std::string bytes = Written(TUPO_DEFAULT_FORMAT & ~FMT_MODULE, [](ReportWriter& out, SymbolCaches& caches) {
    WriteNameCells(out, gSymProcess, 0x140008000, caches);
    test_env::Set("ARDO_TEXT_UTF8", "1");
    WriteNameCells(out, gSymProcess, 0x140008000, caches);
  });
  EXPECT_EQ(bytes, "\xE9t\xE9\t\t\xC3\xA9t\xC3\xA9\t\t");
}

}  // namespace
