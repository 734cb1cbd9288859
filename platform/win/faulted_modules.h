#pragma once
// Modules the debug-help library faulted on (Windows only): after a fault
// inside a question about an address, the module that holds it is asked
// nothing more while the same image stays loaded there. Under gSymbolLock.
#include <cstdint>

namespace platform {
namespace win {

// Whether the library may be asked about `address`, or a walk step through
// code there: the library is not given up, and the address is in no module
// it faulted on.
bool MayAsk(std::uint64_t address);
// A question about `address` (or a walk step from code there) faulted
// inside the library.
void RememberFault(std::uint64_t address);
// At the unload, with the session: every module is asked again.
void ForgetFaultedModules();

}  // namespace win
}  // namespace platform
