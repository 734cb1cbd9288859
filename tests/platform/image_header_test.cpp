// The reader of image headers on the PE files the Windows build makes, each
// field against what the toolchain's objdump says of the file, and on cut
// and damaged copies of their headers (natively, with the sanitizers: a read
// past the given bytes fails the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/image_header.h"

namespace {

using platform::ImageHeader;
using platform::kImageHeaderSpan;
using platform::ReadImageHeader;

const std::string kBin = TUPO_WINDOWS_BIN;
// A DLL of the product, an instrumented test DLL, an instrumented program.
const char* const kImages[] = {"tupo.dll", "full_names.dll", "demo.exe"};

// The file's first `limit` bytes, or all of it.
std::vector<unsigned char> FileBytes(const std::string& path, std::size_t limit = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<unsigned char> bytes(std::min<std::size_t>(in ? static_cast<std::size_t>(in.tellg()) : 0, limit));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string Run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, got);
  pclose(pipe);
  return output;
}

// objdump's view of an image: its private headers, sections and symbols.
struct Dumped {
  bool amd64 = false;
  bool pe32Plus = false;
  std::uint32_t timeStamp = 0, entryPoint = 0, imageSize = 0, checksum = 0, characteristics = 0;
  std::uint32_t unwindTable = 0, unwindTableSize = 0;
  std::uint32_t sections = 0, symbols = 0;
  std::string firstSection;
};

std::istringstream Objdump(const char* what, const std::string& path) {
  // The time stamp is printed as a date in the local time zone.
  return std::istringstream(Run(std::string("TZ=UTC x86_64-w64-mingw32-objdump ") + what + " '" + path + "' 2>&1"));
}

Dumped Objdump(const std::string& path) {
  Dumped dumped;
  unsigned long long value = 0, size = 0;
  unsigned index = 0, auxiliary = 0;
  char name[64];
  std::istringstream headers = Objdump("-p", path);
  for (std::string line; std::getline(headers, line);) {
    if (line.find("file format pei-x86-64") != std::string::npos) dumped.amd64 = true;
    if (line.rfind("Magic", 0) == 0) dumped.pe32Plus = line.find("020b") != std::string::npos;
    if (std::sscanf(line.c_str(), "AddressOfEntryPoint %llx", &value) == 1) dumped.entryPoint = value;
    if (std::sscanf(line.c_str(), "SizeOfImage %llx", &value) == 1) dumped.imageSize = value;
    if (std::sscanf(line.c_str(), "CheckSum %llx", &value) == 1) dumped.checksum = value;
    if (std::sscanf(line.c_str(), "Characteristics 0x%llx", &value) == 1) dumped.characteristics = value;
    if (std::sscanf(line.c_str(), "Entry 3 %llx %llx Exception Directory", &value, &size) == 2) {
      dumped.unwindTable = value;
      dumped.unwindTableSize = size;
    }
    if (line.rfind("Time/Date", 0) == 0) {
      std::tm date = {};
      if (strptime(line.c_str() + line.find_first_not_of("\t ", 9), "%a %b %d %H:%M:%S %Y", &date))
        dumped.timeStamp = static_cast<std::uint32_t>(timegm(&date));
    }
  }
  // "  0 .text         000013b8  0000000338ed1000 ..."
  std::istringstream sections = Objdump("-h", path);
  for (std::string line; std::getline(sections, line);) {
    if (std::sscanf(line.c_str(), " %u %63s %llx", &index, name, &value) == 3 && index == dumped.sections) {
      if (dumped.sections == 0) dumped.firstSection = name;
      ++dumped.sections;
    }
  }
  // "[949](sec  6)(fl 0x00)(ty    0)(scl   2) (nx 0) 0x... name": the
  // table's last record and its auxiliary ones give the count.
  std::istringstream symbols = Objdump("-t", path);
  for (std::string line; std::getline(symbols, line);) {
    const std::size_t nx = line.find("(nx ");
    if (std::sscanf(line.c_str(), "[%u]", &index) == 1 && nx != std::string::npos &&
        std::sscanf(line.c_str() + nx, "(nx %u)", &auxiliary) == 1)
      dumped.symbols = index + 1 + auxiliary;
  }
  return dumped;
}

TEST(ImageHeader, RealImagesReadAsObjdumpReadsThem) {
  for (const char* image : kImages) {
    SCOPED_TRACE(image);
    const std::string path = kBin + "/" + image;
    const std::vector<unsigned char> file = FileBytes(path);
    ASSERT_GT(file.size(), kImageHeaderSpan) << path << ": the Windows build makes it (make windows)";
    const Dumped dumped = Objdump(path);
    ASSERT_TRUE(dumped.amd64) << "objdump does not read " << path;

    ImageHeader header;
    ASSERT_TRUE(ReadImageHeader(file.data(), kImageHeaderSpan, header));
    EXPECT_EQ(header.machine, platform::kMachineAmd64);
    EXPECT_EQ(header.sectionCount, dumped.sections);
    EXPECT_EQ(header.timeStamp, dumped.timeStamp);
    EXPECT_EQ(header.symbolCount, dumped.symbols);
    EXPECT_EQ(header.characteristics, dumped.characteristics);
    EXPECT_TRUE(header.pe32Plus);
    EXPECT_EQ(header.entryPoint, dumped.entryPoint);
    EXPECT_EQ(header.imageSize, dumped.imageSize);
    EXPECT_EQ(header.checksum, dumped.checksum);
    EXPECT_EQ(header.unwindTable, dumped.unwindTable);
    EXPECT_EQ(header.unwindTableSize, dumped.unwindTableSize);
    EXPECT_NE(header.unwindTable, 0u);
    // The optional header's size puts the section table where its first
    // section's name is.
    ASSERT_LT(header.sectionTableAt + 8, file.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[header.sectionTableAt])), dumped.firstSection);
    // GNU ld puts the symbols at the file's end, followed by the string
    // table, whose first word is its size.
    const std::uint64_t strings = header.symbolTable + std::uint64_t{header.symbolCount} * 18;
    ASSERT_LE(strings + 4, file.size());
    EXPECT_EQ(strings + platform::LittleEndian32(&file[strings]), file.size());
  }
}

// The first `size` bytes of `file`, in memory of exactly their size.
std::unique_ptr<unsigned char[]> Cut(const std::vector<unsigned char>& file, std::size_t size) {
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]);
  std::memcpy(bytes.get(), file.data(), size);
  return bytes;
}

TEST(ImageHeader, CutHeadersAreRefusedWithoutAReadPastTheirEnd) {
  const std::vector<unsigned char> file = FileBytes(kBin + "/tupo.dll", kImageHeaderSpan);
  ASSERT_EQ(file.size(), kImageHeaderSpan);
  ImageHeader whole;
  ASSERT_TRUE(ReadImageHeader(file.data(), kImageHeaderSpan, whole));
  // Every length up to the section table, the last one whole.
  for (std::size_t size = 0; size <= whole.sectionTableAt; ++size) {
    SCOPED_TRACE(size);
    const auto bytes = Cut(file, size);
    ImageHeader header;
    header.checksum = 12345;
    const bool read = ReadImageHeader(bytes.get(), size, header);
    EXPECT_EQ(read, size == whole.sectionTableAt);
    EXPECT_EQ(header.checksum, read ? whole.checksum : 12345u);
  }
  EXPECT_FALSE(ReadImageHeader(nullptr, 0, whole));
}

TEST(ImageHeader, DamagedHeaders) {
  const std::vector<unsigned char> good = FileBytes(kBin + "/tupo.dll", kImageHeaderSpan);
  ASSERT_EQ(good.size(), kImageHeaderSpan);
  ImageHeader original;
  ASSERT_TRUE(ReadImageHeader(good.data(), good.size(), original));
  const std::uint32_t pe = platform::LittleEndian32(&good[0x3C]);
  const std::uint32_t optional = pe + 24;
  constexpr std::uint32_t kSizeAt = 16 + 4;  // the optional header's size, in the file header
  constexpr std::uint32_t kExceptionAt = 112 + 3 * 8;

  struct Case {
    const char* what;
    std::uint32_t at;
    std::uint32_t value;
    int width;             // bytes written, little-endian
    bool read;             // whether it still reads
    bool unwindTable;      // and finds the unwind table
    bool pe32Plus;
  };
  const Case cases[] = {
      {"no MZ", 0, 'X', 1, false, false, false},
      {"PE signature at the start", 0x3C, 0, 4, false, false, false},
      {"PE signature past the span", 0x3C, kImageHeaderSpan - 2, 4, false, false, false},
      {"file header past the span", 0x3C, kImageHeaderSpan - 20, 4, false, false, false},
      {"PE offset that wraps", 0x3C, 0xFFFFFFFC, 4, false, false, false},
      {"signature", pe + 3, 'X', 1, false, false, false},
      {"optional header short of its checksum", pe + kSizeAt, 67, 2, false, false, false},
      {"optional header past the span", pe + kSizeAt, 0xFFFF, 2, false, false, false},
      {"optional header's magic", optional, 0x10C, 2, false, false, false},
      {"optional header up to its checksum", pe + kSizeAt, 68, 2, true, false, true},
      {"optional header ends inside the exception directory", pe + kSizeAt, kExceptionAt + 4, 2, true, false, true},
      {"optional header ends with the exception directory", pe + kSizeAt, kExceptionAt + 8, 2, true, true, true},
      {"three directories", optional + 108, 3, 4, true, false, true},
      {"PE32 form", optional, 0x10B, 2, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bytes = good;
    for (int i = 0; i < c.width; ++i) bytes[c.at + i] = static_cast<unsigned char>(c.value >> (8 * i));
    ImageHeader header;
    header.machine = 1;
    ASSERT_EQ(ReadImageHeader(bytes.data(), bytes.size(), header), c.read);
    if (!c.read) {
      EXPECT_EQ(header.machine, 1) << "written although refused";
      continue;
    }
    EXPECT_EQ(header.pe32Plus, c.pe32Plus);
    EXPECT_EQ(header.unwindTable, c.unwindTable ? original.unwindTable : 0u);
    EXPECT_EQ(header.unwindTableSize, c.unwindTable ? original.unwindTableSize : 0u);
    EXPECT_EQ(header.timeStamp, original.timeStamp);
    EXPECT_EQ(header.imageSize, original.imageSize);
    EXPECT_EQ(header.checksum, original.checksum);
    EXPECT_EQ(header.sectionTableAt, optional + header.optionalHeaderSize);
  }
}

}  // namespace
