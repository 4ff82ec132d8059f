// The call-site recognisers over synthetic code in both widths: the nine
// ordered patterns before a return address, the call targets through import
// stubs, and the valid call sites with their lengths.
#include <gtest/gtest.h>

#include "EStackTracingCalls.h"
#include "SyntheticMemory.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TSyntheticMemory;
namespace t = tolvane::errorreport::testing;

namespace {

// The code region spans 0x401000 to 0x401FFF and the data region starts at 0x405000; 0x900000 lies
// in neither, so the tests use it as an unreadable address. Some cases spell these addresses out
// as little-endian bytes, so moving a region means changing those bytes too.
constexpr std::uintptr_t kCallsCode = 0x401000;
constexpr std::uintptr_t kData = 0x405000;
// Return addresses are placed here, so the bytes before them are the case's.
constexpr std::uintptr_t kReturn = kCallsCode + 0x100;

// Before is an initializer_list, which refers to its bytes without owning them. They live as long
// as the array of cases, so a copy of a case must not outlive that array.
struct TCallCase {
    const char* Name;
    std::initializer_list<int> Before;  // the bytes just before the return address
    int Start;                          // how far back the CALL starts; 0: none recognised
};

// Builds a new memory for every case, so bytes from one pattern cannot complete the next.
void ExpectStarts(int width, const TCallCase* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const TCallCase& c = cases[i];
        TSyntheticMemory m(width);
        m.Add(kCallsCode, 0x1000, t::kExecuteRead);
        m.Add(kData, 0x1000, t::kReadWrite);
        // The recogniser looks at seven bytes, more than most cases supply. The filler gives the
        // remaining ones a known value that forms no call.
        for (std::uintptr_t p = kCallsCode; p < kCallsCode + 0x200; ++p) m.Put(p, {0xCC});
        // Aligns the case to end right before kReturn: the two bytes FF D0 land at 0x4010FE and
        // 0x4010FF, and a Start of 2 then expects 0x4010FE.
        m.Put(kReturn - c.Before.size(), c.Before);
        // With a Start of 0 the expected result is kReturn itself: the recogniser signals failure
        // by handing back the address it was given, not by returning zero.
        EXPECT_EQ(GetCallInstructionStart(m, kReturn), kReturn - std::uintptr_t(c.Start)) << c.Name << " w" << width;
    }
}

TEST(GetCallInstructionStart, ThePatternsDecideInTheirOrder32) {
    // Several rows hold two readings to pin the order. E8 01 02 FF D0 also ends in a call eax of
    // length 2, yet 5 is expected. FF 90 00 FF 50 10 would be a six-byte call, but its tail FF 50
    // 10 lacks a MOV before it, and that ends the search with 0. Where a MOV is present, the start
    // is that of the CALL, not of the MOV.
    const TCallCase cases[] = {
        {"E8 rel32", {0xE8, 1, 2, 3, 4}, 5},
        {"call eax", {0xFF, 0xD0}, 2},
        {"call edi", {0xFF, 0xD7}, 2},
        {"call [eax]", {0xFF, 0x10}, 2},
        {"call [edi]", {0xFF, 0x17}, 2},
        {"FF 14 is the SIB form, not [reg]", {0xCC, 0xFF, 0x14}, 0},
        {"FF 15 is the absolute form, not [reg]", {0xFF, 0x15}, 0},
        {"mov then call [eax+16]", {0x8B, 0x45, 0x08, 0xFF, 0x50, 0x10}, 3},
        {"mov eax,[ecx] then call [eax+16]", {0x8B, 0x01, 0xFF, 0x50, 0x10}, 3},
        {"call [eax+16] without a mov", {0x33, 0xC0, 0xFF, 0x50, 0x10}, 0},
        {"no mov: the later patterns are not tried", {0xFF, 0x90, 0x00, 0xFF, 0x50, 0x10}, 0},
        {"FF 54 needs a SIB byte", {0x8B, 0x45, 0x08, 0xFF, 0x54, 0x10}, 0},
        {"call [eax+disp32]", {0xFF, 0x90, 1, 2, 3, 4}, 6},
        {"call [ebp+disp32]", {0xFF, 0x95, 1, 2, 3, 4}, 6},
        {"call [esp]", {0xFF, 0x14, 0x24}, 3},
        {"call [esp+8]", {0xFF, 0x54, 0x24, 0x08}, 4},
        {"call [esp+disp32]", {0xFF, 0x94, 0x24, 1, 2, 3, 4}, 7},
        {"call [abs32] with a readable slot", {0xFF, 0x15, 0x00, 0x50, 0x40, 0x00}, 6},
        {"call [abs32] with an unreadable slot", {0xFF, 0x15, 0x00, 0x00, 0x90, 0x00}, 0},
        {"E8 wins over a register form that also matches", {0xE8, 1, 2, 0xFF, 0xD0}, 5},
        {"nothing", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, 0},
    };
    ExpectStarts(4, cases, std::size(cases));
}

TEST(GetCallInstructionStart, LongModeAddsAnOptionalRexAndRipRelativeSlots) {
    // The slot of FF 15 lies at the return address plus the displacement.
    const std::uint32_t toData = std::uint32_t(kData - kReturn);
    // A REX byte counts only when it belongs to the call: 41 FF D3 starts 3 back, while the 48 in
    // front of the MOV leaves the start at 3 for FF 50 10. The readable slot has displacement
    // 0x405000 - 0x401100 = 0x3F00; the unreadable one points to 0x10401100, outside both regions.
    const TCallCase cases[] = {
        {"E8 rel32", {0xE8, 1, 2, 3, 4}, 5},
        {"call rax", {0xFF, 0xD0}, 2},
        {"call r11", {0x41, 0xFF, 0xD3}, 3},
        {"call [rax]", {0xFF, 0x10}, 2},
        {"mov rax,[rcx] then call [rax+16]", {0x48, 0x8B, 0x01, 0xFF, 0x50, 0x10}, 3},
        {"mov rax,[rbp-8] then call [rax+16]", {0x48, 0x8B, 0x45, 0xF8, 0xFF, 0x50, 0x10}, 3},
        {"mov then call [r8+16]", {0x8B, 0x01, 0x41, 0xFF, 0x50, 0x10}, 4},
        {"call [rax+16] without a mov", {0x31, 0xC0, 0xFF, 0x50, 0x10}, 0},
        {"call [rsp+8]", {0xFF, 0x54, 0x24, 0x08}, 4},
        {"call [rip+disp32] with a readable slot",
         {0xFF, 0x15, int(toData & 0xFF), int(toData >> 8 & 0xFF), int(toData >> 16 & 0xFF), int(toData >> 24)}, 6},
        {"call [rip+disp32] with an unreadable slot", {0xFF, 0x15, 0, 0, 0, 0x10}, 0},
    };
    ExpectStarts(8, cases, std::size(cases));
}

TEST(GetCallInstructionStart, NeedsSevenExecutableBytesBeforeTheAddress) {
    TSyntheticMemory m(4);
    m.Add(kCallsCode, 0x1000, t::kExecuteRead);
    m.Add(kData, 0x1000, t::kReadWrite);
    m.Put(kCallsCode + 0x100, {0xE8, 1, 2, 3, 4});
    EXPECT_EQ(GetCallInstructionStart(m, kCallsCode + 0x105), kCallsCode + 0x100);
    m.Put(kCallsCode, {0xE8, 1, 2, 3, 4});
    // The E8 call itself fits in the region, but the full window of seven bytes is required, so
    // the address comes back unchanged.
    EXPECT_EQ(GetCallInstructionStart(m, kCallsCode + 5), kCallsCode + 5);  // two bytes before lie outside
    m.Put(kData + 0x100, {0xE8, 1, 2, 3, 4});
    EXPECT_EQ(GetCallInstructionStart(m, kData + 0x105), kData + 0x105);  // not executable
    EXPECT_EQ(GetCallInstructionStart(m, 0), 0u);
    // For addresses below seven, subtracting the window size would wrap around in unsigned
    // arithmetic; they too must come back unchanged.
    EXPECT_EQ(GetCallInstructionStart(m, 3), 3u);
}

// Code with calls at kCall and targets; an import stub at kStub.
struct TTargetFixture {
    static constexpr std::uintptr_t kCall = kCallsCode + 0x100;
    static constexpr std::uintptr_t kTarget = kCallsCode + 0x800;
    static constexpr std::uintptr_t kStub = kCallsCode + 0x900;
    static constexpr std::uintptr_t kSlot = kData + 0x10;
    // Fits in 32 bits, so the same import address serves the fixtures of both widths.
    static constexpr std::uintptr_t kImported = 0x7F001000;
    TSyntheticMemory M;
    explicit TTargetFixture(int width) : M(width) {
        M.Add(kCallsCode, 0x1000, t::kExecuteRead);
        M.Add(kData, 0x1000, t::kReadWrite);
        M.Add(kImported, 0x1000, t::kExecuteRead);
        M.Put(kTarget, {0x55});
        M.PutSlot(kSlot, kImported);
    }
    // Writes a five-byte E8 call whose displacement counts from the byte after it: for kTarget it
    // is 0x401800 - 0x401105 = 0x6FB. The cast keeps the low 32 bits, so a target below the call
    // works as well.
    void CallTo(std::uintptr_t target) {
        M.Put(kCall, {0xE8});
        M.Put32(kCall + 1, std::uint32_t(target - (kCall + 5)));
    }
};

TEST(GetCallTarget, FollowsDirectCallsAndImportStubs32) {
    TTargetFixture f(4);
    f.CallTo(TTargetFixture::kTarget);
    EXPECT_EQ(GetCallTarget(f.M, TTargetFixture::kCall), TTargetFixture::kTarget);
    // Through a stub FF 25 [slot].
    f.M.Put(TTargetFixture::kStub, {0xFF, 0x25});
    f.M.Put32(TTargetFixture::kStub + 2, TTargetFixture::kSlot);
    f.CallTo(TTargetFixture::kStub);
    // The result is the address stored in the slot, not that of the stub: call, stub, slot,
    // import.
    EXPECT_EQ(GetCallTarget(f.M, TTargetFixture::kCall), TTargetFixture::kImported);
    // A target that itself begins with E8 is refused.
    f.M.Put(TTargetFixture::kTarget, {0xE8, 0, 0, 0, 0});
    f.CallTo(TTargetFixture::kTarget);
    // The same call resolved to kTarget above; only the first byte at the target has changed.
    EXPECT_EQ(GetCallTarget(f.M, TTargetFixture::kCall), 0u);
    // An unreadable target.
    f.CallTo(0x900000);
    EXPECT_EQ(GetCallTarget(f.M, TTargetFixture::kCall), 0u);
    // FF 15 [slot]: the slot's content, resolved through a stub too.
    f.M.Put(TTargetFixture::kCall, {0xFF, 0x15});
    f.M.Put32(TTargetFixture::kCall + 2, TTargetFixture::kSlot);
    EXPECT_EQ(GetCallTarget(f.M, TTargetFixture::kCall), TTargetFixture::kImported);
    // Only the operand is replaced; the FF 15 written above stays in place.
    f.M.Put32(TTargetFixture::kCall + 2, 0x900000);
    EXPECT_EQ(GetCallTarget(f.M, TTargetFixture::kCall), 0u);
    // Other forms have no target.
    f.M.Put(TTargetFixture::kCall, {0xFF, 0xD0});
    // The target of call eax is in a register, so the code bytes cannot supply it.
    EXPECT_EQ(GetCallTarget(f.M, TTargetFixture::kCall), 0u);
    EXPECT_EQ(GetCallTarget(f.M, 0x900000), 0u);
}

TEST(GetCallTarget, FindsRipRelativeSlotsInLongMode) {
    TTargetFixture f(8);
    f.CallTo(TTargetFixture::kTarget);
    EXPECT_EQ(GetCallTarget(f.M, TTargetFixture::kCall), TTargetFixture::kTarget);
    f.M.Put(TTargetFixture::kCall, {0xFF, 0x15});
    // The displacement counts from the end of the six-byte instruction: 0x405010 - 0x401106 =
    // 0x3F0A. The 32-bit test stores the slot's absolute address here instead.
    f.M.Put32(TTargetFixture::kCall + 2, std::uint32_t(TTargetFixture::kSlot - (TTargetFixture::kCall + 6)));
    EXPECT_EQ(GetCallTarget(f.M, TTargetFixture::kCall), TTargetFixture::kImported);
    f.M.Put(TTargetFixture::kCall, {0x48, 0xFF, 0x15});  // with a REX byte: relative to 7 bytes on
    f.M.Put32(TTargetFixture::kCall + 3, std::uint32_t(TTargetFixture::kSlot - (TTargetFixture::kCall + 7)));
    EXPECT_EQ(GetCallTarget(f.M, TTargetFixture::kCall), TTargetFixture::kImported);
}

// This check is looser than GetCallInstructionStart in two ways: FF 50 10 needs no MOV before it,
// and FF 15 01 02 03 04 passes although its slot is not mapped.
TEST(IsValidCallSite, RecognisesEachFormWithItsLength) {
    const struct {
        int Width;
        std::initializer_list<int> Before;
        int Length;  // 0: not a call site
    } cases[] = {
        {4, {0xE8, 1, 2, 3, 4}, 5},
        {4, {0xFF, 0x10}, 2},
        {4, {0xFF, 0x17}, 2},
        {4, {0xFF, 0xD3}, 2},
        {4, {0xCC, 0xFF, 0x14}, 0},           // FF 14 needs its SIB byte
        {4, {0xFF, 0x14, 0x88}, 3},
        {4, {0xFF, 0x50, 0x10}, 3},           // no MOV needed here
        {4, {0xFF, 0x54, 0x10}, 0},           // 54 has a SIB byte
        {4, {0xFF, 0x54, 0x24, 0x08}, 4},
        {4, {0xFF, 0x15, 1, 2, 3, 4}, 6},
        {4, {0xFF, 0x97, 1, 2, 3, 4}, 6},
        {4, {0xFF, 0x94, 1, 2, 3, 4}, 0},
        {4, {0xFF, 0x94, 0x24, 1, 2, 3, 4}, 7},
        {4, {0x9A, 1, 2, 3, 4, 5, 6}, 7},     // far call
        {4, {0x90, 0x90, 0x90}, 0},
        {8, {0x9A, 1, 2, 3, 4, 5, 6}, 0},     // no far call in long mode
        {8, {0x41, 0xFF, 0xD3}, 3},           // REX counted
        {8, {0x41, 0xFF, 0x94, 0x24, 1, 2, 3, 4}, 8},
        {8, {0xFF, 0x15, 1, 2, 3, 4}, 6},
    };
    // The loop variable must stay a reference, because the failure messages compute the case
    // number from its address within the array.
    for (const auto& c : cases) {
        TSyntheticMemory m(c.Width);
        m.Add(kCallsCode, 0x1000, t::kExecuteRead);
        for (std::uintptr_t p = kCallsCode; p < kCallsCode + 0x200; ++p) m.Put(p, {0xCC});
        m.Put(kReturn - c.Before.size(), c.Before);
        // Starts at a value no case expects, so the test also proves that length is set to 0 when
        // the site is rejected.
        int length = -1;
        EXPECT_EQ(IsValidCallSite(m, kReturn, length), c.Length != 0) << "case " << (&c - cases);
        EXPECT_EQ(length, c.Length) << "case " << (&c - cases);
    }
}

TEST(IsValidCallSite, NeedsEightExecutableBytes) {
    TSyntheticMemory m(4);
    m.Add(kCallsCode, 0x1000, t::kExecuteRead);
    m.Put(kCallsCode + 1, {0xE8, 1, 2, 3, 4});
    int length = 0;
    EXPECT_FALSE(IsValidCallSite(m, kCallsCode + 6, length));  // two bytes before the region
    m.Put(kCallsCode + 3, {0xE8, 1, 2, 3, 4});
    // The lowest address that can pass: its eight bytes begin exactly at the start of the region,
    // although the call takes up only the last five.
    EXPECT_TRUE(IsValidCallSite(m, kCallsCode + 8, length));
    // Here the window would begin at address 0, which is not mapped.
    EXPECT_FALSE(IsValidCallSite(m, 8, length));
}

}  // namespace
