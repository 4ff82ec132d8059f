// The code hooks' patch planner on byte fixtures, in 32-bit and 64-bit
// code: the kind of hook an entry takes, what is copied and how it is
// relocated, and what is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "EHookPlan.h"

namespace tolvane::errorreport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Code at an entry followed by enough bytes of the rest of the routine.
Bytes Routine(Bytes head) {
    head.resize(32, 0x90);
    return head;
}

std::int64_t Int32At(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return std::int32_t(v);
}

// Where the E9/E8 rel32 at Offset of the trampoline at T goes.
std::uint64_t Rel32Target(const TTrampolinePlan& plan, std::uint64_t t, int offset, bool is64) {
    const std::uint64_t target = t + std::uint64_t(offset + 5) + std::uint64_t(Int32At(&plan.Bytes[std::size_t(offset + 1)]));
    return is64 ? target : (target & 0xFFFFFFFFu);
}

struct TShapeCase {
    const char* Name;
    Bytes Code;
    Bytes Before;
    bool Is64;
    THookKind Kind;
    int SavedSize;
    int TrampolineSize;
};

TEST(EHookPlan, KindsAndSizes) {
    const Bytes pad = {0x90, 0x90, 0x90, 0x90, 0x90};
    const Bytes otherHook = {0xE9, 0x10, 0x20, 0x30, 0x00};
    const TShapeCase cases[] = {
        {"frame prologue", Routine({0x55, 0x8B, 0xEC, 0x83, 0xC4, 0xF8}), {}, false, THookKind::Trampoline, 6, 11},
        {"frame prologue 64", Routine({0x55, 0x8B, 0xEC, 0x83, 0xC4, 0xF8}), {}, true, THookKind::Trampoline, 6, 25},
        {"outward short jump", Routine({0x85, 0xC0, 0x74, 0x05, 0x8B, 0x45, 0x08}), {}, false,
         THookKind::Trampoline, 7, 17},
        {"outward short jump 64", Routine({0x85, 0xC0, 0x74, 0x05, 0x8B, 0x45, 0x08}), {}, true,
         THookKind::Trampoline, 7, 31},
        {"short jump inside", Routine({0x74, 0x01, 0x90, 0x90, 0x55, 0x8B, 0xEC}), {}, false, THookKind::Trampoline,
         5, 10},
        {"hot-patch prologue", Routine({0x8B, 0xFF, 0x55, 0x8B, 0xEC}), pad, false, THookKind::HotPatch, -1, -1},
        {"hot-patch prologue, 64-bit code", Routine({0x8B, 0xFF, 0x55, 0x8B, 0xEC}), pad, true, THookKind::Trampoline,
         5, 24},
        {"8B FF without its pad", Routine({0x8B, 0xFF, 0x55, 0x8B, 0xEC}), {0x90, 0x90, 0xCC, 0x90, 0x90}, false,
         THookKind::Trampoline, 5, 10},
        {"8B FF, pad unreadable", Routine({0x8B, 0xFF, 0x55, 0x8B, 0xEC}), {}, false, THookKind::Trampoline, 5, 10},
        {"another module's hot patch", Routine({0xEB, 0xF9, 0x55, 0x8B, 0xEC}), otherHook, false,
         THookKind::HotPatchChained, -1, -1},
        {"EB F9 behind no jump", Routine({0xEB, 0xF9, 0x55, 0x8B, 0xEC}), pad, false, THookKind::Refused, 0, 0},
        // 64-bit code has no hot patches of its own: a short jump ending the entry is refused.
        {"EB F9 in 64-bit code", Routine({0xEB, 0xF9, 0x55, 0x8B, 0xEC}), otherHook, true, THookKind::Refused, 0, 0},
        {"jump at entry", Routine({0xE9, 0x00, 0x10, 0x00, 0x00}), {}, false, THookKind::Refused, 0, 0},
        {"breakpoint at entry", Routine({0xCC, 0x55, 0x8B, 0xEC}), {}, true, THookKind::Refused, 0, 0},
        {"one byte readable", {0x55}, {}, false, THookKind::Refused, 0, 0},
        {"routine shorter than the jump", Routine({0x31, 0xC0, 0xC3, 0x55, 0x8B, 0xEC}), {}, false,
         THookKind::Refused, 0, 0},
        {"return padded with CC", Routine({0x31, 0xC0, 0xC3, 0xCC, 0xCC, 0x55}), {}, false, THookKind::Trampoline, 5,
         10},
        {"return padded with 90", Routine({0xC2, 0x04, 0x00, 0x90, 0x90, 0x55}), {}, true, THookKind::Trampoline, 5,
         24},
        {"short jump ends it early", Routine({0x40, 0xEB, 0x10, 0x55, 0x8B, 0xEC}), {}, false, THookKind::Refused, 0,
         0},
        {"register jump ends it early", Routine({0xFF, 0xE0, 0x55, 0x8B, 0xEC}), {}, false, THookKind::Refused, 0, 0},
        {"return and half padding", Routine({0xC3, 0xCC, 0xCC, 0x8B, 0xEC}), {}, false, THookKind::Refused, 0, 0},
        // A jump through memory reaching past 5 bytes is copied whole.
        {"indirect jump, 6 bytes", Routine({0xFF, 0x25, 0x00, 0x10, 0x40, 0x00}), {}, false, THookKind::Trampoline,
         6, 11},
        {"16-bit call", Routine({0x50, 0x66, 0xE8, 0x10, 0x00, 0x55}), {}, false, THookKind::Refused, 0, 0},
        {"undecodable in 64-bit code", Routine({0x55, 0x06, 0x8B, 0xEC, 0x90}), {}, true, THookKind::Refused, 0, 0},
        {"code ends inside an instruction", {0x55, 0x8B, 0xEC, 0x81, 0xEC, 0x00}, {}, false, THookKind::Refused, 0,
         0},
    };
    for (const TShapeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const THookShape shape = ExamineHookEntry(c.Code, c.Before, c.Is64);
        EXPECT_EQ(shape.Kind, c.Kind);
        if (c.Kind == THookKind::Refused) continue;
        EXPECT_EQ(shape.SavedSize, c.SavedSize);
        EXPECT_EQ(shape.TrampolineSize, c.TrampolineSize);
        if (c.Kind == THookKind::Trampoline) {
            TTrampolinePlan plan;
            ASSERT_TRUE(PlanTrampoline(c.Code, 0x401000, 0x500000, 0x600000, c.Is64, plan));
            EXPECT_EQ(plan.Size, c.TrampolineSize);
            EXPECT_EQ(plan.SavedSize, c.SavedSize);
        }
    }
}

// 55 8B EC 83 C4 F8: six bytes copied as they are and a jump to entry + 6;
// the entry jumps to the handler (32-bit) or the relay (64-bit).
TEST(EHookPlan, FramePrologueTrampoline) {
    const Bytes code = Routine({0x55, 0x8B, 0xEC, 0x83, 0xC4, 0xF8});
    for (bool is64 : {false, true}) {
        SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
        const std::uint64_t e = is64 ? 0x7FF612340010ull : 0x00401010u;
        const std::uint64_t t = is64 ? 0x7FF612300000ull : 0x00900000u;
        const std::uint64_t h = is64 ? 0x7FF700000000ull : 0x00500000u;
        TTrampolinePlan plan;
        ASSERT_TRUE(PlanTrampoline(code, e, t, h, is64, plan));
        EXPECT_EQ(0, std::memcmp(plan.Bytes.data(), code.data(), 6));
        EXPECT_EQ(plan.Bytes[6], 0xE9);
        EXPECT_EQ(Rel32Target(plan, t, 6, is64), e + 6);
        const std::uint64_t entryTarget = e + 5 + std::uint64_t(Int32At(&plan.EntryJump[1]));
        EXPECT_EQ(plan.EntryJump[0], 0xE9);
        if (is64) {
            ASSERT_EQ(plan.RelayOffset, 11);
            EXPECT_EQ(entryTarget, t + 11);
            const Bytes relay(plan.Bytes.begin() + 11, plan.Bytes.begin() + 25);
            EXPECT_EQ(relay, (Bytes{0xFF, 0x25, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0xF7, 0x7F, 0x00, 0x00}));
        } else {
            EXPECT_EQ(plan.RelayOffset, -1);
            EXPECT_EQ(entryTarget & 0xFFFFFFFFu, h);
        }
    }
}

// 85 C0 74 05 8B 45 08: the copied 74 reaches a stub after the jump back,
// and the stub jumps to entry + 9.
TEST(EHookPlan, OutwardShortJumpGoesThroughStub) {
    const Bytes code = Routine({0x85, 0xC0, 0x74, 0x05, 0x8B, 0x45, 0x08});
    for (bool is64 : {false, true}) {
        SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
        const std::uint64_t e = 0x10002000, t = 0x20000000;
        TTrampolinePlan plan;
        ASSERT_TRUE(PlanTrampoline(code, e, t, 0x30000000, is64, plan));
        EXPECT_EQ(plan.Size, is64 ? 31 : 17);
        EXPECT_EQ((Bytes(plan.Bytes.begin(), plan.Bytes.begin() + 7)), (Bytes{0x85, 0xC0, 0x74, 0x08, 0x8B, 0x45, 0x08}));
        EXPECT_EQ(Rel32Target(plan, t, 7, is64), e + 7);
        ASSERT_EQ(plan.Bytes[12], 0xE9);
        EXPECT_EQ(Rel32Target(plan, t, 12, is64), e + 9);
    }
}

// rel32 branches and RIP-relative operands leaving the copied block keep
// their absolute target; ones inside it stay as they are.
TEST(EHookPlan, Rel32AndRipRelativeKeepTheirTargets) {
    struct TCase {
        const char* Name;
        Bytes Code;
        bool Is64;
        int DispOffset;  // of the displacement inside the trampoline
        int InstructionEnd;
    };
    const TCase cases[] = {
        {"call", Routine({0xE8, 0x00, 0x01, 0x00, 0x00}), false, 1, 5},
        {"call backwards", Routine({0x55, 0xE8, 0xF0, 0xFF, 0xFF, 0xFF}), true, 2, 6},
        {"jcc near", Routine({0x85, 0xC0, 0x0F, 0x84, 0x40, 0x00, 0x00, 0x00}), false, 4, 8},
        {"rip-relative load", Routine({0x48, 0x8B, 0x05, 0x78, 0x56, 0x34, 0x12}), true, 3, 7},
        {"rip-relative compare with immediate",
         Routine({0x83, 0x3D, 0x10, 0x00, 0x00, 0x00, 0x05}), true, 2, 7},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::uint64_t e = 0x140001000, t = c.Is64 ? 0x140F00000ull : 0x00F00000u;
        const std::uint64_t entry = c.Is64 ? e : (e & 0xFFFFFFFFu);
        TTrampolinePlan plan;
        ASSERT_TRUE(PlanTrampoline(c.Code, e, t, 0x100000, c.Is64, plan));
        const std::uint64_t original =
            entry + std::uint64_t(c.InstructionEnd) + std::uint64_t(Int32At(&c.Code[std::size_t(c.DispOffset)]));
        std::uint64_t moved = t + std::uint64_t(c.InstructionEnd) +
                              std::uint64_t(Int32At(&plan.Bytes[std::size_t(c.DispOffset)]));
        if (!c.Is64) moved &= 0xFFFFFFFFu;
        EXPECT_EQ(moved, c.Is64 ? original : (original & 0xFFFFFFFFu));
    }
    // A near jump back to the entry lies inside the copied block: it loops in the trampoline.
    const Bytes inside = Routine({0x0F, 0x84, 0xFA, 0xFF, 0xFF, 0xFF});
    for (bool is64 : {false, true}) {
        TTrampolinePlan plan;
        ASSERT_TRUE(PlanTrampoline(inside, 0x401000, 0x900000, 0x500000, is64, plan));
        EXPECT_EQ(Int32At(&plan.Bytes[2]), -6);
    }
}

// 64-bit code: a target beyond a 32-bit displacement of the trampoline is
// refused, whether a rel32 branch, a RIP-relative operand or the way back.
TEST(EHookPlan, OutOfReachIsRefusedIn64BitCode) {
    const std::uint64_t e = 0x7FF600001000ull;
    const Bytes farTargets[] = {
        Routine({0x48, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x70}),  // rip-relative to about E + 1.75 GB
        Routine({0xE8, 0x00, 0x00, 0x00, 0x70}),              // call to about E + 1.75 GB
    };
    for (const Bytes& code : farTargets) {
        TTrampolinePlan plan;
        EXPECT_TRUE(PlanTrampoline(code, e, e + 0x10000000, 0, true, plan));
        // The way back reaches from 1.75 GB below, the target is 3.5 GB away.
        EXPECT_FALSE(PlanTrampoline(code, e, e - 0x70000000, 0, true, plan));
    }
    const Bytes prologue = Routine({0x55, 0x8B, 0xEC, 0x90, 0x90});
    TTrampolinePlan plan;
    EXPECT_FALSE(PlanTrampoline(prologue, e, e + 0x90000000ull, 0, true, plan));
    EXPECT_FALSE(PlanTrampoline(prologue, e, e - 0x90000000ull, 0, true, plan));
    // In 32-bit code every address is in reach: it wraps at 4 GB.
    EXPECT_TRUE(PlanTrampoline(Routine({0xE8, 0x00, 0x00, 0x00, 0x70}), 0xFFFF0000u, 0x00010000u, 0, false, plan));
    EXPECT_EQ(Rel32Target(plan, 0x00010000u, 0, false), (0xFFFF0000u + 5 + 0x70000000u) & 0xFFFFFFFFu);
}

TEST(EHookPlan, HotPatchJumpTarget) {
    const std::uint8_t before[5] = {0xE9, 0xF0, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(HotPatchJumpTarget(before, 0x401000, false), 0x401000u - 0x10);
    const std::uint8_t forward[5] = {0xE9, 0x00, 0x00, 0x10, 0x00};
    EXPECT_EQ(HotPatchJumpTarget(forward, 0xFFFFF000u, false), 0x000FF000u);
    std::array<std::uint8_t, 5> jump{};
    ASSERT_TRUE(PlanRelativeJump(0x401000 - 5, 0x500000, false, jump));
    EXPECT_EQ(HotPatchJumpTarget(jump, 0x401000, false), 0x500000u);
}

}  // namespace
}  // namespace tolvane::errorreport
