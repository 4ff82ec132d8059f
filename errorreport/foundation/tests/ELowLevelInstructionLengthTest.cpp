// Lengths of single instructions from both decoders: the documented edge
// cases of the 32-bit rules, the long-mode forms, and what happens at the
// end of the view and at 15 bytes. Whole-map agreement with objdump and
// capstone is the length oracle's job (length_oracle.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ELowLevelInstructionLength.h"

using namespace tolvane::errorreport;

namespace {

// Builds the bytes of one test instruction. The values arrive as ints and are cut to their low
// eight bits by the cast, so a slip such as 0x1FF would go in as 0xFF without a diagnostic. The
// vector is returned by value: a table row owns its bytes, and a temporary passed straight to a
// decoder lives until that call has returned.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    for (int v : values) bytes.push_back(std::uint8_t(v));
    return bytes;
}

// One row of the 32-bit table. The bytes may run on past the instruction, so the expected length
// is stated apart from their number: 0F 0B 90 is three bytes of input with an answer of 2, because
// the 90 belongs to the next instruction.
struct TLengthCase {
    // Only a label for the failure message; no check reads it, so the opcode it names has to be
    // kept in step with the bytes by hand.
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    int length;  // 1 when not ok
};

// Runs the 32-bit decoder over a table in which each row fixes both the return value and the
// length. A new row needs nothing but its bytes and those two answers.
TEST(InstructionLength32, DecodesTheDocumentedCases) {
    // Runs such as 1, 2, 3, 4 fill displacements and immediates, where only their number counts.
    // 81 7D F8 imm32 is opcode, ModRM, disp8 and four immediate bytes: 1 + 1 + 1 + 4 = 7. Under 67
    // the addressing is 16-bit, so ModRM 06 (mod 0, rm 6) brings a two-byte displacement: 67 8B 06
    // 34 12 is 5. In 8B 04 85 the ModRM asks for a SIB byte, whose base 5 with mod 0 brings four
    // displacement bytes: 7.
    const TLengthCase cases[] = {
        {"66 E8 rel16", Bytes({0x66, 0xE8, 0x34, 0x12}), true, 4},
        {"0F 84 rel32", Bytes({0x0F, 0x84, 1, 2, 3, 4}), true, 6},
        {"8B 44 24 08", Bytes({0x8B, 0x44, 0x24, 0x08}), true, 4},
        {"81 7D F8 imm32", Bytes({0x81, 0x7D, 0xF8, 1, 2, 3, 4}), true, 7},
        {"F7 C0 imm32 (test)", Bytes({0xF7, 0xC0, 1, 2, 3, 4}), true, 6},
        {"F7 D0 (not)", Bytes({0xF7, 0xD0}), true, 2},
        {"0F 0F is class 15", Bytes({0x0F, 0x0F, 0xC0, 0x90}), false, 1},
        {"moffs A1 ignores 67", Bytes({0x67, 0xA1, 1, 2, 3, 4}), true, 6},
        {"moffs A3 ignores 66", Bytes({0x66, 0xA3, 1, 2, 3, 4}), true, 6},
        {"9B counts as a prefix", Bytes({0x9B, 0xDB, 0xE3}), true, 3},
        {"67 16-bit mod 0 rm 6", Bytes({0x67, 0x8B, 0x06, 0x34, 0x12}), true, 5},
        {"67 16-bit mod 2", Bytes({0x67, 0x8B, 0x87, 0x34, 0x12}), true, 5},
        {"SIB base 5 mod 0", Bytes({0x8B, 0x04, 0x85, 1, 2, 3, 4}), true, 7},
        {"mod 1 with SIB", Bytes({0x8B, 0x44, 0x24, 0x08}), true, 4},
        {"mod 2 with SIB", Bytes({0x8B, 0x84, 0x24, 1, 2, 3, 4}), true, 7},
        {"66 C7 imm16", Bytes({0x66, 0xC7, 0x00, 0x34, 0x12}), true, 5},
        {"6B imm8", Bytes({0x6B, 0xC0, 0x05}), true, 3},
        {"F6 reg 0 imm8", Bytes({0xF6, 0x45, 0x08, 0x01}), true, 4},
        {"F6 reg 3 no immediate", Bytes({0xF6, 0x5D, 0x08}), true, 3},
        {"9A far pointer", Bytes({0x9A, 1, 2, 3, 4, 5, 6}), true, 7},
        {"66 EA far pointer", Bytes({0x66, 0xEA, 1, 2, 3, 4}), true, 6},
        {"C8 enter", Bytes({0xC8, 0x10, 0x00, 0x01}), true, 4},
        {"0F BA bt imm8", Bytes({0x0F, 0xBA, 0xE0, 0x03}), true, 4},
        {"0F A4 shld imm8", Bytes({0x0F, 0xA4, 0xC2, 0x03}), true, 4},
        // Rows the class table refuses and later processors define (the
        // listing of the assembler section lost its place after them).
        {"66 0F D6 movq store", Bytes({0x66, 0x0F, 0xD6, 0x44, 0x24, 0x18}), true, 6},
        {"0F AE /3 stmxcsr", Bytes({0x0F, 0xAE, 0x5C, 0x24, 0x04}), true, 5},
        {"0F 1F multi-byte nop", Bytes({0x0F, 0x1F, 0x44, 0x00, 0x00}), true, 5},
        {"66 0F 1F nop with disp32", Bytes({0x66, 0x0F, 0x1F, 0x84, 0x00, 0, 0, 0, 0}), true, 9},
        {"F3 0F 1E FB endbr32", Bytes({0xF3, 0x0F, 0x1E, 0xFB}), true, 4},
        {"0F 0B ud2", Bytes({0x0F, 0x0B, 0x90}), true, 2},
        {"0F 0D prefetchw", Bytes({0x0F, 0x0D, 0x48, 0x10}), true, 4},
        {"F3 0F B8 popcnt", Bytes({0xF3, 0x0F, 0xB8, 0xC1}), true, 4},
        {"66 0F 38 00 pshufb", Bytes({0x66, 0x0F, 0x38, 0x00, 0xC1}), true, 5},
        {"66 0F 3A 16 pextrd imm8", Bytes({0x66, 0x0F, 0x3A, 0x16, 0x44, 0x24, 0x08, 0x01}), true, 8},
        {"0F 38 without its third byte", Bytes({0x0F, 0x38}), false, 1},
        {"F2 0F F0 lddqu", Bytes({0xF2, 0x0F, 0xF0, 0x00}), true, 4},
        {"0F FF ud0", Bytes({0x0F, 0xFF, 0x00}), true, 3},
        {"0F 78 vmread stays refused", Bytes({0x0F, 0x78, 0xC0}), false, 1},
        {"0F 24 stays refused", Bytes({0x0F, 0x24, 0xC0}), false, 1},
        {"D6 one byte", Bytes({0xD6}), true, 1},
        {"lock prefix counted", Bytes({0xF0, 0x0F, 0xC1, 0x01}), true, 4},
    };
    for (const auto& c : cases) {
        // No row expects -7, so a decoder that returned false without writing the length would
        // fail the second check instead of passing on a leftover value.
        int length = -7;
        // EXPECT, not ASSERT: a failing row is reported with its name and the remaining rows still
        // run.
        EXPECT_EQ(InstructionLength(c.bytes, length), c.ok) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
    }
}

// Refusals for want of bytes and for excess length. The first inputs are valid beginnings of
// instructions cut before their end, the later ones are built from repeated prefixes around the
// 15-byte limit of the architecture.
TEST(InstructionLength32, RefusesWhatTheViewOrFifteenBytesCannotHold) {
    // Shared by the calls below. The first refusal has to replace the -7 with 1 itself.
    int length = -7;
    // The view ends inside the immediate, the ModRM, the SIB and the escape.
    EXPECT_FALSE(InstructionLength(Bytes({0x81, 0x7D, 0xF8, 1, 2, 3}), length));
    EXPECT_EQ(length, 1);
    // 8B takes a ModRM byte, and the view ends before it.
    EXPECT_FALSE(InstructionLength(Bytes({0x8B}), length));
    // ModRM 04 has mod 0 and rm 4, which announces a SIB byte that is not there.
    EXPECT_FALSE(InstructionLength(Bytes({0x8B, 0x04}), length));
    // 0F only opens the two-byte opcode map; without the second byte there is no opcode to look
    // up.
    EXPECT_FALSE(InstructionLength(Bytes({0x0F}), length));
    // The empty braces make an empty view, so the decoder must test the size before it reads even
    // the first byte.
    EXPECT_FALSE(InstructionLength({}, length));
    EXPECT_EQ(length, 1);
    // Fourteen prefixes and a one-byte opcode are 15 bytes; one more prefix is too many.
    std::vector<std::uint8_t> fifteen(14, 0x3E);
    // 90 is the one-byte nop, without ModRM or immediate, so the total is exactly 14 + 1 = 15, the
    // longest length accepted.
    fifteen.push_back(0x90);
    EXPECT_TRUE(InstructionLength(fifteen, length));
    EXPECT_EQ(length, 15);
    // The view now holds the whole 16-byte sequence, opcode included. The refusal can therefore
    // come only from the length limit, not from the end of the view.
    fifteen.insert(fifteen.begin(), 0x3E);
    EXPECT_FALSE(InstructionLength(fifteen, length));
    // The accepted call above left 15 here, so this shows that a refusal sets the length back to
    // 1.
    EXPECT_EQ(length, 1);
    // A run of prefixes as long as the view never reads past it.
    EXPECT_FALSE(InstructionLength(std::vector<std::uint8_t>(40, 0x66), length));
}

// One row of a 64-bit table: the 32-bit row's fields and the place of a RIP-relative displacement.
// A refused row expects length 1 and offset 0.
struct TLength64Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    int length;
    // Offset from the instruction's first byte, prefixes included, to its four-byte RIP-relative
    // displacement. 0 can stand for "none" because an opcode and a ModRM byte come before any such
    // displacement, which makes 2 the smallest real offset.
    int ripOffset;
};

// Checks three answers per row: acceptance, length and displacement offset. The refused rows
// matter as much as the accepted ones, since they hold forms that 64-bit mode dropped or that the
// decoder declines to measure.
TEST(InstructionLength64, DecodesTheLongModeForms) {
    // 48 8B 05 disp32 has REX, opcode and ModRM before the displacement: offset 3, length 3 + 4 =
    // 7. An immediate may follow, so the offset plus 4 is not always the end: 83 3D disp32 imm8
    // has offset 2 and length 2 + 4 + 1 = 7. With a C4 prefix of three bytes, C4 E3 79 16 05 puts
    // the displacement at 5 and ends at 5 + 4 + 1 = 10. 8B 04 25 reaches its disp32 through a SIB
    // byte, which is absolute, so its offset is 0.
    const TLength64Case cases[] = {
        {"REX.W B8 imm64", Bytes({0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}), true, 10, 0},
        {"REX.WB BF imm64", Bytes({0x49, 0xBF, 1, 2, 3, 4, 5, 6, 7, 8}), true, 10, 0},
        {"B8 imm32 without REX.W", Bytes({0xB8, 1, 2, 3, 4}), true, 5, 0},
        {"REX.B B8 imm32", Bytes({0x41, 0xB8, 1, 2, 3, 4}), true, 6, 0},
        {"66 B8 imm16", Bytes({0x66, 0xB8, 1, 2}), true, 4, 0},
        {"REX.W C7 imm32 only", Bytes({0x48, 0xC7, 0xC0, 1, 2, 3, 4}), true, 7, 0},
        {"REX.W 05 imm32 only", Bytes({0x48, 0x05, 1, 2, 3, 4}), true, 6, 0},
        {"A1 moffs 8 bytes", Bytes({0xA1, 1, 2, 3, 4, 5, 6, 7, 8}), true, 9, 0},
        {"67 A1 moffs 4 bytes", Bytes({0x67, 0xA1, 1, 2, 3, 4}), true, 6, 0},
        {"RIP-relative mov", Bytes({0x48, 0x8B, 0x05, 1, 2, 3, 4}), true, 7, 3},
        {"RIP-relative with imm8", Bytes({0x83, 0x3D, 1, 2, 3, 4, 0x05}), true, 7, 2},
        {"RIP-relative call FF 15", Bytes({0xFF, 0x15, 1, 2, 3, 4}), true, 6, 2},
        {"SIB base 5 is absolute", Bytes({0x8B, 0x04, 0x25, 1, 2, 3, 4}), true, 7, 0},
        {"0F 1F nop with SIB and disp8", Bytes({0x0F, 0x1F, 0x44, 0x00, 0x00}), true, 5, 0},
        {"66 2E 0F 1F 84 nop", Bytes({0x66, 0x2E, 0x0F, 0x1F, 0x84, 0x00, 0, 0, 0, 0}), true, 10, 0},
        {"F3 0F 10 movss RIP", Bytes({0xF3, 0x0F, 0x10, 0x05, 1, 2, 3, 4}), true, 8, 4},
        {"66 0F 3A 0F palignr", Bytes({0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}), true, 6, 0},
        {"0F 20 mov cr ignores mod", Bytes({0x0F, 0x20, 0x00}), true, 3, 0},
        {"movsxd 63", Bytes({0x48, 0x63, 0xC8}), true, 3, 0},
        {"E8 rel32", Bytes({0xE8, 1, 2, 3, 4}), true, 5, 0},
        {"66 E8 is ambiguous", Bytes({0x66, 0xE8, 1, 2, 3, 4}), false, 1, 0},
        // VEX: the whole instruction, so that a listing stays on its boundaries.
        {"VEX C5 vzeroupper", Bytes({0xC5, 0xF8, 0x77}), true, 3, 0},
        {"VEX C4 vbroadcastss", Bytes({0xC4, 0xE2, 0x79, 0x18, 0xC0}), true, 5, 0},
        {"VEX C5 vmovdqu SIB disp8", Bytes({0xC5, 0xFE, 0x6F, 0x44, 0x24, 0x20}), true, 6, 0},
        {"VEX C5 vmovdqu store disp32", Bytes({0xC5, 0xFE, 0x7F, 0x84, 0x24, 1, 2, 3, 4}), true, 9, 0},
        {"VEX C5 vmovaps RIP-relative", Bytes({0xC5, 0xF8, 0x28, 0x05, 1, 2, 3, 4}), true, 8, 4},
        {"VEX C5 vpshufd imm8", Bytes({0xC5, 0xF9, 0x70, 0xC1, 0x1B}), true, 5, 0},
        {"VEX C5 vcmpps imm8", Bytes({0xC5, 0xF0, 0xC2, 0xC2, 0x01}), true, 5, 0},
        {"VEX C5 vshufps RIP imm8", Bytes({0xC5, 0xF0, 0xC6, 0x05, 1, 2, 3, 4, 0x44}), true, 9, 4},
        {"VEX C5 vpsrldq imm8", Bytes({0xC5, 0xF1, 0x73, 0xD8, 0x04}), true, 5, 0},
        {"VEX C4 map 0F38 no imm", Bytes({0xC4, 0x62, 0x7D, 0x58, 0x44, 0x24, 0x08}), true, 7, 0},
        {"VEX C4 map 0F3A imm8", Bytes({0xC4, 0xE3, 0x7D, 0x18, 0xC1, 0x01}), true, 6, 0},
        {"VEX C4 map 0F3A RIP imm8", Bytes({0xC4, 0xE3, 0x79, 0x16, 0x05, 1, 2, 3, 4, 0x02}), true, 10, 5},
        {"VEX C4 map 0F vmovups", Bytes({0xC4, 0xC1, 0x78, 0x10, 0x00}), true, 5, 0},
        {"VEX after 67 and segment", Bytes({0x67, 0x65, 0xC5, 0xF8, 0x10, 0x00}), true, 6, 0},
        {"VEX C4 map 4 refused", Bytes({0xC4, 0xE4, 0x79, 0x18, 0xC0}), false, 1, 0},
        {"VEX after 66 refused", Bytes({0x66, 0xC5, 0xF8, 0x77}), false, 1, 0},
        {"VEX after F3 refused", Bytes({0xF3, 0xC5, 0xF8, 0x77}), false, 1, 0},
        {"VEX after REX refused", Bytes({0x48, 0xC5, 0xF8, 0x77}), false, 1, 0},
        {"VEX short of its ModRM", Bytes({0xC5, 0xF8, 0x10}), false, 1, 0},
        {"VEX short of its imm8", Bytes({0xC4, 0xE3, 0x7D, 0x18, 0xC1}), false, 1, 0},
        {"VEX short of its RIP disp", Bytes({0xC5, 0xF8, 0x28, 0x05, 1, 2}), false, 1, 0},
        // Opcodes a VEX map does not define for the pp field, and group
        // forms without an instruction, are refused rather than measured.
        {"VEX 0F 00 refused", Bytes({0xC5, 0xF8, 0x00, 0xC0}), false, 1, 0},
        {"VEX 0F FF refused", Bytes({0xC5, 0xF9, 0xFF, 0xC0}), false, 1, 0},
        {"VEX 0F 77 with 66 refused", Bytes({0xC5, 0xF9, 0x77}), false, 1, 0},
        {"VEX 0F 28 with F3 refused", Bytes({0xC5, 0xFA, 0x28, 0xC1}), false, 1, 0},
        {"VEX 0F F0 vlddqu with F2", Bytes({0xC5, 0xFB, 0xF0, 0x00}), true, 4, 0},
        {"VEX 0F 38 00 vpshufb with 66", Bytes({0xC4, 0xE2, 0x79, 0x00, 0xC1}), true, 5, 0},
        {"VEX 0F 38 00 without 66 refused", Bytes({0xC4, 0xE2, 0x78, 0x00, 0xC1}), false, 1, 0},
        {"VEX 0F 38 F2 andn without prefix", Bytes({0xC4, 0xE2, 0x78, 0xF2, 0xC1}), true, 5, 0},
        {"VEX 0F 38 F5 pext with F3", Bytes({0xC4, 0xE2, 0x7A, 0xF5, 0xC1}), true, 5, 0},
        {"VEX 0F 38 F5 with 66 refused", Bytes({0xC4, 0xE2, 0x79, 0xF5, 0xC1}), false, 1, 0},
        {"VEX 0F 38 F0 refused", Bytes({0xC4, 0xE2, 0x79, 0xF0, 0x00}), false, 1, 0},
        {"VEX 0F 3A 03 refused", Bytes({0xC4, 0xE3, 0x79, 0x03, 0xC1, 0x01}), false, 1, 0},
        {"VEX 0F 3A F0 rorx with F2", Bytes({0xC4, 0xE3, 0x7B, 0xF0, 0xC1, 0x05}), true, 6, 0},
        {"VEX 0F 73 /1 refused", Bytes({0xC5, 0xF1, 0x73, 0xC8, 0x04}), false, 1, 0},
        {"VEX 0F AE /3 vstmxcsr", Bytes({0xC5, 0xF8, 0xAE, 0x5C, 0x24, 0x04}), true, 6, 0},
        {"VEX 0F AE /0 refused", Bytes({0xC5, 0xF8, 0xAE, 0x44, 0x24, 0x04}), false, 1, 0},
        {"VEX 0F 38 F3 /1 blsr", Bytes({0xC4, 0xE2, 0x78, 0xF3, 0xC9}), true, 5, 0},
        {"VEX 0F 38 F3 /4 refused", Bytes({0xC4, 0xE2, 0x78, 0xF3, 0xE1}), false, 1, 0},
        {"EVEX 62 refused", Bytes({0x62, 0xF1, 0x7C, 0x48, 0x10, 0xC0}), false, 1, 0},
        {"XOP 8F reg 1 refused", Bytes({0x8F, 0xE9, 0x78, 0xC1, 0xC0}), false, 1, 0},
        {"8F reg 0 pop", Bytes({0x8F, 0x00}), true, 2, 0},
        {"push es refused", Bytes({0x06}), false, 1, 0},
        {"aam refused", Bytes({0xD4, 0x0A}), false, 1, 0},
        {"far call refused", Bytes({0x9A, 1, 2, 3, 4, 5, 6}), false, 1, 0},
        {"REX then a prefix refused", Bytes({0x48, 0x66, 0x90}), false, 1, 0},
        {"F3 0F B8 popcnt", Bytes({0xF3, 0x0F, 0xB8, 0xC1}), true, 4, 0},
        {"0F B8 without F3 refused", Bytes({0x0F, 0xB8, 0xC1}), false, 1, 0},
        {"F7 reg 0 REX.W imm32", Bytes({0x48, 0xF7, 0xC0, 1, 2, 3, 4}), true, 7, 0},
        {"F6 reg 0 imm8", Bytes({0xF6, 0xC1, 0x01}), true, 3, 0},
        {"ud2", Bytes({0x0F, 0x0B}), true, 2, 0},
        {"9B alone", Bytes({0x9B, 0x90}), true, 1, 0},
    };
    for (const auto& c : cases) {
        // 99 is expected by no row in either field, so a refusal that left one of them unwritten
        // would show up below.
        TInstructionLength64 info{99, 99};
        EXPECT_EQ(InstructionLength64(c.bytes, info), c.ok) << c.name;
        EXPECT_EQ(info.Length, c.length) << c.name;
        // Compared for refused rows too: a decoder that noted the displacement and then ran out of
        // bytes, as in C5 F8 28 05 1 2, must not leave 4 behind.
        EXPECT_EQ(info.RipOffset, c.ripOffset) << c.name;
    }
}

// The group rows without an instruction at their ModRM reg are refused in
// long mode, the defined neighbours and xabort (C6 F8) are not; the 32-bit
// class table measures them all by the ModRM rule.
TEST(InstructionLength64, RefusesUndefinedGroupForms) {
    // Each row's bytes go through both decoders. There is no field for the 32-bit verdict because
    // that decoder is expected to accept every row.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool ok64;
        int length64;
        // Measured from the ModRM form alone, whatever its reg field says: FF 3D has mod 0 and rm
        // 5, so it is 2 + 4 = 6 bytes although reg is 7. C6 F8 and C6 F9 share mod 3 and reg 7 and
        // differ only in rm, so the 64-bit decoder has to compare the whole ModRM byte to accept
        // the first and refuse the second.
        int length32;
    } cases[] = {
        {"FF /7", Bytes({0xFF, 0xF8}), false, 1, 2},
        {"FF /7 memory", Bytes({0xFF, 0x3D, 1, 2, 3, 4}), false, 1, 6},
        {"FF /6 push", Bytes({0xFF, 0x75, 0x08}), true, 3, 3},
        {"FE /1 dec", Bytes({0xFE, 0xC8}), true, 2, 2},
        {"FE /2", Bytes({0xFE, 0xD0}), false, 1, 2},
        {"FE /7 memory", Bytes({0xFE, 0x38}), false, 1, 2},
        {"C6 /0 mov imm8", Bytes({0xC6, 0x00, 0x05}), true, 3, 3},
        {"C6 /1", Bytes({0xC6, 0x08, 0x05}), false, 1, 3},
        {"C6 /7 memory", Bytes({0xC6, 0x38, 0x05}), false, 1, 3},
        {"C6 /7 register but F8", Bytes({0xC6, 0xF9, 0x05}), false, 1, 3},
        {"C6 F8 xabort imm8", Bytes({0xC6, 0xF8, 0x05}), true, 3, 3},
    };
    for (const auto& c : cases) {
        TInstructionLength64 info{99, 99};
        EXPECT_EQ(InstructionLength64(c.bytes, info), c.ok64) << c.name;
        EXPECT_EQ(info.Length, c.length64) << c.name;
        // A constant suffices: FF 3D is the one row whose ModRM would be RIP-relative in long
        // mode, and it is refused. An accepted RIP-relative row added here would need an offset
        // field.
        EXPECT_EQ(info.RipOffset, 0) << c.name;
        int length = -7;
        // The same bytes again, now by the 32-bit rules; this must succeed even where the 64-bit
        // decoder has just refused.
        EXPECT_TRUE(InstructionLength(c.bytes, length)) << c.name;
        EXPECT_EQ(length, c.length32) << c.name;
    }
}

// With 66 and REX.W both present the operand is 64 bits wide: immediates
// sized by the operand stay 4 bytes (8 for B8-BF), as if there were no 66.
// A REX without W leaves 66 in force.
TEST(InstructionLength64, RexWOutweighsTheOperandSizePrefix) {
    // 66 48 05 is 3 + 4 = 7 bytes, while 66 05 without REX.W is 2 + 2 = 4. 66 48 C7 05 has its
    // displacement at 4 and ends at 4 + 4 + 4 = 12. The address of A1 is sized by the address
    // size, not the operand, so it stays 8 bytes: 3 + 8 = 11. The last row, 66 48 05 11 22, tells
    // the two readings apart: were 66 to win, its two immediate bytes would be enough and the
    // answer would be 5 instead of a refusal.
    const TLength64Case cases[] = {
        {"66 48 05 add rax, imm32", Bytes({0x66, 0x48, 0x05, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 0D or rax, imm32", Bytes({0x66, 0x48, 0x0D, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 15 adc rax, imm32", Bytes({0x66, 0x48, 0x15, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 1D sbb rax, imm32", Bytes({0x66, 0x48, 0x1D, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 25 and rax, imm32", Bytes({0x66, 0x48, 0x25, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 2D sub rax, imm32", Bytes({0x66, 0x48, 0x2D, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 35 xor rax, imm32", Bytes({0x66, 0x48, 0x35, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 3D cmp rax, imm32", Bytes({0x66, 0x48, 0x3D, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 A9 test rax, imm32", Bytes({0x66, 0x48, 0xA9, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 68 push imm32", Bytes({0x66, 0x48, 0x68, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 4F 05: W with R, X, B", Bytes({0x66, 0x4F, 0x05, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 C7 mov r/m64, imm32", Bytes({0x66, 0x48, 0xC7, 0xC0, 0x11, 0x22, 0x33, 0x44}), true, 8, 0},
        {"66 48 C7 RIP-relative, imm32", Bytes({0x66, 0x48, 0xC7, 0x05, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44}), true,
         12, 4},
        {"66 48 81 add r/m64, imm32", Bytes({0x66, 0x48, 0x81, 0xC0, 0x11, 0x22, 0x33, 0x44}), true, 8, 0},
        {"66 4F 81 with SIB, disp32, imm32",
         Bytes({0x66, 0x4F, 0x81, 0x84, 0x24, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44}), true, 13, 0},
        {"66 48 69 imul imm32", Bytes({0x66, 0x48, 0x69, 0xC0, 0x11, 0x22, 0x33, 0x44}), true, 8, 0},
        {"66 48 F7 test imm32", Bytes({0x66, 0x48, 0xF7, 0xC0, 0x11, 0x22, 0x33, 0x44}), true, 8, 0},
        {"66 48 B8 imm64", Bytes({0x66, 0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}), true, 11, 0},
        {"66 49 BF imm64", Bytes({0x66, 0x49, 0xBF, 1, 2, 3, 4, 5, 6, 7, 8}), true, 11, 0},
        {"66 48 E8 call rel32", Bytes({0x66, 0x48, 0xE8, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 E9 jmp rel32", Bytes({0x66, 0x48, 0xE9, 0x11, 0x22, 0x33, 0x44}), true, 7, 0},
        {"66 48 0F 85 jne rel32", Bytes({0x66, 0x48, 0x0F, 0x85, 0x11, 0x22, 0x33, 0x44}), true, 8, 0},
        {"66 48 6A push imm8 stays", Bytes({0x66, 0x48, 0x6A, 0x11}), true, 4, 0},
        {"66 48 A1 moffs stays 8", Bytes({0x66, 0x48, 0xA1, 1, 2, 3, 4, 5, 6, 7, 8}), true, 11, 0},
        {"66 05 add ax, imm16", Bytes({0x66, 0x05, 0x11, 0x22}), true, 4, 0},
        {"66 68 push imm16", Bytes({0x66, 0x68, 0x11, 0x22}), true, 4, 0},
        {"66 41 05: REX without W keeps imm16", Bytes({0x66, 0x41, 0x05, 0x11, 0x22}), true, 5, 0},
        {"66 40 A9: empty REX keeps imm16", Bytes({0x66, 0x40, 0xA9, 0x11, 0x22}), true, 5, 0},
        {"66 41 C7: REX without W keeps imm16", Bytes({0x66, 0x41, 0xC7, 0xC0, 0x11, 0x22}), true, 6, 0},
        {"66 41 E8: REX without W still ambiguous", Bytes({0x66, 0x41, 0xE8, 0x11, 0x22, 0x33, 0x44}), false, 1, 0},
        {"66 48 05 cut inside imm32", Bytes({0x66, 0x48, 0x05, 0x11, 0x22}), false, 1, 0},
    };
    for (const auto& c : cases) {
        // Set afresh for each row, so that an answer from the row before cannot satisfy this one.
        TInstructionLength64 info{99, 99};
        EXPECT_EQ(InstructionLength64(c.bytes, info), c.ok) << c.name;
        EXPECT_EQ(info.Length, c.length) << c.name;
        EXPECT_EQ(info.RipOffset, c.ripOffset) << c.name;
    }
}

// The long-mode counterpart of the 32-bit limits test, with cuts in an eight-byte immediate, after
// a REX and before a trailing imm8.
TEST(InstructionLength64, RefusesWhatTheViewOrFifteenBytesCannotHold) {
    TInstructionLength64 info;
    // REX.W B8 needs 2 + 8 = 10 bytes and gets 9. Falling back to a four-byte immediate would
    // wrongly fit, so the full width has to be demanded.
    EXPECT_FALSE(InstructionLength64(Bytes({0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7}), info));
    EXPECT_EQ(info.Length, 1);
    EXPECT_EQ(info.RipOffset, 0);
    // A REX prefix alone: the opcode it applies to is missing.
    EXPECT_FALSE(InstructionLength64(Bytes({0x48}), info));
    // ModRM C1 names registers, so no displacement follows; the one byte lacking is the imm8 that
    // this opcode takes.
    EXPECT_FALSE(InstructionLength64(Bytes({0x0F, 0x3A, 0x0F, 0xC1}), info));
    std::vector<std::uint8_t> fifteen(13, 0x66);
    // The order counts: REX must stand directly before the opcode, and a REX followed by another
    // prefix is refused. Thirteen 66s, the REX and the nop make 15.
    for (int b : {0x48, 0x90}) fifteen.push_back(std::uint8_t(b));
    EXPECT_TRUE(InstructionLength64(fifteen, info));
    EXPECT_EQ(info.Length, 15);
    // Inserted at the front so that the REX stays next to its opcode. The sequence remains well
    // formed, and its 16 bytes are the only ground for the refusal.
    fifteen.insert(fifteen.begin(), 0x66);
    EXPECT_FALSE(InstructionLength64(fifteen, info));
}

}  // namespace
