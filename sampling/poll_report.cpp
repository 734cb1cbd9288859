// DumpPoll: the polling summary, the module list, a heading and one row per
// sampled address in the hit table's walk order.
#include <cstdint>
#include <new>
#include <vector>

#include "control/profiler_state.h"
#include "report/report_file.h"
#include "sampling/hit_table.h"
#include "sampling/sampler.h"
#include "symbols/name_cells.h"
#include "symbols/symbol_caches.h"
#include "tupo.h"

namespace {

struct HeadingCell {
  const char* text;
  int width;
  int shownWhen;  // 0: always
};

// The name columns' cells come from WriteNameCells, which follows the same
// two options.
constexpr HeadingCell kHeading[] = {
    {"Hits", 5, 0},
    {"Address", 16, FMT_ADDRESS},
    {"Function", 8, 0},
    {"Module", 6, FMT_MODULE},
};

void SummaryLine(ReportWriter& out, const char* label, std::uint32_t value) {
  out.Text(label);
  out.Tab();
  out.Integer(static_cast<std::int32_t>(value));  // 2^31 and more print negative
  out.EndLine();
}

}  // namespace

int DumpPoll(const wchar_t* path) {
  if (PollState() != POLL_STOPPED) return 0;
  try {
    Sampler* sampler = gSampler;
    // Paused, and no pass books any more: the table holds still while it
    // is read.
    if (sampler != nullptr) sampler->Pause();

    // Read into the array before the file is opened, so that running out of
    // memory for it leaves no file behind.
    std::vector<HitEntry> entries;
    if (sampler != nullptr) {
      entries.resize(CountEntries(*sampler));
      entries.resize(CollectEntries(*sampler, static_cast<std::uint32_t>(entries.size()), entries.data()));
    }

    std::unique_ptr<ReportWriter> out = OpenReportFile(path);
    if (!out) return 0;  // nothing discarded, whatever FMT_CLEAR says

    if (FormatHas(FMT_HEADER)) {
      WriteCommonHeader(*out, "Polling summary");
      SummaryLine(*out, "starts", sampler != nullptr ? sampler->starts : 0);
      SummaryLine(*out, "total hits", sampler != nullptr ? sampler->samples : 0);
      SummaryLine(*out, "total addrs", static_cast<std::uint32_t>(entries.size()));
      SummaryLine(*out, "millisecs", sampler != nullptr ? sampler->activeMillis : 0);
    }
    if (FormatHas(FMT_MODULES)) WriteModuleList(*out);

    for (const HeadingCell& cell : kHeading)
      if (cell.shownWhen == 0 || FormatHas(cell.shownWhen)) out->Cell(cell.text, cell.width);
    out->EndLine();

    SymbolCaches caches;
    for (const HitEntry& entry : entries) {
      out->Unsigned(static_cast<std::uint32_t>(entry.hits), 5);
      out->Tab();
      WriteNameCells(*out, gSymProcess, entry.address, caches);
      out->EndLine();
    }

    if (FormatHas(FMT_CLEAR)) {
      DiscardSampler();
      SetPollState(POLL_IDLE);
    }
    return 1;
  } catch (const std::bad_alloc&) {
    // The report is incomplete: not reported as written, and the data stays
    // to be dumped again.
    return 0;
  }
}
