// What the hooks book for real instrumented code: entry addresses, call
// sites, modules, recursion, threads, tail calls at -O2, exceptions, walks
// that fail and modules loaded while capture runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "capture_test.h"
#include "instrumented/call_shapes.h"
#include "instrumented/probe_module.h"
#include "instrumented/tail_calls.h"

namespace {

template <typename Function>
std::uint64_t Address(Function* function) {
  return reinterpret_cast<std::uint64_t>(function);
}

class HookBooking : public CaptureTest {
 protected:
  HookBooking() : CaptureTest(kReadableFormat) {}
  void SetUp() override {
    CaptureTest::SetUp();
    ASSERT_EQ(StartCAP(), 1);
  }
};

// Whether this run's tupo.dll takes the entry from the stack instead of the
// walk (the test runs in both modes).
bool FrameEntry() {
  char options[256] = "";
  GetEnvironmentVariableA("tupo_options", options, sizeof(options));
  return std::strstr(options, "entry=frame") != nullptr;
}

// Executable memory of no module, without unwind information.
constexpr std::size_t kCodeBytes = 4096;
unsigned char* NewCode() {
  return static_cast<unsigned char*>(VirtualAlloc(nullptr, kCodeBytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
}
template <std::size_t N>
unsigned char* Append(unsigned char* at, const unsigned char (&bytes)[N]) {
  std::memcpy(at, bytes, N);
  return at + N;
}
// movabs target, %rax; call *%rax
unsigned char* CallThrough(unsigned char* at, std::uint64_t target) {
  *at++ = 0x48;
  *at++ = 0xB8;
  std::memcpy(at, &target, 8);
  at += 8;
  *at++ = 0xFF;
  *at++ = 0xD0;
  return at;
}

const FunctionRow& Row(const ThreadSection& section, std::uint64_t address, const char* what) {
  static const FunctionRow none;
  auto found = section.functions.find(address);
  EXPECT_NE(found, section.functions.end()) << what << " not booked at its entry address";
  return found == section.functions.end() ? none : found->second;
}

TEST_F(HookBooking, FunctionsAreBookedAtTheirEntryAddressPerCallSite) {
  for (int i = 0; i < 3; ++i) CallLeafTwice();
  ThreadSection section = DumpThisThread();

  const FunctionRow& leaf = Row(section, Address(&Leaf), "Leaf");
  EXPECT_EQ(leaf.count, 6);
  EXPECT_EQ(leaf.recursions, 0);
  EXPECT_TRUE(Names(leaf.name, "Leaf")) << leaf.name;
  EXPECT_TRUE(leaf.module.rfind("hook_booking_test!", 0) == 0) << leaf.module;
  EXPECT_NE(leaf.module.find("call_shapes.cpp@"), std::string::npos) << leaf.module;
  ASSERT_EQ(leaf.callers.size(), 2u);  // two call sites, one function
  for (const auto& [site, row] : leaf.callers) {
    EXPECT_EQ(row.count, 3);
    EXPECT_TRUE(Names(row.name, "CallLeafTwice")) << row.name;
    EXPECT_GT(site, Address(&CallLeafTwice));
  }
  EXPECT_EQ(Row(section, Address(&CallLeafTwice), "CallLeafTwice").count, 3);
  EXPECT_EQ(section.depth, 2);
}

TEST_F(HookBooking, AFunctionOfAnInstrumentedDllIsBookedAtTheDllsAddress) {
  CallIntoModule();          // from the .exe
  ModuleCallsOwnFunction();  // from inside the DLL
  ThreadSection section = DumpThisThread();

  const FunctionRow& function = Row(section, Address(&ModuleFunction), "ModuleFunction");
  EXPECT_EQ(function.count, 2);
  EXPECT_TRUE(Names(function.name, "ModuleFunction")) << function.name;
  EXPECT_TRUE(function.module.rfind("probe_module!", 0) == 0) << function.module;
  std::vector<std::string> callers;
  for (const auto& entry : function.callers) callers.push_back(entry.second.name);
  ASSERT_EQ(callers.size(), 2u);
  EXPECT_TRUE((Names(callers[0], "CallIntoModule") && Names(callers[1], "ModuleCallsOwnFunction")) ||
              (Names(callers[1], "CallIntoModule") && Names(callers[0], "ModuleCallsOwnFunction")))
      << callers[0] << " / " << callers[1];
}

TEST_F(HookBooking, DirectAndIndirectRecursion) {
  EXPECT_EQ(Recurse(10), 10);
  EXPECT_EQ(Ping(5), 5);  // Ping Pong Ping Pong Ping Pong
  ThreadSection section = DumpThisThread();
  const FunctionRow& recurse = Row(section, Address(&Recurse), "Recurse");
  EXPECT_EQ(recurse.count, 11);
  EXPECT_EQ(recurse.recursions, 10);
  const FunctionRow& ping = Row(section, Address(&Ping), "Ping");
  EXPECT_EQ(ping.count, 3);
  EXPECT_EQ(ping.recursions, 2);
  EXPECT_EQ(section.depth, 11);
}

TEST_F(HookBooking, ThreadsInInstrumentedCodeAtOnceEachGetTheirOwnCounts) {
  constexpr int kThreads = 8, kRounds = 1000;
  std::vector<std::uint32_t> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      ids[t] = GetCurrentThreadId();
      for (int i = 0; i < kRounds; ++i) {
        CallLeafTwice();
        Recurse(5);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::map<std::uint32_t, ThreadSection> sections = Dump();
  for (std::uint32_t id : ids) {
    SCOPED_TRACE(::testing::Message() << "thread " << id);
    ASSERT_EQ(sections.count(id), 1u);
    const ThreadSection& section = sections[id];
    EXPECT_EQ(Row(section, Address(&Leaf), "Leaf").count, 2 * kRounds);
    EXPECT_EQ(Row(section, Address(&CallLeafTwice), "CallLeafTwice").count, kRounds);
    EXPECT_EQ(Row(section, Address(&Recurse), "Recurse").count, 6 * kRounds);
    EXPECT_EQ(Row(section, Address(&Recurse), "Recurse").recursions, 5 * kRounds);
    EXPECT_EQ(section.depth, 6);
  }
}

TEST_F(HookBooking, TailCallsAtO2KeepEntriesAndExitsPaired) {
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(TailChain(i), (i + 1) * 2 + 1);
  ThreadSection section = DumpThisThread();
  ASSERT_EQ(section.functions.size(), 3u);
  for (const auto& [address, row] : section.functions) {
    EXPECT_EQ(row.count, 1000) << row.name;
    EXPECT_EQ(row.recursions, 0) << row.name;
  }
  // A lost exit would leave frames open and the depth growing with every call.
  EXPECT_EQ(section.depth, 3);
}

TEST_F(HookBooking, AnExceptionThroughInstrumentedFramesIsCaughtAsWithoutTheHooks) {
  EXPECT_TRUE(Catcher());
  Leaf();
  ThreadSection section = DumpThisThread();
  // The frames the exception left have no exits: Catcher's own exit, which
  // lies above them on the stack, closed them first. Each call counts once.
  for (const char* name : {"Catcher", "Passer", "Thrower", "Leaf"}) {
    int count = 0;
    for (const auto& entry : section.functions)
      if (Names(entry.second.name, name)) count = entry.second.count;
    EXPECT_EQ(count, 1) << name;
  }
  EXPECT_EQ(section.depth, 3);
}

TEST_F(HookBooking, AnEntryFromCodeTheWalkCannotStepIntoStillPairsWithItsExit) {
  // Code in memory of no module, without unwind information, that enters
  // and leaves the hooks as instrumented code does. The walk cannot step
  // into it and drops the entry; the frame entry books it. Called three
  // times: the later entries, which the walk no longer makes, are booked as
  // the first one's walk said.
  unsigned char* code = NewCode();
  ASSERT_NE(code, nullptr);
  unsigned char* at = CallThrough(code, Address(&_penter));
  at = CallThrough(at, Address(&_pexit));
  *at = 0xC3;  // ret
  FlushInstructionCache(GetCurrentProcess(), code, kCodeBytes);

  for (int i = 0; i < 3; ++i) CallsThenLeaf(reinterpret_cast<void (*)()>(code));
  ThreadSection section = DumpThisThread();
  VirtualFree(code, 0, MEM_RELEASE);

  int inCode = 0;
  for (const auto& entry : section.functions)
    if (entry.first >= Address(code) && entry.first < Address(code) + kCodeBytes) inCode += entry.second.count;
  EXPECT_EQ(inCode, FrameEntry() ? 3 : 0);
  EXPECT_EQ(Row(section, Address(&CallsThenLeaf), "CallsThenLeaf").count, 3);
  const FunctionRow& leaf = Row(section, Address(&Leaf), "Leaf");
  EXPECT_EQ(leaf.count, 3);
  ASSERT_EQ(leaf.callers.size(), 1u);
  EXPECT_TRUE(Names(leaf.callers.begin()->second.name, "CallsThenLeaf")) << leaf.callers.begin()->second.name;
  // Leaf ran inside CallsThenLeaf: the code's exit did not close it.
  EXPECT_EQ(section.depth, 2);
}

TEST_F(HookBooking, ACallFromCodeWithoutUnwindInformationIsBooked) {
  // A caller in memory of no module, without unwind information: the walk
  // cannot step into it, so it books the call without its call site; the
  // frame entry reads the call site from the stack. Three times, as above.
  unsigned char* code = NewCode();
  ASSERT_NE(code, nullptr);
  unsigned char* at = code;
  const unsigned char prologue[] = {0x48, 0x83, 0xEC, 0x28};  // sub $40, %rsp
  at = Append(at, prologue);
  at = CallThrough(at, Address(&Leaf));
  const unsigned char epilogue[] = {0x48, 0x83, 0xC4, 0x28, 0xC3};  // add $40, %rsp; ret
  Append(at, epilogue);
  FlushInstructionCache(GetCurrentProcess(), code, kCodeBytes);

  for (int i = 0; i < 3; ++i) CallsThenLeaf(reinterpret_cast<void (*)()>(code));
  ThreadSection section = DumpThisThread();
  const FunctionRow& leaf = Row(section, Address(&Leaf), "Leaf");
  EXPECT_EQ(leaf.count, 6);
  int fromCode = 0, fromCaller = 0;
  for (const auto& [site, row] : leaf.callers) {
    if (site > Address(code) && site < Address(code) + kCodeBytes) fromCode += row.count;
    if (Names(row.name, "CallsThenLeaf")) fromCaller += row.count;
  }
  EXPECT_EQ(fromCaller, 3);
  EXPECT_EQ(fromCode, FrameEntry() ? 3 : 0);
  EXPECT_EQ(section.depth, 2);
  VirtualFree(code, 0, MEM_RELEASE);
}

TEST_F(HookBooking, AModuleLoadedWhileCaptureRunsIsWalkedAndNamed) {
  HMODULE module = LoadLibraryW(L"late_module.dll");
  ASSERT_NE(module, nullptr);
  auto lateCaller = reinterpret_cast<void (*)()>(GetProcAddress(module, "LateCaller"));
  auto lateFunction = reinterpret_cast<void (*)()>(GetProcAddress(module, "LateFunction"));
  ASSERT_NE(lateCaller, nullptr);
  lateCaller();
  ThreadSection section = DumpThisThread();
  const FunctionRow& function = Row(section, Address(lateFunction), "LateFunction");
  EXPECT_EQ(function.count, 1);
  EXPECT_TRUE(Names(function.name, "LateFunction")) << function.name;
  EXPECT_TRUE(function.module.rfind("late_module!", 0) == 0) << function.module;
  ASSERT_EQ(function.callers.size(), 1u);
  EXPECT_TRUE(Names(function.callers.begin()->second.name, "LateCaller"));
  FreeLibrary(module);
}

// The call site inside `caller` of its direct call (E8 rel32) of `callee`:
// the address behind that call; 0 when none is found in its first bytes.
std::uint64_t CallSiteOf(const void* caller, const void* callee) {
  const auto* code = static_cast<const unsigned char*>(caller);
  for (int at = 0; at < 64; ++at) {
    if (code[at] != 0xE8) continue;
    std::int32_t offset;
    std::memcpy(&offset, code + at + 1, 4);
    if (Address(code) + at + 5 + offset == Address(callee)) return Address(code) + at + 5;
  }
  return 0;
}

// call rel32 at `at` to `target`.
void CallNear(std::uint64_t at, std::uint64_t target) {
  auto* code = reinterpret_cast<unsigned char*>(at);
  const auto offset = static_cast<std::int32_t>(target - (at + 5));
  code[0] = 0xE8;
  std::memcpy(code + 1, &offset, 4);
}

TEST_F(HookBooking, CodeAtTheAddressesOfAnUnloadedModuleIsJudgedAnew) {
  // A function of a DLL called from its caller, then the DLL unloaded and
  // code of no module written where the two were: the same call, from the
  // same call site, with the same words on the stack. The walk cannot step
  // into that code and drops its entry, so what the walk said of the DLL's
  // call must not outlast the unload.
  HMODULE module = LoadLibraryW(L"late_module.dll");
  ASSERT_NE(module, nullptr);
  auto lateCaller = reinterpret_cast<void (*)()>(GetProcAddress(module, "LateCaller"));
  const std::uint64_t function = Address(GetProcAddress(module, "LateFunction"));
  const std::uint64_t site = CallSiteOf(reinterpret_cast<const void*>(lateCaller), reinterpret_cast<void*>(function));
  ASSERT_NE(site, 0u);
  lateCaller();
  const std::uint64_t base = Address(module);
  ASSERT_TRUE(FreeLibrary(module));
  ASSERT_EQ(GetModuleHandleW(L"late_module.dll"), nullptr);

  const std::uint64_t end = (site > function ? site : function) + 64;
  auto* memory = static_cast<unsigned char*>(VirtualAlloc(reinterpret_cast<void*>(base), end + 64 - base,
                                                          MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  if (memory == nullptr) GTEST_SKIP() << "the unloaded module's addresses are taken";
  ASSERT_EQ(Address(memory), base);
  // The hooks, reached from stubs near the code (movabs hook, %rax; jmp *%rax).
  auto stub = [](std::uint64_t at, std::uint64_t hook) {
    auto* code = reinterpret_cast<unsigned char*>(at);
    code[0] = 0x48;
    code[1] = 0xB8;
    std::memcpy(code + 2, &hook, 8);
    code[10] = 0xFF;
    code[11] = 0xE0;
  };
  const std::uint64_t enterStub = end, exitStub = end + 16;
  stub(enterStub, Address(&_penter));
  stub(exitStub, Address(&_pexit));
  // The caller's call, then its return; the function: entry hook, exit
  // hook, return.
  CallNear(site - 5, function);
  *reinterpret_cast<unsigned char*>(site) = 0xC3;
  CallNear(function, enterStub);
  CallNear(function + 5, exitStub);
  *reinterpret_cast<unsigned char*>(function + 10) = 0xC3;
  FlushInstructionCache(GetCurrentProcess(), memory, end + 64 - base);

  reinterpret_cast<void (*)()>(site - 5)();
  ThreadSection section = DumpThisThread();
  VirtualFree(memory, 0, MEM_RELEASE);
  EXPECT_EQ(Row(section, function, "LateFunction").count, FrameEntry() ? 2 : 1);
  EXPECT_EQ(section.depth, 2) << "the dropped entry paired with its exit";
}

}  // namespace
