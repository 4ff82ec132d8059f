// The RTF output of report sections (unit EDialog, platform-free part): the
// escaping of a text into 8-bit RTF, the document frame with its font and
// colour tables, and the coloured forms of the general, assembler and CPU
// sections that the detailed dialog streams into its rich-edit controls.
// Each line is coloured by control words placed before characters of its
// text at the columns of the report layouts (TReportColumns), then escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ELogBuilder.h"

namespace tolvane::errorreport {

// The dialog's fixed font and the system values the header names.
struct TRTFSettings {
    std::uint32_t CodePage = 1252;       // the system's ANSI code page
    std::int32_t Charset = 0;            // its character set
    std::u16string FontName = u"Courier New";
    std::int32_t FontSize = 9;           // points; the body gives half-points
    std::int32_t DashWidth = 0;          // pixels of 21 dashes in the font (the stack tab stop)
};

// "\" "{" "}" escaped and every line end (CR LF, a lone CR, a lone LF) as
// "\par" CR LF; a tab as "\tab", other control characters as their
// pictures (U+2400 on); characters at or above 128 as "\u" + their signed
// 16-bit code + their own byte in the ANSI code page, or "?" when it has
// none (no look-alike, which could end the control word or be RTF syntax).
std::string EscapeRTF(std::u16string_view text);

// Header (two lines), Body and the closing brace.
std::string BuildRTFDocument(std::string_view body, const TRTFSettings& settings);

std::string ReportTextToRTF(std::u16string_view text, const TRTFSettings& settings);
std::string AssemblerTextToRTF(std::u16string_view text, const TRTFSettings& settings);
std::string CPUTextToRTF(std::u16string_view text, const TRTFSettings& settings);

}  // namespace tolvane::errorreport
