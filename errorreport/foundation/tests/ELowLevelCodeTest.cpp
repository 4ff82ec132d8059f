// The code readers over synthetic memory: the size of code up to its
// return, import stubs of both widths, and instruction lengths at the end
// of readable memory.
#include <gtest/gtest.h>

#include "ELowLevelCode.h"
#include "SyntheticMemory.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TSyntheticMemory;
namespace t = tolvane::errorreport::testing;

namespace {

constexpr std::uintptr_t kCode = 0x401000;

TEST(CodeSizeToReturn, CountsUpToAndWithTheFirstReturn) {
    const struct {
        int Width;
        std::initializer_list<int> Bytes;
        int MaxLen;
        int Size;
    } cases[] = {
        {4, {0x55, 0x8B, 0xEC, 0x5D, 0xC3}, 64, 5},
        {4, {0x90, 0x90}, 2, 1},                          // no return within MaxLen
        {4, {0x90, 0x90, 0xC3}, 2, 1},                    // the return lies beyond MaxLen
        {4, {0x90, 0x90, 0xC3}, 3, 3},
        {4, {0xC3}, 0, 0},
        {4, {0xC2, 0x08, 0x00}, 16, 3},
        {4, {0x66, 0xC3}, 16, 2},                          // prefixes before the return
        {4, {0xF3, 0xC3}, 16, 2},
        {4, {0x9B, 0xCB}, 16, 2},
        {4, {0xCA, 0x04, 0x00}, 16, 3},
        {4, {0xCF}, 16, 1},
        {4, {0xB8, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3}, 16, 6},  // C3 inside an immediate is no return
        {4, {0x0F, 0x26, 0xC3}, 16, 3},                    // 0F 26 undecodable: 0F counts one, then es: ret
        {4, {0x0F, 0x1E, 0xC3, 0xC3}, 16, 4},              // 0F 1E C3 is a hint nop (nop ebx), then ret
        {8, {0x48, 0x83, 0xEC, 0x28, 0x48, 0x83, 0xC4, 0x28, 0xC3}, 64, 9},
        {8, {0x41, 0xC3}, 16, 2},                          // a REX byte before the return
        {8, {0x06, 0xC3}, 16, 2},                          // 06 does not exist in long mode: one byte
        {8, {0x48, 0xB8, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0xC3}, 16, 11},
    };
    for (const auto& c : cases) {
        TSyntheticMemory m(c.Width);
        m.Add(kCode, 0x1000, t::kExecuteRead);
        m.Put(kCode, c.Bytes);
        EXPECT_EQ(CodeSizeToReturnIn(m, kCode, c.MaxLen), c.Size) << "case " << (&c - cases);
    }
}

TEST(CodeSizeToReturn, IsOneWhenTheCodeRunsIntoUnreadableMemory) {
    TSyntheticMemory m(4);
    m.Add(kCode, 0x1000, t::kExecuteRead);
    for (std::uintptr_t p = kCode; p < kCode + 0x1000; ++p) m.Put(p, {0x90});
    EXPECT_EQ(CodeSizeToReturnIn(m, kCode + 0xFF0, 100), 1);
    EXPECT_EQ(CodeSizeToReturnIn(m, 0x900000, 100), 1);
    m.Put(kCode + 0xFFF, {0xC3});
    EXPECT_EQ(CodeSizeToReturnIn(m, kCode + 0xFF0, 100), 16);
}

TEST(InstructionLengthAt, DecodesWhatIsReadableAndRefusesACutInstruction) {
    TSyntheticMemory m(4);
    m.Add(kCode, 0x1000, t::kExecuteRead);
    m.Put(kCode + 0xFFA, {0x81, 0x7D, 0xF8, 1, 2, 3});  // 7 bytes needed, 6 readable
    int length = 0;
    EXPECT_FALSE(InstructionLengthAt(m, kCode + 0xFFA, length));
    EXPECT_EQ(length, 1);
    m.Put(kCode + 0xFFB, {0x0F, 0x84, 1, 2, 3});  // jz rel32 (6 bytes) cut short too
    EXPECT_FALSE(InstructionLengthAt(m, kCode + 0xFFB, length));
    m.Put(kCode + 0xFFC, {0x8B, 0x44, 0x24, 0x08});
    EXPECT_TRUE(InstructionLengthAt(m, kCode + 0xFFC, length));
    EXPECT_EQ(length, 4);
    EXPECT_FALSE(InstructionLengthAt(m, 0x900000, length));

    TSyntheticMemory m64(8);
    m64.Add(kCode, 0x1000, t::kExecuteRead);
    m64.Put(kCode, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8});  // mov rax, imm64
    EXPECT_TRUE(InstructionLengthAt(m64, kCode, length));
    EXPECT_EQ(length, 10);
}

// An import stub at kStub jumping through a slot at kSlot to kTarget.
struct TStubFixture {
    static constexpr std::uintptr_t kStub = 0x402000;
    static constexpr std::uintptr_t kSlot = 0x405000;
    static constexpr std::uintptr_t kTarget = 0x7F001000;
    TSyntheticMemory M;
    explicit TStubFixture(int width) : M(width) {
        M.Add(0x402000, 0x1000, t::kExecuteRead);
        M.Add(0x405000, 0x1000, t::kReadOnly);
        M.Add(0x7F001000, 0x1000, t::kExecuteRead);
        M.PutSlot(kSlot, kTarget);
    }
};

TEST(ResolveImportStub, FollowsAnAbsoluteSlotIn32BitCode) {
    TStubFixture f(4);
    f.M.Put(TStubFixture::kStub, {0xFF, 0x25});
    f.M.Put32(TStubFixture::kStub + 2, TStubFixture::kSlot);
    EXPECT_EQ(ResolveImportStubIn(f.M, TStubFixture::kStub), TStubFixture::kTarget);

    f.M.PutSlot(TStubFixture::kSlot, 0x405100);  // the slot points at data
    EXPECT_EQ(ResolveImportStubIn(f.M, TStubFixture::kStub), TStubFixture::kStub);
    f.M.PutSlot(TStubFixture::kSlot, TStubFixture::kTarget);
    f.M.Put32(TStubFixture::kStub + 2, 0x900000);  // an unreadable slot
    EXPECT_EQ(ResolveImportStubIn(f.M, TStubFixture::kStub), TStubFixture::kStub);
    f.M.Put(TStubFixture::kStub, {0xFF, 0x15});  // a call, not a jump
    EXPECT_EQ(ResolveImportStubIn(f.M, TStubFixture::kStub), TStubFixture::kStub);
    EXPECT_EQ(ResolveImportStubIn(f.M, TStubFixture::kStub + 0xFFC), TStubFixture::kStub + 0xFFC);  // 6 bytes cut
    EXPECT_EQ(ResolveImportStubIn(f.M, TStubFixture::kSlot), TStubFixture::kSlot);  // not executable
}

// The forwarders of the system's libraries (a pad, then the jump through
// the slot) in the forms Wine's kernel32, user32 and advapi32 use, and forms
// that must be left alone. The jump's operand follows the bytes shown: the
// slot's address in 32-bit code, its distance from the stub's end in long
// mode; the stub starts At, some of them so near their page's end that the
// operand is cut.
TEST(ResolveImportStub, FollowsTheForwardersOfSystemLibrariesAndNothingLikeThem) {
    constexpr std::uintptr_t kStub = TStubFixture::kStub, kPageEnd = kStub + 0x1000;
    const std::initializer_list<int> forwarder32 = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25};
    const std::initializer_list<int> forwarder64 = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0xFF, 0x25};
    const struct {
        const char* Name;
        int Width;
        std::initializer_list<int> Bytes;
        std::uintptr_t At;
        bool Followed;
    } cases[] = {
        {"jmp [abs32]", 4, {0xFF, 0x25}, kStub, true},
        {"mov edi,edi; push ebp; mov ebp,esp; pop ebp; jmp [abs32]", 4, forwarder32, kStub, true},
        {"32-bit forwarder ending at its page's end", 4, forwarder32, kPageEnd - 12, true},
        {"32-bit forwarder cut by its page's end", 4, forwarder32, kPageEnd - 11, false},
        {"lea rsp,[rsp+0]; jmp [rip+disp32]", 8, forwarder64, kStub, true},
        {"64-bit forwarder ending at its page's end", 8, forwarder64, kPageEnd - 14, true},
        {"64-bit forwarder cut by its page's end", 8, forwarder64, kPageEnd - 13, false},
        // The same pad before a routine's own body, or before a call; a
        // frame left kept; another register's move; a pad with an offset.
        {"32-bit pad, then the body", 4, {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0x68}, kStub, false},
        {"32-bit pad, then a call", 4, {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x15}, kStub, false},
        {"frame kept, then the jump", 4, {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0xFF, 0x25}, kStub, false},
        {"mov esi,esi first", 4, {0x8B, 0xF6, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25}, kStub, false},
        {"64-bit pad, then a call", 8, {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0xFF, 0x15}, kStub, false},
        {"lea rsp,[rsp+8], then the jump", 8, {0x48, 0x8D, 0xA4, 0x24, 8, 0, 0, 0, 0xFF, 0x25}, kStub, false},
        // Each width reads the other's pad otherwise.
        {"32-bit forwarder in long mode", 8, forwarder32, kStub, false},
        {"64-bit forwarder in 32-bit code", 4, forwarder64, kStub, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TStubFixture f(c.Width);
        const std::uintptr_t operand = c.At + c.Bytes.size();
        const std::uint32_t value = c.Width == 4 ? std::uint32_t(TStubFixture::kSlot)
                                                 : std::uint32_t(TStubFixture::kSlot - (operand + 4));
        f.M.Put(c.At, c.Bytes);
        if (operand + 4 <= kPageEnd) {
            f.M.Put32(operand, value);
        } else {
            for (std::uintptr_t p = operand; p < kPageEnd; ++p) f.M.Put(p, {int((value >> (8 * (p - operand))) & 0xFF)});
        }
        EXPECT_EQ(ResolveImportStubIn(f.M, c.At), c.Followed ? TStubFixture::kTarget : c.At);
    }
}

TEST(ResolveImportStub, FollowsRipRelativeSlotsInLongMode) {
    TStubFixture f(8);
    // FF 25 disp32: the slot is relative to the end of the 6-byte jump.
    f.M.Put(TStubFixture::kStub, {0xFF, 0x25});
    f.M.Put32(TStubFixture::kStub + 2, std::uint32_t(TStubFixture::kSlot - (TStubFixture::kStub + 6)));
    EXPECT_EQ(ResolveImportStubIn(f.M, TStubFixture::kStub), TStubFixture::kTarget);
    // 48 FF 25 disp32: relative to the end of 7 bytes.
    f.M.Put(TStubFixture::kStub + 0x10, {0x48, 0xFF, 0x25});
    f.M.Put32(TStubFixture::kStub + 0x13, std::uint32_t(TStubFixture::kSlot - (TStubFixture::kStub + 0x17)));
    EXPECT_EQ(ResolveImportStubIn(f.M, TStubFixture::kStub + 0x10), TStubFixture::kTarget);
    // An absolute 32-bit slot is not what long mode means.
    f.M.Put32(TStubFixture::kStub + 2, TStubFixture::kSlot);
    EXPECT_EQ(ResolveImportStubIn(f.M, TStubFixture::kStub), TStubFixture::kStub);
}

}  // namespace
