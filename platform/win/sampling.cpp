#include "platform/sampling.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace platform {

ThreadHandle DuplicateCurrentThread() {
  HANDLE process = GetCurrentProcess();
  HANDLE real = nullptr;
  if (!DuplicateHandle(process, GetCurrentThread(), process, &real, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return real;
}

HeapHandle CreatePrivateHeap() { return HeapCreate(HEAP_NO_SERIALIZE, 32768, 0); }

void* TakeZeroedBlock(HeapHandle heap) {
  if (heap == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* block = HeapAlloc(heap, HEAP_ZERO_MEMORY | HEAP_NO_SERIALIZE, kHeapBlockBytes);
  // HeapAlloc does not set the last error when it fails.
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

void DestroyPrivateHeap(HeapHandle heap) {
  if (heap != nullptr) HeapDestroy(heap);
}

namespace {

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
  HMODULE module;  // a reference the thread holds on this module, or null
};

DWORD WINAPI RunThread(LPVOID parameter) {
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  const DWORD code = start.routine(start.argument);
  // The reference keeps a FreeLibrary of this module from unloading it
  // under the running thread, and from waiting in its detach handler for a
  // thread that cannot end while the loader lock is held. Released and
  // exited in one step, so no code of the module runs after the release.
  if (start.module != nullptr) FreeLibraryAndExitThread(start.module, code);
  return code;
}

}  // namespace

// For ClearPoll's and DumpPoll's stubs (held_calls_x64.S): a new reference to
// this library, or null.
extern "C" HMODULE tupo_HoldLibrary() {
  const DWORD error = GetLastError();
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&tupo_HoldLibrary), &self))
    self = nullptr;
  SetLastError(error);
  return self;
}

ThreadHandle StartThread(ThreadRoutine routine, void* argument, std::size_t stackBytes, std::uint32_t* id) {
  auto* start = new (std::nothrow) ThreadStart{routine, argument, nullptr};
  if (start == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunThread),
                          &start->module))
    start->module = nullptr;
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, stackBytes, RunThread, start, 0, &threadId);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    if (start->module != nullptr) FreeLibrary(start->module);
    delete start;
    SetLastError(error);
    return nullptr;
  }
  if (id != nullptr) *id = threadId;
  return thread;
}

void SleepMillis(std::uint32_t millis) { Sleep(millis); }

void SleepMicros(std::uint32_t micros) {
  using Delay = LONG(WINAPI*)(BOOLEAN alertable, PLARGE_INTEGER interval);
  static const Delay delay =
      reinterpret_cast<Delay>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));
  if (delay == nullptr) {
    Sleep(micros < 1000 ? 1 : micros / 1000);
    return;
  }
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(micros) * 10;  // relative, in units of 100 ns
  delay(FALSE, &interval);
}

bool ReadInstructionPointer(ThreadHandle thread, std::uint64_t& address) {
  alignas(16) CONTEXT context;
  std::memset(&context, 0, sizeof context);
  context.ContextFlags = 0x100001;  // CONTEXT_AMD64 | CONTEXT_CONTROL: Rip among the control registers
  if (!GetThreadContext(thread, &context)) return false;
  address = context.Rip;
  return true;
}

bool WaitForThreadEnd(ThreadHandle thread) { return WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0; }

bool ThreadHasEnded(ThreadHandle thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

bool CloseThreadHandle(ThreadHandle thread) { return CloseHandle(thread) != 0; }

}  // namespace platform
