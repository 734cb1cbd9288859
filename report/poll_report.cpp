#include "report/poll_report.h"

#include <new>

#include "report/columns.h"
#include "report/report_file.h"
#include "state/profiler_state.h"
#include "symbols/symbol_caches.h"

namespace {

constexpr Column kColumns[] = {
    {"Hits", 5, 0, CellValue::Hits},
    {"Address", 16, FMT_ADDRESS, CellValue::Names},
    {"Function", 8, 0, CellValue::Names},
    {"Module", 6, FMT_MODULE, CellValue::Names},
};

void SummaryLine(ReportWriter& out, const char* label, std::uint32_t value) {
  out.Text(label);
  out.Tab();
  out.Integer(static_cast<std::int32_t>(value));  // 2^31 and more print negative
  out.EndLine();
}

}  // namespace

int WritePollReport(const wchar_t* path, const PollSummary& summary, const std::vector<HitEntry>& entries) {
  try {
    std::unique_ptr<ReportWriter> out = OpenReportFile(path);
    if (!out) return 0;

    if (FormatHas(FMT_HEADER)) {
      WriteCommonHeader(*out, "Polling summary");
      SummaryLine(*out, "starts", summary.starts);
      SummaryLine(*out, "total hits", summary.samples);
      SummaryLine(*out, "total addrs", static_cast<std::uint32_t>(entries.size()));
      SummaryLine(*out, "millisecs", summary.activeMillis);
    }
    if (FormatHas(FMT_MODULES)) WriteModuleList(*out);

    WriteHeadingRow(*out, kColumns, FormatFlags.load(std::memory_order_relaxed));

    SymbolCaches caches;
    for (const HitEntry& entry : entries) {
      out->Unsigned(static_cast<std::uint32_t>(entry.hits), 5);  // the low 32 bits
      out->Tab();
      WriteNameCells(*out, gSymProcess, entry.address, caches);
      out->EndLine();
    }
    return out->Close() ? 1 : 0;  // 0 when anything failed to reach the file
  } catch (const std::bad_alloc&) {
    return 0;  // the report is incomplete
  }
}
