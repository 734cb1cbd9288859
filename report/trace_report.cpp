#include "report/trace_report.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/booking.h"
#include "capture/thread_table.h"
#include "platform/host.h"
#include "platform/thread.h"
#include "report/report_frame.h"
#include "state/profiler_state.h"
#include "symbols/name_cells.h"
#include "tupo.h"

namespace {

// `text` as the inside of a JSON string: quotes and backslashes escaped,
// and every control character shown as '?', as the reports show it.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += '?';
    } else {
      out += c;
    }
  }
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text);
  out += '"';
}

// Nanoseconds as microseconds with three decimals.
void AppendMicros(std::string& out, std::int64_t nanos) {
  if (nanos < 0) {
    out += '-';
    nanos = -nanos;
  }
  out += std::string_view(FormatInteger(nanos / 1000));
  const int rest = static_cast<int>(nanos % 1000);
  const char digits[] = {'.', static_cast<char>('0' + rest / 100), static_cast<char>('0' + rest / 10 % 10),
                         static_cast<char>('0' + rest % 10)};
  out.append(digits, sizeof(digits));
}

std::string Utf8(const std::wstring& text) {
  return text.empty() ? std::string() : platform::ConvertToCodePage(text.c_str(), platform::kCodePageUtf8);
}

// The file name of a path, either separator.
std::wstring FileName(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// What one thread's section needs, copied under the record's guard.
struct ThreadTrace {
  std::uint32_t id = 0;
  std::wstring name;
  std::vector<TraceEvent> events;  // oldest first: calls in the order of their ends
  std::uint64_t overwritten = 0;
  std::uint64_t refused = 0;
};

// The events of one thread placed on its timeline, in nanoseconds since the
// first start, each inside its caller and after its earlier siblings, and
// listed depth first (a call, then its callees in their order).
//
// The buffer holds the calls in the order of their ends, each with its
// depth: the calls of depth d + 1 (or more, where a caller is missing from
// the buffer) that end right before a call of depth d are its callees. The
// times recorded nest already, but for the hooks' residue that compensate=on
// takes off (a few nanoseconds, after a callee's place was chosen): working
// from the last call back, each call keeps its duration and moves with its
// caller, and is moved back as far as its caller's end or its next
// sibling's begin needs, and never before its caller's begin.
struct Placed {
  std::int64_t begin, end;
  std::uint64_t function;
};
std::vector<Placed> PlaceEvents(const std::vector<TraceEvent>& events, std::int64_t origin, double nanosPerCycle) {
  const std::size_t n = events.size();
  auto nanos = [&](std::int64_t cycles) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(cycles - origin) * nanosPerCycle));
  };
  constexpr std::int32_t kNone = -1;
  std::vector<std::int32_t> parent(n, kNone), open;
  for (std::size_t i = 0; i < n; ++i) {
    const int depth = events[i].Depth();
    while (!open.empty() && events[static_cast<std::size_t>(open.back())].Depth() > depth) {
      parent[static_cast<std::size_t>(open.back())] = static_cast<std::int32_t>(i);
      open.pop_back();
    }
    open.push_back(static_cast<std::int32_t>(i));
  }

  std::vector<Placed> placed(n);
  std::vector<std::int64_t> limit(n);  // where the callee placed next (from the right) must end
  std::vector<std::int32_t> firstChild(n, kNone), nextSibling(n, kNone);
  std::int32_t firstRoot = kNone;
  for (std::size_t k = n; k-- > 0;) {
    const TraceEvent& event = events[k];
    const std::int64_t recorded = nanos(event.begin);
    std::int64_t begin = recorded, end = nanos(event.begin + event.duration);
    const std::int32_t up = parent[k];
    if (up != kNone) {
      const auto p = static_cast<std::size_t>(up);
      const std::int64_t shift = placed[p].begin - nanos(events[p].begin);
      begin += shift;
      end += shift;
      if (end > limit[p]) {
        begin -= end - limit[p];
        end = limit[p];
      }
      if (begin < placed[p].begin) {
        begin = placed[p].begin;
        if (end < begin) end = begin;
      }
      limit[p] = begin;
      nextSibling[k] = firstChild[p];
      firstChild[p] = static_cast<std::int32_t>(k);
    } else {
      nextSibling[k] = firstRoot;
      firstRoot = static_cast<std::int32_t>(k);
    }
    placed[k] = Placed{begin, end, event.Function()};
    limit[k] = end;
  }

  // Depth first, without recursion: paths are as deep as the frame stack.
  std::vector<Placed> ordered;
  ordered.reserve(n);
  std::vector<std::int32_t> pending;
  for (std::int32_t root = firstRoot; root != kNone;) {
    pending.push_back(root);
    while (!pending.empty()) {
      const auto at = static_cast<std::size_t>(pending.back());
      pending.pop_back();
      ordered.push_back(placed[at]);
      // The first callee must come off next: pushed last.
      const std::size_t mark = pending.size();
      for (std::int32_t child = firstChild[at]; child != kNone; child = nextSibling[static_cast<std::size_t>(child)])
        pending.push_back(child);
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
    }
    root = nextSibling[static_cast<std::size_t>(root)];
  }
  return ordered;
}

class TraceBody final : public ReportBody {
 public:
  const char* Title() const override { return nullptr; }
  bool ListsModules() const override { return false; }
  bool EndsWithDuration() const override { return false; }
  bool InReportCodePage() const override { return false; }

  void WriteBody(ReportWriter& out, SymbolCaches& caches) override {
    flags_ = FormatFlags.load(std::memory_order_relaxed);
    process_ = gSymProcess;
    nanosPerCycle_ = gMicroSecsPerTick * 1000.0 / 16.0;
    pid_ = std::string(FormatUnsigned(platform::ProcessId()));

    std::string line = "{\"traceEvents\":[\n{\"ph\":\"M\",\"pid\":" + pid_ +
                       ",\"tid\":0,\"name\":\"process_name\",\"args\":{\"name\":";
    AppendString(line, Utf8(FileName(platform::ProgramPath())));
    line += "}}";
    out.Text(line);

    std::string summary;
    platform::LockGuard guard(gThreadTableLock);
    ForEachProfile([&](ThreadProfile& record) {
      const ThreadTrace thread = Copy(record);
      WriteThread(out, thread, caches);
      summary += ",\"thread ";
      summary += std::string_view(FormatUnsigned(thread.id));
      summary += "\":\"";
      summary += std::string_view(FormatUnsigned(thread.events.size()));
      summary += " events kept, ";
      summary += std::string_view(FormatUnsigned(thread.overwritten));
      summary += " written over by later ones, ";
      summary += std::string_view(FormatUnsigned(thread.refused));
      summary += " not kept\"";
    });

    line = "\n],\n\"displayTimeUnit\":\"ns\",\n\"otherData\":{\"source\":\"tupo call-attributed capture\","
           "\"timeline\":\"each thread's booked time: from each outermost call's start, a thread's time runs while "
           "its functions run, the hooks' own time left out as the report leaves it out\",\"trace_min_ns\":\"";
    line += std::string_view(FormatInteger(gCaptureOptions.traceMinNanos));
    line += "\",\"trace_events\":\"";
    line += std::string_view(FormatInteger(gCaptureOptions.traceEvents));
    line += "\",\"trace_keep\":\"";
    line += gCaptureOptions.traceKeepsLast ? "last" : "first";
    line += "\"";
    line += summary;
    line += "}}\n";
    out.Text(line);
  }

 private:
  // The record's trace, read under its guard: the events, the counts and
  // the thread's name (asked of the system while the thread runs; the name
  // it had at its end otherwise).
  ThreadTrace Copy(ThreadProfile& record) {
    ThreadTrace thread;
    thread.id = record.threadId;
    platform::ThreadIdentity owner;
    {
      RecordGuard recordGuard(record);
      const auto capacity = static_cast<std::uint64_t>(gCaptureOptions.traceEvents);
      thread.events.reserve(static_cast<std::size_t>(record.trace.Held(capacity)));
      record.trace.ForEach(capacity, [&thread](const TraceEvent& event) { thread.events.push_back(event); });
      thread.overwritten = record.trace.Overwritten(capacity);
      thread.refused = record.trace.Refused();
      thread.name.assign(record.endedName, record.endedNameLength);
      owner = record.access.owner;
    }
    if (!platform::HasEnded(owner)) thread.name = platform::ThreadName(owner);
    return thread;
  }

  void WriteThread(ReportWriter& out, const ThreadTrace& thread, SymbolCaches& caches) {
    const std::string tid = std::string(FormatUnsigned(thread.id));
    std::string line = ",\n{\"ph\":\"M\",\"pid\":" + pid_ + ",\"tid\":" + tid + ",\"name\":\"thread_name\",\"args\":{\"name\":";
    const std::string name = Utf8(thread.name);
    AppendString(line, name.empty() ? "thread " + tid : name);
    line += "}}";
    out.Text(line);

    const std::string head = ",\n{\"ph\":\"X\",\"pid\":" + pid_ + ",\"tid\":" + tid + ",\"ts\":";
    for (const Placed& event : PlaceEvents(thread.events, gCapStartStamp, nanosPerCycle_)) {
      line = head;
      AppendMicros(line, event.begin);
      line += ",\"dur\":";
      AppendMicros(line, event.end - event.begin);
      line += ',';
      line += NameOf(event.function, caches);
      line += '}';
      out.Text(line);
    }
  }

  // `"name":...,"args":{...}` of a function, made once per report: the
  // Function cell of the report's rows (its address when it has no name),
  // in UTF-8, and the Module cell's parts and the address as the format
  // flags show them.
  const std::string& NameOf(std::uint64_t function, SymbolCaches& caches) {
    auto known = names_.find(function);
    if (known != names_.end()) return known->second;
    const bool withModule = (flags_ & static_cast<std::uint32_t>(FMT_MODULE)) != 0;
    const NameTexts texts = NameTextsOf(caches, process_, function, withModule, platform::kCodePageUtf8);
    std::string text = "\"name\":\"";
    if (texts.named) {
      AppendEscaped(text, texts.function);
      if (texts.displacement != 0) {
        text += " + ";
        text += std::string_view(FormatLowerHex(texts.displacement));
      }
    } else {
      text += std::string_view(FormatAddress(function));
    }
    text += "\",\"args\":{";
    const char* comma = "";
    if (withModule) {
      text += "\"module\":";
      AppendString(text, texts.module);
      text += ",\"file\":";
      AppendString(text, texts.file);
      if (texts.line != 0) {
        text += ",\"line\":";
        text += std::string_view(FormatUnsigned(texts.line));
      }
      comma = ",";
    }
    if ((flags_ & static_cast<std::uint32_t>(FMT_ADDRESS)) != 0) {
      text += comma;
      text += "\"address\":\"";
      text += std::string_view(FormatAddress(function));
      text += '"';
    }
    text += '}';
    return names_.emplace(function, std::move(text)).first->second;
  }

  std::uint32_t flags_ = 0;
  platform::ProcessHandle process_ = nullptr;
  double nanosPerCycle_ = 0;
  std::string pid_;
  std::unordered_map<std::uint64_t, std::string> names_;
};

}  // namespace

int WriteTraceReport(const wchar_t* path) {
  TraceBody body;
  return WriteReport(path, body);
}
