// The debug-help library's module list after a DLL was loaded and unloaded
// many times (Windows only, with the real library): brought up to date
// before the next name question with one load or unload per address a
// module was seen at, not one per past load; the walk's preparation applies
// nothing; and names in the DLL resolve while it is loaded.
#include <windows.h>

#include <string>

#include "platform/win/symbol_session.h"
#include "state/profiler_state.h"
#include "symbols/symbol_caches.h"
#include "tests/support/session.h"

namespace {

class ModuleBookkeeping : public SessionTest {
 protected:
  void SetUp() override { InitProfiler(nullptr); }

  // Loads and unloads the DLL `pairs` times, with the walk's preparation
  // between, as entry hooks would run it.
  static void Churn(int pairs) {
    for (int i = 0; i < pairs; ++i) {
      HMODULE module = LoadLibraryW(L"churn_module.dll");
      ASSERT_NE(module, nullptr);
      {
        platform::LockGuard guard(gSymbolLock);
        platform::win::PrepareSymbolsForWalk(GetCurrentProcess());
      }
      ASSERT_TRUE(FreeLibrary(module));
    }
  }

  static bool Listed(const char* module) {
    struct Search {
      const char* name;
      bool found;
    } search{module, false};
    platform::LockGuard guard(gSymbolLock);
    platform::EnumerateModules(
        gSymProcess,
        [](void* context, const char* name, std::uint64_t) {
          auto* s = static_cast<Search*>(context);
          s->found |= std::string(name) == s->name;
        },
        &search);
    return search.found;
  }
};

TEST_F(ModuleBookkeeping, ManyLoadsAndUnloadsCostOneChangeOfTheList) {
  const std::uint32_t before = platform::LibraryModuleChanges();
  Churn(300);
  EXPECT_EQ(platform::LibraryModuleChanges(), before) << "the walk's preparation changed the list";

  // Loaded at the end: one load into the list, and its names resolve.
  HMODULE module = LoadLibraryW(L"churn_module.dll");
  ASSERT_NE(module, nullptr);
  const auto function = reinterpret_cast<std::uint64_t>(GetProcAddress(module, "ChurnModuleFunction"));
  ASSERT_NE(function, 0u);
  {
    SymbolCaches caches;
    EXPECT_EQ(LookupSymbol(caches, gSymProcess, function).name, L"ChurnModuleFunction");
    EXPECT_EQ(LookupModule(caches, gSymProcess, function).name, L"churn_module");
  }
  EXPECT_TRUE(Listed("churn_module"));
  EXPECT_EQ(platform::LibraryModuleChanges(), before + 1);

  // Unloaded, then churned again: one unload, and the list no longer has it.
  ASSERT_TRUE(FreeLibrary(module));
  Churn(300);
  EXPECT_FALSE(Listed("churn_module"));
  EXPECT_EQ(platform::LibraryModuleChanges(), before + 2);
}

TEST_F(ModuleBookkeeping, AModuleLoadedAgainAtItsAddressIsLoadedAgainIntoTheList) {
  HMODULE module = LoadLibraryW(L"churn_module.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(Listed("churn_module"));
  const std::uint32_t before = platform::LibraryModuleChanges();
  // Unloaded and loaded again between two questions: the list holds the
  // new load (one unload, one load), whichever file it came from.
  ASSERT_TRUE(FreeLibrary(module));
  module = LoadLibraryW(L"churn_module.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(Listed("churn_module"));
  EXPECT_EQ(platform::LibraryModuleChanges(), before + 2);
  // Nothing changed since: nothing to do.
  EXPECT_TRUE(Listed("churn_module"));
  EXPECT_EQ(platform::LibraryModuleChanges(), before + 2);
  FreeLibrary(module);
}

}  // namespace
