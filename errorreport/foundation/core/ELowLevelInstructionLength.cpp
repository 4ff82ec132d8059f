// Instruction-length decoders for 32-bit and 64-bit x86 code (see the header).
#include "ELowLevelInstructionLength.h"

#include <array>
#include <string_view>

namespace tolvane::errorreport {
namespace {

// A bounded reader over the view: at most 15 bytes, never past its end.
class TByteCursor {
public:
    explicit TByteCursor(std::span<const std::uint8_t> code) : code_(code) {}

    bool Has(int count) const {
        return pos_ + count <= kMaxInstructionLength && std::size_t(pos_ + count) <= code_.size();
    }
    std::uint8_t Peek() const { return code_[std::size_t(pos_)]; }
    std::uint8_t Take() { return code_[std::size_t(pos_++)]; }
    void Skip(int count) { pos_ += count; }
    int Position() const { return pos_; }

private:
    std::span<const std::uint8_t> code_;
    int pos_ = 0;
};

// ---------------------------------------------------------------------------
// x86-32
// ---------------------------------------------------------------------------

// The class of byte X is at X: high digit the class of 0F X, low digit the
// class of X. 0..6 that many bytes follow the opcode; B a 4-byte immediate
// (2 with 66); D 6 bytes (4 with 66); E a ModRM byte; F not decodable.
constexpr std::array<std::uint8_t, 256> kClassTable32 = {
    0xEE, 0xEE, 0xEE, 0xEE, 0xF1, 0x0B, 0x00, 0x00, 0x0E, 0x0E, 0xFE, 0xFE, 0xF1, 0xEB, 0x00, 0xFF,  // 0
    0xEE, 0xEE, 0xEE, 0xEE, 0xE1, 0xEB, 0xE0, 0xE0, 0xEE, 0xFE, 0xFE, 0xFE, 0xF1, 0xFB, 0xF0, 0xF0,  // 1
    0xEE, 0xEE, 0xEE, 0xEE, 0xF1, 0xFB, 0xFF, 0xF0, 0xEE, 0xEE, 0xEE, 0xEE, 0xE1, 0xEB, 0xEF, 0xE0,  // 2
    0x0E, 0x0E, 0x0E, 0x0E, 0x01, 0x0B, 0xFF, 0xF0, 0xFE, 0xFE, 0xFE, 0xFE, 0xF1, 0xFB, 0xFF, 0xF0,  // 3
    0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0,  // 4
    0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0,  // 5
    0xE0, 0xE0, 0xEE, 0xEE, 0xEF, 0xEF, 0xEF, 0xEF, 0xEB, 0xEE, 0xE1, 0xEE, 0xF0, 0xF0, 0xE0, 0xE0,  // 6
    0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x01, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xE1, 0xE1,  // 7
    0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE,  // 8
    0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xED, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0,  // 9
    0x04, 0x04, 0x04, 0xE4, 0xE0, 0xE0, 0xE0, 0xE0, 0x01, 0x0B, 0x00, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0,  // A
    0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xFB, 0xFB, 0xEB, 0xEB, 0xEB, 0xEB, 0xEB, 0xEB,  // B
    0xEE, 0xEE, 0xE2, 0xE0, 0xEE, 0xEE, 0xEE, 0xEE, 0x03, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00,  // C
    0xFE, 0xEE, 0xEE, 0xEE, 0xE1, 0xE1, 0xF0, 0xE0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,  // D
    0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xF1, 0xE1, 0xEB, 0xEB, 0xED, 0xE1, 0xE0, 0xE0, 0xE0, 0xE0,  // E
    0xFF, 0xE0, 0xEF, 0xEF, 0xE0, 0xE0, 0xEE, 0xEE, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xEE, 0xFE,  // F
};

constexpr int kClassModRM = 14;
constexpr int kClassImmediate = 11;
constexpr int kClassFarPointer = 13;
constexpr int kClassNone = 15;
// Three-byte opcodes (0F 38 xx, 0F 3A xx): a ModRM byte follows the third
// opcode byte, and after 0F 3A an immediate byte.
constexpr int kClassThreeByte = 16;
constexpr int kClassThreeByteImmediate = 17;

// Two-byte rows that the class table leaves undecodable (class 15) and that
// later processors define and compilers emit, with the length every form
// of the row has: ud2 and getsec; prefetches and the hint nops (0F 1F is
// the multi-byte nop of code alignment, F3 0F 1E FB endbr32); the SSE2 to
// SSE4 rows that need a mandatory prefix (66 0F D6 movq, F3 0F B8 popcnt,
// 66 0F 6C/6D, 66/F2 0F 7C/7D and 0F D0, F2 0F F0 lddqu); ud1 and ud0; the
// three-byte maps. 3DNow! (0F 0F), the test registers (0F 24, 0F 26) and
// the VMX and SSE4a rows 0F 78-7B stay refused.
int LearntTwoByteClass(std::uint8_t opcode) {
    switch (opcode) {
        case 0x0B: case 0x37:
            return 0;
        case 0x0D: case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
        case 0x6C: case 0x6D: case 0x7C: case 0x7D: case 0xB8: case 0xB9: case 0xD0: case 0xD6:
        case 0xF0: case 0xFF:
            return kClassModRM;
        case 0x38:
            return kClassThreeByte;
        case 0x3A:
            return kClassThreeByteImmediate;
        default:
            return kClassNone;
    }
}

bool IsPrefix32(std::uint8_t b) {
    switch (b) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        case 0x66: case 0x67: case 0x9B: case 0xF0: case 0xF2: case 0xF3:
            return true;
        default:
            return false;
    }
}

// Bytes after a ModRM byte of 32-bit or 16-bit addressing (SIB and
// displacement); -1 when the SIB byte it needs is not in the view.
int AddressBytes32(TByteCursor& at, std::uint8_t modrm, bool address16) {
    const int mod = modrm >> 6;
    const int rm = modrm & 7;
    if (address16) {
        switch (mod) {
            case 0: return rm == 6 ? 2 : 0;
            case 1: return 1;
            case 2: return 2;
            default: return 0;
        }
    }
    switch (mod) {
        case 0:
            if (rm == 4) {
                if (!at.Has(1)) return -1;
                return 1 + ((at.Peek() & 7) == 5 ? 4 : 0);
            }
            return rm == 5 ? 4 : 0;
        case 1: return rm == 4 ? 2 : 1;
        case 2: return rm == 4 ? 5 : 4;
        default: return 0;
    }
}

}  // namespace

bool InstructionLength(std::span<const std::uint8_t> code, int& length) {
    length = 1;
    TByteCursor at(code);
    bool operand16 = false;
    bool address16 = false;
    while (at.Has(1) && IsPrefix32(at.Peek())) {
        const std::uint8_t prefix = at.Take();
        operand16 = operand16 || prefix == 0x66;
        address16 = address16 || prefix == 0x67;
    }
    if (!at.Has(1)) return false;
    std::uint8_t opcode = at.Take();
    const bool twoByte = opcode == 0x0F;
    int cls;
    bool immediateAfterModRM = false;
    if (twoByte) {
        if (!at.Has(1)) return false;
        opcode = at.Take();
        cls = kClassTable32[opcode] >> 4;
        if (cls == kClassNone) cls = LearntTwoByteClass(opcode);
        if (cls == kClassThreeByte || cls == kClassThreeByteImmediate) {
            if (!at.Has(1)) return false;
            at.Skip(1);
            immediateAfterModRM = cls == kClassThreeByteImmediate;
            cls = kClassModRM;
            opcode = 0;  // no immediate rule of the two-byte map applies
        }
    } else {
        cls = kClassTable32[opcode] & 0x0F;
    }

    int follow = 0;
    if (cls == kClassNone) return false;
    if (cls <= 6) {
        follow = cls;
    } else if (cls == kClassImmediate) {
        follow = operand16 ? 2 : 4;
    } else if (cls == kClassFarPointer) {
        follow = operand16 ? 4 : 6;
    } else if (cls == kClassModRM) {
        if (!at.Has(1)) return false;
        const std::uint8_t modrm = at.Take();
        const int reg = (modrm >> 3) & 7;
        const int address = AddressBytes32(at, modrm, address16);
        if (address < 0) return false;
        follow = address + (immediateAfterModRM ? 1 : 0);
        if (!twoByte) {
            switch (opcode) {
                case 0x6B: case 0x80: case 0x82: case 0x83: case 0xC0: case 0xC1: case 0xC6:
                    follow += 1;
                    break;
                case 0xF6:
                    if (reg == 0) follow += 1;
                    break;
                case 0x69: case 0x81: case 0xC7:
                    follow += operand16 ? 2 : 4;
                    break;
                case 0xF7:
                    if (reg == 0) follow += operand16 ? 2 : 4;
                    break;
                default:
                    break;
            }
        } else {
            switch (opcode) {
                case 0x70: case 0x71: case 0x72: case 0x73: case 0xA4: case 0xAC:
                case 0xBA: case 0xC2: case 0xC4: case 0xC5: case 0xC6:
                    follow += 1;
                    break;
                default:
                    break;
            }
        }
    } else {
        return false;  // classes 7 to 10 and 12 are not in the table
    }
    if (!at.Has(follow)) return false;
    length = at.Position() + follow;
    return true;
}

// ---------------------------------------------------------------------------
// x86-64
// ---------------------------------------------------------------------------

namespace {

// Operand kinds of the long-mode maps, one character per opcode:
//   0..4  that many bytes follow          z  imm32 (imm16 with 66 and no REX.W)
//   m     ModRM                            b  ModRM and imm8
//   Z     ModRM and imm32 (likewise)       r  rel32 (66 without REX.W refused)
//   o     moffs: 8 bytes, 4 with 67        v  imm32, imm16 with 66, imm64 with REX.W
//   p     prefix (handled before)          x  ModRM, register form whatever mod says
//   f     F6/F7: ModRM, immediate at reg 0/1 n  8F: ModRM, reg 0 only (else XOP)
//   -     not decodable
constexpr std::string_view kOneByte64 =
    //0123456789ABCDEF
    "mmmm1z--mmmm1z--"  // 0
    "mmmm1z--mmmm1z--"  // 1
    "mmmm1zp-mmmm1zp-"  // 2
    "mmmm1zp-mmmm1zp-"  // 3
    "pppppppppppppppp"  // 4 REX
    "0000000000000000"  // 5
    "---mppppzZ1bssss"  // 6 (6C-6F: ins/outs)
    "1111111111111111"  // 7
    "bZ-bmmmmmmmmmmmn"  // 8
    "0000000000-00000"  // 9
    "oooo00001z000000"  // A
    "11111111vvvvvvvv"  // B
    "bb20--bZ302001-0"  // C
    "mmmm---0mmmmmmmm"  // D
    "11111111rr-10000"  // E
    "p0pp00ff000000mm"  // F
    ;

// 0F xx.
constexpr std::string_view kTwoByte64 =
    //0123456789ABCDEF
    "mmmm-00000-0-m--"  // 0
    "mmmmmmmmmmmmmmmm"  // 1
    "xxxx----mmmmmmmm"  // 2
    "000000-0T-U-----"  // 3 (38 and 3A: three-byte maps)
    "mmmmmmmmmmmmmmmm"  // 4
    "mmmmmmmmmmmmmmmm"  // 5
    "mmmmmmmmmmmmmmmm"  // 6
    "bbbbmmm0----mmmm"  // 7
    "rrrrrrrrrrrrrrrr"  // 8
    "mmmmmmmmmmmmmmmm"  // 9
    "000mbm--000mbmmm"  // A
    "mmmmmmmmFmbmmmmm"  // B (B8 popcnt: F3 only)
    "mmbmbbbm00000000"  // C
    "mmmmmmmmmmmmmmmm"  // D
    "mmmmmmmmmmmmmmmm"  // E
    "mmmmmmmmmmmmmmm-"  // F
    ;

static_assert(kOneByte64.size() == 256 && kTwoByte64.size() == 256);

bool IsLegacyPrefix64(std::uint8_t b) {
    switch (b) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
            return true;
        default:
            return false;
    }
}

// ModRM, SIB and displacement of long mode from the cursor at the ModRM
// byte; -1 when a byte is missing. A RIP-relative disp32 notes its offset.
int ModRMBytes64(TByteCursor& at, bool registerOnly, TInstructionLength64& info) {
    if (!at.Has(1)) return -1;
    const std::uint8_t modrm = at.Take();
    const int mod = modrm >> 6;
    const int rm = modrm & 7;
    if (mod == 3 || registerOnly) return 0;
    int extra = 0;
    if (rm == 4) {
        if (!at.Has(1)) return -1;
        const std::uint8_t sib = at.Take();
        if (mod == 0 && (sib & 7) == 5) extra = 4;
    } else if (mod == 0 && rm == 5) {
        info.RipOffset = at.Position();
        return 4;
    }
    if (mod == 1) extra = 1;
    if (mod == 2) extra = 4;
    return extra;
}

// The group rows with no instruction at this ModRM reg: FE /2-/7, FF /7 and
// C6 /1-/7, except C6 F8 (xabort imm8).
bool UndefinedGroupForm(std::uint8_t opcode, std::uint8_t modrm) {
    const int reg = (modrm >> 3) & 7;
    switch (opcode) {
        case 0xFE: return reg >= 2;
        case 0xFF: return reg == 7;
        case 0xC6: return reg != 0 && modrm != 0xF8;
        default: return false;
    }
}

// The VEX opcodes of the three maps, one hex digit an opcode: bit n is set
// when an instruction has it with the VEX pp field n (0 none, 1 66, 2 F3,
// 3 F2). Beyond AVX and AVX2: FMA, F16C, BMI1 and BMI2, AES, PCLMULQDQ,
// GFNI, the AVX-512 mask-register rows, AMX, AVX-VNNI and its INT8 and
// INT16 forms, AVX-IFMA, AVX-NE-CONVERT, CMPccXADD, SHA512, SM3 and SM4,
// and AMD's FMA4 and vpermil2 rows of map 0F 3A. Lengths do not depend on
// L, W or vvvv, so forms that only those make undefined are measured.
constexpr std::string_view kVexMap0F =
    //0123456789ABCDEF
    "0000000000000000"  // 0
    "FFF3337300000000"  // 1
    "0000000033C3CC33"  // 2
    "0000000000000000"  // 3
    "0330333300330000"  // 4
    "3F553333FFF7FFFF"  // 5
    "2222222222222226"  // 6
    "E22222210000AA66"  // 7
    "0000000000000000"  // 8
    "33BB000033000000"  // 9
    "0000000000000010"  // A
    "0000000000000000"  // B
    "00F0223000000000"  // C
    "A222222222222222"  // D
    "222222E222222222"  // E
    "8222222222222220"  // F
    ;
constexpr std::string_view kVexMap0F38 =
    //0123456789ABCDEF
    "2222222222222222"  // 0
    "0002002222202220"  // 1
    "2222220022222222"  // 2
    "2222222222222222"  // 3
    "220002220B0E0000"  // 4
    "FF2200002220C0F0"  // 5
    "0000000000000000"  // 6
    "0040000022000000"  // 7
    "0000000000002020"  // 8
    "2222002222222222"  // 9
    "0000002222222222"  // A
    "F600222222222222"  // B
    "0000000000088802"  // C
    "0077000000F22222"  // D
    "2222222222222222"  // E
    "00110D8F00000000"  // F
    ;
constexpr std::string_view kVexMap0F3A =
    //0123456789ABCDEF
    "2220222022222222"  // 0
    "0000222222000200"  // 1
    "2220000000000000"  // 2
    "2222000022000000"  // 3
    "2220202022222000"  // 4
    "0000000000002222"  // 5
    "2222000022222222"  // 6
    "0000000022222222"  // 7
    "0000000000000000"  // 8
    "0000000000000000"  // 9
    "0000000000000000"  // A
    "0000000000000000"  // B
    "0000000000000022"  // C
    "0000000000000022"  // D
    "0000000000000000"  // E
    "8000000000000000"  // F
    ;
static_assert(kVexMap0F.size() == 256 && kVexMap0F38.size() == 256 && kVexMap0F3A.size() == 256);

bool VexDefined(int map, int pp, std::uint8_t opcode) {
    const std::string_view table = map == 1 ? kVexMap0F : map == 2 ? kVexMap0F38 : kVexMap0F3A;
    const char digit = table[opcode];
    const int bits = digit <= '9' ? digit - '0' : digit - 'A' + 10;
    return ((bits >> pp) & 1) != 0;
}

// The VEX group rows, which have instructions at some ModRM reg values
// only: the shifts by an immediate (0F 71-73), vldmxcsr and vstmxcsr
// (0F AE) and blsr, blsmsk and blsi (0F 38 F3).
bool VexGroupFormDefined(int map, std::uint8_t opcode, std::uint8_t modrm) {
    const int reg = (modrm >> 3) & 7;
    if (map == 1) {
        switch (opcode) {
            case 0x71: case 0x72: return reg == 2 || reg == 4 || reg == 6;
            case 0x73: return reg == 2 || reg == 3 || reg == 6 || reg == 7;
            case 0xAE: return reg == 2 || reg == 3;
            default: return true;
        }
    }
    if (map == 2 && opcode == 0xF3) return reg >= 1 && reg <= 3;
    return true;
}

// A VEX instruction from the cursor at its C4 or C5 byte: the opcode maps
// 0F, 0F 38 and 0F 3A. Every opcode takes a ModRM byte but vzeroupper and
// vzeroall (0F 77); an imm8 follows in map 0F 3A and at 0F 70-73, C2, C4-C6.
// A 66, F0, F2, F3 or REX before it, an opcode its map does not define for
// its pp field and a group form without an instruction make it undefined.
bool Vex64(TByteCursor& at, bool blocked, TInstructionLength64& info) {
    if (blocked) return false;
    const bool threeByte = at.Take() == 0xC4;
    int map = 1;
    std::uint8_t last = 0;  // the VEX byte that holds pp
    if (threeByte) {
        if (!at.Has(2)) return false;
        map = at.Take() & 0x1F;
        last = at.Take();
        if (map < 1 || map > 3) return false;
    } else {
        if (!at.Has(1)) return false;
        last = at.Take();
    }
    if (!at.Has(1)) return false;
    const std::uint8_t opcode = at.Take();
    if (!VexDefined(map, last & 3, opcode)) return false;
    int follow = 0;
    if (!(map == 1 && opcode == 0x77)) {
        if (at.Has(1) && !VexGroupFormDefined(map, opcode, at.Peek())) return false;
        const int address = ModRMBytes64(at, false, info);
        if (address < 0) {
            info = {};
            return false;
        }
        follow = address;
        const bool immediate = map == 3 || (map == 1 && ((opcode >= 0x70 && opcode <= 0x73) || opcode == 0xC2 ||
                                                         (opcode >= 0xC4 && opcode <= 0xC6)));
        if (immediate) follow += 1;
    }
    if (!at.Has(follow)) {
        info = {};
        return false;
    }
    info.Length = at.Position() + follow;
    return true;
}

}  // namespace

bool InstructionLength64(std::span<const std::uint8_t> code, TInstructionLength64& info) {
    info = {};
    TByteCursor at(code);
    bool operand16 = false;
    bool address32 = false;
    bool repF3 = false;
    bool vexBlocked = false;
    while (at.Has(1) && IsLegacyPrefix64(at.Peek())) {
        const std::uint8_t prefix = at.Take();
        operand16 = operand16 || prefix == 0x66;
        address32 = address32 || prefix == 0x67;
        repF3 = repF3 || prefix == 0xF3;
        vexBlocked = vexBlocked || prefix == 0x66 || prefix == 0xF0 || prefix == 0xF2 || prefix == 0xF3;
    }
    if (at.Has(1) && (at.Peek() == 0xC4 || at.Peek() == 0xC5)) return Vex64(at, vexBlocked, info);
    bool rexW = false;
    if (at.Has(1) && (at.Peek() & 0xF0) == 0x40) {
        rexW = (at.Take() & 0x08) != 0;
        // A REX byte counts only right before the opcode; processors differ
        // on what a REX followed by another prefix means.
        if (at.Has(1) && (IsLegacyPrefix64(at.Peek()) || (at.Peek() & 0xF0) == 0x40)) return false;
    }
    if (!at.Has(1)) return false;
    const std::uint8_t first = at.Take();
    char kind = kOneByte64[first];
    std::uint8_t opcode = first;
    if (first == 0x0F) {
        if (!at.Has(1)) return false;
        opcode = at.Take();
        kind = kTwoByte64[opcode];
        if (kind == 'T') {  // 0F 38 xx: ModRM
            if (!at.Has(1)) return false;
            at.Skip(1);
            kind = 'm';
        } else if (kind == 'U') {  // 0F 3A xx: ModRM and imm8
            if (!at.Has(1)) return false;
            at.Skip(1);
            kind = 'b';
        } else if (kind == 'F') {
            kind = repF3 ? 'm' : '-';
        }
    } else if (kind == 's') {
        kind = '0';
    }

    // REX.W wins over 66: with both, the operand is 64 bits wide and its
    // immediate 4 bytes (8 only for B8-BF).
    const int immediate = rexW ? 4 : operand16 ? 2 : 4;
    int follow = 0;
    switch (kind) {
        case '0': case '1': case '2': case '3': case '4':
            follow = kind - '0';
            break;
        case 'z':
            follow = immediate;
            break;
        case 'v':
            follow = rexW ? 8 : operand16 ? 2 : 4;
            break;
        case 'o':
            follow = address32 ? 4 : 8;
            break;
        case 'r':
            // Intel ignores 66 on near branches in long mode, AMD honours it
            // unless REX.W makes the operand 64 bits wide again.
            if (operand16 && !rexW) return false;
            follow = 4;
            break;
        case 'm': case 'x': case 'b': case 'Z': case 'f': case 'n': {
            if (kind == 'n' && at.Has(1) && ((at.Peek() >> 3) & 7) != 0) return false;  // XOP
            // F6/F7 reg 0 is test with an immediate; reg 1 is its alias.
            const bool testForm = kind == 'f' && at.Has(1) && ((at.Peek() >> 3) & 7) <= 1;
            if (first != 0x0F && at.Has(1) && UndefinedGroupForm(first, at.Peek())) return false;
            const int address = ModRMBytes64(at, kind == 'x', info);
            if (address < 0) return false;
            follow = address;
            if (kind == 'b') follow += 1;
            if (kind == 'Z') follow += immediate;
            if (testForm) follow += first == 0xF6 ? 1 : immediate;
            break;
        }
        default:
            return false;
    }
    if (!at.Has(follow)) {
        info = {};
        return false;
    }
    info.Length = at.Position() + follow;
    return true;
}

}  // namespace tolvane::errorreport
