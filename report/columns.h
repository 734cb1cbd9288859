#pragma once
// The column model of the report bodies: one table per report of the
// columns in their order, with heading, width and the option bits that show
// them. The heading row and every data row walk the same table, so the two
// cannot disagree.
#include <cstddef>
#include <cstdint>

#include "report/report_file.h"

// What the cells of a column show.
enum class CellValue {
  Count,
  Recursions,
  SelfTicks,
  SelfTicksPerCall,
  SelfTime,
  SelfPercent,
  HierTicks,
  HierTime,
  HierPercent,
  Hits,
  Depth,  // a node's depth in a call tree
  Names,  // the cells WriteNameCells writes: "Address", "Function", "Module"
};

struct Column {
  const char* heading;
  int width;
  std::uint32_t shownWhen;  // every one of these option bits must be set; 0: always
  CellValue value;
};

inline bool Shown(std::uint32_t shownWhen, std::uint32_t flags) { return (flags & shownWhen) == shownWhen; }

// The heading of every column `flags` shows, in its width and followed by a
// tab, then the line end.
template <std::size_t N>
void WriteHeadingRow(ReportWriter& out, const Column (&columns)[N], std::uint32_t flags) {
  for (const Column& column : columns)
    if (Shown(column.shownWhen, flags)) out.Cell(column.heading, column.width);
  out.EndLine();
}
