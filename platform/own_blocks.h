#pragma once
// The ending piece's own blocks (platform/ending.h), one allocator for
// every platform over two calls of each platform's own: address space
// reserved, and pages of it made memory.
#include <cstddef>

namespace platform {
namespace own_blocks {

// Reserves `bytes` of address space that is no memory yet; null when the
// system gives none.
char* ReserveAddressSpace(std::size_t bytes);
// Makes `bytes` from `at` (inside what was reserved) readable and writable
// memory; false when the system will not.
bool CommitPages(char* at, std::size_t bytes);

}  // namespace own_blocks
}  // namespace platform
