#include "platform/sync.h"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>

#include "platform/compiler.h"

namespace platform {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "Lock storage too small");

static CRITICAL_SECTION* Section(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

void Lock::Create() { InitializeCriticalSection(Section(storage_)); }
void Lock::Destroy() { DeleteCriticalSection(Section(storage_)); }
TUPO_NEVER_INSTRUMENT void Lock::Enter() { EnterCriticalSection(Section(storage_)); }
TUPO_NEVER_INSTRUMENT void Lock::Leave() { LeaveCriticalSection(Section(storage_)); }

// The heavy side does the work: a call is all the frequent side needs.
TUPO_NEVER_INSTRUMENT void LightBarrier() { __asm__ volatile("" ::: "memory"); }

namespace {

// The page the barrier takes access away from: made on first use, kept
// until the process ends; null while it cannot be had (each use tries again).
std::atomic<void*> gBarrierPage{nullptr};

void* BarrierPage() {
  void* page = gBarrierPage.load(std::memory_order_acquire);
  if (page != nullptr) return page;
  page = VirtualAlloc(nullptr, 1, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  if (page == nullptr) return nullptr;
  void* expected = nullptr;
  if (!gBarrierPage.compare_exchange_strong(expected, page, std::memory_order_acq_rel)) {
    VirtualFree(page, 0, MEM_RELEASE);  // another thread made one first
    page = expected;
  }
  return page;
}

// Taking a page's access away makes the system interrupt every processor
// that runs a thread of the process, to drop the page from its address
// translations, and an interrupt is a full barrier on that processor. The
// page is written first, so that it is present in the translations. Only a
// removal that succeeded interrupts anyone.
bool ByPageAccess() {
  void* page = BarrierPage();
  if (page == nullptr) return false;
  DWORD previous;
  if (!VirtualProtect(page, 1, PAGE_READWRITE, &previous)) return false;
  *static_cast<volatile LONG*>(page) += 1;
  return VirtualProtect(page, 1, PAGE_NOACCESS, &previous) != 0;
}

// Suspends the thread until its context can be read, which is once it has
// stopped (a full barrier on its processor), and resumes it.
void StopOnce(HANDLE thread) {
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) return;
  alignas(16) CONTEXT context;
  context.ContextFlags = CONTEXT_CONTROL;
  GetThreadContext(thread, &context);
  ResumeThread(thread);
}

constexpr DWORD kStopAccess = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION;

// The process's threads one by one, from the system's own list of them
// (NtGetNextThread). False when that is not there.
bool StopEachThreadOfTheProcess() {
  using NextThread = LONG(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, HANDLE*);
  const auto next = reinterpret_cast<NextThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
  if (next == nullptr) return false;
  const DWORD self = GetCurrentThreadId();
  HANDLE thread = nullptr;
  for (;;) {
    HANDLE following = nullptr;
    const LONG status = next(GetCurrentProcess(), thread, kStopAccess, 0, 0, &following);
    if (thread != nullptr) CloseHandle(thread);
    if (status != 0) return true;  // no more threads
    thread = following;
    if (GetThreadId(thread) != self) StopOnce(thread);
  }
}

// The same from a list of every thread of the system.
bool StopEachThreadListed() {
  HANDLE list = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (list == INVALID_HANDLE_VALUE) return false;
  const DWORD process = GetCurrentProcessId(), self = GetCurrentThreadId();
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(list, &entry); more; more = Thread32Next(list, &entry)) {
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
    HANDLE thread = OpenThread(kStopAccess, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;  // ended since the list was taken
    StopOnce(thread);
    CloseHandle(thread);
  }
  CloseHandle(list);
  return true;
}

// Every other thread of the process stopped once. A thread that starts
// after the list was taken starts after the caller's stores, and sees them.
// Nothing here takes a lock that a stopped thread may hold.
bool ByStoppingEveryThread() { return StopEachThreadOfTheProcess() || StopEachThreadListed(); }

}  // namespace

void HeavyBarrier() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The page should always be there; should it not be, the slower way is as
  // sound. FlushProcessWriteBuffers is the system's own call for this, but
  // Wine 8 implements it as a stub that does nothing; it is called as well.
  if (!ByPageAccess()) ByStoppingEveryThread();
  FlushProcessWriteBuffers();
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool HeavyBarrierBy(HeavyBarrierMethod method) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const bool done = method == HeavyBarrierMethod::kPageAccess ? ByPageAccess() : ByStoppingEveryThread();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return done;
}

}  // namespace platform
