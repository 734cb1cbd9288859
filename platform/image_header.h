#pragma once
// The headers of a PE image, read from its first bytes: as its file holds
// them and as the loader maps them at the image's base. The DOS header
// points at the PE signature, which the COFF file header and the optional
// header follow. Portable: the symbols read module files with it, the
// Windows code loaded images.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/compiler.h"

namespace platform {

// What an image's headers are read from: its first page, which the loader
// maps at every image's base and in which the linkers put the DOS, file and
// optional headers.
constexpr std::size_t kImageHeaderSpan = 4096;

constexpr std::uint16_t kMachineAmd64 = 0x8664;

// Little-endian numbers, as PE and COFF files hold them.
TUPO_NEVER_INSTRUMENT inline std::uint16_t LittleEndian16(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
TUPO_NEVER_INSTRUMENT inline std::uint32_t LittleEndian32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

struct ImageHeader {
  // The file header.
  std::uint16_t machine = 0;
  std::uint16_t sectionCount = 0;
  std::uint32_t timeStamp = 0;    // the link's, which tells two builds apart
  std::uint32_t symbolTable = 0;  // file offset of the COFF symbol table; 0 without one
  std::uint32_t symbolCount = 0;  // its records, auxiliary ones included
  std::uint16_t optionalHeaderSize = 0;
  std::uint16_t characteristics = 0;
  // The optional header.
  bool pe32Plus = false;          // the 64-bit form
  std::uint32_t entryPoint = 0;   // from the image's base; 0 for a DLL without one
  std::uint32_t imageSize = 0;    // what the loader maps, from the base
  std::uint32_t checksum = 0;
  // The exception directory (PE32+ only): the unwind table's place from the
  // image's base and its size in bytes; both 0 when the image has none.
  std::uint32_t unwindTable = 0;
  std::uint32_t unwindTableSize = 0;
  // Where the section table begins, from the image's start.
  std::uint64_t sectionTableAt = 0;
};

// Reads the headers of the image whose first `size` bytes are at `bytes`.
// False, `header` untouched, unless the bytes begin with "MZ", the PE
// signature is where the DOS header says, and the file header and the whole
// optional header (as long as the file header says, and at least up to the
// checksum) lie inside the `size` bytes. Nothing outside them is read.
TUPO_NEVER_INSTRUMENT inline bool ReadImageHeader(const unsigned char* bytes, std::size_t size,
                                                  ImageHeader& header) {
  constexpr std::size_t kDosHeaderSize = 64, kSignatureSize = 4, kFileHeaderSize = 20;
  constexpr std::size_t kPeOffsetAt = 0x3C;
  constexpr std::uint16_t kMagic32 = 0x10B, kMagic64 = 0x20B;
  // Offsets in the optional header; the same in both forms up to the checksum.
  constexpr std::size_t kEntryPointAt = 16, kImageSizeAt = 56, kChecksumAt = 64, kThroughChecksum = 68;
  constexpr std::size_t kDirectoryCountAt = 108, kDirectoriesAt = 112, kExceptionDirectory = 3;

  if (bytes == nullptr || size < kDosHeaderSize || bytes[0] != 'M' || bytes[1] != 'Z') return false;
  const std::uint64_t signatureAt = LittleEndian32(bytes + kPeOffsetAt);
  const std::uint64_t optionalAt = signatureAt + kSignatureSize + kFileHeaderSize;
  if (optionalAt > size || std::memcmp(bytes + signatureAt, "PE\0\0", kSignatureSize) != 0) return false;

  ImageHeader read;
  const unsigned char* file = bytes + signatureAt + kSignatureSize;
  read.machine = LittleEndian16(file);
  read.sectionCount = LittleEndian16(file + 2);
  read.timeStamp = LittleEndian32(file + 4);
  read.symbolTable = LittleEndian32(file + 8);
  read.symbolCount = LittleEndian32(file + 12);
  read.optionalHeaderSize = LittleEndian16(file + 16);
  read.characteristics = LittleEndian16(file + 18);
  if (read.optionalHeaderSize < kThroughChecksum || read.optionalHeaderSize > size - optionalAt) return false;

  const unsigned char* optional = bytes + optionalAt;
  const std::uint16_t magic = LittleEndian16(optional);
  if (magic != kMagic32 && magic != kMagic64) return false;
  read.pe32Plus = magic == kMagic64;
  read.entryPoint = LittleEndian32(optional + kEntryPointAt);
  read.imageSize = LittleEndian32(optional + kImageSizeAt);
  read.checksum = LittleEndian32(optional + kChecksumAt);
  const std::size_t exceptionAt = kDirectoriesAt + 8 * kExceptionDirectory;
  if (read.pe32Plus && read.optionalHeaderSize >= exceptionAt + 8 &&
      LittleEndian32(optional + kDirectoryCountAt) > kExceptionDirectory) {
    read.unwindTable = LittleEndian32(optional + exceptionAt);
    read.unwindTableSize = LittleEndian32(optional + exceptionAt + 4);
  }
  read.sectionTableAt = optionalAt + read.optionalHeaderSize;
  header = read;
  return true;
}

}  // namespace platform
