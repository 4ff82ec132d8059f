/*
 * Builds the plain text of report sections: headings, the assembler listing around an exception
 * address, and the register, stack and memory dump. The functions keep no state; what ties them
 * together is a TReportColumns value, which sets the digits and widths for 32-bit or 64-bit text.
 * A caller gets it from the pointer size, or has it recognised from finished text, and passes it
 * to the section builders. JoinReportSections then puts finished sections together with uniform
 * line breaks and spacing.
 */
#include "ELogBuilder.h"

#include <algorithm>

namespace tolvane::errorreport {

namespace {

constexpr std::u16string_view kCRLF = u"\r\n";

constexpr TReportColumns kColumns32{4, 8, 6, 29, 21, 75};
constexpr TReportColumns kColumns64{8, 16, 10, 45, 37, 83};

std::u16string Dashes(std::size_t n) { return std::u16string(n, u'-'); }

std::u16string Decimal(std::int64_t v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

std::u16string_view TrimView(std::u16string_view s) {
    while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
    while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
    return s;
}

// The unit name without its extension, class and procedure joined by ".",
// empty parts left out, followed by one blank.
std::u16string ProcedureName(const TAsmInstruction& ins) {
    // A copy, so that cutting the extension leaves the instruction unchanged. Unit "Main.pas",
    // class "TForm1" and procedure "Click" give "Main.TForm1.Click ".
    std::u16string unit = ins.UnitName;
    const std::size_t dot = unit.rfind(u'.');
    if (dot != std::u16string::npos) unit.resize(dot);
    std::u16string name;
    for (std::u16string_view part : {std::u16string_view(unit), std::u16string_view(ins.ClassName), std::u16string_view(ins.ProcedureName)}) {
        if (part.empty()) continue;
        if (!name.empty()) name += u'.';
        name += part;
    }
    return name + u' ';
}

}  // namespace

const TReportColumns& ReportColumns(int pointerSize) { return pointerSize == 8 ? kColumns64 : kColumns32; }

const TReportColumns& NativeReportColumns() { return ReportColumns(int(sizeof(void*))); }

const TReportColumns& ReportColumnsOfText(std::u16string_view cpuText) {
    // CpuSectionText writes the label RAX only with 8-byte pointers; text without it counts as
    // 32-bit.
    return cpuText.find(u"RAX") != std::u16string_view::npos ? kColumns64 : kColumns32;
}

const TReportColumns& ReportColumnsOfAssembler(std::u16string_view asmText) {
    std::size_t at = 0;
    while (at < asmText.size()) {
        std::size_t end = asmText.find(u'\n', at);
        if (end == std::u16string_view::npos) end = asmText.size();
        const std::u16string_view line = TrimView(asmText.substr(at, end - at));
        // A 64-bit line has 16 upper-case hex digits and then two blanks. The trimming above also
        // removes the CR that the search for LF leaves at the end of a line.
        const bool hex16 = line.size() > 18 && line.substr(16, 2) == u"  " &&
                           line.substr(0, 16).find_first_not_of(u"0123456789ABCDEF") == std::u16string_view::npos;
        // A 32-bit line such as "00401000  push ebp" has its two blanks at index 8. A 16-digit
        // address has digits there, so testing this first can't mistake a 64-bit line.
        if (!line.empty() && line[0] != u';' && line.size() > 10 && line.substr(8, 2) == u"  ") return kColumns32;
        if (hex16) return kColumns64;
        at = end + 1;
    }
    // No line had an address, so the layout of the running build is the fallback.
    return NativeReportColumns();
}

std::u16string HexDigits(std::uint64_t value, int digits) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string s(std::size_t(digits), u'0');
    // Fills from the right and stops when the value is used up, leaving the leading zeros: 0x1F
    // with 4 digits gives "001F". Digits of the value beyond the requested count are dropped.
    for (int i = digits - 1; i >= 0 && value; --i, value >>= 4) s[std::size_t(i)] = kHex[value & 15];
    return s;
}

std::u16string SectionHeader(std::u16string_view caption) {
    std::u16string s(caption);
    s += u':';
    s += kCRLF;
    // One dash more than the caption, to underline its colon too.
    s += Dashes(caption.size() + 1);
    s += kCRLF;
    s += kCRLF;
    return s;
}

std::u16string JoinReportSections(const std::vector<std::u16string>& sections) {
    std::u16string text;
    for (const std::u16string& section : sections) {
        // The section's lines with CR LF after each, runs of empty lines
        // shrunk to one, none at its start or end.
        std::u16string lines;
        std::size_t emptyLines = 0;
        std::size_t start = 0;
        // The comparison includes the size so that text ending in a line break yields one last
        // empty line; the loop still ends, since start then passes the size.
        while (start <= section.size()) {
            std::size_t end = section.find_first_of(u"\r\n", start);
            if (end == std::u16string::npos) end = section.size();
            const std::u16string_view line = std::u16string_view(section).substr(start, end - start);
            if (line.empty()) {
                ++emptyLines;
            } else {
                // Empty lines are written only once a later line with text follows, which drops
                // those at the start and end. "A", three empty lines and "B" become "A", one empty
                // line and "B".
                if (!lines.empty() && emptyLines > 0) lines += kCRLF;
                emptyLines = 0;
                lines += line;
                lines += kCRLF;
            }
            // CR LF is one line break; a CR or LF alone counts as one too.
            if (end < section.size() && section[end] == u'\r' && end + 1 < section.size() && section[end + 1] == u'\n')
                ++end;
            start = end + 1;
        }
        if (lines.empty()) continue;
        // The text so far ends with a line break, so one more makes exactly one empty line between
        // sections.
        if (!text.empty()) text += kCRLF;
        text += lines;
    }
    return text;
}

std::u16string AssemblerSectionText(std::u16string_view caption, const std::vector<TAsmInstruction>& instructions,
                                    std::uint64_t exceptionAddress, std::u16string_view exceptionMark,
                                    const TReportColumns& columns) {
    std::vector<std::u16string> lines;
    std::size_t codeWidth = 0;
    std::size_t cut = 0;
    std::u16string lastName, lastInfo;
    int after = 0;
    for (const TAsmInstruction& ins : instructions) {
        std::u16string line = HexDigits(ins.Address, columns.Digits) + u"  " + ins.Text;
        const std::size_t semi = line.find(u';');
        // Only the part before a semicolon counts as code. Lines that are cut off later still
        // count towards this width.
        codeWidth = std::max(codeWidth, TrimView(std::u16string_view(line).substr(0, semi)).size());
        if (ins.Address == exceptionAddress) {
            line += u"  ; ";
            line += exceptionMark;
        }
        std::u16string heading;
        if (ins.HasProcedure) {
            const std::u16string name = ProcedureName(ins);
            const std::u16string info =
                u"Line=" + Decimal(ins.LineNumber) + u" - Offset=" + Decimal(ins.LineOffset);
            if (name != lastName) {
                heading = name;
                lastName = name;
                // Remembers where the heading of the last procedure starting at or before the
                // exception address will stand, so that everything before it can be dropped after
                // the loop.
                if (ins.Address <= exceptionAddress) cut = lines.size();
            }
            if (info != lastInfo) {
                // A new procedure gets its name with the line data in parentheses; a new source
                // line within the same procedure gets the line data alone.
                heading += heading.empty() ? info : u"(" + info + u")";
                lastInfo = info;
            }
        }
        if (!heading.empty()) {
            if (!lines.empty()) lines.emplace_back(u";");
            lines.push_back(u"; " + heading);
            lines.push_back(u"; " + Dashes(heading.size()));
        }
        lines.push_back(std::move(line));
        // The instruction is already in the list, so the one that ends the listing is still shown.
        // At most ten follow the exception address, fewer when one of them starts with a byte in
        // 0xC2..0xCB.
        if (ins.Address > exceptionAddress) {
            if (++after >= 10 || (ins.FirstByte >= 0xC2 && ins.FirstByte <= 0xCB)) break;
        }
    }
    lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(std::min(cut, lines.size())));
    // The cut falls on the ";" line that separated this heading from the code before it, which has
    // nothing left to separate.
    if (!lines.empty() && lines.front() == u";") lines.erase(lines.begin());

    const std::size_t w = codeWidth + 2;
    for (std::u16string& line : lines) {
        // Trailing comments move right to column w: with a code width of 30, w is 32 and a
        // semicolon at 25 gets 7 blanks before it. Heading lines have theirs at 0 and stay at the
        // left.
        const std::size_t p = line.find(u';');  // 0-based: the 1-based position less one
        if (p != std::u16string::npos && p > 0 && p + 1 < w)
            line = line.substr(0, p) + std::u16string(w - p, u' ') + line.substr(p);
    }
    // Measured after the alignment, which can make lines longer.
    std::size_t width = caption.size() + 1;
    for (const std::u16string& line : lines) width = std::max(width, line.size());
    std::u16string text(caption);
    text += u':';
    text += kCRLF;
    text += Dashes(width);
    text += kCRLF;
    for (const std::u16string& line : lines) {
        text += line;
        text += kCRLF;
    }
    return text;
}

std::uint64_t DumpStackBase(bool hasContext, std::uint64_t contextStackPointer, std::uint64_t stackPoint) {
    if (!hasContext) return stackPoint;
    // The higher address wins: a context value of 0x12FF00 and a stack point of 0x12FE00 give
    // 0x12FF00.
    return std::max(contextStackPointer, stackPoint);
}

std::u16string CpuSectionText(const TCpuSectionData& data, const TReportColumns& c) {
    const bool wide = c.PointerSize == 8;
    const char16_t prefix = wide ? u'R' : u'E';
    // The register order is fixed: AX, DI, BX, SI, CX, BP, DX, SP, IP, flags, then R8 to R15 from
    // index 10. A missing or shorter list gives the unknown text instead of reading past its end.
    auto reg = [&](std::size_t i) {
        return data.Registers && i < data.Registers->size() ? HexDigits((*data.Registers)[i], c.Digits)
                                                            : c.UnknownRegister();
    };
    auto label = [&](std::u16string_view name) {
        std::u16string l;
        if (name.size() == 2) l += prefix;
        l += name;
        l.resize(3, u' ');
        return l;
    };
    auto pair = [&](std::u16string_view l1, const std::u16string& v1, std::u16string_view l2, const std::u16string& v2) {
        return std::u16string(l1) + u": " + v1 + u"   " + std::u16string(l2) + u": " + v2 + std::u16string(kCRLF);
    };
    std::u16string t = data.RegistersCaption + u":" + std::u16string(kCRLF) + Dashes(std::size_t(c.RegisterRule)) +
                       std::u16string(kCRLF);
    t += pair(label(u"AX"), reg(0), label(u"DI"), reg(1));
    t += pair(label(u"BX"), reg(2), label(u"SI"), reg(3));
    t += pair(label(u"CX"), reg(4), label(u"BP"), reg(5));
    t += pair(label(u"DX"), reg(6), label(u"SP"), reg(7));
    if (wide) {
        t += pair(u"R8 ", reg(10), u"R9 ", reg(11));
        t += pair(u"R10", reg(12), u"R11", reg(13));
        t += pair(u"R12", reg(14), u"R13", reg(15));
        t += pair(u"R14", reg(16), u"R15", reg(17));
    }
    t += pair(label(u"IP"), reg(8), u"FLG", reg(9));
    t += pair(u"EXP", HexDigits(data.ExceptionAddress, c.Digits), u"STK", HexDigits(data.StackPoint, c.Digits));
    t += kCRLF;
    std::u16string heading = data.StackCaption + u":";
    // The heading is only widened, never cut, so a long caption pushes the memory dump caption to
    // the right.
    if (heading.size() < std::size_t(c.StackHeadingWidth)) heading.resize(std::size_t(c.StackHeadingWidth), u' ');
    t += heading + data.MemoryDumpCaption + u":" + std::u16string(kCRLF);
    // The first rule spans address, colon, blank and value: 8 + 2 + 8 = 18 dashes with 8 digits.
    t += Dashes(std::size_t(2 * c.Digits + 2)) + u"   " + Dashes(std::size_t(c.CodeRule)) + std::u16string(kCRLF);
    if (!data.DumpReadable) return t;
    // The two halves of a row run in opposite directions. The stack goes down from slot 15 to slot
    // 0 at StackBase, while the code goes up from the exception address by 16 bytes a row, so the
    // last row starts at offset 240.
    for (int k = 15; k >= 0; --k) {
        const std::optional<std::uint64_t>& v = data.StackValues[k];
        const std::uint64_t code = data.ExceptionAddress + std::uint64_t(16 * (15 - k));
        t += HexDigits(data.StackBase + std::uint64_t(c.PointerSize * k), c.Digits) + u": " +
             (v ? HexDigits(*v, c.Digits) : std::u16string(std::size_t(c.Digits), u'?')) + u"   " +
             HexDigits(code, c.Digits) + u": ";
        std::u16string chars;
        for (int b = 0; b < 16; ++b) {
            const std::optional<std::uint8_t>& byte = data.CodeBytes[16 * (15 - k) + b];
            t += byte ? HexDigits(*byte, 2) : u"??";
            t += u' ';
            // Unreadable bytes and those outside printable ASCII show as a dot, which keeps the
            // character column 16 wide.
            chars += byte && *byte >= 32 && *byte <= 126 ? char16_t(*byte) : u'.';
        }
        t += u' ' + chars + std::u16string(kCRLF);
    }
    return t;
}

}  // namespace tolvane::errorreport
