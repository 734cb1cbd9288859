#pragma once
// Makes a loaded module's own allocations fail, whatever allocator its code
// calls: its imports of the C runtime's malloc, calloc and realloc and of
// the system's HeapAlloc are replaced with ones that fail on the threads that
// ask for it and pass everything else on. Only the module's own calls go
// through them; the host's and the system's allocations go on as before.
#include <windows.h>

namespace failing_imports {

// Replaces `module`'s imports (again after each load of it); false when one
// of them is not there.
bool Install(HMODULE module);

// Which of the module's allocations fail.
enum class Allocations {
  kAll,
  kCRuntime,  // malloc, calloc and realloc; HeapAlloc goes on
};

// While one lives, the module's allocations on the calling thread fail.
class FailHere {
 public:
  explicit FailHere(Allocations which = Allocations::kAll);
  ~FailHere();
  FailHere(const FailHere&) = delete;
  FailHere& operator=(const FailHere&) = delete;
};

// How many allocations failed on the calling thread, in all.
long FailuresHere();

}  // namespace failing_imports
