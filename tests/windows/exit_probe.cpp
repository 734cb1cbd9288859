// The program of the tests of the reports written at the process's end. It
// never calls tupo unless told to at its last line: it runs instrumented
// work and ends.
//   exit_probe MODE ENDING [SHARED] [FOLDER]
// MODE: `work` (the main thread's work alone), `last-line` (the same, with
// polling, and at the last line what a host calls to write the reports
// itself, into FOLDER), `polling` (polling started and left running),
// `running` (worker threads still stepping and allocating when it ends) or
// `throwing` (worker threads still throwing).
// ENDING: `return` from main, `exit`, `ExitProcess`, `terminate`
// (TerminateProcess), `crash` (a write through a null pointer).
// SHARED: the name of the memory the workers count in, which the test reads
// after the end (exit_shared.h).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "exit_shared.h"
#include "instrumented/exit_work.h"
#include "tupo.h"

namespace {

ExitShared* gShared = nullptr;

DWORD WINAPI Stepper(void* slot) {
  StepForever(&static_cast<ExitShared::Worker*>(slot)->done);
}
DWORD WINAPI Throwing(void* slot) {
  ThrowForever(&static_cast<ExitShared::Worker*>(slot)->done);
}
DWORD WINAPI Allocating(void*) { AllocateForever(); }

void StartWorker(LPTHREAD_START_ROUTINE routine, bool counted) {
  ExitShared::Worker* slot = counted ? &gShared->workers[gShared->counted++] : nullptr;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, routine, slot, CREATE_SUSPENDED, &id);
  if (thread == nullptr) std::exit(20);
  if (slot != nullptr) slot->threadId = id;
  ResumeThread(thread);
  CloseHandle(thread);
}

// Until every counting worker is well inside its loop.
void WaitForWorkers() {
  for (int waited = 0; waited < 60000; ++waited) {
    bool all = true;
    for (std::uint32_t i = 0; i < gShared->counted; ++i) all = all && gShared->workers[i].done >= 1000;
    if (all) return;
    Sleep(1);
  }
  std::exit(21);
}

void Work() {
  gShared->fibResult = Fib(kExitFibArgument);
  Spin(kExitSpinSteps);
}

void WriteReportsAtTheLastLine(const std::wstring& folder) {
  InitProfiler(nullptr);
  if (StopCAP() != 1 || StopPoll() != 1) std::exit(30);
  // Nothing discarded, so that the end finds the same data.
  FormatProfiler(QueryProfiler() & ~FMT_CLEAR & ~0xFFFF);
  const bool tree = DumpCAPTree((folder + L"\\last-call-tree.txt").c_str()) == 1;
  const bool trace = DumpCAPTrace((folder + L"\\last-trace.json").c_str()) == 1;
  if (DumpCAP((folder + L"\\last-call-attributed.txt").c_str()) != 1) std::exit(31);
  if (DumpPoll((folder + L"\\last-polling.txt").c_str()) != 1) std::exit(32);
  gShared->lastLineTree = tree ? 1 : 0;
  gShared->lastLineTrace = trace ? 1 : 0;
}

[[noreturn]] void End(const char* ending) {
  if (std::strcmp(ending, "exit") == 0) std::exit(0);
  if (std::strcmp(ending, "ExitProcess") == 0) ExitProcess(0);
  if (std::strcmp(ending, "terminate") == 0) TerminateProcess(GetCurrentProcess(), 0);
  if (std::strcmp(ending, "crash") == 0) *static_cast<volatile int*>(nullptr) = 1;
  std::exit(22);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 10;
  char ending[32] = {};
  WideCharToMultiByte(CP_ACP, 0, argv[2], -1, ending, sizeof(ending) - 1, nullptr, nullptr);
  // Run by hand, without the test's memory: memory of its own.
  static ExitShared own;
  gShared = &own;
  if (HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, argv[3])) {
    gShared = static_cast<ExitShared*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ExitShared)));
    if (gShared == nullptr) return 12;
  }

  const std::wstring mode = argv[1];
  if (mode == L"running") {
    for (int i = 0; i < 3; ++i) StartWorker(Stepper, true);
    for (int i = 0; i < 2; ++i) StartWorker(Allocating, false);
    WaitForWorkers();
  } else if (mode == L"throwing") {
    for (int i = 0; i < 4; ++i) StartWorker(Throwing, true);
    WaitForWorkers();
  } else if (mode == L"last-line" || mode == L"polling") {
    if (StartPoll() != 1) return 13;
  } else if (mode != L"work") {
    return 14;
  }
  Work();
  if (mode == L"last-line") {
    if (argc < 5) return 15;
    WriteReportsAtTheLastLine(argv[4]);
  }
  if (std::strcmp(ending, "return") == 0) return 0;
  End(ending);
}
