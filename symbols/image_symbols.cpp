#include "symbols/image_symbols.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/host.h"
#include "platform/image_header.h"

namespace {

using platform::LittleEndian16;
using platform::LittleEndian32;

// The COFF layouts, as the files hold them.
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 18;
constexpr std::uint32_t kSectionCode = 0x00000020;     // IMAGE_SCN_CNT_CODE
constexpr std::uint32_t kSectionExecute = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE
constexpr std::uint16_t kTypeFunction = 0x20;          // DTYPE_FUNCTION in the derived-type bits
constexpr std::uint8_t kClassExternal = 2;
constexpr std::uint8_t kClassStatic = 3;
// PE's own limit of sections.
constexpr std::uint32_t kMostSections = 96;

// Reads `size` bytes at `offset`, refusing what lies beyond the file's end
// before any memory is taken for it.
bool ReadAt(platform::ModuleFile& file, std::uint64_t offset, std::uint64_t size, std::vector<unsigned char>& bytes) {
  if (offset > file.Size() || size > file.Size() - offset) return false;
  bytes.resize(static_cast<std::size_t>(size));
  return size == 0 || file.Read(offset, bytes.data(), static_cast<std::size_t>(size));
}

struct Section {
  std::uint32_t start, end;  // image offsets of its code
  bool code;
  std::uint32_t rawSize, rawOffset;  // its bytes in the file
};

// What a symbol at an address says, best first: a global function, a static
// one, a section named for its one function (`.text$name`), a section of no
// name (`.text`: one object file's code), which ends the function before it.
enum Rank : std::uint8_t { kGlobal, kStatic, kNamedSection, kSection };

struct Candidate {
  std::uint32_t rva;
  std::uint32_t end;
  std::uint8_t rank;
  std::uint32_t order;
  std::uint32_t name;
};

// The prefix of a section whose name continues with the one function it
// holds (GCC's -ffunction-sections and COMDAT sections on PE).
constexpr std::string_view kFunctionSection = ".text$";

constexpr std::size_t kRuntimeFunctionSize = 12;

// The unwind table's functions, by begin; none when the image has no table
// or it cannot be read.
template <typename Extent>
std::vector<Extent> ReadUnwindTable(platform::ModuleFile& file, const platform::ImageHeader& header,
                                    const std::vector<Section>& sections) {
  std::vector<Extent> extents;
  const std::uint32_t rva = header.unwindTable, size = header.unwindTableSize;
  if (rva == 0 || size < kRuntimeFunctionSize) return extents;
  for (const Section& section : sections) {
    if (rva < section.start || rva - section.start >= section.rawSize ||
        size > section.rawSize - (rva - section.start))
      continue;
    std::vector<unsigned char> bytes;
    if (!ReadAt(file, std::uint64_t{section.rawOffset} + (rva - section.start), size, bytes)) return extents;
    for (std::size_t at = 0; at + kRuntimeFunctionSize <= bytes.size(); at += kRuntimeFunctionSize) {
      const std::uint32_t begin = LittleEndian32(&bytes[at]), end = LittleEndian32(&bytes[at + 4]);
      if (begin < end) extents.push_back(Extent{begin, end});
    }
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
    return extents;
  }
  return extents;
}

}  // namespace

ImageSymbols ImageSymbols::Read(platform::ModuleFile& file) {
  ImageSymbols symbols;
  std::vector<unsigned char> bytes;
  platform::ImageHeader header;
  if (!ReadAt(file, 0, std::min<std::uint64_t>(file.Size(), platform::kImageHeaderSpan), bytes) ||
      !platform::ReadImageHeader(bytes.data(), bytes.size(), header) || header.machine != platform::kMachineAmd64)
    return symbols;
  const std::uint32_t sectionCount = header.sectionCount;
  const std::uint32_t symbolTable = header.symbolTable;
  const std::uint32_t symbolCount = header.symbolCount;
  if (symbolTable == 0 || symbolCount == 0 || sectionCount > kMostSections) return symbols;

  if (!ReadAt(file, header.sectionTableAt, std::uint64_t{sectionCount} * kSectionHeaderSize, bytes)) return symbols;
  std::vector<Section> sections(sectionCount);
  for (std::uint32_t i = 0; i < sectionCount; ++i) {
    const unsigned char* at = &bytes[i * kSectionHeaderSize];
    const std::uint32_t virtualSize = LittleEndian32(at + 8), start = LittleEndian32(at + 12);
    const std::uint32_t rawSize = LittleEndian32(at + 16), rawOffset = LittleEndian32(at + 20);
    const std::uint32_t characteristics = LittleEndian32(at + 36);
    const std::uint64_t end = std::uint64_t{start} + (virtualSize != 0 ? virtualSize : rawSize);
    sections[i] = Section{start, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFFu)),
                          (characteristics & (kSectionCode | kSectionExecute)) != 0, rawSize, rawOffset};
  }
  symbols.unwound_ = ReadUnwindTable<Extent>(file, header, sections);

  // The string table follows the symbols; its first four bytes give its size.
  const std::uint64_t stringTable = symbolTable + std::uint64_t{symbolCount} * kSymbolSize;
  std::vector<unsigned char> table;
  if (!ReadAt(file, symbolTable, std::uint64_t{symbolCount} * kSymbolSize, table)) return symbols;
  std::vector<unsigned char> strings;
  std::uint32_t stringBytes = 0;
  if (ReadAt(file, stringTable, 4, strings)) stringBytes = LittleEndian32(strings.data());
  if (stringBytes < 4 || !ReadAt(file, stringTable, stringBytes, strings)) strings.assign(4, 0);  // short names only

  std::vector<Candidate> candidates;
  std::string& names = symbols.names_;
  for (std::uint32_t i = 0; i < symbolCount; ++i) {
    const unsigned char* at = &table[std::size_t{i} * kSymbolSize];
    const std::uint8_t auxiliary = at[17];
    const std::uint32_t value = LittleEndian32(at + 8);
    const auto sectionNumber = static_cast<std::int16_t>(LittleEndian16(at + 12));
    const std::uint16_t type = LittleEndian16(at + 14);
    const std::uint8_t storage = at[16];
    const std::uint32_t index = i;
    i += auxiliary;  // the auxiliary records that follow belong to this one
    // A section's own symbol: static, no type, with the section's auxiliary
    // record, at the start of what one object file gave the section.
    const bool sectionSymbol = storage == kClassStatic && type == 0 && auxiliary > 0;
    if (!sectionSymbol &&
        ((type & 0x30) != kTypeFunction || (storage != kClassExternal && storage != kClassStatic)))
      continue;
    if (sectionNumber < 1 || static_cast<std::uint32_t>(sectionNumber) > sectionCount) continue;
    const Section& section = sections[static_cast<std::uint32_t>(sectionNumber) - 1];
    const std::uint64_t rva = std::uint64_t{section.start} + value;
    if (!section.code || rva >= section.end) continue;

    std::string_view name;
    if (LittleEndian32(at) == 0) {
      const std::uint32_t offset = LittleEndian32(at + 4);
      if (offset < 4 || offset >= strings.size()) continue;
      const char* text = reinterpret_cast<const char*>(&strings[offset]);
      const void* zero = std::memchr(text, 0, strings.size() - offset);
      if (zero == nullptr) continue;  // not terminated inside the table
      name = std::string_view(text, static_cast<std::size_t>(static_cast<const char*>(zero) - text));
    } else {
      const char* text = reinterpret_cast<const char*>(at);
      const void* zero = std::memchr(text, 0, 8);
      name = std::string_view(text, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : 8);
    }
    if (name.empty()) continue;
    std::uint8_t rank = storage == kClassExternal ? kGlobal : kStatic;
    if (sectionSymbol) {
      if (name.compare(0, kFunctionSection.size(), kFunctionSection) == 0 && name.size() > kFunctionSection.size()) {
        name.remove_prefix(kFunctionSection.size());
        rank = kNamedSection;
      } else {
        rank = kSection;
      }
    }
    const std::uint32_t nameAt = rank == kSection ? kNoName : static_cast<std::uint32_t>(names.size());
    candidates.push_back(Candidate{static_cast<std::uint32_t>(rva), section.end, rank, index, nameAt});
    if (rank != kSection) {
      names.append(name.data(), name.size());
      names.push_back('\0');
    }
  }

  // By address; at one address the first global, else the first static, in
  // the table's order (a constructor's aliases demangle alike), else the
  // section's name.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rva != b.rva) return a.rva < b.rva;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.order < b.order;
  });
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0 && candidates[i].rva == candidates[i - 1].rva) continue;
    std::uint32_t end = candidates[i].end;
    for (std::size_t next = i + 1; next < candidates.size(); ++next)
      if (candidates[next].rva != candidates[i].rva) {
        if (candidates[next].rva < end) end = candidates[next].rva;
        break;
      }
    symbols.functions_.push_back(Function{candidates[i].rva, end, candidates[i].name});
  }
  return symbols;
}

bool ImageSymbols::Find(std::uint64_t rva, std::string_view& linkageName, std::uint64_t& displacement) const {
  auto after = std::upper_bound(functions_.begin(), functions_.end(), rva,
                                [](std::uint64_t value, const Function& function) { return value < function.rva; });
  if (after == functions_.begin()) return false;
  const Function& function = *(after - 1);
  if (rva >= function.end || function.name == kNoName) return false;
  std::uint64_t begin = 0, end = 0;
  if (UnwoundFunction(rva, begin, end)) {
    if (begin > function.rva) return false;  // a function without a symbol began after it
  } else if (UnwoundFunction(function.rva, begin, end) && rva >= end) {
    return false;  // its function has ended: padding, or code the table does not know
  }
  linkageName = std::string_view(names_.c_str() + function.name);
  displacement = rva - function.rva;
  return true;
}

bool ImageSymbols::UnwoundFunction(std::uint64_t rva, std::uint64_t& begin, std::uint64_t& end) const {
  auto after = std::upper_bound(unwound_.begin(), unwound_.end(), rva,
                                [](std::uint64_t value, const Extent& extent) { return value < extent.begin; });
  if (after == unwound_.begin()) return false;
  const Extent& extent = *(after - 1);
  if (rva >= extent.end) return false;
  begin = extent.begin;
  end = extent.end;
  return true;
}

std::string DemangledName(std::string_view linkageName) {
  const std::string name(linkageName);
  // Only the Itanium ABI's names: a C name such as `main` is no mangled
  // type name, which the demangler would otherwise try to read it as.
  if (name.compare(0, 2, "_Z") != 0) return name;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : name;
}

std::wstring WidenName(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t code = lead;
    std::size_t length = 1;
    if (lead >= 0x80) {
      if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
      } else {
        return platform::WidenFromAnsi(text.c_str());
      }
      if (i + length > text.size()) return platform::WidenFromAnsi(text.c_str());
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return platform::WidenFromAnsi(text.c_str());
        code = code << 6 | (next & 0x3F);
      }
      // Overlong forms, surrogates and values past Unicode are not UTF-8.
      if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
          (code >= 0xD800 && code <= 0xDFFF))
        return platform::WidenFromAnsi(text.c_str());
    }
    if (code >= 0x10000 && sizeof(wchar_t) == 2) {
      code -= 0x10000;
      wide.push_back(static_cast<wchar_t>(0xD800 | (code >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 | (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(code));
    }
    i += length;
  }
  return wide;
}
