#include "report/cap_report.h"

#include <limits>
#include <new>

#include "capture/attribution.h"
#include "control/calibration.h"
#include "control/profiler_state.h"
#include "platform/clock.h"
#include "symbols/name_cells.h"
#include "tupo.h"

std::int32_t gTotalFunctions = 0;
std::int64_t gTotalCalls = 0;
std::int64_t gCountedCycles = 0;

namespace {

// A tick is 16 counter units.
std::int64_t Ticks(std::int64_t cycles) { return cycles >> 4; }

// What a cell of a function row shows.
enum class Value {
  Count,
  Recursions,
  SelfTicks,
  SelfTicksPerCall,
  SelfTime,
  SelfPercent,
  HierTicks,
  HierTime,
  HierPercent,
  Names,  // the cells WriteNameCells writes
};

struct Column {
  const char* header;
  int width;
  std::uint32_t shownWhen;  // every one of these option bits must be set
  Value value;
};

// The thread table's columns in their order. The header row and every
// function row walk this one table, so the two cannot disagree.
constexpr Column kColumns[] = {
    {"Count", 5, 0, Value::Count},
    {"Recursions", 10, FMT_RECURSIONS, Value::Recursions},
    {"SelfTicks", 9, FMT_TICKS, Value::SelfTicks},
    {"SelfTicks/Call", 14, FMT_TICKS, Value::SelfTicksPerCall},
    {"SelfTime", 8, FMT_TIME, Value::SelfTime},
    {"SelfPercent", 11, FMT_PERCENT, Value::SelfPercent},
    {"HierTicks", 9, FMT_HIER | FMT_TICKS, Value::HierTicks},
    {"HierTime", 8, FMT_HIER | FMT_TIME, Value::HierTime},
    {"HierPercent", 11, FMT_HIER | FMT_PERCENT, Value::HierPercent},
    {"Address", 16, FMT_ADDRESS, Value::Names},
    {"Function", 8, 0, Value::Names},
    {"Module", 6, FMT_MODULE, Value::Names},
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

bool Shown(std::uint32_t shownWhen, std::uint32_t flags) { return (flags & shownWhen) == shownWhen; }

void WriteValue(ReportWriter& out, const Column& column, const FunctionStats& stats) {
  switch (column.value) {
    case Value::Count: out.Integer(stats.count, column.width); break;
    case Value::Recursions: out.Integer(stats.recursions, column.width); break;
    case Value::SelfTicks: out.Integer(Ticks(stats.selfCycles), column.width); break;
    case Value::SelfTicksPerCall:
      out.Integer(CapTicksPerCall(stats.selfCycles, stats.count), column.width);
      break;
    case Value::SelfTime: out.Integer(CapMilliseconds(stats.selfCycles), column.width); break;
    case Value::SelfPercent: out.Percent(CapPercent(stats.selfCycles), column.width); break;
    case Value::HierTicks: out.Integer(Ticks(stats.hierCycles), column.width); break;
    case Value::HierTime: out.Integer(CapMilliseconds(stats.hierCycles), column.width); break;
    case Value::HierPercent: out.Percent(CapPercent(stats.hierCycles), column.width); break;
    case Value::Names: return;
  }
  out.Tab();
}

// Consecutive frames from frames[1] up with statistics: frames keep their
// contents when popped, so this is the deepest nesting since the record was
// created or last emptied.
int DeepestNesting(const ThreadProfile& record) {
  int depth = 0;
  while (depth + 1 < kFrameCount && record.frames[depth + 1].stats != nullptr) ++depth;
  return depth;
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
    RecordGuard recordGuard(record.lock);
    for (const auto& entry : record.functions) {
      gTotalFunctions += 1;
      gTotalCalls += entry.second.count;
      gCountedCycles += entry.second.selfCycles;
    }
  });
}

void WriteCapHeader(ReportWriter& out) {
  WriteCommonHeader(out, "Call-attributed profiling summary");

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
  RecordGuard recordGuard(record.lock);
  const int depth = DeepestNesting(record);
  if (record.functions.empty() || depth <= 1) return;

  const std::uint32_t flags = FormatFlags.load(std::memory_order_relaxed);
  const platform::ProcessHandle process = gSymProcess;

  out.Text(std::string_view("-------------------------------------------------------------------------------"));
  out.EndLine();
  out.Text("Profile for thread\t");
  out.Unsigned(record.threadId);
  out.EndLine();
  if (Shown(FMT_DEPTH, flags)) {
    out.Text("Max stack depth\t");
    out.Integer(depth);
    out.EndLine();
  }

  for (const Column& column : kColumns)
    if (Shown(column.shownWhen, flags)) out.Cell(column.header, column.width);
  out.EndLine();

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

int DumpCAP(const wchar_t* path) {
  if (CapState() != CAP_STOPPED) return 0;
  try {
    std::unique_ptr<ReportWriter> out = OpenReportFile(path);
    if (!out) return 0;
    const std::uint32_t started = platform::TickCount();

    ComputeCapTotals();
    if (FormatHas(FMT_HEADER)) WriteCapHeader(*out);
    if (FormatHas(FMT_MODULES)) WriteModuleList(*out);

    SymbolCaches caches;
    {
      platform::LockGuard guard(gThreadTableLock);
      ForEachProfile([&](ThreadProfile& record) { WriteThreadSection(*out, record, caches); });
    }

    const std::uint32_t took = platform::TickCount() - started;  // right across a wrap
    out->EndLine();
    out->EndLine();
    out->Text("Profile report generated in ");
    out->Unsigned(took);
    out->Text(" milliseconds.");
    out->EndLine();

    // Read only now that the whole report is written; the file is still
    // open but nothing more goes into it.
    if (FormatHas(FMT_CLEAR)) ClearCAP();
    return 1;
  } catch (const std::bad_alloc&) {
    // Memory ran out for the caches or a name: the report is incomplete,
    // so it is not reported as written and the data is kept to dump again.
    return 0;
  }
}
