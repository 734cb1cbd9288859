#pragma once
// The loaded image that holds an address, from the system's view of the
// memory and the image's own header (Windows only).
#include <windows.h>

#include <cstdint>

#include "platform/compiler.h"
#include "platform/image_header.h"

namespace platform {
namespace win {

struct ImageRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;        // first address after the image
  std::uint32_t timeStamp = 0;  // the image header's, which tells two builds apart
};

TUPO_NEVER_INSTRUMENT inline bool QueryImage(std::uint64_t address, ImageRange& range) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)) != sizeof(info)) return false;
  if (info.Type != MEM_IMAGE || info.State != MEM_COMMIT || info.AllocationBase == nullptr) return false;
  auto* base = static_cast<const unsigned char*>(info.AllocationBase);
  ImageHeader header;
  if (!ReadImageHeader(base, kImageHeaderSpan, header) || !header.pe32Plus) return false;
  range.start = reinterpret_cast<std::uint64_t>(base);
  range.end = range.start + header.imageSize;
  range.timeStamp = header.timeStamp;
  return true;
}

}  // namespace win
}  // namespace platform
