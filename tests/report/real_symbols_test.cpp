// DumpCAP with the real debug-help library: events booked for real
// functions of this program and of a DLL of its own resolve to their names,
// modules and source lines. (The hooks are not involved: the events are fed
// to the attribution directly, with each function's entry address + 5, as
// the entry hook would.)
#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/win/faulted_modules.h"
#include "platform/win/session_state.h"
#include "probe/symbol_probe.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

#define TUPO_PASTE4(a) a##a##a##a
#define TUPO_TIMES4(a) TUPO_PASTE4(a)
// An identifier of 640 characters, longer than the symbol record holds.
#define TUPO_LONG_NAME TUPO_TIMES4(TUPO_TIMES4(TUPO_TIMES4(abcdefghij)))
#define TUPO_TEXT(a) TUPO_TEXT2(a)
#define TUPO_TEXT2(a) #a

namespace {

volatile int gSideEffect;
std::uint64_t gInnerCallSite, gDllCallSite;

constexpr int kInnerLine = __LINE__ + 1;
__attribute__((noinline)) void ReportProbeInner() {
  gInnerCallSite = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
  gSideEffect = 1;
}

// Each call and the store behind it share a line, so that the return
// address, which is the call site, lies on the call's line.
constexpr int kOuterLine = __LINE__ + 1;
__attribute__((noinline)) void ReportProbeOuter() {
  ReportProbeInner(); gSideEffect = 3;
  gDllCallSite = SymbolProbeInDll(); gSideEffect = 4;
}
constexpr int kInnerCallLine = kOuterLine + 1;
constexpr int kDllCallLine = kOuterLine + 2;

}  // namespace

extern "C" __attribute__((noinline)) void TUPO_LONG_NAME() { gSideEffect = 2; }

namespace {

std::uint64_t AddressOf(void (*function)()) { return reinterpret_cast<std::uint64_t>(function); }

std::string Hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(value));
  return text;
}

class RealSymbols : public SessionTest {
 protected:
  report_files::Scratch scratch_;
  test_env::Scoped utf8_{"ARDO_TEXT_UTF8", nullptr};
};

TEST_F(RealSymbols, NamesModulesAndLinesFromDbghelp) {
  ReportProbeOuter();  // learns the two call sites
  ASSERT_NE(gInnerCallSite, 0u);
  ASSERT_NE(gDllCallSite, 0u);
  InitProfiler(nullptr);

  const std::uint64_t outer = AddressOf(ReportProbeOuter), inner = AddressOf(ReportProbeInner);
  const std::uint64_t inDll = reinterpret_cast<std::uint64_t>(&SymbolProbeInDll);
  const std::uint64_t longName = AddressOf(TUPO_LONG_NAME);
  ASSERT_EQ(StartCAP(), 1);
  Enter(outer, 0, 100, 200);
  Enter(inner, gInnerCallSite, 300, 400);
  Exit(500, 600);
  Enter(inDll, gDllCallSite, 700, 800);
  Exit(900, 1000);
  Enter(longName, 0, 1100, 1200);
  Exit(1300, 1400);
  Exit(1500, 1600);
  std::uint32_t flatThread = 0;
  std::thread([&] {
    flatThread = platform::CurrentThreadId();
    Enter(inner, gInnerCallSite, 100, 200);
    Exit(300, 400);
  }).join();
  ASSERT_EQ(StopCAP(), 1);

  FormatProfiler(TUPO_DEFAULT_FORMAT | FMT_ADDRESS);
  const auto path = scratch_.File(L"cap.txt");
  ASSERT_EQ(DumpCAP(path.wstring().c_str()), 1);
  const std::string report = report_files::ReadBytes(path);
  auto contains = [&](const std::string& text) { return report.find(text) != std::string::npos; };

  const std::string exe = "real_symbols_test", dll = "symbol_probe";
  const std::string exeFile = "real_symbols_test.cpp@", dllFile = "symbol_probe.cpp@";

  // The module list names both modules with their bases.
  const auto exeBase = reinterpret_cast<std::uint64_t>(GetModuleHandleW(nullptr));
  const auto dllBase = reinterpret_cast<std::uint64_t>(GetModuleHandleW(L"symbol_probe.dll"));
  EXPECT_TRUE(contains(exe + "\t\t" + Hex(exeBase) + "\r\n")) << report;
  EXPECT_TRUE(contains(dll + "\t\t" + Hex(dllBase) + "\r\n")) << report;

  // Function rows: address, name, module!file@line of the entry.
  EXPECT_TRUE(contains(Hex(outer) + "\tReportProbeOuter\t" + exe + "!")) << report;
  EXPECT_TRUE(contains(exeFile + std::to_string(kOuterLine) + "\t\r\n")) << report;
  EXPECT_TRUE(contains(Hex(inner) + "\tReportProbeInner\t" + exe + "!")) << report;
  EXPECT_TRUE(contains(exeFile + std::to_string(kInnerLine) + "\t\r\n")) << report;
  EXPECT_TRUE(contains(Hex(inDll) + "\tSymbolProbeInDll\t" + dll + "!")) << report;
  EXPECT_TRUE(contains(dllFile + std::to_string(SymbolProbeInDllLine()) + "\t\r\n")) << report;

  // Call-site rows: the counter, then the site inside ReportProbeOuter.
  const std::string innerSite = "\t    1\t" + Hex(gInnerCallSite) + "\tReportProbeOuter + ";
  const std::string dllSite = "\t    1\t" + Hex(gDllCallSite) + "\tReportProbeOuter + ";
  EXPECT_TRUE(contains(innerSite)) << report;
  EXPECT_TRUE(contains(dllSite)) << report;
  EXPECT_TRUE(contains(exeFile + std::to_string(kInnerCallLine) + "\t\r\n")) << report;
  EXPECT_TRUE(contains(exeFile + std::to_string(kDllCallLine) + "\t\r\n")) << report;

  // The 640-character name arrives cut to the record's 512-character limit.
  const std::string fullName = TUPO_TEXT(TUPO_LONG_NAME);
  ASSERT_EQ(fullName.size(), 640u);
  const std::size_t at = report.find(Hex(longName) + "\t");
  ASSERT_NE(at, std::string::npos) << report;
  const std::size_t nameStart = at + 17, nameEnd = report.find('\t', nameStart);
  const std::string shown = report.substr(nameStart, nameEnd - nameStart);
  EXPECT_GE(shown.size(), 500u);
  EXPECT_LE(shown.size(), 512u);
  EXPECT_EQ(fullName.compare(0, shown.size(), shown), 0) << shown;

  // The thread that never nested has no section but is in the totals.
  EXPECT_TRUE(contains("Profile for thread\t" + std::to_string(platform::CurrentThreadId()) + "\r\n"));
  EXPECT_FALSE(contains("Profile for thread\t" + std::to_string(flatThread) + "\r\n"));
  EXPECT_TRUE(contains("Total functions  5\r\n")) << report;
  EXPECT_TRUE(contains("Total calls      5\r\n")) << report;
}

// Wine's own DLLs carry debug information that names their sources
// relative to the folder they were built in (dlls/kernelbase/sync.c); the
// library puts such a name under the current folder, where no such file
// is. The report shows it as recorded, never under the current folder.
TEST_F(RealSymbols, ASourceOfNoFileIsNotMadeUpUnderTheCurrentFolder) {
  HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
  ASSERT_NE(kernelbase, nullptr);
  const auto sleep = reinterpret_cast<std::uint64_t>(reinterpret_cast<void*>(GetProcAddress(kernelbase, "Sleep")));
  ASSERT_NE(sleep, 0u);
  InitProfiler(nullptr);
  ASSERT_EQ(StartCAP(), 1);
  Enter(AddressOf(ReportProbeOuter), 0, 100, 200);
  Enter(AddressOf(ReportProbeInner), sleep + 8, 300, 400);  // called from inside Sleep
  Exit(500, 600);
  Exit(700, 800);
  ASSERT_EQ(StopCAP(), 1);
  const auto path = scratch_.File(L"cap.txt");
  ASSERT_EQ(DumpCAP(path.wstring().c_str()), 1);
  const std::string report = report_files::ReadBytes(path);
  const std::size_t at = report.find("\tkernelbase!");
  ASSERT_NE(at, std::string::npos) << report;
  const std::string file = report.substr(at + 12, report.find('@', at) - at - 12);
  wchar_t here[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, here);
  const std::string folder(here, here + length);
  EXPECT_NE(file.rfind(folder, 0), 0u) << file;
  if (!file.empty()) {
    EXPECT_EQ(file, "dlls\\kernelbase\\sync.c") << "Wine's own source, as its debug information names it";
  }
}

// A thread that ends inside a call of the library (a walker killed there)
// may leave it holding a lock of its own, or its state half changed: the
// library is asked nothing more. The report that comes next names the
// function by its address, in its module as the loader's reports give it;
// a walk no longer steps through it.
TEST_F(RealSymbols, NothingIsAskedOfTheLibraryAfterAThreadEndedInsideIt) {
  InitProfiler(nullptr);
  ASSERT_EQ(StartCAP(), 1);
  Enter(AddressOf(ReportProbeOuter), 0, 100, 200);
  Enter(AddressOf(ReportProbeInner), 0, 300, 400);
  Exit(500, 600);
  Exit(700, 800);
  std::atomic<bool> inside{false};
  HANDLE victim = CreateThread(
      nullptr, 0,
      [](void* parameter) -> DWORD {
        auto& inside = *static_cast<std::atomic<bool>*>(parameter);
        gSymbolLock.EnterQuietly();  // as the entry hook's walk holds it
        auto stay = [&inside] {
          inside = true;
          for (;;) Sleep(1000);
        };
        platform::win::CallLibrary(stay);
        return 0;
      },
      &inside, 0, nullptr);
  ASSERT_NE(victim, nullptr);
  while (!inside) Sleep(1);
  TerminateThread(victim, 1);
  WaitForSingleObject(victim, INFINITE);
  CloseHandle(victim);
  ASSERT_EQ(StopCAP(), 1);

  FormatProfiler(TUPO_DEFAULT_FORMAT | FMT_ADDRESS);
  const auto path = scratch_.File(L"cap.txt");
  ASSERT_EQ(DumpCAP(path.wstring().c_str()), 1);  // takes gSymbolLock over from the ended thread
  const std::string report = report_files::ReadBytes(path);
  EXPECT_EQ(report.find("ReportProbe"), std::string::npos) << report;
  // Without a name the Function cell is empty beside the Address column.
  EXPECT_NE(report.find(Hex(AddressOf(ReportProbeOuter)) + "\t\treal_symbols_test!@\t"), std::string::npos) << report;
  EXPECT_NE(report.find(Hex(AddressOf(ReportProbeInner)) + "\t\treal_symbols_test!@\t"), std::string::npos) << report;
  {
    platform::LockGuard guard(gSymbolLock);
    EXPECT_FALSE(platform::win::MayAsk(AddressOf(ReportProbeOuter)));
  }
  // The staying call was not the library's own: its session is whole, and
  // is ended here, since the unload does not ask it.
  SymCleanup(GetCurrentProcess());
}

}  // namespace
