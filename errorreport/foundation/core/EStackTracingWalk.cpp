// The walk of a stopped 32-bit thread's stack (see the header).
#include "EStackTracingWalk.h"

#include "EStackTracingCalls.h"

namespace tolvane::errorreport {
namespace {

constexpr std::uintptr_t kSlot = 4;
// How far above the last sound slot a frame may lie whose slots below it
// the walk takes for its routine's own (a link further up may be a pointer
// into another routine's data).
constexpr std::uintptr_t kOwnFrameBytes = 1024;

class TWalk32 {
public:
    TWalk32(const TMemoryReader& memory, const TAddressSpace* space, std::uintptr_t low, std::uintptr_t top)
        : memory_(memory), space_(space), low_(low), top_(top) {}

    std::uintptr_t Low() const { return low_; }
    std::uintptr_t Top() const { return top_; }
    // A whole slot at P inside the stack.
    bool InStack(std::uintptr_t p) const { return p >= low_ && p < top_ && top_ - p >= kSlot && p % kSlot == 0; }
    bool Read(std::uintptr_t p, std::uintptr_t& value) const { return InStack(p) && memory_.ReadSlot(p, value); }
    // The raw scan's test: a CALL ends just before the value.
    bool IsReturn(std::uintptr_t value) const {
        return value >= 0x10000 && GetCallInstructionStart(memory_, value) != value;
    }
    bool ReturnAt(std::uintptr_t slot, std::uintptr_t& value) const { return Read(slot, value) && IsReturn(value); }
    // A return address beside a saved frame pointer: any call site, also
    // the forms the scan's test leaves out (a call through [ebp+8] without
    // the load before it, a call through a scaled index).
    bool FrameReturnAt(std::uintptr_t slot, std::uintptr_t& value) const {
        int length = 0;
        return Read(slot, value) && value >= 0x10000 && (IsReturn(value) || IsValidCallSite(memory_, value, length));
    }

    // A frame at F that the walk may take with nothing below Floor: inside
    // the stack, its return address after a CALL.
    bool SoundFrame(std::uintptr_t f, std::uintptr_t floor, std::uintptr_t& returnAddress) const {
        return f >= floor && InStack(f) && FrameReturnAt(f + kSlot, returnAddress);
    }

    // The destination of the CALL before a return address (0: unknown).
    std::uintptr_t CallTarget(std::uintptr_t returnAddress) const {
        const std::uintptr_t call = GetCallInstructionStart(memory_, returnAddress);
        return call == returnAddress ? 0 : GetCallTarget(memory_, call);
    }
    bool SameAllocation(std::uintptr_t a, std::uintptr_t b) const {
        if (space_ == nullptr) return true;
        TRegionInfo ra, rb;
        return space_->QueryRegion(a, ra) && space_->QueryRegion(b, rb) && ra.AllocationBase != 0 &&
               ra.AllocationBase == rb.AllocationBase;
    }
    // A call to Target leads to the routine at Pc.
    bool LeadsTo(std::uintptr_t target, std::uintptr_t pc) const {
        return target != 0 && target <= pc && SameAllocation(target, pc);
    }
    bool Code(std::uintptr_t address, std::uint8_t* bytes, std::size_t size) const {
        return memory_.IsExecutable(address, size) && memory_.Read(address, bytes, size);
    }

private:
    const TMemoryReader& memory_;
    const TAddressSpace* space_;
    std::uintptr_t low_, top_;
};

bool IsFramePrologue(const std::uint8_t* b) {  // push ebp; mov ebp, esp (either encoding)
    return b[0] == 0x55 && ((b[1] == 0x89 && b[2] == 0xE5) || (b[1] == 0x8B && b[2] == 0xEC));
}
bool IsFrameMove(const std::uint8_t* b) { return (b[0] == 0x89 && b[1] == 0xE5) || (b[0] == 0x8B && b[1] == 0xEC); }

// The slot of the leaf's return address by the code at Pc: 0 when the code
// says nothing. A return address (AtCall) is no instruction a routine
// stands at in its prologue: what follows a call that does not return may
// be the next routine's.
std::uintptr_t LeafSlotByCode(const TWalk32& w, const TRegisters32& r, bool atCall) {
    const std::uintptr_t pc = r.Eip, sp = r.Esp;
    std::uint8_t b[5] = {};
    if (!w.Code(pc, b, 1)) return sp;  // nothing runs there: it was called (or jumped to)
    if (b[0] == 0xC3 || b[0] == 0xC2) return sp;  // RET: the frame is gone
    if (atCall) return 0;
    if (w.Code(pc, b, 3) && IsFramePrologue(b)) return sp;
    if (w.Code(pc, b, 5) && b[0] == 0x8B && b[1] == 0xFF && IsFramePrologue(b + 2)) return sp;  // mov edi, edi first
    std::uint8_t before = 0;
    if (pc > 0 && w.Code(pc - 1, &before, 1) && before == 0x55 && w.Code(pc, b, 2) && IsFrameMove(b)) {
        // push ebp done: the caller's frame pointer lies at the stack pointer
        std::uintptr_t saved = 0;
        return w.Read(sp, saved) && saved == r.Ebp ? sp + kSlot : 0;
    }
    return 0;
}

// The slot of the return address of the routine at Pc when it keeps no
// frame (LeafReturnSlot32); AtCall: Pc is a return address into it.
std::uintptr_t LeafSlot(const TWalk32& w, const TRegisters32& r, bool atCall = false) {
    const std::uintptr_t pc = r.Eip, sp = r.Esp, fp = r.Ebp;
    std::uintptr_t value = 0;
    if (const std::uintptr_t slot = LeafSlotByCode(w, r, atCall)) return w.FrameReturnAt(slot, value) ? slot : 0;

    // The first slot above the stack pointer that a CALL precedes, below the frame.
    std::uintptr_t frameReturn = 0;
    const bool framed = w.SoundFrame(fp, sp, frameReturn);
    std::uintptr_t slot = 0, leafReturn = 0;
    for (int i = 0; i < kLeafReturnSlots && slot == 0; ++i) {
        const std::uintptr_t s = sp + kSlot * std::uintptr_t(i);
        if (framed && s >= fp) break;
        if (w.FrameReturnAt(s, leafReturn)) slot = s;
    }
    if (slot == 0) return 0;
    if (!framed) return slot;  // no frame to be the routine's own

    const std::uintptr_t leafTarget = w.CallTarget(leafReturn);
    const std::uintptr_t frameTarget = w.CallTarget(frameReturn);
    const bool leafLeads = w.LeadsTo(leafTarget, pc), frameLeads = w.LeadsTo(frameTarget, pc);
    if (leafLeads && (!frameLeads || leafTarget > frameTarget)) return slot;
    if (frameLeads) return 0;
    // Neither call provably leads to Pc: a frame whose call leads elsewhere
    // is not the routine's; a slot whose call leads elsewhere is stale.
    if (frameTarget != 0) return slot;
    return 0;
}

}  // namespace

std::uintptr_t LeafReturnSlot32(const TMemoryReader& memory, const TAddressSpace* space, const TRegisters32& registers,
                                std::uintptr_t top) noexcept {
    const TWalk32 w(memory, space, registers.Esp, top);
    return LeafSlot(w, registers);
}

void WalkStack32(const TMemoryReader& memory, const TAddressSpace* space, const TRegisters32& registers,
                 std::uintptr_t top, TTraceCollector collector, void* data) {
    const TWalk32 w(memory, space, registers.Esp, top);
    if (!w.InStack(registers.Esp)) return;
    std::uintptr_t floor = registers.Esp;  // nothing of the walk lies below
    std::uintptr_t returnAddress = 0;
    if (const std::uintptr_t slot = LeafSlot(w, registers)) {
        if (!w.FrameReturnAt(slot, returnAddress) || !collector(slot, returnAddress, data, true)) return;
        floor = slot + kSlot;
    }
    std::uintptr_t fp = registers.Ebp;
    for (;;) {
        // The chain, as long as it holds.
        while (w.SoundFrame(fp, floor, returnAddress)) {
            if (!collector(fp + kSlot, returnAddress, data, true)) return;
            std::uintptr_t next = 0, nextReturn = 0;
            if (!w.Read(fp, next)) return;
            floor = fp + 2 * kSlot;
            // Routines without a frame between this frame and the next (the
            // frame's return address leads into one, which called the
            // routine of this frame): each one's return address lies above
            // the one into it, found by the leaf rule of the first frame.
            for (std::uintptr_t pc = returnAddress; w.SoundFrame(next, floor, nextReturn);) {
                const TRegisters32 inner{std::uint32_t(pc), std::uint32_t(floor), std::uint32_t(next)};
                const std::uintptr_t slot = LeafSlot(w, inner, true);
                std::uintptr_t leafReturn = 0;
                if (slot < floor || !w.FrameReturnAt(slot, leafReturn)) break;
                if (!collector(slot, leafReturn, data, true)) return;
                floor = slot + kSlot;
                pc = leafReturn;
            }
            fp = next;
        }
        // A frame just above whose return slot holds no return address (the
        // thread's first routine; the dispatcher of callbacks from the
        // kernel, whose caller the kernel leaves out and marks): the slots
        // below it are its routine's own, no frames.
        if (fp >= floor && fp - floor <= kOwnFrameBytes && w.InStack(fp) && w.InStack(fp + kSlot))
            floor = fp + 2 * kSlot;
        // Broken: the raw scan from the last sound slot on, until a return
        // address whose callee saved a sound frame just below it.
        bool resumed = false;
        for (std::uintptr_t s = (floor + kSlot - 1) & ~(kSlot - 1); !resumed && w.InStack(s); s += kSlot) {
            std::uintptr_t value = 0;
            if (!w.ReturnAt(s, value)) continue;
            if (!collector(s, value, data, false)) return;
            std::uintptr_t saved = 0, savedReturn = 0;
            if (s - kSlot >= floor && w.Read(s - kSlot, saved) && w.SoundFrame(saved, s + kSlot, savedReturn)) {
                fp = saved;
                floor = s + kSlot;
                resumed = true;
            }
        }
        if (!resumed) return;
    }
}

}  // namespace tolvane::errorreport
