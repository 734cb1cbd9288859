#pragma once
// The polling report: the polling summary, the module list, a heading and
// one row per sampled address.
#include <cstdint>
#include <vector>

#include "sampling/hit_table.h"

// The Sampler's counters the summary prints.
struct PollSummary {
  std::uint32_t starts = 0;        // "starts"
  std::uint32_t samples = 0;       // "total hits": sampling passes
  std::uint32_t activeMillis = 0;  // "millisecs"
};

// Writes the report to `path`, one row per entry in the given order. 1 when
// it was written; 0 when the file cannot be opened (nothing is then created),
// when a write, a flush or the close failed, or memory ran out while writing.
int WritePollReport(const wchar_t* path, const PollSummary& summary, const std::vector<HitEntry>& entries);
