#include "tests/support/failing_imports.h"

#include <cstring>

namespace failing_imports {

namespace {

thread_local bool tFailing = false;
thread_local bool tHeapToo = false;
thread_local long tFailures = 0;

using Malloc = void*(__cdecl*)(size_t);
using Calloc = void*(__cdecl*)(size_t, size_t);
using Realloc = void*(__cdecl*)(void*, size_t);
using HeapAllocation = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);

template <typename T>
T Real(const wchar_t* module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(module), name)));
}
// The ones the module imports, through the same modules.
const Malloc gMalloc = Real<Malloc>(L"msvcrt.dll", "malloc");
const Calloc gCalloc = Real<Calloc>(L"msvcrt.dll", "calloc");
const Realloc gRealloc = Real<Realloc>(L"msvcrt.dll", "realloc");
const HeapAllocation gHeapAlloc = Real<HeapAllocation>(L"kernel32.dll", "HeapAlloc");

bool Fails(bool heap = false) {
  if (!tFailing || (heap && !tHeapToo)) return false;
  ++tFailures;
  return true;
}

void* __cdecl FailingMalloc(size_t size) { return Fails() ? nullptr : gMalloc(size); }
void* __cdecl FailingCalloc(size_t count, size_t size) { return Fails() ? nullptr : gCalloc(count, size); }
void* __cdecl FailingRealloc(void* block, size_t size) { return Fails() ? nullptr : gRealloc(block, size); }
LPVOID WINAPI FailingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  return Fails(true) ? nullptr : gHeapAlloc(heap, flags, size);
}

// Points the module's import of `name` from `from` at `replacement`.
bool Replace(HMODULE module, const char* from, const char* name, void* replacement) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return false;
  for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), from) != 0) continue;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(
        base + (entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk));
    auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
      if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
      DWORD protection;
      if (!VirtualProtect(&addresses->u1.Function, sizeof(void*), PAGE_READWRITE, &protection)) return false;
      addresses->u1.Function = reinterpret_cast<ULONGLONG>(replacement);
      VirtualProtect(&addresses->u1.Function, sizeof(void*), protection, &protection);
      return true;
    }
  }
  return false;
}

}  // namespace

bool Install(HMODULE module) {
  bool all = Replace(module, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&FailingMalloc));
  all = Replace(module, "msvcrt.dll", "calloc", reinterpret_cast<void*>(&FailingCalloc)) && all;
  all = Replace(module, "msvcrt.dll", "realloc", reinterpret_cast<void*>(&FailingRealloc)) && all;
  return Replace(module, "kernel32.dll", "HeapAlloc", reinterpret_cast<void*>(&FailingHeapAlloc)) && all;
}

FailHere::FailHere(Allocations which) {
  tHeapToo = which == Allocations::kAll;
  tFailing = true;
}
FailHere::~FailHere() { tFailing = false; }

long FailuresHere() { return tFailures; }

}  // namespace failing_imports
