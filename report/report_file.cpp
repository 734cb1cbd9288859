#include "report/report_file.h"

#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/debug_help.h"
#include "platform/host.h"
#include "platform/system.h"
#include "state/profiler_state.h"
#include "symbols/name_cells.h"

ReportWriter::ReportWriter(platform::OutputFile* file) : file_(file) {}

ReportWriter::~ReportWriter() {
  // A report left before Close is not finished: the end's file goes.
  if (file_ != nullptr) platform::AbandonFile(file_);
}

void ReportWriter::Put(const char* data, std::size_t size) {
  if (!failed_ && !platform::WriteBytes(file_, data, size)) failed_ = true;
}

void ReportWriter::Text(std::string_view text) {
  if (!text.empty()) Put(text.data(), text.size());
}

void ReportWriter::Text(std::string_view text, int width) {
  static const char kSpaces[] = "                                ";
  auto pad = static_cast<std::size_t>(width > 0 ? width : 0);
  pad = pad > text.size() ? pad - text.size() : 0;
  while (pad > 0) {
    const std::size_t chunk = pad < sizeof(kSpaces) - 1 ? pad : sizeof(kSpaces) - 1;
    Put(kSpaces, chunk);
    pad -= chunk;
  }
  Text(text);
}

void ReportWriter::Tab() { Put("\t", 1); }

void ReportWriter::Cell(std::string_view text, int width) {
  Text(text, width);
  Tab();
}

void ReportWriter::BlankCell(int width) { Text("\t", width); }

void ReportWriter::EndLine() {
  Put("\n", 1);
  if (!failed_ && !platform::FlushFile(file_)) failed_ = true;
}

void ReportWriter::Name(std::string_view text) {
  // Written in runs between the control characters, so a name without any
  // (nearly every name) is one write, as before.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != 0x7F) continue;
    Text(text.substr(run, i - run));
    Put("?", 1);
    run = i + 1;
  }
  Text(text.substr(run));
}

bool ReportWriter::Close() {
  if (file_ != nullptr && !platform::CloseFile(file_)) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

std::unique_ptr<ReportWriter> OpenReportFile(const wchar_t* path, bool inReportCodePage) {
  auto out = std::make_unique<ReportWriter>(nullptr);
  out->file_ = platform::OpenTextFileForWriting(path);
  if (out->file_ == nullptr) return nullptr;
  // The mark is there exactly when the names in the file are UTF-8: the
  // name cells convert to the same code page.
  if (inReportCodePage && platform::ReportCodePage() == platform::kCodePageUtf8) out->Text("\xEF\xBB\xBF");
  return out;
}

namespace {

// The ctime layout with the day always in two digits; ends in a line feed.
std::string DateLine(const platform::CalendarTime& time) {
  static const char kWeekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto two = [](int value) {
    std::string text(FormatInteger(value));
    return text.size() < 2 ? "0" + text : text;
  };
  std::string line;
  line += kWeekdays[(time.weekday % 7 + 7) % 7];
  line += ' ';
  line += kMonths[(time.month % 12 + 12) % 12];
  line += ' ';
  line += two(time.day);
  line += ' ';
  line += two(time.hour) + ':' + two(time.minute) + ':' + two(time.second);
  line += ' ';
  line += std::string_view(FormatInteger(time.year));
  line += '\n';
  return line;
}

void WriteModuleLine(void* context, const char* name, std::uint64_t base) {
  auto& out = *static_cast<ReportWriter*>(context);
  // A file name, which may hold a tab or a line feed where the file system
  // allows them (under Wine, on Linux): shown like any other name.
  if (name != nullptr) out.Name(std::string_view(name, std::strlen(name)));
  out.Text("\t\t");
  out.Address(base);
  out.EndLine();
}

}  // namespace

void WriteCommonHeader(ReportWriter& out, const char* title) {
  out.Text(title);
  out.EndLine();

  // Its line end is part of the date text, as in the ctime layout; the
  // next line end flushes it.
  out.Text(DateLine(platform::LocalCalendarTime()));

  const std::uint32_t version = platform::VersionWord();
  out.Text((version & 0x80000000u) ? "Windows " : "WinNT ");
  out.Unsigned(version & 0xFF);
  out.Text(".");
  out.Unsigned((version >> 8) & 0xFF);
  out.EndLine();
  out.EndLine();

  out.Text("gMicroSecsPerTick\t");
  out.General(gMicroSecsPerTick);
  out.EndLine();
}

void WriteGeneratedIn(ReportWriter& out, std::uint32_t started) {
  const std::uint32_t took = platform::TickCount() - started;  // right across a wrap
  out.EndLine();
  out.EndLine();
  out.Text("Profile report generated in ");
  out.Unsigned(took);
  out.Text(" milliseconds.");
  out.EndLine();
}

void WriteModuleList(ReportWriter& out) {
  out.EndLine();
  out.Text("module\t\tbase");
  out.EndLine();
  {
    // The lines are written from the library's callback, so the lock covers
    // them too. A failed enumeration (no InitProfiler) lists nothing.
    platform::LockGuard guard(gSymbolLock);
    platform::EnumerateModules(gSymProcess, WriteModuleLine, &out);
  }
  out.EndLine();
}

void WriteNameCells(ReportWriter& out, platform::ProcessHandle process, std::uint64_t address,
                    SymbolCaches& caches) {
  const bool withAddress = FormatHas(FMT_ADDRESS);
  const bool withModule = FormatHas(FMT_MODULE);
  const NameTexts texts = NameTextsOf(caches, process, address, withModule);

  if (withAddress) {
    out.Address(address);
    out.Tab();
  }
  if (texts.named) {
    out.Name(texts.function);
    if (texts.displacement != 0) {
      out.Text(" + ");
      out.Text(FormatLowerHex(texts.displacement));
    }
  } else if (!withAddress) {
    out.Address(address);
  }
  out.Tab();
  if (withModule) {
    out.Name(texts.module);
    out.Text("!");
    out.Name(texts.file);
    out.Text("@");
    if (texts.line != 0) out.Unsigned(texts.line);
  }
  out.Tab();
}
