#pragma once
// What a report row's name cells say of one address: the function, its
// module and its source position, as text in the code page the report is
// written in. The report lays the cells out; nothing here writes.
#include <cstdint>
#include <string>

#include "platform/debug_help.h"
#include "symbols/symbol_caches.h"

struct NameTexts {
  bool named = false;              // the library knows the containing symbol
  std::string function;            // its name (a conversion may yield no text)
  std::uint64_t displacement = 0;  // of the address from the symbol's start
  std::string module;              // empty when unknown or not asked for
  std::string file;                // source file; empty when unknown or not asked for
  std::uint32_t line = 0;          // source line; 0 when unknown or not asked for
};

// Resolves `address` through the caches, the module and source position
// only `withModule`, and converts every text to the host's report code page,
// which is asked afresh for each address (outside gSymbolLock).
NameTexts NameTextsOf(SymbolCaches& caches, platform::ProcessHandle process, std::uint64_t address,
                      bool withModule);
// The same in `codePage` whatever the host's policy says (0: the host's
// report code page, as above).
NameTexts NameTextsOf(SymbolCaches& caches, platform::ProcessHandle process, std::uint64_t address,
                      bool withModule, std::uint32_t codePage);
