#pragma once
// The file a loaded module came from, opened for reading, and checked to be
// that module's image still. Needs no lock.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// A module's file, open for reading: the parts of an image that the loader
// does not map (its own symbol table) are read from it. Needs no lock.
class ModuleFile {
 public:
  virtual ~ModuleFile() = default;
  virtual std::uint64_t Size() const = 0;
  // False unless all `size` bytes at `offset` were read.
  virtual bool Read(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// The module loaded now that holds `address`: its base and size, and the
// file it was loaded from, opened. Null when no module holds the address
// (base and size then 0), or its file cannot be opened or is no longer the
// file that was loaded (its headers differ from the loaded image's).
std::unique_ptr<ModuleFile> OpenModuleFile(std::uint64_t address, std::uint64_t& base, std::uint64_t& size);

}  // namespace platform
