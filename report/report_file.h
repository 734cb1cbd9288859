#pragma once
// The file every report is written to: opening with the UTF-8 mark
// decision, the text, cell and number conventions, the opening header lines
// and the loaded-module list.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/debug_help.h"
#include "platform/file.h"
#include "report/number_format.h"
#include "symbols/symbol_caches.h"

// Writes one report front to back. Cells are texts right-aligned by spaces
// in a minimum width and ended by a tab; every line end is flushed, so the
// lines written so far are in the file while a dump still runs.
//
// The first write, flush or close that fails is remembered, and nothing is
// written after it: a device that refuses everything is not asked again on
// every line, and a disk whose space comes back gets no later lines after a
// gap.
class ReportWriter {
 public:
  explicit ReportWriter(platform::OutputFile* file);  // takes the open file
  ~ReportWriter();  // abandons it (platform::AbandonFile), unless Close closed it
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // `text` as it is.
  void Text(std::string_view text);
  // `text` right-aligned in at least `width` characters; a longer text is
  // written whole.
  void Text(std::string_view text, int width);
  void Tab();
  // `text` in `width`, then a tab.
  void Cell(std::string_view text, int width = 0);
  // The tab alone written in `width`: width - 1 spaces and a tab.
  void BlankCell(int width);
  // A line feed (CR LF in the platform's text mode), flushed.
  void EndLine();
  // A function, module or file name: `text` with each control character
  // (below 0x20, and 0x7F) written as '?', so that no name can add a cell or
  // a line to a table that readers split on tabs and line ends.
  void Name(std::string_view text);

  // Closes the file. True when everything written reached it: no write,
  // flush or the close itself failed.
  bool Close();

  void Integer(std::int64_t value, int width = 0) { Text(FormatInteger(value), width); }
  void Unsigned(std::uint64_t value, int width = 0) { Text(FormatUnsigned(value), width); }
  // 16 upper-case hexadecimal digits.
  void Address(std::uint64_t address) { Text(FormatAddress(address)); }
  // General floating form, three-digit exponent.
  void General(double value) { Text(FormatGeneral(value)); }
  // Fixed form, one decimal.
  void Percent(double value, int width = 0) { Text(FormatPercent(value), width); }

 private:
  friend std::unique_ptr<ReportWriter> OpenReportFile(const wchar_t* path, bool inReportCodePage);
  void Put(const char* data, std::size_t size);

  platform::OutputFile* file_;
  bool failed_ = false;
};

// Opens `path` for writing (text mode, created or truncated, deny-none
// sharing) and writes the UTF-8 mark when the host's report code page is
// UTF-8 (only `inReportCodePage`: a file in UTF-8 whatever the host says
// gets none). Null when the file cannot be opened (null, empty or bad path,
// a directory, no access); nothing is then created or written. Memory is
// taken before the file is opened, so a std::bad_alloc from here leaves no
// file behind either.
std::unique_ptr<ReportWriter> OpenReportFile(const wchar_t* path, bool inReportCodePage = true);

// The title, the local date and time in the ctime layout, the system line
// and an empty line, and gMicroSecsPerTick. Takes no lock.
void WriteCommonHeader(ReportWriter& out, const char* title);

// An empty line, the heading, one line per module the debug-help library
// enumerates (its narrow name as given, control characters shown as '?',
// and its base) and an empty line. Holds gSymbolLock for the enumeration
// and the lines written from it.
void WriteModuleList(ReportWriter& out);

// The end of a call-attributed report or a call tree file: two empty lines
// and the line with the dump's own duration since the tick count `started`.
void WriteGeneratedIn(ReportWriter& out, std::uint32_t started);

// The name cells of one row for `address`, resolved through the report's
// caches: the "Address" cell (FMT_ADDRESS), the "Function" cell and the
// "Module" cell (module!file@line with FMT_MODULE, empty otherwise), each
// ended by a tab, and no line end. A function without a name shows its
// address, unless the address has a cell of its own. Control characters
// in the names show as '?'.
void WriteNameCells(ReportWriter& out, platform::ProcessHandle process, std::uint64_t address,
                    SymbolCaches& caches);
