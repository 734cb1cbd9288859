// Full names: a module's own COFF symbol table read from its file (which
// symbols count as functions, which wins at one address, how far a function
// reaches, what a damaged file gives), the demangling, and how a report's
// caches use the table and fall back to the debug-help library.
#include <cstring>
#include <string>
#include <vector>

#include "platform/host.h"
#include "symbols/image_symbols.h"
#include "symbols/symbol_caches.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/session.h"

namespace {

using fake_debug_help::Counts;

// A 64-bit PE file with the sections and symbols a test gives it, laid out
// as GNU ld writes one: headers, section table, then the symbol table and
// its string table at the end.
class ImageBuilder {
 public:
  struct Symbol {
    std::string name;
    std::uint32_t value;     // from its section's start
    std::int16_t section;    // 1-based; 0 undefined
    std::uint16_t type;      // 0x20: a function
    std::uint8_t storage;    // 2 external, 3 static
    std::uint8_t auxiliary;  // records that follow, each of which would read as a function "auxfake" at 0x50
  };

  // Returns the section's number.
  int AddSection(const char* name, std::uint32_t start, std::uint32_t size, bool code) {
    sections_.push_back({name, start, size, code ? 0x60000020u : 0xC0000040u});
    return static_cast<int>(sections_.size());
  }
  void AddSymbol(const Symbol& symbol) { symbols_.push_back(symbol); }
  // A section's own symbol (static, no type, one auxiliary record).
  void AddSectionSymbol(const std::string& name, std::uint32_t value, int section = 1) {
    symbols_.push_back({name, value, static_cast<std::int16_t>(section), 0, 3, 1});
  }
  // A function of the unwind table, [begin, end) from the image's base; the
  // table goes into a section of its own at `tableRva`.
  void AddUnwound(std::uint32_t begin, std::uint32_t end) { unwound_.push_back({begin, end}); }
  void AddFunction(const std::string& name, std::uint32_t value, int section = 1, std::uint8_t storage = 2) {
    symbols_.push_back({name, value, static_cast<std::int16_t>(section), 0x20, storage, 0});
  }

  std::string Build(std::uint16_t machine = 0x8664) const {
    std::string file(0x40, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    Put32(file, 0x3C, 0x40);
    const std::uint32_t optionalSize = 240;
    std::vector<Section> sections = sections_;
    std::string unwindTable;
    for (const auto& extent : unwound_) {
      std::string entry(12, '\0');
      Put32(entry, 0, extent.first);
      Put32(entry, 4, extent.second);
      unwindTable += entry;
    }
    const std::uint32_t unwindRva = 0x7000;
    if (!unwound_.empty())
      sections.push_back({".pdata", unwindRva, static_cast<std::uint32_t>(unwindTable.size()), 0x40000040u});
    const std::size_t sectionTable = 0x40 + 4 + 20 + optionalSize;
    const std::size_t unwindAt = sectionTable + 40 * sections.size();
    const std::size_t symbolTable = unwindAt + unwindTable.size();
    std::string table, strings(4, '\0');
    std::uint32_t records = 0;
    for (const Symbol& symbol : symbols_) {
      std::string record(18, '\0');
      if (symbol.name.size() <= 8) {
        record.replace(0, symbol.name.size(), symbol.name);
      } else {
        Put32(record, 4, static_cast<std::uint32_t>(strings.size()));
        strings += symbol.name;
        strings.push_back('\0');
      }
      Put32(record, 8, symbol.value);
      Put16(record, 12, static_cast<std::uint16_t>(symbol.section));
      Put16(record, 14, symbol.type);
      record[16] = static_cast<char>(symbol.storage);
      record[17] = static_cast<char>(symbol.auxiliary);
      table += record;
      for (int i = 0; i < symbol.auxiliary; ++i) {
        std::string fake(18, '\0');
        fake.replace(0, 7, "auxfake");
        Put32(fake, 8, 0x50);
        Put16(fake, 12, 1);
        Put16(fake, 14, 0x20);
        fake[16] = 2;
        table += fake;
      }
      records += 1 + symbol.auxiliary;
    }
    Put32(strings, 0, static_cast<std::uint32_t>(strings.size()));

    file += std::string("PE\0\0", 4);
    std::string header(20, '\0');
    Put16(header, 0, machine);
    Put16(header, 2, static_cast<std::uint16_t>(sections.size()));
    Put32(header, 8, static_cast<std::uint32_t>(symbolTable));
    Put32(header, 12, records);
    Put16(header, 16, static_cast<std::uint16_t>(optionalSize));
    file += header;
    std::string optional(optionalSize, '\0');
    Put16(optional, 0, 0x20B);  // PE32+
    Put32(optional, 108, 16);   // data directories
    if (!unwound_.empty()) {
      Put32(optional, 112 + 3 * 8, unwindRva);  // the exception directory
      Put32(optional, 112 + 3 * 8 + 4, static_cast<std::uint32_t>(unwindTable.size()));
    }
    file += optional;
    for (const Section& section : sections) {
      std::string entry(40, '\0');
      entry.replace(0, std::strlen(section.name), section.name);
      Put32(entry, 8, section.size);
      Put32(entry, 12, section.start);
      if (section.start == unwindRva && !unwound_.empty()) {
        Put32(entry, 16, section.size);  // its bytes in the file
        Put32(entry, 20, static_cast<std::uint32_t>(unwindAt));
      }
      Put32(entry, 36, section.characteristics);
      file += entry;
    }
    return file + unwindTable + table + strings;
  }

 private:
  struct Section {
    const char* name;
    std::uint32_t start, size, characteristics;
  };
  static void Put16(std::string& to, std::size_t at, std::uint16_t value) {
    to[at] = static_cast<char>(value);
    to[at + 1] = static_cast<char>(value >> 8);
  }
  static void Put32(std::string& to, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) to[at + i] = static_cast<char>(value >> (8 * i));
  }
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> unwound_;
};

class BytesFile : public platform::ModuleFile {
 public:
  explicit BytesFile(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) override {
    if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
    std::memcpy(buffer, bytes_.data() + offset, size);
    return true;
  }

 private:
  std::string bytes_;
};

ImageSymbols Read(const std::string& bytes) {
  BytesFile file(bytes);
  return ImageSymbols::Read(file);
}

// The linkage name at `rva` and the displacement, "" when none.
std::string NameAt(const ImageSymbols& symbols, std::uint64_t rva, std::uint64_t* displacement = nullptr) {
  std::string_view name;
  std::uint64_t offset = 0;
  if (!symbols.Find(rva, name, offset)) return "";
  if (displacement) *displacement = offset;
  return std::string(name);
}

TEST(ImageSymbols, FunctionsOfCodeSectionsByAddress) {
  ImageBuilder image;
  image.AddSection(".text", 0x1000, 0x300, true);
  image.AddSection(".data", 0x2000, 0x100, false);
  // The section's own symbol, with an auxiliary record that would be a
  // function symbol if it were read as one.
  image.AddSymbol({".text", 0, 1, 0, 3, 1});
  image.AddFunction("short", 0x000);                                  // a name in the record
  image.AddFunction("eightchr", 0x040);                               // exactly eight, unterminated
  image.AddFunction("_ZN6shapes6Widget2AtEi", 0x080);                 // from the string table
  image.AddFunction("static_one", 0x100, 1, 3);                       // a file-local function
  image.AddSymbol({"label", 0x140, 1, 0, 6, 0});                      // no function
  image.AddSymbol({"data_fn", 0x10, 2, 0x20, 2, 0});                  // a "function" in data
  image.AddSymbol({"undefined", 0, 0, 0x20, 2, 0});                   // imported
  image.AddFunction("last", 0x200);
  const ImageSymbols symbols = Read(image.Build());
  EXPECT_EQ(symbols.size(), 5u);

  std::uint64_t displacement = 99;
  EXPECT_EQ(NameAt(symbols, 0x0FFF), "");  // before the first function
  EXPECT_EQ(NameAt(symbols, 0x1000, &displacement), "short");
  EXPECT_EQ(displacement, 0u);
  EXPECT_EQ(NameAt(symbols, 0x1041, &displacement), "eightchr");
  EXPECT_EQ(displacement, 1u);
  EXPECT_EQ(NameAt(symbols, 0x1060, &displacement), "eightchr");  // no "auxfake" at 0x50
  EXPECT_EQ(displacement, 0x20u);
  EXPECT_EQ(NameAt(symbols, 0x10FF, &displacement), "_ZN6shapes6Widget2AtEi");
  EXPECT_EQ(displacement, 0x7Fu);
  // A label is no function: the static function reaches over it.
  EXPECT_EQ(NameAt(symbols, 0x1150, &displacement), "static_one");
  EXPECT_EQ(displacement, 0x50u);
  EXPECT_EQ(NameAt(symbols, 0x12FF), "last");
  EXPECT_EQ(NameAt(symbols, 0x1300), "");  // past the section's code
  EXPECT_EQ(NameAt(symbols, 0x2010), "");  // data
}

TEST(ImageSymbols, AtOneAddressTheFirstGlobalWins) {
  ImageBuilder image;
  image.AddSection(".text", 0x1000, 0x100, true);
  image.AddFunction("local_alias", 0x10, 1, 3);
  image.AddFunction("_ZN1WC2Ev", 0x10);  // a base-object constructor
  image.AddFunction("_ZN1WC1Ev", 0x10);  // and its complete-object alias
  const ImageSymbols symbols = Read(image.Build());
  EXPECT_EQ(symbols.size(), 1u);
  EXPECT_EQ(NameAt(symbols, 0x1010), "_ZN1WC2Ev");
}

// Static functions beside global ones, a function known only by its
// section's name (its own symbol stripped, as in libstdc++), a section of
// no name, and the unwind table: no address is named after a function that
// ended before it.
ImageBuilder StaticsBesideGlobals(bool withUnwindTable) {
  ImageBuilder image;
  image.AddSection(".text", 0x1000, 0x400, true);
  image.AddSectionSymbol(".text", 0x000);
  image.AddFunction("first", 0x000);
  image.AddFunction("_ZL6helperi", 0x080, 1, 3);                        // static
  image.AddSectionSymbol(".text$execute_native_thread_routine", 0x100);  // no symbol of its own
  image.AddFunction("after", 0x180);
  image.AddSectionSymbol(".text", 0x200);  // another object file's code
  image.AddFunction("other", 0x280);
  if (withUnwindTable) {
    for (auto extent : {std::pair{0x1000u, 0x1060u}, {0x1080u, 0x10F0u}, {0x1100u, 0x1170u}, {0x1180u, 0x11C0u},
                        {0x11D0u, 0x11F0u}, {0x1200u, 0x1240u}, {0x1280u, 0x12C0u}})
      image.AddUnwound(extent.first, extent.second);
  }
  return image;
}

TEST(ImageSymbols, StaticFunctionsAndSectionsBesideGlobalOnes) {
  struct Case {
    std::uint64_t rva;
    const char* withTable;
    const char* withoutTable;
    std::uint64_t displacement;  // with the table
  };
  const Case cases[] = {
      {0x1010, "first", "first", 0x10},
      {0x1070, "", "first", 0},                   // after first's end: padding
      {0x1090, "_ZL6helperi", "_ZL6helperi", 0x10},  // a static function
      {0x1110, "execute_native_thread_routine", "execute_native_thread_routine", 0x10},
      {0x1190, "after", "after", 0x10},
      {0x11D8, "", "after", 0},  // a function of no symbol, after after's end
      {0x1210, "", "", 0},       // in a section that names no function
      {0x1290, "other", "other", 0x10},
  };
  const ImageSymbols withTable = Read(StaticsBesideGlobals(true).Build());
  const ImageSymbols withoutTable = Read(StaticsBesideGlobals(false).Build());
  EXPECT_TRUE(withTable.HasUnwindTable());
  EXPECT_FALSE(withoutTable.HasUnwindTable());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.rva);
    std::uint64_t displacement = 0;
    EXPECT_EQ(NameAt(withTable, c.rva, &displacement), c.withTable);
    if (*c.withTable != '\0') {
      EXPECT_EQ(displacement, c.displacement);
    }
    EXPECT_EQ(NameAt(withoutTable, c.rva), c.withoutTable);
  }
  std::uint64_t begin = 0, end = 0;
  ASSERT_TRUE(withTable.UnwoundFunction(0x11D8, begin, end));
  EXPECT_EQ(begin, 0x11D0u);
  EXPECT_EQ(end, 0x11F0u);
  EXPECT_FALSE(withTable.UnwoundFunction(0x1070, begin, end));
}

TEST(ImageSymbols, WhatIsNotAReadableImageGivesNoFunctions) {
  ImageBuilder image;
  image.AddSection(".text", 0x1000, 0x100, true);
  image.AddFunction("a_function_with_a_long_name", 0x10);
  const std::string good = image.Build();
  ASSERT_EQ(Read(good).size(), 1u);

  std::string notPe = good;
  notPe[0] = 'X';
  std::string wrongSignature = good;
  wrongSignature[0x40] = 'N';
  std::string tableBeyondEnd = good;
  tableBeyondEnd[0x40 + 4 + 8 + 3] = 0x7F;  // PointerToSymbolTable far past the file
  std::string badStringOffset = good;
  const std::size_t record = good.size() - 18 - (4 + 28);  // the one symbol, before the strings
  badStringOffset[record + 4] = static_cast<char>(0xF0);    // past the string table
  for (const std::string* bytes : {&notPe, &wrongSignature, &tableBeyondEnd, &badStringOffset})
    EXPECT_TRUE(Read(*bytes).empty());
  EXPECT_TRUE(Read(image.Build(0x14C)).empty());                   // a 32-bit image
  EXPECT_TRUE(Read(good.substr(0, good.size() - 10)).empty());     // cut inside the strings: no long names
  EXPECT_TRUE(Read("").empty());
  EXPECT_TRUE(Read(ImageBuilder().Build()).empty());  // no symbols at all
}

TEST(DemangledName, AsTheToolchainPrintsIt) {
  struct Case {
    const char* linkage;
    const char* shown;
  };
  const Case cases[] = {
      {"_ZN6shapes10OverloadedEi", "shapes::Overloaded(int)"},
      {"_ZN6shapes10OverloadedEPKci", "shapes::Overloaded(char const*, int)"},
      {"_ZNK6shapes6Widget2AtEi", "shapes::Widget::At(int) const"},
      {"_ZN12_GLOBAL__N_16HiddenEi", "(anonymous namespace)::Hidden(int)"},
      {"_ZZ13FullNamesWorkiENKUliE_clEi", "FullNamesWork(int)::{lambda(int)#1}::operator()(int) const"},
      {"_Z3fooi.cold", "foo(int) [clone .cold]"},
      {"main", "main"},
      {"_Zbogus", "_Zbogus"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DemangledName(c.linkage), c.shown) << c.linkage;
}

TEST(WidenName, Utf8OrElseTheAnsiCodePage) {
  EXPECT_EQ(WidenName("Fl\xC3\xA4" "che"), L"Fl\u00E4che");
  EXPECT_EQ(WidenName("\xF0\x9F\x98\x80").size(), sizeof(wchar_t) == 2 ? 2u : 1u);
  for (const char* notUtf8 : {"Fl\xE4" "che", "\xC3", "\xC0\xAF", "\xED\xA0\x80"})
    EXPECT_EQ(WidenName(notUtf8), platform::WidenFromAnsi(notUtf8)) << notUtf8;
}

// The caches of one report with names=full.
class FullNameLookups : public SessionTest {
 protected:
  static constexpr std::uint64_t kBase = 0x180000000, kSize = 0x10000;
  void SetUp() override {
    fake_debug_help::Reset();
    ImageBuilder image;
    image.AddSection(".text", 0x1000, 0x300, true);
    image.AddFunction("_ZN6shapes10OverloadedEi", 0x100);
    image.AddFunction("_ZN6shapes10OverloadedEd", 0x200);
    bytes_ = image.Build();
    fake_debug_help::AddModuleFile(kBase, kSize, &bytes_);
    fake_debug_help::AddModuleFile(0x190000000, kSize, nullptr);  // a file that cannot be read
    fake_debug_help::AddFullName(kBase + 0x1F00, 0x10, L"the library's full name");
    fake_debug_help::AddFullName(0x190001000, 0x10, L"public: void __cdecl Msvc::Built(int)");
    InitProfiler(nullptr);
    gReportOptions.names = NameStyle::kFull;
  }
  void TearDown() override { gReportOptions.names = NameStyle::kLibrary; }

  std::string bytes_;
};

TEST_F(FullNameLookups, FromTheModulesTableElseFromTheLibrary) {
  SymbolCaches caches;
  const SymbolEntry& first = LookupSymbol(caches, gSymProcess, kBase + 0x1100);
  EXPECT_EQ(first.name, L"shapes::Overloaded(int)");
  EXPECT_EQ(first.displacement, 0u);
  const SymbolEntry& site = LookupSymbol(caches, gSymProcess, kBase + 0x1234);
  EXPECT_EQ(site.name, L"shapes::Overloaded(double)");
  EXPECT_EQ(site.displacement, 0x34u);
  // The file is read once for the module, and the library not asked.
  EXPECT_EQ(Counts().files, 1);
  EXPECT_EQ(Counts().full, 0);
  EXPECT_EQ(Counts().symbol, 0);

  // Outside the table's functions, and in a module whose file cannot be
  // read: the library's full name. A second address there opens nothing.
  EXPECT_EQ(LookupSymbol(caches, gSymProcess, kBase + 0x1F04).name, L"the library's full name");
  EXPECT_EQ(LookupSymbol(caches, gSymProcess, 0x190001000).name, L"public: void __cdecl Msvc::Built(int)");
  EXPECT_EQ(LookupSymbol(caches, gSymProcess, 0x190001008).displacement, 8u);
  EXPECT_EQ(LookupSymbol(caches, gSymProcess, 0x1A0000000).name, L"");  // in no module
  EXPECT_EQ(Counts().files, 3);
  EXPECT_EQ(Counts().full, 4);

  // The next report reads the file again.
  SymbolCaches next;
  EXPECT_EQ(LookupSymbol(next, gSymProcess, kBase + 0x1100).name, L"shapes::Overloaded(int)");
  EXPECT_EQ(Counts().files, 4);
}

// Where the module's unwind table tells an address's function, the
// library's name for it stands only when its symbol lies in that function:
// the library names an address after the nearest symbol before it.
TEST_F(FullNameLookups, TheLibrarysNameOnlyForASymbolOfTheAddresssOwnFunction) {
  std::string bytes = StaticsBesideGlobals(true).Build();
  constexpr std::uint64_t kOther = 0x1B0000000;
  fake_debug_help::AddModuleFile(kOther, kSize, &bytes);
  fake_debug_help::AddFullName(kOther + 0x1180, 0x80, L"after");     // reaches into the next function
  fake_debug_help::AddFullName(kOther + 0x1200, 0x40, L"unnamed()");  // where the table names nothing
  SymbolCaches caches;
  EXPECT_EQ(LookupSymbol(caches, gSymProcess, kOther + 0x11D8).name, L"");
  const SymbolEntry& own = LookupSymbol(caches, gSymProcess, kOther + 0x1210);
  EXPECT_EQ(own.name, L"unnamed()");
  EXPECT_EQ(own.displacement, 0x10u);
  EXPECT_EQ(LookupSymbol(caches, gSymProcess, kOther + 0x1110).name, L"execute_native_thread_routine");
  EXPECT_EQ(Counts().full, 2);
}

TEST_F(FullNameLookups, WithoutInitProfilerNothingIsNamed) {
  SymbolCaches caches;
  EXPECT_EQ(LookupSymbol(caches, nullptr, kBase + 0x1100).name, L"");
  EXPECT_EQ(Counts().files, 0);
  EXPECT_EQ(Counts().full, 0);
}

}  // namespace
