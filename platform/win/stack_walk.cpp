#include "platform/stack_walk.h"

#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <cstring>
#include <intrin.h>

#include "platform/compiler.h"
#include "platform/win/faulted_modules.h"
#include "platform/win/loaded_image.h"
#include "platform/win/module_tracking.h"
#include "platform/win/session_state.h"
#include "platform/win/symbol_session.h"

namespace platform {

namespace {

// The walker asks for a few small reads per step, almost all of them from the
// current thread's stack and from the unwind tables and code of loaded
// modules. Going through ReadProcessMemory costs tens of microseconds per read
// under Wine, so such reads are served by a plain copy; everything else still
// goes through ReadProcessMemory, which fails a bad address instead of faulting.

using win::ImageRange;
using win::QueryImage;

// Images seen by the reader. Touched only under gSymbolLock (every walk runs
// under it); emptied when a module has been unloaded since it was filled.
constexpr int kImageSlots = 32;
ImageRange gImages[kImageSlots];
int gImageCount = 0;
int gNextVictim = 0;
std::uint32_t gImagesUnloadCount = 0;

std::atomic<WalkMemoryReader> gReader{WalkMemoryReader::Direct};

// Measurements only (RecordNextWalk); every walk runs under gSymbolLock.
struct Callback {
  enum Kind : std::uint8_t { kRead, kTable, kBase } kind;
  std::uint64_t address;
  DWORD size;
};
constexpr int kRecordedCalls = 512;
Callback gRecorded[kRecordedCalls];
int gRecordedCount = 0;
std::atomic<bool> gRecording{false};

TUPO_NEVER_INSTRUMENT void Record(Callback::Kind kind, std::uint64_t address, DWORD size) {
  if (gRecording.load(std::memory_order_relaxed) && gRecordedCount < kRecordedCalls)
    gRecorded[gRecordedCount++] = Callback{kind, address, size};
}

TUPO_NEVER_INSTRUMENT bool Contains(std::uint64_t start, std::uint64_t end, std::uint64_t address,
                                    std::uint64_t size) {
  return address >= start && address <= end && size <= end - address;
}

TUPO_NEVER_INSTRUMENT bool InCurrentStack(std::uint64_t address, std::uint64_t size) {
  // The thread's information block starts with the stack bounds; gs points
  // at it on 64-bit Windows.
  const NT_TIB* tib;
  __asm__("movq %%gs:0x30, %0" : "=r"(tib));
  return Contains(reinterpret_cast<std::uint64_t>(tib->StackLimit),
                  reinterpret_cast<std::uint64_t>(tib->StackBase), address, size);
}

// Whether the cache may be used in this walk: set at the walk's start from
// the module tracking, so that each read asks nothing of it.
bool gCacheable = false;
int gLastHit = 0;

// Function-table entries of code in loaded images, by address: a walk asks
// about the same few addresses every time, and an image's table does not
// change while it stays loaded. Emptied with the images.
struct TableEntry {
  std::uint64_t address;
  PVOID entry;  // may be null: code without an entry (a leaf function)
};
constexpr int kTableSlots = 64;
TableEntry gTables[kTableSlots];

TUPO_NEVER_INSTRUMENT void RefreshImages() {
  gCacheable = win::ModuleRecordsActive();
  if (!gCacheable) return;
  const std::uint32_t unloads = win::UnloadsReported();
  if (unloads != gImagesUnloadCount) {
    gImageCount = 0;
    std::memset(gTables, 0, sizeof(gTables));
    gImagesUnloadCount = unloads;
  }
}

// The loaded image that holds [address, address + size), or null. Most of a
// walk's questions are about the image of the last answer.
TUPO_NEVER_INSTRUMENT const ImageRange* FindImage(std::uint64_t address, std::uint64_t size) {
  static ImageRange uncached;
  if (gCacheable) {
    if (gLastHit < gImageCount && Contains(gImages[gLastHit].start, gImages[gLastHit].end, address, size))
      return &gImages[gLastHit];
    for (int i = 0; i < gImageCount; ++i)
      if (Contains(gImages[i].start, gImages[i].end, address, size)) {
        gLastHit = i;
        return &gImages[i];
      }
  }
  ImageRange range;
  if (!QueryImage(address, range) || !Contains(range.start, range.end, address, size)) return nullptr;
  if (!gCacheable) {
    uncached = range;
    return &uncached;
  }
  int slot = gImageCount < kImageSlots ? gImageCount++ : gNextVictim;
  if (slot == gNextVictim && gImageCount == kImageSlots) gNextVictim = (gNextVictim + 1) % kImageSlots;
  gImages[slot] = range;
  gLastHit = slot;
  return &gImages[slot];
}

TUPO_NEVER_INSTRUMENT BOOL ReadMemoryNow(HANDLE process, DWORD64 address, PVOID buffer, DWORD size,
                                        LPDWORD bytesRead) {
  if (gReader.load(std::memory_order_relaxed) == WalkMemoryReader::Direct &&
      (InCurrentStack(address, size) || FindImage(address, size) != nullptr)) {
    // Most reads are one or two stack words.
    const void* from = reinterpret_cast<const void*>(address);
    if (size == 8)
      std::memcpy(buffer, from, 8);
    else if (size == 16)
      std::memcpy(buffer, from, 16);
    else
      std::memcpy(buffer, from, size);
    if (bytesRead) *bytesRead = size;
    return TRUE;
  }
  SIZE_T got = 0;
  BOOL ok = ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), buffer, size, &got);
  if (bytesRead) *bytesRead = static_cast<DWORD>(got);
  return ok;
}

TUPO_NEVER_INSTRUMENT BOOL CALLBACK ReadMemory(HANDLE process, DWORD64 address, PVOID buffer, DWORD size,
                                               LPDWORD bytesRead) {
  Record(Callback::kRead, address, size);
  return ReadMemoryNow(process, address, buffer, size, bytesRead);
}

// The walk's function-table and module-base questions, answered from the
// loaded images themselves, as the system's own unwinder does, instead of
// through the library's module list (SymFunctionTableAccess64 and
// SymGetModuleBase64 give the same answers for loaded modules, slower).
TUPO_NEVER_INSTRUMENT PVOID FunctionTableNow(DWORD64 address) {
  TableEntry& slot = gTables[(address >> 4) % kTableSlots];
  if (gCacheable && slot.address == address && address != 0) return slot.entry;
  DWORD64 imageBase = 0;
  PVOID entry = RtlLookupFunctionEntry(address, &imageBase, nullptr);
  // Code outside the images may have tables registered and removed at any
  // time (generated code): never kept.
  if (gCacheable && FindImage(address, 1) != nullptr) slot = TableEntry{address, entry};
  return entry;
}
TUPO_NEVER_INSTRUMENT DWORD64 ModuleBaseNow(DWORD64 address) {
  const ImageRange* image = FindImage(address, 1);
  return image != nullptr ? image->start : 0;
}

TUPO_NEVER_INSTRUMENT PVOID CALLBACK FunctionTable(HANDLE, DWORD64 address) {
  Record(Callback::kTable, address, 0);
  return FunctionTableNow(address);
}

TUPO_NEVER_INSTRUMENT DWORD64 CALLBACK ModuleBase(HANDLE, DWORD64 address) {
  Record(Callback::kBase, address, 0);
  return ModuleBaseNow(address);
}

}  // namespace

TUPO_NEVER_INSTRUMENT std::uint32_t WalkAnswersEpoch() {
  // The module tracking counts unloads; without it none can be seen.
  if (!win::ModuleRecordsActive()) return kNoLastingWalks;
  const std::uint32_t unloads = win::UnloadsReported();
  return unloads == kNoLastingWalks ? 0 : unloads;
}

void SelectWalkMemoryReader(WalkMemoryReader reader) { gReader.store(reader, std::memory_order_relaxed); }

void RecordNextWalk() {
  gRecordedCount = 0;
  gRecording = true;
}

WalkProfile ProfileRecordedWalk(int rounds) {
  gRecording = false;
  WalkProfile profile;
  HANDLE process = GetCurrentProcess();
  RefreshImages();
  unsigned char buffer[4096];
  // What the library asks in a walk, asked again `rounds` times: of the
  // walker's answers, and of the library's own lookups it replaces.
  auto replay = [&](Callback::Kind kind, std::uint64_t& calls, auto ask) {
    calls = 0;
    for (int i = 0; i < gRecordedCount; ++i) calls += gRecorded[i].kind == kind ? 1 : 0;
    const std::uint64_t start = __rdtsc();
    for (int round = 0; round < rounds; ++round)
      for (int i = 0; i < gRecordedCount; ++i)
        if (gRecorded[i].kind == kind) ask(gRecorded[i]);
    return static_cast<double>(__rdtsc() - start) / rounds;
  };
  profile.readCycles = replay(Callback::kRead, profile.reads, [&](const Callback& call) {
    ReadMemoryNow(process, call.address, buffer, call.size < sizeof(buffer) ? call.size : sizeof(buffer), nullptr);
  });
  profile.tableCycles = replay(Callback::kTable, profile.tables,
                               [](const Callback& call) { FunctionTableNow(call.address); });
  profile.baseCycles = replay(Callback::kBase, profile.bases, [](const Callback& call) { ModuleBaseNow(call.address); });
  std::uint64_t ignored;
  profile.libraryTableCycles = replay(Callback::kTable, ignored, [process](const Callback& call) {
    SymFunctionTableAccess64(process, call.address);
  });
  profile.libraryBaseCycles = replay(Callback::kBase, ignored, [process](const Callback& call) {
    SymGetModuleBase64(process, call.address);
  });
  // The same answers, entry for entry.
  profile.sameAnswers = true;
  for (int i = 0; i < gRecordedCount; ++i) {
    const Callback& call = gRecorded[i];
    if (call.kind == Callback::kTable) {
      auto* ours = static_cast<const RUNTIME_FUNCTION*>(FunctionTableNow(call.address));
      auto* theirs = static_cast<const RUNTIME_FUNCTION*>(SymFunctionTableAccess64(process, call.address));
      if ((ours == nullptr) != (theirs == nullptr) ||
          (ours && std::memcmp(ours, theirs, sizeof(RUNTIME_FUNCTION)) != 0))
        profile.sameAnswers = false;
    } else if (call.kind == Callback::kBase && ModuleBaseNow(call.address) != SymGetModuleBase64(process, call.address)) {
      profile.sameAnswers = false;
    }
  }
  return profile;
}

TUPO_NEVER_INSTRUMENT bool WalkFromEntryHook(std::uint64_t stackPointer, std::uint64_t framePointer,
                       std::uint64_t instructionPointer, EntryWalk& walk) {
  CONTEXT context;
  std::memset(&context, 0, sizeof(context));
  context.ContextFlags = CONTEXT_AMD64 | CONTEXT_CONTROL;  // 0x100001
  context.Rip = instructionPointer;
  context.Rsp = stackPointer;
  context.Rbp = framePointer;

  STACKFRAME64 frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.AddrPC.Offset = instructionPointer;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = framePointer;
  frame.AddrFrame.Mode = AddrModeFlat;

  HANDLE process = GetCurrentProcess();
  HANDLE thread = GetCurrentThread();
  win::PrepareSymbolsForWalk(process);
  walk.lasting = true;
  RefreshImages();
  // Each step runs inside the fault containment, marked as under way (a
  // call and a return and two stores more per step); a step from code in a
  // module the library faulted on is not asked, and fails, as every step
  // does once a walker ended inside the library.
  BOOL stepped = FALSE;
  auto walkStep = [&]() TUPO_NEVER_INSTRUMENT {
    stepped = StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, &context, ReadMemory, FunctionTable,
                          ModuleBase, nullptr);
  };
  auto step = [&]() TUPO_NEVER_INSTRUMENT {
    const std::uint64_t from = frame.AddrPC.Offset;
    if (!win::MayAsk(from)) return false;
    if (win::CallLibrary(walkStep) != 0) {
      win::RememberFault(from);
      return false;
    }
    return stepped != FALSE;
  };

  if (!step()) return false;  // the trampoline's own frame
  if (!step()) return false;  // into the instrumented function
  walk.functionReturn = frame.AddrPC.Offset;
  walk.callSite = step() ? frame.AddrPC.Offset : 0;  // into its caller
  gRecording.store(false, std::memory_order_relaxed);
  return true;
}

}  // namespace platform
