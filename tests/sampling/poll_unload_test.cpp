// Unloading tupo.dll while polling runs: the unload must not wait for a
// sampler thread that cannot end while the loader lock is held.
#include <windows.h>

#include <gtest/gtest.h>

namespace {

using Function = int (*)();
using Procedure = void (*)();

// By the platform's decoration, or by GCC's own.
template <typename T>
T Export(HMODULE module, const char* decorated, const char* mangled) {
  FARPROC found = GetProcAddress(module, decorated);
  if (found == nullptr) found = GetProcAddress(module, mangled);
  return reinterpret_cast<T>(reinterpret_cast<void*>(found));
}

TEST(PollUnload, AfterClearPollTheLibraryUnloads) {
  HMODULE tupo = LoadLibraryW(L"tupo.dll");
  ASSERT_NE(tupo, nullptr);
  auto startPoll = Export<Function>(tupo, "?StartPoll@@YAHXZ", "_Z9StartPollv");
  auto clearPoll = Export<Procedure>(tupo, "?ClearPoll@@YAXXZ", "_Z9ClearPollv");
  ASSERT_NE(startPoll, nullptr);
  ASSERT_NE(clearPoll, nullptr);
  ASSERT_EQ(startPoll(), 1);
  Sleep(30);
  clearPoll();
  EXPECT_TRUE(FreeLibrary(tupo));
  EXPECT_EQ(GetModuleHandleW(L"tupo.dll"), nullptr);
}

// Runs last: the library stays loaded to the process's end, whose unload
// then finds the sampler thread gone.
TEST(PollUnload, FreeLibraryWhilePollingReturns) {
  HMODULE tupo = LoadLibraryW(L"tupo.dll");
  ASSERT_NE(tupo, nullptr);
  auto startPoll = Export<Function>(tupo, "?StartPoll@@YAHXZ", "_Z9StartPollv");
  ASSERT_NE(startPoll, nullptr);
  ASSERT_EQ(startPoll(), 1);
  Sleep(30);
  EXPECT_TRUE(FreeLibrary(tupo));  // a hang here ends in the test's timeout
  EXPECT_NE(GetModuleHandleW(L"tupo.dll"), nullptr) << "the sampler thread keeps it loaded";
}

}  // namespace
