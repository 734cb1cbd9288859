#include "symbols/name_cells.h"

#include "platform/host.h"

namespace {

std::string Converted(const std::wstring& text, std::uint32_t codePage) {
  return text.empty() ? std::string() : platform::ConvertToCodePage(text.c_str(), codePage);
}

}  // namespace

NameTexts NameTextsOf(SymbolCaches& caches, platform::ProcessHandle process, std::uint64_t address,
                      bool withModule) {
  // The host's text policy may change while a report is written; each row
  // follows the policy in force when it is written. Asked outside
  // gSymbolLock, which the lookups have left, and after them.
  return NameTextsOf(caches, process, address, withModule, 0);
}

NameTexts NameTextsOf(SymbolCaches& caches, platform::ProcessHandle process, std::uint64_t address,
                      bool withModule, std::uint32_t codePage) {
  const ResolvedAddress resolved = ResolveAddress(caches, process, address, withModule);
  if (codePage == 0) codePage = platform::ReportCodePage();
  NameTexts texts;
  texts.named = !resolved.functionName.empty();
  texts.function = Converted(resolved.functionName, codePage);
  texts.displacement = resolved.displacement;
  if (withModule) {
    texts.module = Converted(resolved.moduleName, codePage);
    texts.file = Converted(resolved.fileName, codePage);
    texts.line = resolved.line;
  }
  return texts;
}
