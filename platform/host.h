#pragma once
// The host application's services: its locale switch, its text-encoding
// policy and its text conversions.
#include <cstdint>
#include <string>

namespace platform {

constexpr std::uint32_t kCodePageUtf8 = 65001;

// The host's locale switch; called once, first thing at load.
void UseHostLocale();

// The code page report names are written in: UTF-8 when the host says its
// text is UTF-8, otherwise the code page of the host's text language. Asks
// the host afresh on every call.
std::uint32_t ReportCodePage();

// `text` in `codePage` through the host's conversions; empty when the host
// yields no text.
std::string ConvertToCodePage(const wchar_t* text, std::uint32_t codePage);

// Narrow text in the process's ANSI code page, widened by the host.
std::wstring WidenFromAnsi(const char* text);

}  // namespace platform
