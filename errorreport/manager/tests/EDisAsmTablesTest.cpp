// The disassembler's tables against an independent reading of the opcode
// maps: the telling rows word for word, and which entries decode, which
// give a data line and which a data line with the decoded text as comment.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "EDisAsmTables.h"

using namespace tolvane::errorreport::disasm;

namespace {

TEST(DisAsmTables, HoldTheTellingRows) {
    const struct {
        const TMap& map;
        int opcode;
        std::string_view text;
    } rows[] = {
        {kOneByteMap, 0x00, "add     #Eb , #Gb "}, {kOneByteMap, 0x04, "add     al, #Hb "},
        {kOneByteMap, 0x05, "add     @eax, #Hv "}, {kOneByteMap, 0x0F, "@c2"},
        {kOneByteMap, 0x26, "@pe"}, {kOneByteMap, 0x66, "@so"},
        {kOneByteMap, 0x6D, "ins@o4"}, {kOneByteMap, 0x70, "jo      #Jbj"},
        {kOneByteMap, 0x80, "@ga#Eb , #Ib "}, {kOneByteMap, 0x83, "@ga#Ev , #Hb "},
        {kOneByteMap, 0x8D, "lea     #Gv , #M  "}, {kOneByteMap, 0x98, "c@o2@o4@e "},
        {kOneByteMap, 0x99, "c@o4@o8"}, {kOneByteMap, 0xA1, "mov     @eax, #Ov "},
        {kOneByteMap, 0xC4, "%c les     #Gv , #Mp "}, {kOneByteMap, 0xD8, "@ca"},
        {kOneByteMap, 0xE8, "call    #Jvc"}, {kOneByteMap, 0xF6, "@gc#Eb @h1"},
        {kOneByteMap, 0xFF, "@ge@h4"},
        {kTwoByteMap, 0x20, "mov     #Rd , #Cd "}, {kTwoByteMap, 0x6F, "movq    #Pq , #Qq "},
        {kTwoByteMap, 0x80, "jo      #Jvj"}, {kTwoByteMap, 0xB6, "movzx   #Gv , @m #Eb "},
        {kTwoByteMap, 0xC8, "bswap   @eax"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.map[std::size_t(row.opcode)].View(), row.text) << row.opcode;
}

bool IsData(const TTemplate& t) { return t.View() == "%c"; }
bool IsCommented(const TTemplate& t) { return t.View().starts_with("%c "); }

TEST(DisAsmTables, DecodeExactlyTheCoveredOpcodes) {
    // Every entry of both maps is written out (a short initializer list would leave empty ones).
    for (int b = 0; b < 256; ++b) {
        EXPECT_FALSE(kOneByteMap[std::size_t(b)].View().empty()) << "one-byte " << b;
        EXPECT_FALSE(kTwoByteMap[std::size_t(b)].View().empty()) << "two-byte " << b;
    }
    for (int b = 0; b < 256; ++b) {
        const bool data = b == 0xD6 || b == 0xF1;
        EXPECT_EQ(IsData(kOneByteMap[std::size_t(b)]), data) << "one-byte " << b;
        EXPECT_EQ(IsCommented(kOneByteMap[std::size_t(b)]), b == 0xC4) << "one-byte " << b;
    }
    // Second bytes that decode, as ranges.
    const std::pair<int, int> decoded[] = {
        {0x00, 0x00}, {0x02, 0x03}, {0x06, 0x06}, {0x08, 0x09}, {0x0B, 0x0B}, {0x20, 0x23}, {0x30, 0x33},
        {0x40, 0x4F}, {0x6E, 0x6F}, {0x71, 0x77}, {0x7E, 0xA5}, {0xA8, 0xAD}, {0xAF, 0xB7}, {0xB9, 0xC1},
        {0xC7, 0xCF}, {0xD1, 0xD3}, {0xD5, 0xD5}, {0xD8, 0xD9}, {0xDB, 0xDD}, {0xDF, 0xDF}, {0xE1, 0xE2},
        {0xE5, 0xE5}, {0xE8, 0xE9}, {0xEB, 0xED}, {0xEF, 0xEF}, {0xF1, 0xF3}, {0xF5, 0xF5}, {0xF8, 0xFA},
        {0xFC, 0xFE},
    };
    std::set<int> covered;
    for (auto [from, to] : decoded)
        for (int b = from; b <= to; ++b) covered.insert(b);
    for (int b = 0; b < 256; ++b) {
        const TTemplate& t = kTwoByteMap[std::size_t(b)];
        const bool commented = b >= 0x60 && b <= 0x6B;
        EXPECT_EQ(IsCommented(t), commented) << "two-byte " << b;
        EXPECT_EQ(IsData(t), !commented && !covered.count(b)) << "two-byte " << b;
    }
}

TEST(DisAsmTables, GroupsHaveTheirReservedEntries) {
    // Group letter, the reg values that give a data line.
    const struct {
        char group;
        std::set<int> reserved;
    } groups[] = {
        {'a', {}}, {'b', {6}}, {'c', {1}}, {'d', {2, 3, 4, 5, 6, 7}}, {'e', {7}}, {'f', {6, 7}},
        {'g', {0, 1, 3, 5, 7}}, {'h', {0, 1, 3, 5, 7}}, {'i', {0, 1, 3, 4, 5, 7}}, {'j', {0, 2, 3, 4, 5, 6, 7}},
        {'k', {0, 1, 2, 3}}, {'l', {0, 1, 4, 5, 6, 7}}, {'m', {1, 2, 3, 4, 5, 6}}, {'n', {1, 2, 3, 4, 5, 6}},
        {'o', {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& g : groups)
        for (int reg = 0; reg < 8; ++reg)
            EXPECT_EQ(IsData(kGroups[std::size_t(g.group - 'a')][std::size_t(reg)]), g.reserved.count(reg) == 1)
                << g.group << reg;
    EXPECT_EQ(kSuffixGroups[0][0].View(), ", #Ib ");
    EXPECT_EQ(kSuffixGroups[0][4].View(), ", al");
    EXPECT_EQ(kSuffixGroups[0][5].View(), ", al");
    EXPECT_EQ(kSuffixGroups[1][0].View(), ", #Iv ");
    EXPECT_EQ(kSuffixGroups[3][3].View(), "#Ep ");
    EXPECT_EQ(kSuffixGroups[3][5].View(), "#Ep ");
    EXPECT_TRUE(kSuffixGroups[3][7].View().empty());
}

TEST(DisAsmTables, FpuEscapesWriteTheRegisterFormsInFull) {
    EXPECT_EQ(kFpuEscapes[0][8 + 0x01].View(), "fadd    st(1)");                 // D8 C1
    EXPECT_EQ(kFpuEscapes[0][8 + 0x19].View(), "fcomp   st(1)");                 // D8 D9
    EXPECT_EQ(kFpuEscapes[4][8 + 0x01].View(), "fadd    st(1), st(0)");          // DC C1
    EXPECT_EQ(kFpuEscapes[1][8 + 0x0B].View(), "fxch    st(3)");                 // D9 CB
    EXPECT_EQ(kFpuEscapes[1][8 + 0x10].View(), "fnop");                          // D9 D0
    EXPECT_EQ(kFpuEscapes[7][8 + 0x20].View(), "fnstsw  ax");                    // DF E0
    EXPECT_EQ(kFpuEscapes[1][5].View(), "fldcw   #Mw ");                         // D9 /5
    // Each escape has 72 entries: none is left empty.
    for (const auto& escape : kFpuEscapes)
        for (const auto& t : escape) EXPECT_FALSE(t.View().empty());
}

}  // namespace

namespace {

TEST(DisAsmTables, LongModeRowsSitAtTheirOpcodes) {
    // The long-mode map is written row by row with its gaps: an entry out of
    // place would move every later row.
    EXPECT_EQ(kLongOneByteMap[0x06].View(), "%c");
    EXPECT_EQ(kLongOneByteMap[0x40].View(), "@w ");
    EXPECT_EQ(kLongOneByteMap[0x4F].View(), "@w ");
    EXPECT_EQ(kLongOneByteMap[0x57].View(), "@d push    @r7");
    EXPECT_EQ(kLongOneByteMap[0x63].View(), "movsxd  #Gv , #Ed ");
    EXPECT_EQ(kLongOneByteMap[0x8F].View(), "@d pop     #Ev ");
    EXPECT_EQ(kLongOneByteMap[0x99].View(), "@zB");
    EXPECT_EQ(kLongOneByteMap[0xBF].View(), "mov     @r7, #Iy ");
    EXPECT_EQ(kLongOneByteMap[0xCE].View(), "%c");
    EXPECT_EQ(kLongOneByteMap[0xD6].View(), "%c");
    EXPECT_EQ(kLongOneByteMap[0xE3].View(), "@zJ#Jbj");
    EXPECT_EQ(kLongOneByteMap[0xEF].View(), "out     dx, @kax");
    EXPECT_EQ(kLongOneByteMap[0xF3].View(), "@lr");
    EXPECT_TRUE(kLongOneByteMap[0xFF].View().empty());
}

}  // namespace
