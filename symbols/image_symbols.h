#pragma once
// Function names from a module's own symbol table: the COFF symbol table
// that GNU ld leaves in the images it links (MinGW GCC's executables and
// DLLs), with the linkage names of every function, global and static. The
// loader does not map it, so it is read from the module's file. MSVC's
// linker writes none (its names are in the PDB file the debug-help library
// reads).
//
// A function of a library built with a section of its own per function
// whose own symbol was stripped (libstdc++'s file-local functions) is known
// by its section's symbol, `.text$name`. Every section's symbol also ends
// the function before it, and so does the image's unwind table (.pdata),
// which holds every function's exact extent: an address is never named
// after a symbol whose function ended before it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/module_file.h"

// A module's functions by address, read once from its file.
class ImageSymbols {
 public:
  // Reads the table of the image file `file`; empty when the file is not a
  // 64-bit PE image or has no symbol table, or a read fails. Only what the
  // table says about code sections is kept.
  static ImageSymbols Read(platform::ModuleFile& file);

  bool empty() const { return functions_.empty(); }
  // Named functions and sections that begin code of no name.
  std::size_t size() const { return functions_.size(); }

  // The function whose code holds the image offset `rva`: its linkage name
  // and the distance of `rva` from its start. False outside every function
  // (before the first one of a code section, past the end of its section's
  // code, in a section without a name, or where the unwind table says that
  // the nearest function before `rva` has ended or another has begun).
  bool Find(std::uint64_t rva, std::string_view& linkageName, std::uint64_t& displacement) const;

  // The extent [begin, end) of the function that holds `rva` by the image's
  // unwind table. False when the table has no function there (or the image
  // has no table).
  bool UnwoundFunction(std::uint64_t rva, std::uint64_t& begin, std::uint64_t& end) const;
  bool HasUnwindTable() const { return !unwound_.empty(); }

 private:
  static constexpr std::uint32_t kNoName = 0xFFFFFFFFu;
  struct Function {
    std::uint32_t rva;   // start, from the image's base
    std::uint32_t end;   // first offset after its code: the next function, or its section's end
    std::uint32_t name;  // offset of its linkage name (zero-terminated) in names_; kNoName for a
                         // section that names no function
  };
  struct Extent {
    std::uint32_t begin, end;
  };
  std::vector<Function> functions_;  // by rva, one per rva
  std::vector<Extent> unwound_;      // by begin
  std::string names_;
};

// `linkageName` as a C++ toolchain prints it (`nm -C`, `c++filt`): the
// Itanium ABI's mangled names demangled by the standard library, with
// scope, template arguments, parameters and qualifiers; any other name as
// it is. Empty text stays empty.
std::string DemangledName(std::string_view linkageName);

// UTF-8 text (GCC writes names in UTF-8) widened; text that is not UTF-8 is
// read in the process's ANSI code page.
std::wstring WidenName(const std::string& text);
