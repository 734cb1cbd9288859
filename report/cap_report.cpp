#include "report/cap_report.h"

#include <limits>

#include "capture/thread_table.h"
#include "report/columns.h"
#include "report/report_frame.h"
#include "state/profiler_state.h"
#include "tupo.h"

std::int32_t gTotalFunctions = 0;
std::int64_t gTotalCalls = 0;
std::int64_t gCountedCycles = 0;

namespace {

// The thread table's columns in their order.
constexpr Column kColumns[] = {
    {"Count", 5, 0, CellValue::Count},
    {"Recursions", 10, FMT_RECURSIONS, CellValue::Recursions},
    {"SelfTicks", 9, FMT_TICKS, CellValue::SelfTicks},
    {"SelfTicks/Call", 14, FMT_TICKS, CellValue::SelfTicksPerCall},
    {"SelfTime", 8, FMT_TIME, CellValue::SelfTime},
    {"SelfPercent", 11, FMT_PERCENT, CellValue::SelfPercent},
    {"HierTicks", 9, FMT_HIER | FMT_TICKS, CellValue::HierTicks},
    {"HierTime", 8, FMT_HIER | FMT_TIME, CellValue::HierTime},
    {"HierPercent", 11, FMT_HIER | FMT_PERCENT, CellValue::HierPercent},
    {"Address", 16, FMT_ADDRESS, CellValue::Names},
    {"Function", 8, 0, CellValue::Names},
    {"Module", 6, FMT_MODULE, CellValue::Names},
};

struct Blank {
  int width;
  std::uint32_t shownWhen;
};

// A call-site row's blank cells before its counter. They follow an order
// and widths of their own, not the columns' (the second ticks blank stands
// after the hierarchical ones, and it is 9 wide, not 14), and the module
// blank shifts the counter one cell right of where the names begin.
constexpr Blank kCallSiteBlanks[] = {
    {10, FMT_RECURSIONS},
    {9, FMT_TICKS},
    {8, FMT_TIME},
    {11, FMT_PERCENT},
    {9, FMT_HIER | FMT_TICKS},
    {8, FMT_HIER | FMT_TIME},
    {11, FMT_HIER | FMT_PERCENT},
    {9, FMT_TICKS},
    {6, FMT_MODULE},
};

void WriteValue(ReportWriter& out, const Column& column, const FunctionStats& stats) {
  switch (column.value) {
    case CellValue::Count: out.Integer(stats.count, column.width); break;
    case CellValue::Recursions: out.Integer(stats.recursions, column.width); break;
    case CellValue::SelfTicks: out.Integer(Ticks(stats.selfCycles), column.width); break;
    case CellValue::SelfTicksPerCall:
      out.Integer(CapTicksPerCall(stats.selfCycles, stats.count), column.width);
      break;
    case CellValue::SelfTime: out.Integer(CapMilliseconds(stats.selfCycles), column.width); break;
    case CellValue::SelfPercent: out.Percent(CapPercent(stats.selfCycles), column.width); break;
    case CellValue::HierTicks: out.Integer(Ticks(stats.hierCycles), column.width); break;
    case CellValue::HierTime: out.Integer(CapMilliseconds(stats.hierCycles), column.width); break;
    case CellValue::HierPercent: out.Percent(CapPercent(stats.hierCycles), column.width); break;
    case CellValue::Hits:
    case CellValue::Depth:
    case CellValue::Names: return;  // names come from WriteNameCells; no hits or depths here
  }
  out.Tab();
}

}  // namespace

std::int32_t CapMilliseconds(std::int64_t cycles) {
  const double millis = (static_cast<double>(Ticks(cycles)) * gMicroSecsPerTick + 500.0) * 0.001;
  // Beyond 32 bits (about 24 days) the conversion is undefined in C++; give
  // what the processor's truncating conversion gives there.
  if (!(millis > -2147483649.0 && millis < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(millis);
}

double CapPercent(std::int64_t cycles) {
  const std::int64_t counted = gCountedCycles;
  if (counted == 0) return 0.0;  // nothing was counted: no share of it
  const std::int64_t half = counted / 2;
  return (static_cast<double>(cycles) * 1000.0 + static_cast<double>(half)) /
         (static_cast<double>(counted) * 10.0);
}

std::int64_t CapTicksPerCall(std::int64_t selfCycles, std::int32_t count) {
  // Only a function first entered by an event that arrived after the stop
  // has no closed call.
  if (count == 0) return 0;
  return Ticks(selfCycles) / count;
}

void ComputeCapTotals() {
  gTotalFunctions = 0;
  gTotalCalls = 0;
  gCountedCycles = 0;
  platform::LockGuard guard(gThreadTableLock);
  ForEachProfile([](ThreadProfile& record) {
    RecordGuard recordGuard(record);
    for (const auto& entry : record.functions) {
      gTotalFunctions += 1;
      gTotalCalls += entry.second.count;
      gCountedCycles += entry.second.selfCycles;
    }
  });
}

void WriteCapSummary(ReportWriter& out) {
  const std::int64_t elapsedTicks = Ticks(gCapStopStamp - gCapStartStamp);
  const std::int64_t countedTicks = Ticks(gCountedCycles);
  out.Text("Ticks (elapsed/counted)\t");
  out.Integer(elapsedTicks);
  out.Text("/");
  out.Integer(countedTicks);
  out.EndLine();

  out.Text("Secs  (elapsed/counted)\t");
  out.General(static_cast<double>(elapsedTicks) * gMicroSecsPerTick * 0.000001);
  out.Text("/");
  out.General(static_cast<double>(countedTicks) * gMicroSecsPerTick * 0.000001);
  out.EndLine();

  out.Text("Total functions  ");
  out.Integer(gTotalFunctions);
  out.EndLine();
  out.Text("Total calls      ");
  out.Integer(gTotalCalls);
  out.EndLine();
}

void WriteThreadSection(ReportWriter& out, ThreadProfile& record, SymbolCaches& caches) {
  // A late event (one the hooks admitted just before the stop) may still
  // touch the record; it waits while the record is read.
  RecordGuard recordGuard(record);
  const int depth = DeepestNesting(record);
  if (record.functions.empty() || depth <= 1) return;

  const std::uint32_t flags = FormatFlags.load(std::memory_order_relaxed);
  const platform::ProcessHandle process = gSymProcess;

  WriteThreadBanner(out, "Profile for thread", record.threadId);
  if (Shown(FMT_DEPTH, flags)) {
    out.Text("Max stack depth\t");
    out.Integer(depth);
    out.EndLine();
  }
  // With time=samples: what the thread's times rest on.
  if (gCaptureOptions.time == TimeSource::kSamples) {
    out.Text("Samples (booked/in hooks/unread)\t");
    out.Integer(record.sampled.booked);
    out.Text("/");
    out.Integer(record.sampled.inHooks);
    out.Text("/");
    out.Integer(record.sampled.unread);
    out.EndLine();
    out.Text("Ticks (in hooks/unread)\t");
    out.Integer(Ticks(record.sampled.hookCycles));
    out.Text("/");
    out.Integer(Ticks(record.sampled.unreadCycles));
    out.EndLine();
  }

  WriteHeadingRow(out, kColumns, flags);

  for (const auto& function : record.functions) {
    const FunctionStats& stats = function.second;
    for (const Column& column : kColumns)
      if (Shown(column.shownWhen, flags)) WriteValue(out, column, stats);
    WriteNameCells(out, process, function.first, caches);
    out.EndLine();

    if (!Shown(FMT_CALLERS, flags)) continue;
    for (const auto& site : stats.callers) {
      for (const Blank& blank : kCallSiteBlanks)
        if (Shown(blank.shownWhen, flags)) out.BlankCell(blank.width);
      out.Tab();  // the cell under "Count"
      out.Integer(site.second, 5);
      out.Tab();
      WriteNameCells(out, process, site.first, caches);
      out.EndLine();
    }
  }
  out.EndLine();
}

namespace {

// The header with the capture's totals, a table per thread and the
// duration line.
class CapReportBody final : public ThreadSectionsBody {
 public:
  const char* Title() const override { return "Call-attributed profiling summary"; }
  bool EndsWithDuration() const override { return true; }
  void Begin() override { ComputeCapTotals(); }
  void WriteSummary(ReportWriter& out) override { WriteCapSummary(out); }

 private:
  void WriteSection(ReportWriter& out, ThreadProfile& record, SymbolCaches& caches) override {
    WriteThreadSection(out, record, caches);
  }
};

}  // namespace

int WriteCapReport(const wchar_t* path) {
  CapReportBody body;
  return WriteReport(path, body);
}
