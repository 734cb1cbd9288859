/*
 * Finds the loaded module that holds an address and opens its file on disk for reading.
 * OpenModuleFile takes the base, size and path from the loader's records, wraps the opened handle
 * in a reader, and returns it only if SameImage finds the file's headers equal to those in memory.
 * A file replaced by a different build since the load is thus refused.
 */
#include "platform/module_file.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/image_header.h"
#include "platform/win/module_tracking.h"

namespace platform {

namespace {

class WindowsModuleFile : public ModuleFile {
 public:
  WindowsModuleFile(HANDLE file, std::uint64_t size) : file_(file), size_(size) {}
  ~WindowsModuleFile() override { CloseHandle(file_); }
  std::uint64_t Size() const override { return size_; }
  // All or nothing: a range that runs past the end of the file returns false, though the buffer
  // may already be partly filled. A size of 0 succeeds without a read.
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) override {
    auto* to = static_cast<unsigned char*>(buffer);
    while (size > 0) {
      // The offset travels with each read, split in two halves: 0x100000010 becomes Offset 0x10
      // and OffsetHigh 1.
      OVERLAPPED at = {};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      // ReadFile counts in 32 bits, so 2.5 GiB is read as 1, 1 and 0.5 GiB.
      const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      DWORD got = 0;
      if (!ReadFile(file_, to, chunk, &got, &at) || got == 0) return false;
      to += got;
      offset += got;
      size -= got;
    }
    return true;
  }

 private:
  HANDLE file_;
  std::uint64_t size_;
};

// Whether the file's headers are those of the image loaded at `base`: the
// file header (machine, sections, time stamp, symbol table, optional-header
// size, characteristics) and the optional header's entry point, image size
// and checksum. The loaded ones are read through the system, which fails
// instead of faulting should the module be unloaded meanwhile.
bool SameImage(ModuleFile& file, std::uint64_t base) {
  unsigned char fromFile[kImageHeaderSpan], loaded[kImageHeaderSpan];
  const std::size_t fileBytes = static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), kImageHeaderSpan));
  SIZE_T got = 0;
  if (!file.Read(0, fromFile, fileBytes) ||
      !ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(base), loaded, sizeof(loaded), &got) ||
      got != sizeof(loaded))
    return false;
  ImageHeader a, b;
  if (!ReadImageHeader(fromFile, fileBytes, a) || !ReadImageHeader(loaded, sizeof(loaded), b)) return false;
  return a.machine == b.machine && a.sectionCount == b.sectionCount && a.timeStamp == b.timeStamp &&
         a.symbolTable == b.symbolTable && a.symbolCount == b.symbolCount &&
         a.optionalHeaderSize == b.optionalHeaderSize && a.characteristics == b.characteristics &&
         a.entryPoint == b.entryPoint && a.imageSize == b.imageSize && a.checksum == b.checksum;
}

}  // namespace

std::unique_ptr<ModuleFile> OpenModuleFile(std::uint64_t address, std::uint64_t& base, std::uint64_t& size) {
  std::wstring path;
  if (!win::LoadedModuleOf(address, base, size, path)) {
    // LoadedModuleOf may have set both before copying the path ran out of memory.
    base = size = 0;
    return nullptr;
  }
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER fileSize;
  if (!GetFileSizeEx(handle, &fileSize)) {
    CloseHandle(handle);
    return nullptr;
  }
  std::unique_ptr<ModuleFile> file;
  try {
    // From here the reader owns the handle; if the allocation throws, it is still ours to close.
    file.reset(new WindowsModuleFile(handle, static_cast<std::uint64_t>(fileSize.QuadPart)));
  } catch (...) {
    CloseHandle(handle);
    return nullptr;
  }
  // The reader's destructor closes the file; base and size keep the module's values.
  if (!SameImage(*file, base)) return nullptr;
  return file;
}

}  // namespace platform
