// tupo.dll loaded and unloaded by a host that never calls InitProfiler, with
// capture (and so the entry hook's walk) running in between: a debug-help
// session the host holds on the process's handle is used and left alone; a
// session the first walk had to begin itself ends with the unload.
#include <windows.h>
#include <dbghelp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "report_reader.h"

namespace {

using Function = int (*)();

template <typename T>
T Export(HMODULE module, const char* decorated, const char* mangled) {
  FARPROC found = GetProcAddress(module, decorated);
  if (found == nullptr) found = GetProcAddress(module, mangled);
  return reinterpret_cast<T>(reinterpret_cast<void*>(found));
}

// Whether the library has a session for this process's handle.
bool SessionHeld() {
  auto none = [](PCSTR, DWORD64, PVOID) -> BOOL { return TRUE; };
  return SymEnumerateModules64(GetCurrentProcess(), none, nullptr) != FALSE;
}

// Loads the instrumented DLL (which brings tupo.dll), calls into it while
// capture runs, and unloads both.
void CaptureInALoadedTupo() {
  HMODULE probe = LoadLibraryW(L"session_probe.dll");
  ASSERT_NE(probe, nullptr);
  HMODULE tupo = GetModuleHandleW(L"tupo.dll");
  ASSERT_NE(tupo, nullptr);
  auto startCap = Export<Function>(tupo, "?StartCAP@@YAHXZ", "_Z8StartCAPv");
  auto stopCap = Export<Function>(tupo, "?StopCAP@@YAHXZ", "_Z7StopCAPv");
  auto outer = reinterpret_cast<void (*)()>(GetProcAddress(probe, "SessionProbeOuter"));
  ASSERT_NE(startCap, nullptr);
  ASSERT_NE(stopCap, nullptr);
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(startCap(), 1);
  outer();
  outer();
  ASSERT_EQ(stopCap(), 1);
  EXPECT_TRUE(FreeLibrary(probe));
  EXPECT_EQ(GetModuleHandleW(L"tupo.dll"), nullptr) << "tupo.dll is still loaded";
}

__attribute__((noinline)) int HostFunction() { return 7; }

TEST(DebugHelpSession, TheHostsOwnSessionOutlivesTupo) {
  ASSERT_FALSE(SessionHeld());
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  CaptureInALoadedTupo();
  // The host's session still answers.
  EXPECT_TRUE(SessionHeld());
  alignas(SYMBOL_INFO) unsigned char buffer[sizeof(SYMBOL_INFO) + 256] = {};
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 256;
  DWORD64 displacement = 0;
  EXPECT_TRUE(SymFromAddr(GetCurrentProcess(), reinterpret_cast<DWORD64>(&HostFunction), &displacement, symbol));
  EXPECT_STREQ(symbol->Name, "HostFunction");
  EXPECT_TRUE(SymCleanup(GetCurrentProcess()));
}

// A module loaded after tupo.dll and before InitProfiler, while the host's
// own session (begun before either) does not know it: InitProfiler keeps
// that session's list current from tupo's records, so the report names the
// module's functions.
TEST(DebugHelpSession, TheHostsSessionLearnsModulesLoadedBeforeInitProfiler) {
  ASSERT_FALSE(SessionHeld());
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  HMODULE probe = LoadLibraryW(L"session_probe.dll");  // brings tupo.dll
  ASSERT_NE(probe, nullptr);
  HMODULE late = LoadLibraryW(L"late_module.dll");
  ASSERT_NE(late, nullptr);
  HMODULE tupo = GetModuleHandleW(L"tupo.dll");
  auto initProfiler = Export<int (*)(wchar_t*)>(tupo, "?InitProfiler@@YAHPEA_W@Z", "_Z12InitProfilerPw");
  auto startCap = Export<Function>(tupo, "?StartCAP@@YAHXZ", "_Z8StartCAPv");
  auto stopCap = Export<Function>(tupo, "?StopCAP@@YAHXZ", "_Z7StopCAPv");
  auto dumpCap = Export<int (*)(const wchar_t*)>(tupo, "?DumpCAP@@YAHPEB_W@Z", "_Z7DumpCAPPKw");
  auto formatProfiler = Export<void (*)(int)>(tupo, "?FormatProfiler@@YAXH@Z", "_Z14FormatProfileri");
  auto lateCaller = reinterpret_cast<void (*)()>(GetProcAddress(late, "LateCaller"));
  ASSERT_TRUE(initProfiler && startCap && stopCap && dumpCap && formatProfiler && lateCaller);
  initProfiler(nullptr);
  formatProfiler(kReadableFormat);
  ASSERT_EQ(startCap(), 1);
  lateCaller();
  ASSERT_EQ(stopCap(), 1);
  const std::wstring path =
      (std::filesystem::temp_directory_path() / ("tupo_session_" + std::to_string(GetCurrentProcessId()) + ".txt"))
          .wstring();
  ASSERT_EQ(dumpCap(path.c_str()), 1);
  std::set<std::string> names;
  for (const auto& [thread, section] : ReadCapReport(path))
    for (const auto& [address, row] : section.functions) names.insert(row.name);
  DeleteFileW(path.c_str());
  EXPECT_TRUE(names.count("LateCaller") == 1 && names.count("LateFunction") == 1) << ::testing::PrintToString(names);
  EXPECT_TRUE(FreeLibrary(late));
  EXPECT_TRUE(FreeLibrary(probe));
  // After InitProfiler the unload ends the session on the handle, whoever
  // began it.
  EXPECT_FALSE(SessionHeld());
}

TEST(DebugHelpSession, ASessionTheWalkBeganEndsWithTheUnload) {
  ASSERT_FALSE(SessionHeld());
  CaptureInALoadedTupo();
  EXPECT_FALSE(SessionHeld());
}

}  // namespace
