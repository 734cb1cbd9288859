#include "platform/sync.h"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>

#include "platform/compiler.h"
#include "platform/thread.h"
#include "platform/win/lock_seam.h"

namespace platform {

namespace {

// A lock of one word that holds its holder's thread id, an event its waiters
// sleep on, and the holder's creation time. The id is taken and given up with
// the word itself, so a holder that ends at any point is known by it; the
// creation time follows it, so a reader that finds an id finds that holder's
// time or 0 with it (the holder clears it before it lets go), never another
// thread's. The waits go through the system's own objects, not WaitOnAddress:
// Wine keeps the waiters on an address under a spin lock of its own, which a
// thread killed while it waits leaves held for every later waiter.
constexpr std::uint64_t kHolder = 0xFFFFFFFFu;
constexpr std::uint64_t kWaiters = std::uint64_t{1} << 32;  // someone may sleep: a leave wakes one
// The creation time while a waiter takes the lock from an ended holder: it
// no longer names that holder, nor yet the next (read as "not known").
constexpr std::uint64_t kClaimed = ~std::uint64_t{0};

struct LockState {
  std::atomic<std::uint64_t> word;  // the holder's id (0: free), and kWaiters
  std::uint32_t depth;              // the holder's entries
  std::atomic<std::uint64_t> ownerCreated;
  std::atomic<std::uint32_t> takes;  // counts holders: a waiter sees the lock pass on
  HANDLE wake;                       // an auto-reset event; null: the waiters poll
};
static_assert(sizeof(LockState) <= 64, "Lock storage too small");

TUPO_NEVER_INSTRUMENT LockState& State(unsigned char* storage) { return *reinterpret_cast<LockState*>(storage); }

TUPO_NEVER_INSTRUMENT inline void AtStep(TakeoverStep step) {
#ifdef TUPO_LOCK_SEAM
  LockTakeoverStep(step);
#else
  (void)step;
#endif
}

// Whether the holder has ended, and if so the lock is the caller's. Of the
// waiters that find so at once, the exchange of the word lets one through.
// The creation time is claimed first, so that no waiter takes the next
// holder, when it comes, for the ended one. (Nothing here is left half done
// by a waiter that ends in it: each step is one exchange.)
bool TakeFromEndedHolder(LockState& lock, const ThreadIdentity& self) {
  const std::uint64_t word = lock.word.load(std::memory_order_acquire);
  AtStep(TakeoverStep::kHolderRead);
  std::uint64_t created = lock.ownerCreated.load(std::memory_order_acquire);
  // The lock may have passed on between the two readings, and the time be
  // the next holder's: it is only that holder's if the word still names it.
  // (A new holder with the ended one's id would name it too, but its time
  // says that it runs.)
  if (lock.word.load(std::memory_order_acquire) != word) return false;
  // (An ended holder may have had the caller's id: the creation time tells.)
  const ThreadIdentity holder{static_cast<std::uint32_t>(word & kHolder), created == kClaimed ? 0 : created};
  if (holder.id == 0 || !HasEnded(holder)) return false;
  if (!lock.ownerCreated.compare_exchange_strong(created, kClaimed, std::memory_order_acq_rel)) return false;
  AtStep(TakeoverStep::kHolderClaimed);
  // The claim is the caller's alone, and an ended holder lets nothing go:
  // only other waiters' mark can change in the word meanwhile.
  for (std::uint64_t seen = word;;) {
    if (lock.word.compare_exchange_weak(seen, self.id | kWaiters, std::memory_order_acq_rel)) return true;
    if ((seen & kHolder) != holder.id) break;
  }
  lock.ownerCreated.store(created, std::memory_order_release);  // not taken after all: as it was
  return false;
}

// A holder that keeps the lock this long (milliseconds, doubled at each
// asking) is asked about.
constexpr DWORD kFirstPatience = 2;
constexpr DWORD kMostPatience = 64;
// Holds are short: a waiter looks this many times before it sleeps.
constexpr int kSpins = 100;

TUPO_NEVER_INSTRUMENT void Wait(LockState& lock, const ThreadIdentity& self, bool ask) {
  for (int spin = 0; spin < kSpins; ++spin) {
    std::uint64_t expected = 0;
    if (lock.word.load(std::memory_order_relaxed) == 0 &&
        lock.word.compare_exchange_strong(expected, self.id, std::memory_order_acquire))
      return;
    __builtin_ia32_pause();
  }
  const DWORD error = ::GetLastError();
  std::uint32_t taken = lock.takes.load(std::memory_order_relaxed);
  ULONGLONG since = GetTickCount64();
  DWORD patience = kFirstPatience;
  for (;;) {
    std::uint64_t word = lock.word.load(std::memory_order_relaxed);
    // Taken with kWaiters, as others may still sleep.
    if (word == 0) {
      if (lock.word.compare_exchange_weak(word, self.id | kWaiters, std::memory_order_acquire)) break;
      continue;
    }
    if (!(word & kWaiters) && !lock.word.compare_exchange_weak(word, word | kWaiters, std::memory_order_relaxed))
      continue;
    if (lock.wake != nullptr)
      WaitForSingleObject(lock.wake, patience);
    else
      Sleep(1);
    const std::uint32_t now = lock.takes.load(std::memory_order_relaxed);
    if (now != taken) {  // it passed on: whoever holds it now gets time of its own
      taken = now;
      since = GetTickCount64();
      patience = kFirstPatience;
      continue;
    }
    if (!ask || GetTickCount64() - since < patience) continue;
    if (TakeFromEndedHolder(lock, self)) break;
    since = GetTickCount64();
    if (patience < kMostPatience) patience *= 2;
  }
  ::SetLastError(error);
}

}  // namespace

void Lock::Create() {
  LockState& lock = State(storage_);
  lock.word.store(0);
  lock.depth = 0;
  lock.ownerCreated.store(0);
  lock.takes.store(0);
  lock.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void Lock::Destroy() {
  LockState& lock = State(storage_);
  if (lock.wake != nullptr) CloseHandle(lock.wake);
  lock.wake = nullptr;
}

TUPO_NEVER_INSTRUMENT static void EnterLock(LockState& lock, bool ask) {
  const ThreadIdentity self = CurrentThreadIdentity();
  if ((lock.word.load(std::memory_order_relaxed) & kHolder) == self.id &&
      lock.ownerCreated.load(std::memory_order_relaxed) == self.created) {
    ++lock.depth;  // only the holder finds itself there
    return;
  }
  std::uint64_t expected = 0;
  if (!lock.word.compare_exchange_strong(expected, self.id, std::memory_order_acquire)) Wait(lock, self, ask);
  lock.ownerCreated.store(self.created, std::memory_order_relaxed);
  lock.depth = 1;
  // Only the holder writes it: no locked instruction needed.
  lock.takes.store(lock.takes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

TUPO_NEVER_INSTRUMENT void Lock::Enter() { EnterLock(State(storage_), true); }
TUPO_NEVER_INSTRUMENT void Lock::EnterQuietly() { EnterLock(State(storage_), false); }

TUPO_NEVER_INSTRUMENT void Lock::Leave() {
  LockState& lock = State(storage_);
  if (--lock.depth > 0) return;
  lock.ownerCreated.store(0, std::memory_order_relaxed);
  if ((lock.word.exchange(0, std::memory_order_release) & kWaiters) && lock.wake != nullptr) {
    const DWORD error = ::GetLastError();
    SetEvent(lock.wake);
    ::SetLastError(error);
  }
}

// The heavy side does the work: a call is all the frequent side needs.
TUPO_NEVER_INSTRUMENT void LightBarrier() { __asm__ volatile("" ::: "memory"); }

namespace {

// The page the barrier takes access away from: made on first use, kept
// until the library is freed; null while it cannot be had (each use tries
// again).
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
    // The end of the list; any other failure before it leaves threads
    // unstopped, and the listed way is tried instead.
    constexpr LONG kNoMoreEntries = static_cast<LONG>(0x8000001A);
    if (status == kNoMoreEntries) return true;
    if (status != 0) return false;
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

void ReleaseHeavyBarrier() {
  if (void* page = gBarrierPage.exchange(nullptr, std::memory_order_acq_rel)) VirtualFree(page, 0, MEM_RELEASE);
}

bool HeavyBarrierBy(HeavyBarrierMethod method) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const bool done = method == HeavyBarrierMethod::kPageAccess ? ByPageAccess() : ByStoppingEveryThread();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return done;
}

}  // namespace platform
