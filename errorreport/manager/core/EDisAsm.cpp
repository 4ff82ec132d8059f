// x86 disassembler (see EDisAsm.h): expands the template of an opcode into
// the instruction's text. The first pass replaces operands (#XYZ) and
// expansions (@XY) and rescans what an expansion put in; the second pass
// turns the size marks of memory operands into "byte ptr" and the like (or
// nothing, when a register operand switched the size qualifier off) and
// writes data lines for the marks of undecoded bytes.
#include "EDisAsm.h"

#include <algorithm>
#include <array>
#include <optional>

#include "EDisAsmTables.h"
#include "ELowLevelInstructionLength.h"

namespace tolvane::errorreport {
namespace {

using namespace disasm;

// Turns the bytes of one x86 instruction into its text, in 32-bit or long mode. Both public
// methods go through Decode, which makes a fresh TDecoder for the instruction, lets it walk the
// opcode templates, and then settles the size against the separate length decoder. Inside the
// decoder the templates drive everything: prefixes leave flags, operands read further bytes
// through one cursor and add text, and the size words wait for a second pass because a later
// operand can still change them. Operands must therefore be expanded in byte order. Bytes that run
// out and data entries leave the expansion as exceptions and become a "DB" line.
struct TReadBeyond {};  // a byte past the buffer or past 15 bytes
struct TDataOnly {};    // a data entry: the bytes read so far, nothing decoded

// Internal marks of the second pass (templates write them as "%s" + size and "%c").
constexpr char kSizeMark = '\x01';
constexpr char kDataMark = '\x02';
// Every nested expansion adds one level. A group expansion can recurse without reading a new byte,
// since the ModRM byte is kept, so the byte limit alone would not stop templates that lead back to
// each other; this limit does, and the result is a data line.
constexpr int kMaxDepth = 32;

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Digits are collected from the lowest up and written out reversed. MinDigits only pads: 0x12 with
// 4 gives "0012", while 0x12345 with 4 keeps all five digits. It must not exceed 16, the size of
// the buffer.
void AppendHex(std::string& out, std::uint64_t value, int minDigits) {
    char buffer[16];
    int n = 0;
    do {
        buffer[n++] = kHexDigits[value & 15];
        value >>= 4;
    } while (value != 0 && n < 16);
    while (n < minDigits) buffer[n++] = '0';
    while (n > 0) out += buffer[--n];
}

// The register tables are indexed by the number encoded in the instruction, with the REX extension
// bit as bit 3, so their order must not change.
constexpr std::array<std::string_view, 16> kReg64 = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                                     "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"};
constexpr std::array<std::string_view, 16> kReg32 = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                                                     "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
constexpr std::array<std::string_view, 16> kReg16 = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di",
                                                     "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
constexpr std::array<std::string_view, 8> kReg8 = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
// Any REX prefix, even 40 with no bits set, changes byte registers 4 to 7 from ah, ch, dh, bh to
// spl, bpl, sil, dil, hence the two tables.
constexpr std::array<std::string_view, 16> kReg8Rex = {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil",
                                                       "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
constexpr std::array<std::string_view, 8> kSegments = {"es", "cs", "ss", "ds", "fs", "gs", "", ""};
// Indexed by the rm field. The bracket stays open for a displacement and is closed in Memory. The
// "[bp" entry serves only the forms with a displacement, because Memory16 takes mod 0 with rm 6 as
// a bare address.
constexpr std::array<std::string_view, 8> kAddress16 = {"[bx+si", "[bx+di", "[bp+si", "[bp+di",
                                                        "[si", "[di", "[bp", "[bx"};

// One object decodes one instruction. The field initialisers are the state of an instruction
// without prefixes and nothing resets them, so a second Run would start with the cursor, flags and
// text of the first.
class TDecoder {
public:
    TDecoder(const TDisAsm& owner, std::span<const std::uint8_t> code, TCodeAddress address, int instructionLength)
        : d_(owner), code_(code), address_(address), longMode_(owner.LongMode), length_(instructionLength) {
        // The lower of the two bounds applies: with 4 bytes left in the buffer, the fifth read
        // fails even though an instruction may be longer.
        limit_ = int(std::min<std::size_t>(code.size(), kMaxInstructionLength));
        adrSize_ = longMode_ ? 8 : 4;
        out_.reserve(64);
    }

    // Expands a first template (or the one-byte template of the first byte).
    // Undecoded is set for a data entry of the tables (not for bytes that
    // ran past the buffer).
    std::string Run(std::optional<std::string_view> firstTemplate, int& size, bool& undecoded) {
        undecoded = false;
        try {
            if (firstTemplate) {
                // The caller's template stands for the first byte's table entry, so that byte is
                // consumed here and the operands start at the second one.
                Next();
                Expand(*firstTemplate, 0);
            } else
                Expand(OneByteTemplate(Next()), 0);
        } catch (const TReadBeyond&) {
            // Whatever was expanded so far is dropped. If three bytes are there and a fourth is
            // wanted, Size becomes 3 and the line shows those three bytes.
            size = size_;
            return DataLine(size_);
        } catch (const TDataOnly&) {
            // Only this path sets the flag, because Decode then asks the length decoder for the
            // rest of the instruction; after a short buffer there is no rest to ask for.
            undecoded = true;
            size = size_;
            return DataLine(size_);
        }
        size = size_;
        return SecondPass();
    }

private:
    // --- bytes ---------------------------------------------------------
    std::uint8_t Next() {
        // Checked before the cursor moves, so size_ never passes limit_ and DataLine can index
        // code_ with it.
        if (size_ >= limit_) throw TReadBeyond{};
        return code_[std::size_t(size_++)];
    }
    // The first byte is the lowest: 34 12 read as two bytes gives 0x1234. When the bytes run out
    // midway, those already read stay counted in size_.
    std::uint64_t ReadLittle(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t(Next()) << (8 * i);
        return v;
    }
    // V must have no bits above its width. Flipping the sign bit and subtracting it again spreads
    // it upwards: for one byte, 0xF0 becomes 0x70, minus 0x80 gives -0x10.
    static std::int64_t SignExtend(std::uint64_t v, int bytes) {
        if (bytes >= 8) return std::int64_t(v);
        const std::uint64_t sign = std::uint64_t(1) << (8 * bytes - 1);
        return std::int64_t((v ^ sign) - sign);
    }
    // The address of the next unread byte. Callers take it before reading a field to give a
    // callback the field's own address, and after it to compute a branch target.
    TCodeAddress Here() const { return address_ + TCodeAddress(size_); }
    TCodeAddress Wrap(TCodeAddress a) const { return longMode_ ? a : (a & 0xFFFFFFFFu); }

    // The byte is read once and kept, since a group choice and several operands share it. The
    // first to ask consumes it, which has to happen before any SIB byte, displacement or immediate
    // is read.
    std::uint8_t ModRM() {
        if (!haveModRM_) {
            modrm_ = Next();
            haveModRM_ = true;
        }
        return modrm_;
    }
    // Bits 3 to 5 without the REX extension. Groups select by this bare value; register operands
    // add bit 3 themselves from rex_.
    int Reg() { return (ModRM() >> 3) & 7; }

    // --- templates -----------------------------------------------------
    std::string_view OneByteTemplate(std::uint8_t b) const {
        if (longMode_) {
            // With REX.B the byte 90 exchanges with r8 instead of being a nop, so it needs its own
            // template ahead of the table.
            if (b == 0x90 && (rex_ & 1) != 0) return kLongXchgR8.View();
            // An empty long-mode entry means the opcode reads the same in both modes, and the
            // shared table is used.
            const std::string_view t = kLongOneByteMap[b].View();
            if (!t.empty()) return t;
        }
        return kOneByteMap[b].View();
    }

    std::string_view TwoByteTemplate(std::uint8_t b) {
        if (!longMode_) return kTwoByteMap[b].View();
        // Mandatory prefixes: F2 or F3 (the last one) before 66.
        if (rep_ != 0) {
            const std::string_view t = (rep_ == 0xF3 ? kSseF3Map : kSseF2Map)[b].View();
            if (!t.empty()) {
                // The prefix is now part of the opcode. Without this flag SecondPass would also
                // write "rep " or "repne " before the mnemonic.
                repConsumed_ = true;
                return t;
            }
        }
        if (p66_) {
            const std::string_view t = kSse66Map[b].View();
            if (!t.empty()) {
                // Here 66 selects the instruction and is no operand-size prefix, so the size of 2
                // it set earlier is taken back to 4, or to 8 with REX.W.
                opSize_ = rexW_ ? 8 : 4;
                return t;
            }
            // With no entry of its own, the 66 form uses the plain template, and the P and Q
            // operands turn from MMX to XMM registers.
            xmmForMmx_ = true;
        }
        const std::string_view t = kLongTwoByteMap[b].View();
        return t.empty() ? kTwoByteMap[b].View() : t;
    }

    // Walks the template once and writes straight to out_. Nested templates are expanded in place
    // before the walk goes on, so text and byte reads follow template order. A mark cut off at the
    // template's end is too short for its branch and is copied as ordinary text, except "%s",
    // which is dropped.
    void Expand(std::string_view t, int depth) {
        if (depth > kMaxDepth) throw TDataOnly{};
        // A template that is nothing but this mark is a data entry and ends the decoding; the same
        // mark inside a longer template only leaves a place for the data line.
        if (t == "%c") throw TDataOnly{};
        const std::size_t n = t.size();
        std::size_t i = 0;
        while (i < n) {
            const char c = t[i];
            if (c == '#' && i + 4 <= n) {
                Operand(t[i + 1], t[i + 2], t[i + 3]);
                i += 4;
            } else if (c == '@' && i + 3 <= n) {
                Expansion(t[i + 1], t[i + 2], depth);
                i += 3;
            } else if (c == '%' && i + 2 <= n) {
                if (t[i + 1] == 'c') {
                    out_ += kDataMark;
                    i += 2;
                } else if (t[i + 1] == 's' && i + 3 <= n) {
                    out_ += kSizeMark;
                    out_ += t[i + 2];
                    i += 3;
                } else {
                    i += 2;  // any other mark is dropped
                }
            } else if (c == '^' && i + 2 <= n) {
                // The character after '^' is a length, and that many characters are copied unread,
                // so a '#' or '@' among them starts nothing. The length is clipped to what the
                // template still has.
                const std::size_t keep = std::min<std::size_t>(std::uint8_t(t[i + 1]), n - i - 2);
                out_.append(t.substr(i + 2, keep));
                i += 2 + keep;
            } else {
                out_ += c;
                ++i;
            }
        }
    }

    // X names the kind of expansion and Y its variant. Prefix cases record their state and at once
    // expand the template of the next byte one level deeper, so the state is in place before an
    // operand reads it. Handled variants return; a break leads to the message at the end.
    void Expansion(char x, char y, int depth) {
        switch (x) {
            case 'c':
                if (y == '2') return Expand(TwoByteTemplate(Next()), depth + 1);
                if (y >= 'a' && y <= 'h') {
                    const auto& escape = kFpuEscapes[std::size_t(y - 'a')];
                    const std::uint8_t m = ModRM();
                    // The first 8 entries are the memory forms, chosen by the reg field; the 64
                    // after them are the register forms, one for each ModRM from C0. So 18 picks
                    // entry 3 and C1 picks entry 9.
                    return Expand(escape[m >= 0xC0 ? std::size_t(8 + m - 0xC0) : std::size_t((m >> 3) & 7)].View(),
                                  depth + 1);
                }
                break;
            case 'g':
                if (y >= 'a' && y <= 'o') {
                    const int reg = Reg();
                    const TGroup& group = (longMode_ && y == 'e') ? kLongGroupE : kGroups[std::size_t(y - 'a')];
                    // The group choice reads only the reg field; the operands of the chosen
                    // template take mod and rm from the same kept byte.
                    return Expand(group[std::size_t(reg)].View(), depth + 1);
                }
                break;
            case 'h':
                if (y >= '1' && y <= '4') return Expand(kSuffixGroups[std::size_t(y - '1')][std::size_t(Reg())].View(),
                                                        depth + 1);
                break;
            case 'e':
                // Only the size letter and Y are written here; the rest of the name is plain
                // template text. "@eax" gives "ax", "eax" or "rax" for operand sizes 2, 4 and 8.
                if (opSize_ == 8) out_ += 'r';
                else if (opSize_ == 4) out_ += 'e';
                out_ += y;
                return;
            case 'o': {
                static constexpr std::string_view k4 = "wdq", k2 = "bwd", k8 = "dqo";
                // Y is the size at a 32-bit operand and moves with the actual one: '4' gives w, d
                // or q for sizes 2, 4 and 8, '2' the letter of half that size and '8' the letter
                // of double.
                const std::string_view letters = opSize_ == 8 ? k8 : opSize_ == 4 ? k4 : k2;
                if (y == '2') out_ += letters[0];
                else if (y == '4') out_ += letters[1];
                else if (y == '8') out_ += letters[2];
                return;
            }
            case 'm':
                qualifier_ = true;
                return;
            case 'p':
                // A later override replaces an earlier one, and the name is written only when a
                // memory operand or far address asks for it.
                segment_[0] = y;
                segment_[1] = 's';
                hasSegment_ = true;
                return Expand(OneByteTemplate(Next()), depth + 1);
            case 's':
                if (y == 'a') {
                    adrSize_ = longMode_ ? 4 : 2;
                    return Expand(OneByteTemplate(Next()), depth + 1);
                }
                if (y == 'o') {
                    // Both are needed: opSize_ changes the operands, while p66_ lets
                    // TwoByteTemplate see later that 66 was there and choose another table.
                    opSize_ = 2;
                    p66_ = true;
                    return Expand(OneByteTemplate(Next()), depth + 1);
                }
                break;
            // Long mode.
            case 'w':
                // The REX byte is the one just consumed, hence size_ - 1. Its low bits extend
                // register numbers by 8: 1 for rm, base or opcode register, 2 for the index, 4 for
                // reg. Bit 8 asks for 64-bit operands and overrides the 2 of an earlier 66.
                rex_ = code_[std::size_t(size_ - 1)];
                rexW_ = (rex_ & 8) != 0;
                if (rexW_) opSize_ = 8;
                return Expand(OneByteTemplate(Next()), depth + 1);
            case 'd':
                // For instructions that work on 64 bits in long mode without REX.W. Only the
                // default 4 is widened, so a 66 prefix keeps its 16-bit form.
                if (longMode_ && opSize_ == 4) opSize_ = 8;
                return;
            case 'r':
                if (y >= '0' && y <= '7') {
                    // The register number sits in the opcode, and REX.B adds 8: with '7' and
                    // prefix 41 the number is 15.
                    out_ += RegisterName(opSize_, (y - '0') | ((rex_ & 1) << 3));
                    return;
                }
                break;
            case 'b':
                if (y >= '0' && y <= '7') {
                    out_ += RegisterName(1, (y - '0') | ((rex_ & 1) << 3));
                    return;
                }
                break;
            case 'l':
                // These prefixes write nothing yet. Whether F2 or F3 belongs to the opcode is
                // known only at the second opcode byte, so SecondPass writes what is left; of
                // several, the last counts.
                if (y == 'l') lock_ = true;
                else rep_ = y == 'r' ? 0xF3 : 0xF2;
                return Expand(OneByteTemplate(Next()), depth + 1);
            case 'z': {
                static constexpr std::string_view kA[3] = {"cbw", "cwde", "cdqe"};
                static constexpr std::string_view kB[3] = {"cwd", "cdq", "cqo"};
                const std::size_t k = opSize_ == 8 ? 2 : opSize_ == 4 ? 1 : 0;
                if (y == 'A') out_ += kA[k];
                else if (y == 'B') out_ += kB[k];
                else if (y == 'C') out_ += opSize_ == 8 ? "movq    " : "movd    ";
                else if (y == 'I') out_ += opSize_ == 2 ? "insw" : "insd";
                else if (y == 'O') out_ += opSize_ == 2 ? "outsw" : "outsd";
                else if (y == 'J') out_ += adrSize_ == 4 ? "jecxz   " : "jrcxz   ";
                else break;
                return;
            }
            case 't':  // C6 and C7 with reg 7: only ModRM F8 is xabort or xbegin
                if (y == 'a' || y == 'b') {
                    if (ModRM() != 0xF8) throw TDataOnly{};
                    return Expand(y == 'a' ? kXAbort.View() : kXBegin.View(), depth + 1);
                }
                break;
            case 'k':  // an accumulator of at most 32 bits (in and out)
                if (opSize_ != 2) out_ += 'e';
                out_ += y;
                return;
            default:
                break;
        }
        // Reached by a kind or variant the switch does not know; the message goes into the listing
        // and the expansion continues.
        out_ += "Unexpected second char: ";
        out_ += y;
    }

    // --- operands ------------------------------------------------------
    std::string_view RegisterName(int size, int number) const {
        switch (size) {
            // Number 4 is "ah" without a REX prefix and "spl" with one. The test is on the whole
            // byte, as even 40 makes the difference.
            case 1: return (rex_ != 0) ? kReg8Rex[std::size_t(number)] : kReg8[std::size_t(number & 7)];
            case 4: return kReg32[std::size_t(number)];
            case 8: return longMode_ ? kReg64[std::size_t(number)] : kReg16[std::size_t(number)];
            default: return kReg16[std::size_t(number)];
        }
    }

    // Sets the size the operand will read or show. Letters not listed keep the size of the operand
    // before, so the order of operands in a template matters. A blank as type leaves the size
    // alone and only switches the size words off.
    void SetType(char y) {
        switch (y) {
            case 'a': curSize_ = opSize_ == 2 ? 4 : 8; break;
            case 'b': curSize_ = 1; break;
            case 'c': curSize_ = opSize_ == 2 ? 1 : 2; break;
            case 'd': curSize_ = 4; break;
            // A far pointer is an offset plus a two-byte selector: 6 bytes with a 32-bit offset,
            // 10 with a 64-bit one.
            case 'p': curSize_ = longMode_ ? (opSize_ == 8 ? 10 : opSize_ + 2) : adrSize_ + 2; break;
            case 'q': curSize_ = 8; break;
            case 's': curSize_ = 6; break;
            case 't': curSize_ = 10; break;
            case 'v': case 'y': curSize_ = opSize_; break;
            case 'w': curSize_ = 2; break;
            case 'x': curSize_ = 16; break;
            case ' ': qualifier_ = false; break;
            default: break;  // r, u and others leave it
        }
    }

    // X says where the operand is encoded, Y its type and Z, for branches, which callback applies.
    // The type comes first because the cases below use curSize_. Register operands clear
    // qualifier_, since their name already shows the size.
    void Operand(char x, char y, char z) {
        SetType(y);
        switch (x) {
            case 'A': return FarAddress(y);
            case 'C': case 'D': case 'T':
                qualifier_ = false;
                if (y != 'd') {
                    out_ += "???";
                    return;
                }
                out_ += x;
                out_ += std::to_string(Reg() | ((rex_ & 4) << 1));
                return;
            case 'E': case 'M': case 'R':
                // Long mode reads R as a register whatever the mod field says.
                if ((ModRM() >> 6) == 3 || (x == 'R' && longMode_)) {
                    // The condition above has already called ModRM(), so modrm_ can be used
                    // directly here and in Memory.
                    out_ += RegisterName(curSize_, (modrm_ & 7) | ((rex_ & 1) << 3));
                    return;
                }
                return Memory();
            case 'G':
                qualifier_ = false;
                out_ += RegisterName(curSize_, Reg() | ((rex_ & 4) << 1));
                return;
            case 'H': return Immediate(true, y == 'y');
            case 'I': return Immediate(false, y == 'y');
            case 'J': return Relative(y, z);
            case 'O': return MemoryOffset();
            case 'P':
                qualifier_ = false;
                if (xmmForMmx_) return Xmm(Reg() | ((rex_ & 4) << 1));
                out_ += "MM";
                // There are eight MMX registers, so the REX bit is left out and one digit is
                // enough.
                out_ += char('0' + Reg());
                return;
            case 'Q':
                if ((ModRM() >> 6) == 3) {
                    qualifier_ = false;
                    if (xmmForMmx_) return Xmm((modrm_ & 7) | ((rex_ & 1) << 3));
                    out_ += "MM";
                    out_ += char('0' + (modrm_ & 7));
                    return;
                }
                // The operand widens with the registers: the 66 form reads 16 bytes where the MMX
                // form reads 8.
                if (xmmForMmx_) curSize_ = 16;
                return Memory();
            case 'S':
                out_ += kSegments[std::size_t(Reg())];
                return;
            case 'V':
                qualifier_ = false;
                return Xmm(Reg() | ((rex_ & 4) << 1));
            case 'W':
                if ((ModRM() >> 6) == 3) {
                    qualifier_ = false;
                    return Xmm((modrm_ & 7) | ((rex_ & 1) << 3));
                }
                return Memory();
            // These kinds write nothing, but SetType has already taken their type letter, which
            // can change the size for the operands that follow.
            case 'B': case 'F': case 'K': case 'L': case 'N':
                return;
            default:
                out_ += "???";
                return;
        }
    }

    void Xmm(int number) {
        out_ += "xmm";
        if (number >= 10) out_ += '1';
        out_ += char('0' + number % 10);
    }

    // Appends text that is final (a callback's or a number's).
    void Final(const std::string& text) { out_ += text; }

    void SegmentPrefix() {
        if (hasSegment_) {
            out_.append(segment_, 2);
            out_ += ':';
        }
    }

    // The address path: a value that may be an address, with OnAddressRef.
    void AddressText(TCodeAddress value, TCodeAddress valueAddress, std::string& text) {
        std::string shown = "$";
        AppendHex(shown, value, 4);
        if (d_.OnAddressRef) d_.OnAddressRef(d_.Param, valueAddress, value, shown);
        text += shown;
    }

    void FarAddress(char y) {
        if (y != 'p') {
            out_ += "???";
            return;
        }
        SegmentPrefix();
        const TCodeAddress at = Here();
        std::string text;
        // The offset has the operand size, as the instruction's length has.
        if (opSize_ == 2) {
            text += '$';
            AppendHex(text, ReadLittle(2), 4);
        } else {
            AddressText(ReadLittle(4), at, text);
        }
        Final(text);
        // Read only to move the cursor on; with a 32-bit offset the instruction is 1 + 4 + 2 = 7
        // bytes, and Size would otherwise be 5.
        ReadLittle(2);  // the selector belongs to the instruction
    }

    // Bytes is what the instruction holds and Shown the width it is printed with. With a 64-bit
    // operand FF FF FF FF reads as 4 bytes and prints as sixteen F digits. With Sign the value is
    // printed as a signed distance: the byte F0 becomes "-$10" instead of "$F0".
    void Immediate(bool sign, bool full) {
        int bytes = curSize_;
        if (bytes == 8 && !full) bytes = 4;  // imm32, sign-extended to 64 bits
        if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8) bytes = 4;
        const TCodeAddress at = Here();
        const std::uint64_t raw = ReadLittle(bytes);
        const int shown = curSize_ == 8 ? 8 : bytes;
        std::uint64_t value = raw;
        if (shown != bytes) value = std::uint64_t(SignExtend(raw, bytes));
        std::string text;
        if (sign) {
            const std::int64_t v = SignExtend(value, shown);
            text += v < 0 ? "-$" : "+$";
            // The negation is done unsigned, because the most negative 64-bit value has no
            // positive counterpart in a signed type.
            AppendHex(text, v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v), 2 * shown);
        } else {
            text += '$';
            AppendHex(text, value, 2 * shown);
        }
        if (d_.OnImmediateData) d_.OnImmediateData(d_.Param, at, shown, sign, text);
        Final(text);
    }

    void Relative(char y, char z) {
        int bytes = y == 'b' ? 1 : opSize_;
        // Near branches in long mode are read with a 32-bit displacement, whatever a 66 or REX.W
        // prefix made of opSize_.
        if (longMode_ && y != 'b') bytes = 4;
        if (bytes != 1 && bytes != 2) bytes = 4;
        const TCodeAddress at = Here();
        const std::int64_t disp = SignExtend(ReadLittle(bytes), bytes);
        // Here() is called again after the read because displacements count from the end of the
        // instruction. EB FE at 401000 has displacement -2: 401002 - 2 leads back to 401000, and
        // the text is "-$02".
        const TCodeAddress target = Wrap(Here() + TCodeAddress(disp));
        std::string text = disp < 0 ? "-$" : "+$";
        AppendHex(text, disp < 0 ? std::uint64_t(-disp) : std::uint64_t(disp), 2 * bytes);
        if (z == 'j' && d_.OnJumpInstr) d_.OnJumpInstr(d_.Param, at, target, text);
        else if (z == 'c' && d_.OnCallInstr) d_.OnCallInstr(d_.Param, at, target, text);
        Final(text);
    }

    // The address stands directly in the instruction, with no ModRM byte: 8 bytes in long mode or
    // 4 after an address-size prefix.
    void MemoryOffset() {
        out_ += kSizeMark;
        out_ += char(curSize_);
        std::string text;
        if (hasSegment_) {
            text.append(segment_, 2);
            text += ':';
        }
        const TCodeAddress at = Here();
        if (!longMode_ && adrSize_ == 2) {
            text += "[$";
            AppendHex(text, ReadLittle(2), 4);
            text += ']';
            // The 16-bit form ends here without calling OnAddressRef or OnRef.
            return Final(text);
        }
        const std::uint64_t value = ReadLittle(longMode_ ? adrSize_ : 4);
        ref_.Immediate = value;
        text += '[';
        AddressText(value, at, text);
        text += ']';
        if (d_.OnRef) d_.OnRef(d_.Param, ref_, curSize_, text);
        Final(text);
    }

    // The plain cast relies on TRegister numbering its values as the instruction encodes them.
    TRegister AsRegister(int number) const { return TRegister(number); }

    void Memory() {
        // The mark goes to out_ first, so the size words later stand before the segment. The
        // operand itself is collected in a separate text, which lets OnRef have it whole.
        out_ += kSizeMark;
        out_ += char(curSize_);
        // One flag serves the whole instruction, and the last operand to touch it decides. A byte
        // load into al clears it and then sets it here, giving "byte ptr"; a byte store from al
        // sets it here and the register clears it. Size 4 leaves it as it was, so a load into eax
        // stays without size words.
        if (curSize_ != 4 && curSize_ != 0) qualifier_ = true;
        std::string text;
        if (hasSegment_) {
            text.append(segment_, 2);
            text += ':';
        }
        const int mod = modrm_ >> 6;
        const int rm = modrm_ & 7;
        if (!longMode_ && adrSize_ == 2) {
            Memory16(mod, rm, text);
        } else {
            Memory32(mod, rm, text);
        }
        text += ']';
        if (d_.OnRef) d_.OnRef(d_.Param, ref_, curSize_, text);
        Final(text);
    }

    std::string_view AddressRegister(int number) const {
        return (longMode_ && adrSize_ == 8) ? kReg64[std::size_t(number)] : kReg32[std::size_t(number)];
    }

    void Memory32(int mod, int rm, std::string& text) {
        const int rexB = (rex_ & 1) << 3;
        // This form has no base register. The test leaves out REX.B on purpose: r13 shares these
        // low bits, so it too needs a displacement to serve as a base.
        if (mod == 0 && rm == 5) {
            const TCodeAddress at = Here();
            const std::int64_t disp = SignExtend(ReadLittle(4), 4);
            text += '[';
            // The cursor cannot give the end, as an immediate may still follow the displacement;
            // that is why the length is measured beforehand. At 1000 with length 7 and
            // displacement 10 (all hex) the target is 1017.
            if (longMode_) {
                // RIP-relative: the target is the end of the whole instruction plus the displacement.
                TCodeAddress target = address_ + TCodeAddress(length_) + TCodeAddress(disp);
                if (adrSize_ == 4) target &= 0xFFFFFFFFu;
                ref_.Immediate = target;
                AddressText(target, at, text);
            } else {
                const TCodeAddress value = TCodeAddress(std::uint32_t(disp));
                ref_.Immediate = value;
                AddressText(value, at, text);
            }
            return;
        }
        // Rm 4 announces a SIB byte. SIB 8B splits into scale 2, index 1 and base 3, which gives
        // "[ebx+ecx*4" in 32-bit mode.
        if (rm == 4) {
            const std::uint8_t sib = Next();
            const int base = (sib & 7) | rexB;
            const int index = ((sib >> 3) & 7) | ((rex_ & 2) << 2);
            const int scale = sib >> 6;
            // Base 5 with mod 0 means a 32-bit displacement in place of the base, again judged
            // without REX.B. It is read here, and Displacement adds nothing later because mod is
            // 0.
            if ((sib & 7) == 5 && mod == 0) {
                const TCodeAddress at = Here();
                TCodeAddress value = ReadLittle(4);
                if (longMode_) value = TCodeAddress(SignExtend(value, 4));
                ref_.Immediate = value;
                text += '[';
                AddressText(value, at, text);
            } else {
                text += '[';
                text += AddressRegister(base);
                // With a SIB byte the base goes to ARegister2 and the index to ARegister1; without
                // one the single register goes to ARegister1. An address on esp alone therefore
                // fills only ARegister2.
                ref_.ARegister2 = AsRegister(base);
                ref_.MultiplyReg2 = 1;
            }
            // Index 4 means no index. REX.X is already included in the number, so r12, number 12,
            // remains a valid index.
            if (index != 4) {
                text += '+';
                text += AddressRegister(index);
                if (scale != 0) {
                    text += '*';
                    text += char('0' + (1 << scale));
                }
                ref_.ARegister1 = AsRegister(index);
                ref_.MultiplyReg1 = 1 << scale;
            }
        } else {
            text += '[';
            text += AddressRegister(rm | rexB);
            ref_.ARegister1 = AsRegister(rm | rexB);
            ref_.MultiplyReg1 = 1;
        }
        Displacement(mod, 4, text);
    }

    void Memory16(int mod, int rm, std::string& text) {
        static constexpr TRegister kFirst[8] = {TRegister::rEbx, TRegister::rEbx, TRegister::rEbp, TRegister::rEbp,
                                                TRegister::rEsi, TRegister::rEdi, TRegister::rEbp, TRegister::rEbx};
        static constexpr TRegister kSecond[4] = {TRegister::rEsi, TRegister::rEdi, TRegister::rEsi, TRegister::rEdi};
        // Mod 0 with rm 6 is a bare 16-bit address instead of [bp]; it is shown as a number
        // without asking OnAddressRef.
        if (mod == 0 && rm == 6) {
            text += "[$";
            const std::uint64_t value = ReadLittle(2);
            ref_.Immediate = value;
            AppendHex(text, value, 4);
            return;
        }
        text += kAddress16[std::size_t(rm)];
        ref_.ARegister1 = kFirst[rm];
        ref_.MultiplyReg1 = 1;
        // Only the first four forms add an index register to the base.
        if (rm < 4) {
            ref_.ARegister2 = kSecond[rm];
            ref_.MultiplyReg2 = 1;
        }
        Displacement(mod, 2, text);
    }

    // Reads and writes the displacement that the mod field announces; mod 0 has none. Wide is the
    // size for mod 2, while mod 1 is one signed byte: F8 shows as "-$08".
    void Displacement(int mod, int wide, std::string& text) {
        if (mod == 1) {
            const std::int64_t disp = SignExtend(ReadLittle(1), 1);
            text += disp < 0 ? "-$" : "+$";
            AppendHex(text, std::uint64_t(disp < 0 ? -disp : disp), 2);
            ref_.Immediate = Wrap(ref_.Immediate + TCodeAddress(disp));
        } else if (mod == 2) {
            const TCodeAddress at = Here();
            const std::uint64_t raw = ReadLittle(wide);
            if (wide == 2) {
                // A 16-bit displacement is shown unsigned, so FFFE prints as "+$FFFE".
                text += "+$";
                AppendHex(text, raw, 4);
                ref_.Immediate += raw;
                return;
            }
            if (!longMode_) {
                text += '+';
                // In 32-bit mode the displacement may be the address of a table with the register
                // as its index, so it is shown unsigned and offered to OnAddressRef; the sum wraps
                // at 32 bits.
                ref_.Immediate = Wrap(ref_.Immediate + raw);
                AddressText(raw, at, text);
                return;
            }
            const std::int64_t disp = SignExtend(raw, 4);
            ref_.Immediate += TCodeAddress(disp);
            std::string value = "$";
            AppendHex(value, disp < 0 ? std::uint64_t(-disp) : std::uint64_t(disp), 4);
            const std::string shown = value;
            if (d_.OnAddressRef) d_.OnAddressRef(d_.Param, at, TCodeAddress(disp), value);
            // The minus belongs to the plain number, which was printed without its sign. If the
            // callback put another text there, that text stands for the signed value it was given,
            // and '+' is right.
            text += (disp < 0 && value == shown) ? '-' : '+';
            text += value;
        }
    }

    // --- second pass ---------------------------------------------------
    std::string DataLine(int bytes) const {
        if (bytes == 0) return {};
        std::string line = "DB      $";
        for (int i = 0; i < bytes; ++i) {
            if (i > 0) line += ", $";
            AppendHex(line, code_[std::size_t(i)], 2);
        }
        line += "  //";
        return line;
    }

    // Runs after all operands, when qualifier_ and size_ have their final values. The prefixes
    // kept as flags come first, and only in long mode.
    std::string SecondPass() const {
        std::string result;
        if (longMode_) {
            if (lock_) result += "lock ";
            if (rep_ != 0 && !repConsumed_) result += rep_ == 0xF3 ? "rep " : "repne ";
        }
        result.reserve(out_.size() + 16);
        for (std::size_t i = 0; i < out_.size(); ++i) {
            const char c = out_[i];
            if (c == kSizeMark && i + 1 < out_.size()) {
                ++i;
                // The size byte was stepped over just before, so it does not reach the listing as
                // a character when the words are left out.
                if (!qualifier_) continue;
                switch (int(std::uint8_t(out_[i]))) {
                    case 1: result += "byte ptr "; break;
                    case 2: result += "word ptr "; break;
                    case 4: result += "dword ptr "; break;
                    case 8: result += "qword ptr "; break;
                    case 10: result += "tbyte ptr "; break;
                    case 16: result += "xmmword ptr "; break;
                    // A 6-byte operand gets no size words, while a size not listed, 0 included,
                    // falls to "byte ptr".
                    case 6: break;
                    default: result += "byte ptr "; break;
                }
            } else if (c == kDataMark) {
                result += DataLine(size_);
            } else {
                result += c;
            }
        }
        return result;
    }

    const TDisAsm& d_;
    std::span<const std::uint8_t> code_;
    TCodeAddress address_;
    bool longMode_;
    int length_;  // long mode: the instruction's length as the length decoder measures it
    int limit_ = 0;
    int size_ = 0;
    // Stays 4 in long mode too unless a prefix or template changes it: 2 after 66, 8 through REX.W
    // or an "@d" expansion.
    int opSize_ = 4;
    int adrSize_ = 4;
    int curSize_ = 0;
    char segment_[2] = {0, 0};
    bool hasSegment_ = false;
    bool haveModRM_ = false;
    std::uint8_t modrm_ = 0;
    bool qualifier_ = true;
    // Filled piece by piece while an address is read, then handed to OnRef once the operand's text
    // is complete.
    TdaRef ref_;
    std::uint8_t rex_ = 0;
    bool rexW_ = false;
    bool p66_ = false;
    bool xmmForMmx_ = false;
    bool lock_ = false;
    std::uint8_t rep_ = 0;
    bool repConsumed_ = false;
    std::string out_;
};

// A data line of the first bytes of code (long mode keeps step with the length decoder).
std::string DataBytes(std::span<const std::uint8_t> code, int bytes) {
    // Bytes must not exceed the size of Code. Unlike the decoder's DataLine it can show bytes the
    // decoder never read.
    std::string line = "DB      $";
    for (int i = 0; i < bytes; ++i) {
        if (i > 0) line += ", $";
        AppendHex(line, code[std::size_t(i)], 2);
    }
    line += "  //";
    return line;
}

std::string Decode(const TDisAsm& owner, std::optional<std::string_view> firstTemplate,
                    std::span<const std::uint8_t> code, TCodeAddress address, int& size) {
    size = 0;
    // Size stays 0 here, so adding it to an address does not advance a listing.
    if (code.empty()) return {};
    bool undecoded = false;
    if (!owner.LongMode) {
        // The length is 0 because only the long-mode RIP-relative address uses it.
        TDecoder decoder(owner, code, address, 0);
        std::string text = decoder.Run(firstTemplate, size, undecoded);
        // A data line covers the whole instruction where the length decoder
        // knows it, so that the listing goes on at the next instruction
        // rather than inside this one (66 0F D6 44 24 18, a movq store, gave
        // "DB $66, $0F, $D6" and then "inc esp" and "and al, $18").
        int length = 0;
        // A caller's own template is left out, as the table's view of the first byte does not
        // apply to it. A length that is not greater than the bytes already shown changes nothing.
        if (undecoded && !firstTemplate && InstructionLength(code, length) && length > size) {
            size = length;
            return DataBytes(code, length);
        }
        return text;
    }
    // Long mode: the length decoder measures the instruction first; the text
    // is the table's only when the table decodes exactly those bytes.
    TInstructionLength64 measured;
    if (!InstructionLength64(code, measured)) {
        // One byte is given as data so that a listing still moves on and can try again at the next
        // one.
        size = 1;
        return DataBytes(code, 1);
    }
    TDecoder decoder(owner, code, address, measured.Length);
    std::string text = decoder.Run(firstTemplate, size, undecoded);
    // A difference either way means the template and the bytes disagree, so the text is dropped
    // and the measured bytes are shown as data. Size thus follows the length decoder whenever it
    // could measure.
    if (size != measured.Length) {
        size = measured.Length;
        return DataBytes(code, measured.Length);
    }
    return text;
}

}  // namespace

std::string TDisAsm::GetInstruction(std::span<const std::uint8_t> code, TCodeAddress Address, int& Size) const {
    return Decode(*this, std::nullopt, code, Address, Size);
}

// The given template replaces the table entry of the first byte only; templates it leads to come
// from the tables. Code must still begin with that byte, which is consumed and counted in Size.
std::string TDisAsm::ExpandTemplate(std::string_view TemplateText, std::span<const std::uint8_t> code,
                                    TCodeAddress Address, int& Size) const {
    return Decode(*this, TemplateText, code, Address, Size);
}

}  // namespace tolvane::errorreport
