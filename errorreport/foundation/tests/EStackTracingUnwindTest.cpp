// The 64-bit walk of a context over a synthetic process: code whose
// routines have unwind entries (a frame of a given size) or none (leaf
// routines, address 0, code outside any module), a stack laid out as the
// routines left it. Each case is a context and the frames the walk must
// report: the leaf rule at the first frame and further up, and stacks that
// end in garbage (a return address that follows no call, a frame outside
// the stack, a frame that does not rise), where the walk stops.
#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

#include "EStackTracingUnwind.h"
#include "SyntheticMemory.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TSyntheticMemory;
namespace t = tolvane::errorreport::testing;

// A namespace of its own: the program compiles its tests as one unit.
namespace unwind_walk {

using TEntry = std::tuple<std::uint64_t, std::uint64_t, bool>;  // slot, return address, frame flag

constexpr std::uint64_t kCode = 0x140001000;  // routines of 0x100 bytes each
constexpr std::uint64_t kStack = 0x7F0000;
constexpr std::uint64_t kTop = kStack + 0x1000;

enum TRoutine : int { rA, rB, rC, rStart, rLeaf, rRefusing, rFramed, rCount };

std::uint64_t RoutineStart(int r) { return kCode + 0x100 * std::uint64_t(r); }
// The return address after the call at offset 0x40 of a routine.
std::uint64_t Ret(int r) { return RoutineStart(r) + 0x45; }
// An address inside a routine that no call precedes.
std::uint64_t NotAfterCall(int r) { return RoutineStart(r) + 0x90; }

// The unwind entries: a routine's frame size (the slots below its return
// address), none for the leaf code, a refusal, and a routine whose frame
// the unwind data restores from RBP (a frame register the walk may not trust).
class TFixtureTables final : public TUnwindTables {
public:
    explicit TFixtureTables(const TSyntheticMemory& memory) : memory_(memory) {}
    std::map<int, std::uint64_t> FrameSize{{rA, 0x28}, {rB, 0x38}, {rC, 0x18}, {rStart, 0x28}};

    TTableUnwind Unwind(TUnwindRegisters& regs, std::uint64_t) const noexcept override {
        if (regs.Rip < kCode || regs.Rip >= RoutineStart(rCount)) return TTableUnwind::NoEntry;
        const int routine = int((regs.Rip - kCode) / 0x100);
        std::uint64_t slot = 0;
        if (routine == rLeaf) return TTableUnwind::NoEntry;
        if (routine == rRefusing) return TTableUnwind::Refused;
        if (routine == rFramed)
            slot = regs.Gpr[5] + 8;  // the frame RBP points to
        else
            slot = regs.Rsp() + FrameSize.at(routine);
        std::uintptr_t value = 0;
        if (!memory_.ReadSlot(std::uintptr_t(slot), value)) return TTableUnwind::Refused;
        regs.Rip = value;
        regs.Rsp() = slot + 8;
        return TTableUnwind::Unwound;
    }

private:
    const TSyntheticMemory& memory_;
};

struct TRecorder {
    std::vector<TEntry> Entries;
    static bool Collect(std::uintptr_t slot, std::uintptr_t address, void* data, bool frame) {
        auto& r = *static_cast<TRecorder*>(data);
        r.Entries.emplace_back(slot, address, frame);
        return r.Entries.size() < 100;
    }
};

class TUnwindFixture {
public:
    TUnwindFixture() : M(8), Tables(M) {
        M.Add(kCode, 0x1000, t::kExecuteRead);
        M.Add(kStack, 0x1000, t::kReadWrite);
        for (int r = 0; r < rCount; ++r) {
            M.Put(RoutineStart(r) + 0x40, {0xE8, 0, 0, 0, 0});  // a call
            M.Put(NotAfterCall(r) - 5, {0x90, 0x90, 0x90, 0x90, 0x90});
        }
    }
    // Lays out the chain above Rsp: the routine at Rip leaves its frame, then
    // each return address in Returns in turn, the thread's start last (its
    // own return slot 0). Gives the slots the return addresses lie in.
    std::vector<std::uint64_t> Lay(std::uint64_t rip, std::uint64_t rsp, const std::vector<std::uint64_t>& returns) {
        std::vector<std::uint64_t> slots;
        std::uint64_t at = rsp;
        std::uint64_t current = rip;
        for (std::uint64_t r : returns) {
            at += SizeOf(current);
            M.PutSlot(std::uintptr_t(at), r);
            slots.push_back(at);
            at += 8;
            current = r;
        }
        return slots;
    }
    std::uint64_t SizeOf(std::uint64_t rip) const {
        if (rip < kCode || rip >= RoutineStart(rCount)) return 0;
        const auto it = Tables.FrameSize.find(int((rip - kCode) / 0x100));
        return it == Tables.FrameSize.end() ? 0 : it->second;
    }
    std::vector<TEntry> Walk(std::uint64_t rip, std::uint64_t rsp, std::uint64_t rbp = 0) {
        TUnwindRegisters regs;
        regs.Rip = rip;
        regs.Rsp() = rsp;
        regs.Gpr[5] = rbp;
        TRecorder r;
        WalkContextStack(M, Tables, regs, kTop, &TRecorder::Collect, &r);
        return r.Entries;
    }

    TSyntheticMemory M;
    TFixtureTables Tables;
};

struct TChainCase {
    const char* Name;
    std::uint64_t Rip;
    std::vector<std::uint64_t> Returns;  // laid out above the stack pointer, the thread's start's 0 last
    std::size_t Reported;                // how many of them the walk reports (as frames)
};

TEST(StackTracingUnwind, EveryFrameOfAKnownChainIsReportedOnceInOrder) {
    const std::uint64_t rsp = kStack + 0x200;
    const TChainCase cases[] = {
        {"a routine with an entry faults", RoutineStart(rA) + 0x10, {Ret(rB), Ret(rC), Ret(rStart), 0}, 3},
        {"a leaf routine faults", RoutineStart(rLeaf) + 0x10, {Ret(rA), Ret(rB), Ret(rStart), 0}, 3},
        {"a call through a null pointer", 0, {Ret(rA), Ret(rB), Ret(rStart), 0}, 3},
        {"code outside any module", 0x50000000, {Ret(rA), Ret(rStart), 0}, 2},
        {"a thread started at a leaf routine", RoutineStart(rLeaf) + 0x10, {Ret(rStart), 0}, 1},
        {"leaf code in the middle of the chain", RoutineStart(rA) + 0x10, {Ret(rLeaf), Ret(rB), Ret(rStart), 0}, 3},
        {"two leaf frames in a row", RoutineStart(rLeaf) + 0x20, {Ret(rLeaf), Ret(rC), Ret(rStart), 0}, 3},
    };
    for (const TChainCase& c : cases) {
        TUnwindFixture f;
        const std::vector<std::uint64_t> slots = f.Lay(c.Rip, rsp, c.Returns);
        std::vector<TEntry> expected;
        for (std::size_t i = 0; i < c.Reported; ++i) expected.emplace_back(slots[i], c.Returns[i], true);
        EXPECT_EQ(f.Walk(c.Rip, rsp), expected) << c.Name;
    }
}

struct TGarbageCase {
    const char* Name;
    // Spoils the chain A, B, C, the thread's start: ThirdSlot holds what C
    // returns to.
    void (*Spoil)(TUnwindFixture& f, std::uint64_t thirdSlot);
    std::size_t Reported;  // 2: the walk stops at C's return; 3: after it
};

TEST(StackTracingUnwind, AStackThatEndsInGarbageEndsTheWalkAtTheFirstImpossibleFrame) {
    const std::uint64_t rsp = kStack + 0x200;
    const TGarbageCase cases[] = {
        {"data", [](TUnwindFixture& f, std::uint64_t s) { f.M.PutSlot(std::uintptr_t(s), 0x12345678); }, 2},
        {"code that follows no call",
         [](TUnwindFixture& f, std::uint64_t s) { f.M.PutSlot(std::uintptr_t(s), NotAfterCall(rB)); }, 2},
        {"a frame beyond the stack's top", [](TUnwindFixture& f, std::uint64_t) { f.Tables.FrameSize[rStart] = 0x2000; },
         3},
        {"an entry that refuses its frame",
         [](TUnwindFixture& f, std::uint64_t s) { f.M.PutSlot(std::uintptr_t(s), Ret(rRefusing)); }, 3},
        {"a frame register pointing back down the stack",
         [](TUnwindFixture& f, std::uint64_t s) {
             f.M.PutSlot(std::uintptr_t(s), Ret(rFramed));
             f.M.PutSlot(std::uintptr_t(kStack + 0x108), Ret(rA));  // below the frame: not rising
         },
         3},
    };
    for (const TGarbageCase& c : cases) {
        TUnwindFixture f;
        const std::vector<std::uint64_t> slots =
            f.Lay(RoutineStart(rA) + 0x10, rsp, {Ret(rB), Ret(rC), Ret(rStart), 0});
        c.Spoil(f, slots[2]);
        std::vector<TEntry> expected{{slots[0], Ret(rB), true}, {slots[1], Ret(rC), true}};
        std::uintptr_t third = 0;
        ASSERT_TRUE(f.M.ReadSlot(std::uintptr_t(slots[2]), third));
        if (c.Reported == 3) expected.emplace_back(slots[2], third, true);
        // The frame register of the routine that uses one points below the
        // stack pointer: its caller would lie below its own frame.
        EXPECT_EQ(f.Walk(RoutineStart(rA) + 0x10, rsp, kStack + 0x100), expected) << c.Name;
    }
}

TEST(StackTracingUnwind, AStackFullOfReturnAddressesIsWalkedOnceUpToItsTop) {
    TUnwindFixture f;
    const std::uint64_t rsp = kStack + 0x200;
    for (std::uint64_t at = rsp; at < kTop; at += 8) f.M.PutSlot(std::uintptr_t(at), Ret(rLeaf));
    TUnwindRegisters regs;
    regs.Rip = RoutineStart(rLeaf);
    regs.Rsp() = rsp;
    struct TAll {
        std::vector<std::uint64_t> Slots;
        static bool Collect(std::uintptr_t slot, std::uintptr_t, void* data, bool) {
            static_cast<TAll*>(data)->Slots.push_back(slot);
            return true;
        }
    } all;
    WalkContextStack(f.M, f.Tables, regs, kTop, &TAll::Collect, &all);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t at = rsp; at < kTop; at += 8) expected.push_back(at);
    EXPECT_EQ(all.Slots, expected);
}

TEST(StackTracingUnwind, AStaleReturnAddressAboveAnImpossibleFrameIsScannedAndUnwindingGoesOnFromIt) {
    TUnwindFixture f;
    const std::uint64_t rsp = kStack + 0x200;
    const std::vector<std::uint64_t> slots = f.Lay(RoutineStart(rA) + 0x10, rsp, {Ret(rB), NotAfterCall(rC)});
    // Above the broken return slot: data, a stale return address from which
    // unwinding cannot go on, then a return into C whose frame leads to the
    // thread's start. Both are the scan's; the frames above C are unwound.
    const std::uint64_t stale = slots[1] + 0x10;
    const std::uint64_t found = slots[1] + 0x18;
    f.M.PutSlot(std::uintptr_t(slots[1] + 8), 0x12345678);
    f.M.PutSlot(std::uintptr_t(stale), Ret(rRefusing));
    f.M.PutSlot(std::uintptr_t(found), Ret(rC));
    const std::vector<std::uint64_t> above = f.Lay(Ret(rC), found + 8, {Ret(rStart), 0});
    EXPECT_EQ(f.Walk(RoutineStart(rA) + 0x10, rsp),
              (std::vector<TEntry>{{slots[0], Ret(rB), true},
                                   {stale, Ret(rRefusing), false},
                                   {found, Ret(rC), false},
                                   {above[0], Ret(rStart), true}}));
}

TEST(StackTracingUnwind, TheStepOfAFrameMovesOnlyWhenItIsPossible) {
    struct TStepCase {
        const char* Name;
        std::uint64_t Rip, Rsp, Slot;
        TFrameStep Step;
    };
    const TStepCase cases[] = {
        {"by the table", RoutineStart(rA), kStack + 0x100, Ret(rB), TFrameStep::ByTable},
        {"a leaf", RoutineStart(rLeaf), kStack + 0x100, Ret(rB), TFrameStep::Leaf},
        {"address 0", 0, kStack + 0x100, Ret(rB), TFrameStep::Leaf},
        {"a leaf whose slot holds 0", RoutineStart(rLeaf), kStack + 0x100, 0, TFrameStep::Impossible},
        {"a stack pointer below the stack", RoutineStart(rLeaf), kStack - 0x100, Ret(rB), TFrameStep::Impossible},
        {"a stack pointer at the top", RoutineStart(rLeaf), kTop, Ret(rB), TFrameStep::Impossible},
        {"a misaligned stack pointer", RoutineStart(rLeaf), kStack + 0x104, Ret(rB), TFrameStep::Impossible},
        {"a refusing entry", RoutineStart(rRefusing), kStack + 0x100, Ret(rB), TFrameStep::Impossible},
    };
    for (const TStepCase& c : cases) {
        TUnwindFixture f;
        if (c.Rsp >= kStack && c.Rsp + 0x40 <= kTop) f.M.PutSlot(std::uintptr_t(c.Rsp + f.SizeOf(c.Rip)), c.Slot);
        TUnwindRegisters regs;
        regs.Rip = c.Rip;
        regs.Rsp() = c.Rsp;
        const TUnwindRegisters before = regs;
        EXPECT_EQ(UnwindFrameStep(f.M, f.Tables, regs, kStack, kTop), c.Step) << c.Name;
        if (c.Step == TFrameStep::Impossible) {
            EXPECT_EQ(regs.Rip, before.Rip) << c.Name;
            EXPECT_EQ(regs.Rsp(), before.Rsp()) << c.Name;
        } else {
            EXPECT_EQ(regs.Rip, c.Slot) << c.Name;
            EXPECT_EQ(regs.Rsp(), c.Rsp + f.SizeOf(c.Rip) + 8) << c.Name;
        }
    }
}

TEST(StackTracingUnwind, AReturnAddressFollowsACallOfAnyForm) {
    struct TCallCase {
        const char* Name;
        std::vector<int> Bytes;  // the code before the return address
        bool Return;
    };
    const TCallCase cases[] = {
        {"call rel32", {0xE8, 1, 2, 3, 4}, true},
        {"call register", {0x41, 0xFF, 0xD2}, true},
        {"call [rip+disp32]", {0xFF, 0x15, 0, 0, 0, 0}, true},
        {"call [reg+disp8] after a load", {0x48, 0x8B, 0x01, 0xFF, 0x50, 0x10}, true},
        {"call [base+index*8] (the dispatcher of callbacks)", {0x41, 0xFF, 0x14, 0xC0}, true},
        {"no call", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, false},
    };
    for (const TCallCase& c : cases) {
        TUnwindFixture f;
        const std::uint64_t at = RoutineStart(rB) + 0xC0;
        std::uint64_t p = at - c.Bytes.size();
        for (int b : c.Bytes) f.M.Put(std::uintptr_t(p++), {b});
        EXPECT_EQ(IsReturnAddress(f.M, at), c.Return) << c.Name;
    }
    TUnwindFixture f;
    EXPECT_FALSE(IsReturnAddress(f.M, 0x50000000)) << "not executable";
    EXPECT_FALSE(IsReturnAddress(f.M, 0x100)) << "below the first 64 KB";
}

}  // namespace unwind_walk
