#pragma once
// The frame every report file is written in, around the body that makes
// one report what it is: the file opened and, whatever happens, closed; the
// dump's own clock started; the header section and the loaded-module list
// as the format flags ask; the report's name caches, made for the body and
// discarded after it; the closing line with the dump's own duration; and
// memory that runs out anywhere in between ending the dump as not written.
#include <cstdint>

#include "capture/thread_table.h"
#include "report/report_file.h"
#include "symbols/symbol_caches.h"

// One report's part. WriteReport asks for the pieces in this order:
// Begin, the header (the common lines under Title, then WriteSummary), the
// module list, WriteBody, the duration line.
class ReportBody {
 public:
  // The title of the header section ("Call tree summary"); null for a
  // report that has no such section, whatever FMT_HEADER says.
  virtual const char* Title() const = 0;
  // Whether the loaded-module list follows the header (while FMT_MODULES
  // is set).
  virtual bool ListsModules() const { return true; }
  // Whether the file ends with the line "Profile report generated in",
  // which gives the dump's own duration.
  virtual bool EndsWithDuration() const = 0;
  // Whether the file is written in the host's report code page, with the
  // UTF-8 mark when that is UTF-8; otherwise it is UTF-8 without a mark,
  // whatever the host says (a format that prescribes its encoding).
  virtual bool InReportCodePage() const { return true; }

  // Once the file is open, before anything of the report is written: the
  // totals that the header and the body read.
  virtual void Begin() {}
  // The report's own header lines, right below the common ones; only
  // while the header section is written.
  virtual void WriteSummary(ReportWriter& /*out*/) {}
  // Everything between the module list and the closing lines, its names
  // resolved through `caches`.
  virtual void WriteBody(ReportWriter& out, SymbolCaches& caches) = 0;

 protected:
  ~ReportBody() = default;
};

// A body of one section per thread record, in ascending thread-id order,
// all of them written under gThreadTableLock.
class ThreadSectionsBody : public ReportBody {
 public:
  void WriteBody(ReportWriter& out, SymbolCaches& caches) final;

 protected:
  // The record's section, or nothing. The caller holds gThreadTableLock;
  // the section takes the record's guard while it reads the record.
  virtual void WriteSection(ReportWriter& out, ThreadProfile& record, SymbolCaches& caches) = 0;
};

// Writes the report of `body` to `path`. 1 when it was written; 0 when the
// file cannot be opened (nothing is then created), when a write, a flush or
// the close failed, or when memory ran out while writing (the file then
// holds what reached it).
int WriteReport(const wchar_t* path, ReportBody& body);

// The two lines that open a thread's section: a rule of dashes, then
// `label` ("Profile for thread"), a tab and the thread's id.
void WriteThreadBanner(ReportWriter& out, const char* label, std::uint32_t threadId);
