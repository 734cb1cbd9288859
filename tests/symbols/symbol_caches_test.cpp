// Address resolution through the per-report caches: how many questions the
// debug-help library is asked, what failed questions leave, the module
// range cache, and that every question is asked under gSymbolLock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/file.h"
#include "symbols/symbol_caches.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/session.h"

namespace {

using fake_debug_help::Counts;

constexpr std::uint64_t kModuleBase = 0x140000000, kModuleSize = 0x10000;
constexpr std::uint64_t kRender = 0x140001000, kDraw = 0x140002000;
constexpr std::uint64_t kNowhere = 0x7FF700000010;  // in no module, no symbol

class SymbolCachesTest : public SessionTest {
 protected:
  void SetUp() override {
    fake_debug_help::Reset();
    fake_debug_help::AddSymbol(kRender, 0x100, L"Render");
    fake_debug_help::AddSymbol(kDraw, 0x100, L"Draw");
    fake_debug_help::AddModule(kModuleBase, kModuleSize, "scene");
    fake_debug_help::AddLine(kRender, 0x20, L"D:\\src\\draw.cpp", 88);
    InitProfiler(nullptr);
    process_ = gSymProcess;
  }
  ResolvedAddress Resolve(std::uint64_t address, bool withModule = true) {
    return ResolveAddress(caches_, process_, address, withModule);
  }
  void ExpectQuestions(int symbol, int module, int line) {
    EXPECT_EQ(Counts().symbol, symbol);
    EXPECT_EQ(Counts().module, module);
    EXPECT_EQ(Counts().line, line);
  }

  SymbolCaches caches_;
  platform::ProcessHandle process_ = nullptr;
};

TEST_F(SymbolCachesTest, ResolvesNameModuleAndLine) {
  const ResolvedAddress r = Resolve(kRender + 0x1F);
  EXPECT_EQ(r.functionName, L"Render");
  EXPECT_EQ(r.displacement, 0x1Fu);
  EXPECT_EQ(r.moduleName, L"scene");
  EXPECT_EQ(r.fileName, L"D:\\src\\draw.cpp");
  EXPECT_EQ(r.line, 88u);
}

// The library puts a file the debug information names relative to its
// build folder under the current folder: where no such file is, the name
// is shown as the debug information gives it. Every other name stands.
TEST_F(SymbolCachesTest, ASourceNameTheLibraryPutUnderTheCurrentFolderIsShownAsRecorded) {
  const std::wstring here = platform::CurrentFolder();
  ASSERT_FALSE(here.empty());
  const std::wstring sep(1, platform::kPathSeparator);
  const std::wstring existing = L"tupo-existing-source-" + std::to_wstring(platform::CurrentThreadId()) + L".c";
  const std::string existingNarrow(existing.begin(), existing.end());
  std::FILE* made = std::fopen(existingNarrow.c_str(), "w");
  ASSERT_NE(made, nullptr);
  std::fclose(made);
  struct Case {
    std::wstring given, shown;
  };
  const std::wstring relative = L"dlls" + sep + L"kernel32" + sep + L"sync.c";
  const Case cases[] = {
      {here + sep + relative, relative},                   // no such file there
      {here + sep + existing, here + sep + existing},      // a file that is there
      {here + L"x" + sep + L"sync.c", here + L"x" + sep + L"sync.c"},  // another folder
      {L"D:\\src\\draw.cpp", L"D:\\src\\draw.cpp"},  // elsewhere: as the library gives it
  };
  std::uint64_t address = kDraw;
  for (const Case& c : cases) {
    fake_debug_help::AddLine(address, 0x10, c.given, 7);
    const ResolvedAddress r = Resolve(address);
    EXPECT_EQ(r.fileName, c.shown);
    EXPECT_EQ(r.line, 7u);
    address += 0x10;
  }
  std::remove(existingNarrow.c_str());
}

TEST_F(SymbolCachesTest, EachAddressIsAskedOncePerKindPerReport) {
  Resolve(kRender);
  Resolve(kRender);
  Resolve(kRender);
  ExpectQuestions(1, 1, 1);

  SymbolCaches nextReport;
  ResolveAddress(nextReport, process_, kRender, true);
  ExpectQuestions(2, 2, 2);
}

TEST_F(SymbolCachesTest, FailedLookupsAreCachedWithEmptyEntries) {
  for (int i = 0; i < 2; ++i) {
    const ResolvedAddress r = Resolve(kNowhere);
    EXPECT_EQ(r.functionName, L"");
    EXPECT_EQ(r.displacement, 0u);
    EXPECT_EQ(r.moduleName, L"");
    EXPECT_EQ(r.fileName, L"");
    EXPECT_EQ(r.line, 0u);
  }
  ExpectQuestions(1, 1, 1);

  // A known symbol without a line: the line part alone fails.
  const ResolvedAddress r = Resolve(kDraw);
  EXPECT_EQ(r.functionName, L"Draw");
  EXPECT_EQ(r.moduleName, L"scene");
  EXPECT_EQ(r.fileName, L"");
  EXPECT_EQ(r.line, 0u);
}

TEST_F(SymbolCachesTest, OneModuleQuestionAnswersEveryAddressOfTheModule) {
  Resolve(kRender);
  Resolve(kDraw + 0x10);
  Resolve(kModuleBase);
  Resolve(kModuleBase + kModuleSize - 1);
  ExpectQuestions(4, 1, 4);
  const ModuleEntry& entry = LookupModule(caches_, process_, kDraw);
  EXPECT_EQ(entry.start, kModuleBase);
  EXPECT_EQ(entry.end, kModuleBase + kModuleSize);
  EXPECT_EQ(entry.name, L"scene");

  Resolve(kModuleBase + kModuleSize);  // just past the end: another question
  EXPECT_EQ(Counts().module, 2);
}

TEST_F(SymbolCachesTest, FailedModuleLookupCachesOnlyItsOwnAddress) {
  const ModuleEntry& failed = LookupModule(caches_, process_, kNowhere);
  EXPECT_EQ(failed.start, kNowhere);
  EXPECT_EQ(failed.end, kNowhere + 1);
  EXPECT_EQ(failed.name, L"");
  LookupModule(caches_, process_, kNowhere);
  EXPECT_EQ(Counts().module, 1);
  LookupModule(caches_, process_, kNowhere + 1);
  EXPECT_EQ(Counts().module, 2);
}

TEST_F(SymbolCachesTest, ModuleWithoutSizeIsCachedAsItsBaseAlone) {
  fake_debug_help::AddModule(0x180000000, 0, "tiny");
  const ModuleEntry& entry = LookupModule(caches_, process_, 0x180000000);
  EXPECT_EQ(entry.start, 0x180000000u);
  EXPECT_EQ(entry.end, 0x180000001u);
  EXPECT_EQ(entry.name, L"tiny");
  LookupModule(caches_, process_, 0x180000000);
  EXPECT_EQ(Counts().module, 1);
  LookupModule(caches_, process_, 0x180000001);
  EXPECT_EQ(Counts().module, 2);
}

TEST_F(SymbolCachesTest, RangesAtTheTopOfTheAddressSpace) {
  const std::uint64_t top = ~std::uint64_t{0};
  fake_debug_help::AddModule(top - 0xFFF, 0x1000, "high");
  EXPECT_EQ(LookupModule(caches_, process_, top).name, L"high");
  EXPECT_EQ(LookupModule(caches_, process_, top - 0xFFF).name, L"high");
  EXPECT_EQ(LookupModule(caches_, process_, 0).name, L"");  // a range that wrapped would hold 0
  EXPECT_EQ(Counts().module, 2);
}

TEST_F(SymbolCachesTest, NewRangeOverlappingACachedOneReturnsTheCachedEntry) {
  // The library knows nothing at first and then reports a module that
  // covers the address it failed on.
  const std::uint64_t base = 0x150000000;
  LookupModule(caches_, process_, base + 0x10);
  fake_debug_help::AddModule(base, 0x1000, "late");
  EXPECT_EQ(LookupModule(caches_, process_, base + 0x20).name, L"");
  EXPECT_EQ(caches_.modules.size(), 1u);  // the new range added nothing
}

TEST_F(SymbolCachesTest, WithoutModuleNoModuleOrLineQuestionIsAsked) {
  const ResolvedAddress r = Resolve(kRender + 4, false);
  EXPECT_EQ(r.functionName, L"Render");
  EXPECT_EQ(r.displacement, 4u);
  EXPECT_EQ(r.moduleName, L"");
  EXPECT_EQ(r.fileName, L"");
  EXPECT_EQ(r.line, 0u);
  ExpectQuestions(1, 0, 0);
  EXPECT_TRUE(caches_.modules.empty());
  EXPECT_TRUE(caches_.lines.empty());
}

TEST_F(SymbolCachesTest, WithoutInitProfilerEveryQuestionFails) {
  const ResolvedAddress r = ResolveAddress(caches_, nullptr, kRender, true);
  EXPECT_EQ(r.functionName, L"");
  EXPECT_EQ(r.moduleName, L"");
  EXPECT_EQ(r.fileName, L"");
  ExpectQuestions(1, 1, 1);
}

// While another thread holds gSymbolLock, a lookup that misses waits for
// it and one that hits does not.
TEST_F(SymbolCachesTest, QuestionsWaitForTheSymbolLockAndHitsDoNot) {
  using namespace std::chrono_literals;
  Resolve(kRender);  // cached now
  for (int kind = 0; kind < 3; ++kind) {
    std::atomic<bool> locked{false}, release{false}, hitDone{false}, missDone{false};
    std::thread holder([&] {
      gSymbolLock.Enter();
      locked = true;
      while (!release) std::this_thread::sleep_for(1ms);
      gSymbolLock.Leave();
    });
    while (!locked) std::this_thread::sleep_for(1ms);
    std::thread reader([&] {
      ResolveAddress(caches_, process_, kRender, true);
      hitDone = true;
      if (kind == 0) LookupSymbol(caches_, process_, kDraw + kind);
      if (kind == 1) LookupModule(caches_, process_, kNowhere);
      if (kind == 2) LookupLine(caches_, process_, kDraw);
      missDone = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(hitDone) << kind;
    EXPECT_FALSE(missDone) << kind;
    release = true;
    holder.join();
    reader.join();
    EXPECT_TRUE(missDone) << kind;
  }
}

}  // namespace
