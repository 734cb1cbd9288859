// tupo.dll loaded and unloaded by a host that never calls InitProfiler, with
// capture (and so the entry hook's walk) running in between: a debug-help
// session the host holds on the process's handle is used and left alone; a
// session the first walk had to begin itself ends with the unload.
#include <windows.h>
#include <dbghelp.h>

#include <gtest/gtest.h>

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

TEST(DebugHelpSession, ASessionTheWalkBeganEndsWithTheUnload) {
  ASSERT_FALSE(SessionHeld());
  CaptureInALoadedTupo();
  EXPECT_FALSE(SessionHeld());
}

}  // namespace
