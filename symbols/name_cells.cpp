#include "symbols/name_cells.h"

#include "control/profiler_state.h"
#include "platform/host.h"

namespace {

void WriteConverted(ReportWriter& out, const std::wstring& text, std::uint32_t codePage) {
  if (!text.empty()) out.Text(platform::ConvertToCodePage(text.c_str(), codePage));
}

}  // namespace

void WriteNameCells(ReportWriter& out, platform::ProcessHandle process, std::uint64_t address,
                    SymbolCaches& caches) {
  const bool withAddress = FormatHas(FMT_ADDRESS);
  const bool withModule = FormatHas(FMT_MODULE);
  const ResolvedAddress resolved = ResolveAddress(caches, process, address, withModule);

  if (withAddress) {
    out.Address(address);
    out.Tab();
  }

  // The host's text policy may change while a report is written; each row
  // follows the policy in force when it is written. Asked outside
  // gSymbolLock, which the lookups above have left.
  const std::uint32_t codePage = platform::ReportCodePage();

  if (!resolved.functionName.empty()) {
    WriteConverted(out, resolved.functionName, codePage);
    if (resolved.displacement != 0) {
      out.Text(" + ");
      out.Text(FormatLowerHex(resolved.displacement));
    }
  } else if (!withAddress) {
    out.Address(address);
  }
  out.Tab();

  if (withModule) {
    WriteConverted(out, resolved.moduleName, codePage);
    out.Text("!");
    WriteConverted(out, resolved.fileName, codePage);
    out.Text("@");
    if (resolved.line != 0) out.Unsigned(resolved.line);
  }
  out.Tab();
}
