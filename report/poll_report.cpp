/*
 * Writes the polling report by giving WriteReport a body with the title, the counters and the
 * table. WriteReport calls WriteSummary only when the header section is wanted, then WriteBody,
 * which prints the heading and one row per entry. The caller's data is read in place, and nothing
 * is sorted or merged here.
 */
#include "report/poll_report.h"

#include "report/columns.h"
#include "report/report_frame.h"
#include "state/profiler_state.h"

namespace {

// The order has to follow the cells WriteBody writes: the hits, then the cells of WriteNameCells.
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

// The polling summary and a row per sampled address, in the order given.
class PollReportBody final : public ReportBody {
 public:
  PollReportBody(const PollSummary& summary, const std::vector<HitEntry>& entries)
      : summary_(summary), entries_(entries) {}

  const char* Title() const override { return "Polling summary"; }
  bool EndsWithDuration() const override { return false; }

  void WriteSummary(ReportWriter& out) override {
    SummaryLine(out, "starts", summary_.starts);
    SummaryLine(out, "total hits", summary_.samples);
    SummaryLine(out, "total addrs", static_cast<std::uint32_t>(entries_.size()));
    SummaryLine(out, "millisecs", summary_.activeMillis);
  }

  void WriteBody(ReportWriter& out, SymbolCaches& caches) override {
    WriteHeadingRow(out, kColumns, FormatFlags.load(std::memory_order_relaxed));
    for (const HitEntry& entry : entries_) {
      out.Unsigned(static_cast<std::uint32_t>(entry.hits), 5);  // the low 32 bits
      out.Tab();
      WriteNameCells(out, gSymProcess, entry.address, caches);
      out.EndLine();
    }
  }

 private:
  // References, not copies: the summary and the entries passed to WritePollReport must stay alive
  // and unchanged until WriteReport returns.
  const PollSummary& summary_;
  const std::vector<HitEntry>& entries_;
};

}  // namespace

int WritePollReport(const wchar_t* path, const PollSummary& summary, const std::vector<HitEntry>& entries) {
  PollReportBody body(summary, entries);
  return WriteReport(path, body);
}
