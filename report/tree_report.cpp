#include "report/tree_report.h"

#include <algorithm>
#include <vector>

#include "report/columns.h"
#include "report/report_frame.h"
#include "state/profiler_state.h"
#include "tupo.h"

namespace {

constexpr Column kTreeColumns[] = {
    {"Depth", 5, 0, CellValue::Depth},
    {"Calls", 5, 0, CellValue::Count},
    {"SelfTicks", 9, 0, CellValue::SelfTicks},
    {"HierTicks", 9, 0, CellValue::HierTicks},
    {"Address", 16, FMT_ADDRESS, CellValue::Names},
    {"Function", 8, 0, CellValue::Names},
    {"Module", 6, FMT_MODULE, CellValue::Names},
};

void WriteValue(ReportWriter& out, const Column& column, const CallTreeNode& node, int depth) {
  switch (column.value) {
    case CellValue::Depth: out.Integer(depth, column.width); break;
    case CellValue::Count: out.Integer(node.calls, column.width); break;
    case CellValue::SelfTicks: out.Integer(Ticks(node.selfCycles), column.width); break;
    case CellValue::HierTicks: out.Integer(Ticks(node.hierCycles), column.width); break;
    default: return;  // the names come from WriteNameCells
  }
  out.Tab();
}

// Pushes the children of `node` so that the lowest address comes off
// `pending` first.
struct Pending {
  const CallTreeNode* node;
  int depth;
};
void PushChildren(std::vector<Pending>& pending, std::vector<const CallTreeNode*>& children,
                  const CallTreeNode& node, int depth) {
  children.clear();
  for (const CallTreeNode* child = node.firstChild; child != nullptr; child = child->nextSibling)
    children.push_back(child);
  std::sort(children.begin(), children.end(),
            [](const CallTreeNode* a, const CallTreeNode* b) { return a->function > b->function; });
  for (const CallTreeNode* child : children) pending.push_back({child, depth});
}

}  // namespace

bool AnyCallTree() {
  bool any = false;
  platform::LockGuard guard(gThreadTableLock);
  ForEachProfile([&any](ThreadProfile& record) {
    RecordGuard recordGuard(record);
    any = any || record.tree.Collected();
  });
  return any;
}

void WriteTreeSection(ReportWriter& out, ThreadProfile& record, SymbolCaches& caches) {
  // A late event (one the hooks admitted just before the stop) may still
  // touch the record; it waits while the record is read.
  RecordGuard recordGuard(record);
  const CallTree& tree = record.tree;
  if (!tree.Collected()) return;

  const std::uint32_t flags = FormatFlags.load(std::memory_order_relaxed);
  const platform::ProcessHandle process = gSymProcess;

  WriteThreadBanner(out, "Tree for thread", record.threadId);
  if (tree.ShorterPathCalls() != 0) {
    out.Text("Calls booked to a shorter path\t");
    out.Integer(tree.ShorterPathCalls());
    out.EndLine();
  }
  WriteHeadingRow(out, kTreeColumns, flags);

  // Depth first without recursion: paths are as deep as the frame stack.
  std::vector<Pending> pending;
  std::vector<const CallTreeNode*> children;
  PushChildren(pending, children, *tree.Root(), 1);
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    for (const Column& column : kTreeColumns)
      if (Shown(column.shownWhen, flags)) WriteValue(out, column, *next.node, next.depth);
    WriteNameCells(out, process, next.node->function, caches);
    out.EndLine();
    PushChildren(pending, children, *next.node, next.depth + 1);
  }
  out.EndLine();
}

namespace {

// The common header alone, a tree per thread and the duration line.
class TreeReportBody final : public ThreadSectionsBody {
 public:
  const char* Title() const override { return "Call tree summary"; }
  bool EndsWithDuration() const override { return true; }

 private:
  void WriteSection(ReportWriter& out, ThreadProfile& record, SymbolCaches& caches) override {
    WriteTreeSection(out, record, caches);
  }
};

}  // namespace

int WriteCallTreeReport(const wchar_t* path) {
  // Asked before the file is opened: without a tree no file is made.
  if (!AnyCallTree()) return 0;
  TreeReportBody body;
  return WriteReport(path, body);
}
