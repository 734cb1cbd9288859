#include "report/report_frame.h"

#include <memory>
#include <new>
#include <string_view>

#include "platform/clock.h"
#include "state/profiler_state.h"
#include "tupo.h"

void ThreadSectionsBody::WriteBody(ReportWriter& out, SymbolCaches& caches) {
  platform::LockGuard guard(gThreadTableLock);
  ForEachProfile([&](ThreadProfile& record) { WriteSection(out, record, caches); });
}

int WriteReport(const wchar_t* path, ReportBody& body) {
  try {
    std::unique_ptr<ReportWriter> out = OpenReportFile(path, body.InReportCodePage());
    if (!out) return 0;
    // Read only for the line that prints it.
    const std::uint32_t started = body.EndsWithDuration() ? platform::TickCount() : 0;

    body.Begin();
    const char* title = body.Title();
    if (title != nullptr && FormatHas(FMT_HEADER)) {
      WriteCommonHeader(*out, title);
      body.WriteSummary(*out);
    }
    if (body.ListsModules() && FormatHas(FMT_MODULES)) WriteModuleList(*out);

    {
      SymbolCaches caches;
      body.WriteBody(*out, caches);
    }

    if (body.EndsWithDuration()) WriteGeneratedIn(*out, started);
    // A report that did not reach the file is not written, whatever the
    // device did with it.
    return out->Close() ? 1 : 0;
  } catch (const std::bad_alloc&) {
    // Memory ran out for the caches, a name or the body's own data: the
    // report is incomplete, so it is not reported as written.
    return 0;
  }
}

void WriteThreadBanner(ReportWriter& out, const char* label, std::uint32_t threadId) {
  out.Text(std::string_view("-------------------------------------------------------------------------------"));
  out.EndLine();
  out.Text(label);
  out.Tab();
  out.Unsigned(threadId);
  out.EndLine();
}
