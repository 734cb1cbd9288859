// Unloading tupo.dll while polling runs: the unload must not wait for a
// sampler thread that cannot end while the loader lock is held; and a host
// that frees the library while a Sampler exists (whose thread keeps it
// loaded) and then clears or dumps polling gets the call back and the
// library unloaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

using Function = int (*)();
using Procedure = void (*)();
using Dump = int (*)(const wchar_t*);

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

// Runs `call` and waits a minute at most: a call that does not return ends
// the program with a word.
void ReturnsInAMinute(const char* what, std::function<void()> call) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread([&call, &done] {
    call();
    done.set_value();
  }).detach();
  if (returned.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "%s has not returned in a minute\n", what);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);  // no exit handling: it may wait on the very lock
  }
}

// FreeLibrary while the Sampler exists, then the call that ends it: ClearPoll,
// or DumpPoll with FMT_CLEAR (the default). The call returns, and the
// library goes with the sampler thread's reference.
TEST(PollUnload, ACallThatEndsPollingAfterFreeLibraryReturnsAndUnloads) {
  const std::wstring report = std::wstring(_wgetenv(L"TEMP") ? _wgetenv(L"TEMP") : L".") + L"\\tupo_poll_unload_" +
                              std::to_wstring(GetCurrentProcessId()) + L".txt";
  struct Case {
    const char* what;
    std::function<int(HMODULE)> end;  // returns what the call returned
  };
  const Case cases[] = {
      {"ClearPoll",
       [](HMODULE tupo) {
         Export<Procedure>(tupo, "?ClearPoll@@YAXXZ", "_Z9ClearPollv")();
         return 1;
       }},
      {"DumpPoll",
       [&report](HMODULE tupo) {
         Export<Function>(tupo, "?StopPoll@@YAHXZ", "_Z8StopPollv")();
         return Export<Dump>(tupo, "?DumpPoll@@YAHPEB_W@Z", "_Z8DumpPollPKw")(report.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HMODULE tupo = LoadLibraryW(L"tupo.dll");
    ASSERT_NE(tupo, nullptr);
    ASSERT_EQ(Export<Function>(tupo, "?StartPoll@@YAHXZ", "_Z9StartPollv")(), 1);
    Sleep(30);
    ASSERT_TRUE(FreeLibrary(tupo));
    ASSERT_NE(GetModuleHandleW(L"tupo.dll"), nullptr) << "the sampler thread keeps it loaded";
    int result = 0;
    ReturnsInAMinute(c.what, [&] { result = c.end(tupo); });
    EXPECT_EQ(result, 1);
    // The sampler thread ended with the call; its reference was the last.
    EXPECT_EQ(GetModuleHandleW(L"tupo.dll"), nullptr);
    DeleteFileW(report.c_str());
  }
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
