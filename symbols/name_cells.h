#pragma once
// The name cells of one report row: the address, the function and the
// module with its source position, in the host's report code page.
#include <cstdint>

#include "platform/debug_help.h"
#include "report/report_file.h"
#include "symbols/symbol_caches.h"

// Resolves `address` through the caches and writes the "Address" cell
// (FMT_ADDRESS), the "Function" cell and the "Module" cell (FMT_MODULE; an
// empty cell otherwise), each ended by a tab, and no line end. A function
// without a name shows its address, unless the address cell is written.
void WriteNameCells(ReportWriter& out, platform::ProcessHandle process, std::uint64_t address,
                    SymbolCaches& caches);
