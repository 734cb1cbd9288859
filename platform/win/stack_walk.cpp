#include "platform/stack_walk.h"

#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <cstring>

#include "platform/compiler.h"
#include "platform/win/symbol_session.h"

namespace platform {

namespace {

// The walker asks for a few small reads per step, almost all of them from the
// current thread's stack and from the unwind tables and code of loaded
// modules. Going through ReadProcessMemory costs tens of microseconds per read
// under Wine, so such reads are served by a plain copy; everything else still
// goes through ReadProcessMemory, which fails a bad address instead of faulting.

struct ImageRange {
  std::uint64_t start;
  std::uint64_t end;  // first address after the image
};

// Images seen by the reader. Touched only under gSymbolLock (every walk runs
// under it); emptied when a module has been unloaded since it was filled.
constexpr int kImageSlots = 32;
ImageRange gImages[kImageSlots];
int gImageCount = 0;
int gNextVictim = 0;
std::uint32_t gImagesUnloadCount = 0;

std::atomic<WalkMemoryReader> gReader{WalkMemoryReader::Direct};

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

// The whole image that holds `address`, from the system's view of the memory
// and the image's own header.
TUPO_NEVER_INSTRUMENT bool QueryImage(std::uint64_t address, ImageRange& range) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)) != sizeof(info)) return false;
  if (info.Type != MEM_IMAGE || info.State != MEM_COMMIT || info.AllocationBase == nullptr) return false;
  auto* base = static_cast<const unsigned char*>(info.AllocationBase);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 4096) return false;
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return false;
  range.start = reinterpret_cast<std::uint64_t>(base);
  range.end = range.start + nt->OptionalHeader.SizeOfImage;
  return true;
}

TUPO_NEVER_INSTRUMENT bool InLoadedImage(std::uint64_t address, std::uint64_t size) {
  bool cacheable = win::ModuleTrackingActive();
  if (cacheable) {
    std::uint32_t unloads = win::ModuleUnloads();
    if (unloads != gImagesUnloadCount) {
      gImageCount = 0;
      gImagesUnloadCount = unloads;
    }
    for (int i = 0; i < gImageCount; ++i)
      if (Contains(gImages[i].start, gImages[i].end, address, size)) return true;
  }
  ImageRange range;
  if (!QueryImage(address, range)) return false;
  if (cacheable) {
    if (gImageCount < kImageSlots) {
      gImages[gImageCount++] = range;
    } else {
      gImages[gNextVictim] = range;
      gNextVictim = (gNextVictim + 1) % kImageSlots;
    }
  }
  return Contains(range.start, range.end, address, size);
}

TUPO_NEVER_INSTRUMENT BOOL CALLBACK ReadMemory(HANDLE process, DWORD64 address, PVOID buffer, DWORD size,
                                               LPDWORD bytesRead) {
  if (gReader.load(std::memory_order_relaxed) == WalkMemoryReader::Direct &&
      (InCurrentStack(address, size) || InLoadedImage(address, size))) {
    std::memcpy(buffer, reinterpret_cast<const void*>(address), size);
    if (bytesRead) *bytesRead = size;
    return TRUE;
  }
  SIZE_T got = 0;
  BOOL ok = ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), buffer, size, &got);
  if (bytesRead) *bytesRead = static_cast<DWORD>(got);
  return ok;
}

}  // namespace

void SelectWalkMemoryReader(WalkMemoryReader reader) { gReader.store(reader, std::memory_order_relaxed); }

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
  if (!win::PrepareSymbolsForWalk(process)) return false;
  auto step = [&] {
    return StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, &context, ReadMemory,
                       SymFunctionTableAccess64, SymGetModuleBase64, nullptr) != FALSE;
  };

  if (!step()) return false;  // the trampoline's own frame
  if (!step()) return false;  // into the instrumented function
  walk.functionReturn = frame.AddrPC.Offset;
  walk.callSite = step() ? frame.AddrPC.Offset : 0;  // into its caller
  return true;
}

}  // namespace platform
