// The report sections read from the faulting program's memory (unit
// ELogBuilder, platform-free part): the assembler listing around the
// exception address with its names, and the stack and code dump of the CPU
// section. Every byte comes through IReportMemory as a copy.
#include <algorithm>
#include <array>
#include <charconv>

#include "EDisAsm.h"
#include "ELogBuilder.h"
#include "ELowLevelInstructionLength.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Used on both sides of the exception address: ListingStart looks back this many bytes, and
// AssemblerSectionFromMemory looks ahead the same distance for the end of the listing.
constexpr std::uint64_t kListingReach = 70;
// Also limits the instructions listed after the exception address, not just those before it.
constexpr int kMostBefore = 10;
// Counted in characters, so the one-byte scan covers at most 32 bytes and the two-byte scan at
// most 64.
constexpr std::size_t kStringScan = 32;

// Probes by copying into a small scratch buffer, 16 bytes at a time, so a range of any size needs
// no allocation. The first failed chunk ends the probe; a size of zero counts as readable.
bool Readable(IReportMemory& memory, std::uint64_t address, std::size_t size) {
    std::array<std::uint8_t, 16> scratch;
    while (size) {
        const std::size_t n = std::min(size, scratch.size());
        if (!memory.Read(address, scratch.data(), n)) return false;
        address += n;
        size -= n;
    }
    return true;
}

// The readable bytes from Address on, at most Size of them.
std::vector<std::uint8_t> ReadPrefix(IReportMemory& memory, std::uint64_t address, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // One read serves the usual case. When it fails the buffer is unspecified, so the loop below
    // fetches every byte again from the start and stops at the first one that cannot be read.
    if (memory.Read(address, bytes.data(), size)) return bytes;
    std::size_t n = 0;
    while (n < size && memory.Read(address + n, &bytes[n], 1)) ++n;
    bytes.resize(n);
    return bytes;
}

// The size of the instruction at code[0]: 0 when the decoder does not know
// it (the byte is skipped and not counted).
int DecodedLength(std::span<const std::uint8_t> code, bool longMode) {
    if (longMode) {
        TInstructionLength64 info;
        return InstructionLength64(code, info) ? info.Length : 0;
    }
    // The decoder's success decides the result, so the initial 1 is never returned for an
    // instruction it rejects.
    int length = 1;
    return InstructionLength(code, length) ? length : 0;
}

// Decodes from the copy at Offset, stopping at Limit (an offset) or after
// Most instructions; returns the offset reached and the instructions counted.
std::pair<std::size_t, int> Walk(std::span<const std::uint8_t> copy, std::size_t offset, std::size_t limit,
                                 int most, bool longMode) {
    int n = 0;
    // The limit is tested only between instructions, so the last one may run past it. With a limit
    // of 70 and a 5-byte instruction at 68 the returned offset is 73, which is how ListingStart
    // recognises a start that is out of step.
    while (offset < limit && n < most) {
        const int length = DecodedLength(copy.subspan(offset), longMode);
        if (length > 0) {
            offset += std::size_t(length);
            ++n;
        } else {
            ++offset;
        }
    }
    return {offset, n};
}

std::u16string Ascii(std::string_view s) { return Utf8ToUtf16(s); }

// Drops the unit's text from its last dot and joins the non-empty parts with dots: "Unit1.pas",
// "TForm1" and "Click" give "Unit1.TForm1.Click", while a plain routine without a class gives
// "Unit1.Click".
std::u16string JoinedName(const TCodeLocation& loc) {
    std::u16string unit = loc.UnitName;
    const std::size_t dot = unit.rfind(u'.');
    if (dot != std::u16string::npos) unit.resize(dot);
    std::u16string name;
    for (std::u16string_view part : {std::u16string_view(unit), std::u16string_view(loc.ClassName),
                                     std::u16string_view(loc.ProcedureName)}) {
        if (part.empty()) continue;
        if (!name.empty()) name += u'.';
        name += part;
    }
    return name;
}

// Travels through the disassembler's untyped Param pointer. It lives on the stack of
// AssemblerSectionFromMemory, so the handlers may use it only while that function decodes.
struct THandlerContext {
    IReportMemory* Memory;
};

// Calls, jumps and address operands: the name of the referenced code, else
// the class of a referenced object; the disassembler's text otherwise.
void ReferenceName(void* param, TCodeAddress, TCodeAddress target, std::string& result) {
    IReportMemory& memory = *static_cast<THandlerContext*>(param)->Memory;
    try {
        // The stub is followed first, so a call through an import stub is looked up by its final
        // target and not by the stub's own address.
        const TCodeLocation loc = memory.Locate(memory.ResolveImportStub(target));
        if (loc.HasProcedure) {
            std::u16string text = JoinedName(loc);
            // A target on or next to the routine's first line needs no line number; a jump further
            // into the body gets one, such as " (Line=120)".
            if (loc.LineOffset > 1) text += u" (Line=" + Ascii(std::to_string(loc.LineNumber)) + u")";
            result = Utf16ToUtf8(text);
            return;
        }
        // The object lookup takes the unresolved target, because it concerns data and not a jump
        // stub.
        const std::u16string cls = memory.ObjectClassName(target);
        if (!cls.empty()) result = Utf16ToUtf8(cls);
    } catch (...) {
        // The disassembler's own text stays.
    }
}

// The number an operand text stands for: decimal or "$" hexadecimal, all of it.
bool OperandNumber(std::string_view text, std::uint64_t& value) {
    int base = 10;
    if (!text.empty() && text[0] == '$') {
        text.remove_prefix(1);
        base = 16;
    }
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be consumed and must fit 64 bits: "$401000" gives 0x401000, while
    // "$40x", a lone "$" and "-5" are refused, and the immediate then keeps its plain text.
    return ec == std::errc() && end == text.data() + text.size();
}

// A 4-byte unsigned immediate that may be the address of a string: the
// one-byte and the two-byte text found there.
void ImmediateData(void* param, TCodeAddress, int operandSize, bool isSigned, std::string& result) {
    if (operandSize != 4 || isSigned) return;
    std::uint64_t address = 0;
    if (!OperandNumber(result, address)) return;
    IReportMemory& memory = *static_cast<THandlerContext*>(param)->Memory;
    std::string ansi;
    bool ended = false;
    std::size_t readable = 0;
    for (; readable < kStringScan; ++readable) {
        std::uint8_t c;
        // Reading one byte at a time keeps the characters before an unreadable address, where a
        // single 32-byte read would lose them all.
        if (!memory.Read(address + readable, &c, 1)) break;
        if (c == 0) {
            ended = true;
            break;
        }
        // Control characters become dots, so a line break in the data cannot split the listing
        // line.
        ansi += c < 32 ? '.' : char(c);
    }
    std::u16string ansiText = memory.AnsiText(ansi);
    // The dots mean that 32 characters were read without reaching a terminator. Text cut short by
    // unreadable memory gets no mark.
    if (!ended && readable == kStringScan) ansiText += u"...";
    std::u16string wide;
    ended = false;
    readable = 0;
    for (; readable < kStringScan; ++readable) {
        char16_t c;
        // The same address is scanned again as two-byte characters, since the operand does not
        // tell which kind of string it points to.
        if (!memory.Read(address + 2 * readable, &c, 2)) break;
        if (c == 0) {
            ended = true;
            break;
        }
        wide += c < 32 ? u'.' : c;
    }
    if (!ended && readable == kStringScan) wide += u"...";
    result += "  ; ANSI: '" + Utf16ToUtf8(ansiText) + "'; UNICODE: '" + Utf16ToUtf8(wide) + "'";
}

}  // namespace

std::u16string IReportMemory::AnsiText(std::string_view bytes) {
    std::u16string text;
    // The step through an unsigned byte prevents sign extension: 0xE9 becomes U+00E9, not U+FFE9.
    for (char c : bytes) text += char16_t(std::uint8_t(c));
    return text;
}

std::uint64_t ListingStart(IReportMemory& memory, std::uint64_t a, bool longMode) {
    // Clamped at zero, because the unsigned subtraction would wrap for an address below 70. An
    // exception at 0x401050 starts the search at 0x40100A.
    std::uint64_t p = a >= kListingReach ? a - kListingReach : 0;
    while (p < a && !Readable(memory, p, 1)) ++p;
    // One copy of the bytes from P up to the longest instruction beyond A.
    const std::vector<std::uint8_t> copy = ReadPrefix(memory, p, std::size_t(a - p) + kMaxInstructionLength);
    const std::size_t target = std::size_t(a - p);
    // A gap in the readable bytes before the exception address leaves nothing to align on, so the
    // listing starts at the address itself.
    if (copy.size() < target) return a;
    for (std::size_t s = 0; s < target; ++s) {
        // The count limit is effectively absent here: the full number of instructions up to the
        // target is needed to know how many to drop.
        const auto [reached, n] = Walk(copy, s, target, 1 << 30, longMode);
        if (reached != target) continue;
        if (n <= kMostBefore) return p + s;
        // Walks again from the same start over the surplus. With 13 instructions before the
        // exception it passes 3 and returns the address of the fourth, leaving 10.
        return p + Walk(copy, s, target, n - kMostBefore, longMode).first;
    }
    return a;
}

std::u16string AssemblerSectionFromMemory(IReportMemory& memory, std::u16string_view caption,
                                          std::uint64_t a, std::u16string_view exceptionMark,
                                          const TReportColumns& columns, bool longMode) {
    try {
        if (!Readable(memory, a, 4)) return {};
        const std::uint64_t start = ListingStart(memory, a, longMode);
        std::uint64_t end = a + kListingReach;
        while (end > a && !Readable(memory, end, 1)) --end;
        // The extra length lets an instruction that begins at the last listed address be decoded
        // from its complete bytes.
        const std::vector<std::uint8_t> copy =
            ReadPrefix(memory, start, std::size_t(end - start) + kMaxInstructionLength);

        THandlerContext context{&memory};
        TDisAsm disasm;
        disasm.LongMode = longMode;
        disasm.Param = &context;
        disasm.OnJumpInstr = ReferenceName;
        disasm.OnCallInstr = ReferenceName;
        disasm.OnAddressRef = ReferenceName;
        disasm.OnImmediateData = ImmediateData;

        std::vector<TAsmInstruction> listing;
        std::uint64_t at = start;
        int after = 0;
        // The end address is inclusive, and the second test keeps the offset inside the copy when
        // fewer bytes were readable than asked for.
        while (at <= end && at - start < copy.size()) {
            int size = 0;
            const std::size_t offset = std::size_t(at - start);
            TAsmInstruction ins;
            ins.Address = at;
            ins.Text = Utf8ToUtf16(disasm.GetInstruction(std::span(copy).subspan(offset), at, size));
            // A size of zero is taken as one byte, here and in the step below, so the loop always
            // advances.
            ins.Size = std::uint32_t(std::max(size, 1));
            ins.FirstByte = copy[offset];
            const TCodeLocation loc = memory.Locate(at);
            if (loc.HasProcedure) {
                ins.HasProcedure = true;
                ins.UnitName = loc.UnitName;
                ins.ClassName = loc.ClassName;
                ins.ProcedureName = loc.ProcedureName;
                ins.LineNumber = loc.LineNumber;
                ins.LineOffset = loc.LineOffset;
            }
            listing.push_back(std::move(ins));
            // Tested after the instruction is stored, so the one that ends the listing is still
            // shown. A 0xC3 at the exception address itself does not stop decoding; a 0xC3 right
            // after it is listed and does.
            if (at > a && (++after >= kMostBefore || (copy[offset] >= 0xC2 && copy[offset] <= 0xCB))) break;
            at += std::uint64_t(std::max(size, 1));
        }
        return AssemblerSectionText(caption, listing, a, exceptionMark, columns);
    } catch (...) {
        // Any failure yields an empty section, which JoinReportSections leaves out.
        return {};
    }
}

void FillCpuDump(IReportMemory& memory, TCpuSectionData& data, const TReportColumns& columns, bool hasContext,
                 std::uint64_t contextStackPointer, const std::vector<std::uint8_t>* stackDump) {
    // Set to true only after both reads succeed, so each early return below leaves the dump
    // switched off.
    data.DumpReadable = false;
    const std::size_t width = std::size_t(columns.PointerSize);
    const std::size_t valueBytes = 16 * width;
    // The caller must have filled StackPoint and ExceptionAddress before the call. The base is
    // stored ahead of the early returns and so is valid even without a dump.
    data.StackBase = DumpStackBase(hasContext, contextStackPointer, data.StackPoint);
    std::vector<std::uint8_t> values(valueBytes);
    // A copy that is too short, under 64 bytes for 4-byte or 128 for 8-byte pointers, is ignored
    // and the live stack is read instead.
    if (stackDump && stackDump->size() >= valueBytes) {
        std::copy_n(stackDump->begin(), valueBytes, values.begin());
    } else if (!memory.Read(data.StackBase, values.data(), valueBytes)) {
        return;
    }
    std::array<std::uint8_t, 256> code;
    if (!memory.Read(data.ExceptionAddress, code.data(), code.size())) return;
    data.DumpReadable = true;
    for (std::size_t k = 0; k < 16; ++k) {
        std::uint64_t v = 0;
        // Assembles each value from its lowest byte up: the bytes 78 56 34 12 give 0x12345678, and
        // with 4-byte pointers the upper half stays zero.
        for (std::size_t b = 0; b < width; ++b) v |= std::uint64_t(values[k * width + b]) << (8 * b);
        data.StackValues[k] = v;
    }
    for (std::size_t b = 0; b < code.size(); ++b) data.CodeBytes[b] = code[b];
}

}  // namespace tolvane::errorreport
