#include "platform/thread.h"

#include <windows.h>

#include <initializer_list>

#include "platform/compiler.h"
#include "platform/ending.h"

namespace platform {

// Allocated at load, freed at unload; TlsFree clears the slot in every thread,
// so a later TlsAlloc starts from zero everywhere. The second slot keeps each
// thread's creation time once asked.
static DWORD gSlot = TLS_OUT_OF_INDEXES;
static DWORD gCreatedSlot = TLS_OUT_OF_INDEXES;

}  // namespace platform

// Where the record slot lies in a thread's information block, for the hooks'
// fast path (hooks_x64.S); 0 when it lies elsewhere (not one of the first 64
// slots, or none).
extern "C" {
std::uint32_t tupo_record_slot_offset = 0;
}

namespace platform {

// A thread slot's value. The first 64 slots live in the thread's information
// block itself (TlsSlots, at 0x1480): read there, without a call (TlsGetValue
// would also set the thread's last-error value).
TUPO_NEVER_INSTRUMENT static void* ReadSlot(DWORD slot) {
  if (slot < TLS_MINIMUM_AVAILABLE) {
    void* value;
    __asm__("movq %%gs:0x1480(,%1,8), %0" : "=r"(value) : "r"(static_cast<std::uint64_t>(slot)));
    return value;
  }
  if (slot == TLS_OUT_OF_INDEXES) return nullptr;
  const DWORD error = ::GetLastError();
  void* value = TlsGetValue(slot);
  ::SetLastError(error);
  return value;
}

TUPO_NEVER_INSTRUMENT static std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

TUPO_NEVER_INSTRUMENT std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

TUPO_NEVER_INSTRUMENT ThreadIdentity CurrentThreadIdentity() {
  ThreadIdentity self;
  self.id = GetCurrentThreadId();
  self.created = reinterpret_cast<std::uint64_t>(ReadSlot(gCreatedSlot));
  if (self.created != 0) return self;
  const DWORD error = ::GetLastError();
  FILETIME created, exited, kernel, user;
  if (GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) {
    self.created = Ticks(created);
    if (gCreatedSlot != TLS_OUT_OF_INDEXES) TlsSetValue(gCreatedSlot, reinterpret_cast<void*>(self.created));
  }
  ::SetLastError(error);
  return self;
}

// By the id: no thread has it any more, or the one that has it has ended, or
// it was made at another time than the one asked about (the id was given to
// a new thread).
bool HasEnded(const ThreadIdentity& thread) {
  const DWORD error = ::GetLastError();
  bool ended = false;
  HANDLE handle = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread.id);
  if (handle == nullptr) {
    ended = ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such thread; any other failure tells nothing
  } else {
    ended = WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
    FILETIME created, exited, kernel, user;
    if (!ended && thread.created != 0 && GetThreadTimes(handle, &created, &exited, &kernel, &user))
      ended = Ticks(created) != thread.created;
    CloseHandle(handle);
  }
  ::SetLastError(error);
  return ended;
}

namespace {

// GetThreadDescription, where the system has it (Windows 10 1607 on, and
// Wine): looked up, not linked, so that tupo.dll loads on older systems.
using GetThreadDescriptionCall = HRESULT(WINAPI*)(HANDLE, PWSTR*);
GetThreadDescriptionCall ThreadDescriptionCall() {
  static const GetThreadDescriptionCall call = [] {
    for (const wchar_t* module : {L"kernelbase.dll", L"kernel32.dll"}) {
      HMODULE handle = GetModuleHandleW(module);
      if (handle == nullptr) continue;
      if (FARPROC found = GetProcAddress(handle, "GetThreadDescription"))
        return reinterpret_cast<GetThreadDescriptionCall>(reinterpret_cast<void*>(found));
    }
    return static_cast<GetThreadDescriptionCall>(nullptr);
  }();
  return call;
}

std::wstring DescriptionOf(HANDLE thread) {
  std::wstring name;
  const GetThreadDescriptionCall call = ThreadDescriptionCall();
  PWSTR text = nullptr;
  if (call != nullptr && SUCCEEDED(call(thread, &text)) && text != nullptr) {
    name = text;
    LocalFree(text);
  }
  return name;
}

}  // namespace

std::wstring ThreadName(const ThreadIdentity& thread) {
  // The system's description comes in memory of the process's heap, whose
  // lock a thread ended at the process's end may hold (platform/ending.h).
  if (ProcessEnding()) return std::wstring();
  const DWORD error = ::GetLastError();
  std::wstring name;
  HANDLE handle = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread.id);
  if (handle != nullptr) {
    FILETIME created, exited, kernel, user;
    const bool same = GetThreadTimes(handle, &created, &exited, &kernel, &user) &&
                      (thread.created == 0 || Ticks(created) == thread.created);
    if (same && WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) name = DescriptionOf(handle);
    CloseHandle(handle);
  }
  ::SetLastError(error);
  return name;
}

std::wstring CurrentThreadName() {
  if (ProcessEnding()) return std::wstring();
  const DWORD error = ::GetLastError();
  std::wstring name = DescriptionOf(GetCurrentThread());
  ::SetLastError(error);
  return name;
}

std::uint32_t ProcessId() { return GetCurrentProcessId(); }

std::wstring ProgramPath() {
  std::wstring path(260, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
}

TUPO_NEVER_INSTRUMENT void YieldToOthers() { SwitchToThread(); }

TUPO_NEVER_INSTRUMENT StackBounds CurrentStackBounds() {
  // The thread's information block (at gs) begins with the bounds of its
  // current stack, which the system keeps up to date when it switches
  // fibers: StackBase at 0x08, StackLimit at 0x10.
  std::uint64_t base, limit;
  __asm__("movq %%gs:0x08, %0\n\tmovq %%gs:0x10, %1" : "=r"(base), "=r"(limit));
  return StackBounds{limit, base};
}

TUPO_NEVER_INSTRUMENT std::uint32_t LastError() { return ::GetLastError(); }
TUPO_NEVER_INSTRUMENT void SetLastError(std::uint32_t value) { ::SetLastError(value); }

bool CreateThreadSlot() {
  gSlot = TlsAlloc();
  gCreatedSlot = TlsAlloc();  // without it identities are only asked more often
  if (gSlot < TLS_MINIMUM_AVAILABLE) tupo_record_slot_offset = 0x1480 + 8 * gSlot;
  return gSlot != TLS_OUT_OF_INDEXES;
}

void DestroyThreadSlot() {
  tupo_record_slot_offset = 0;
  for (DWORD* slot : {&gSlot, &gCreatedSlot}) {
    if (*slot != TLS_OUT_OF_INDEXES) TlsFree(*slot);
    *slot = TLS_OUT_OF_INDEXES;
  }
}

bool ThreadSlotInThreadBlock() { return tupo_record_slot_offset != 0; }

TUPO_NEVER_INSTRUMENT void* GetThreadSlot() { return ReadSlot(gSlot); }

TUPO_NEVER_INSTRUMENT void SetThreadSlot(void* value) {
  if (gSlot != TLS_OUT_OF_INDEXES) TlsSetValue(gSlot, value);
}

}  // namespace platform
