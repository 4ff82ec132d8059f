// The walk of a stopped 32-bit thread's stack (see the header).
#include "EStackTracingWalk.h"

#include <algorithm>
#include <array>

#include "ELowLevelCode.h"
#include "EStackTracingCalls.h"

namespace tolvane::errorreport {
namespace {

constexpr std::uintptr_t kSlot = 4;
// How far above the last sound slot a frame may lie whose slots below it
// the walk takes for its routine's own (a link further up may be a pointer
// into another routine's data).
constexpr std::uintptr_t kOwnFrameBytes = 1024;
// How far a return address may lie from the start of its routine without a
// frame for the walk to prove the call into it; the code between is read in
// pieces of kCodeChunk bytes.
constexpr std::uintptr_t kFramelessRoutineBytes = 0x8000;
constexpr std::size_t kCodeChunk = 256;
// How far above the slots of its callee the walk looks for the return
// address of a routine without a frame (its locals may be large).
constexpr std::uintptr_t kFramelessFrameBytes = 0x4000;
// How many reported return addresses a scanned value is compared with.
constexpr std::size_t kRememberedReturns = 64;
// How far above a callback dispatcher's arguments its data may begin.
constexpr std::uintptr_t kCallbackArguments = 64;
// How many stubs that pass a call on the walk follows to the routine.
constexpr int kStubHops = 4;

bool IsFramePrologue(const std::uint8_t* b) {  // push ebp; mov ebp, esp (either encoding)
    return b[0] == 0x55 && ((b[1] == 0x89 && b[2] == 0xE5) || (b[1] == 0x8B && b[2] == 0xEC));
}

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

    // The destination of the CALL before a return address (0: unknown),
    // through the stubs that only pass the call on to another module's
    // routine: an indirect jump, or one behind a hot-patch prologue that
    // gives its frame up at once (Wine's re-exports).
    std::uintptr_t CallTarget(std::uintptr_t returnAddress) const {
        const std::uintptr_t call = GetCallInstructionStart(memory_, returnAddress);
        std::uintptr_t target = call == returnAddress ? 0 : GetCallTarget(memory_, call);
        for (int hop = 0; hop < kStubHops && target != 0; ++hop) {
            // mov edi, edi; push ebp; mov ebp, esp; pop ebp: the jump follows
            std::uint8_t b[6] = {};
            const bool reexport =
                Code(target, b, 6) && b[0] == 0x8B && b[1] == 0xFF && IsFramePrologue(b + 2) && b[5] == 0x5D;
            const std::uintptr_t jump = reexport ? target + 6 : target;
            const std::uintptr_t next = ResolveImportStubIn(memory_, jump);
            if (next == jump) break;
            target = next;
        }
        return target;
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
    // Code from From up to To that may set up a frame: a frame's prologue
    // (push ebp; mov ebp, esp) starts there, or the code is too long or
    // cannot be read. Code without one is no routine with a frame.
    bool FramedBetween(std::uintptr_t from, std::uintptr_t to) const;
    // The call before the return address Value provably leads into the
    // routine without a frame at Pc: its target lies at or below Pc in the
    // same module and no frame is set up between.
    bool CallsInto(std::uintptr_t value, std::uintptr_t pc) const {
        const std::uintptr_t target = CallTarget(value);
        return LeadsTo(target, pc) && !FramedBetween(target, pc);
    }
    // What the code from Pc on does with a frame before its RET.
    enum class TExit { NoFrame, GivesUpFrame, Unknown };
    // NoFrame: it reaches a RET without giving up a frame (leave, pop ebp,
    // mov esp, ebp, lea esp, [ebp+d]) or meeting a frame's prologue, so a
    // frame above is not its routine's own. GivesUpFrame: it restores the
    // stack pointer from the frame pointer (leave, mov esp, ebp, lea esp,
    // [ebp+d]) first, so its routine keeps a frame (a pop ebp alone may
    // restore a register of a routine without one). Unknown otherwise.
    TExit ExitFrom(std::uintptr_t pc) const;
    bool ReturnsWithoutFrame(std::uintptr_t pc) const { return ExitFrom(pc) == TExit::NoFrame; }

private:
    const TMemoryReader& memory_;
    const TAddressSpace* space_;
    std::uintptr_t low_, top_;
};

bool IsFrameMove(const std::uint8_t* b) { return (b[0] == 0x89 && b[1] == 0xE5) || (b[0] == 0x8B && b[1] == 0xEC); }
bool IsFrameRelease(const std::uint8_t* b) { return (b[0] == 0x89 && b[1] == 0xEC) || (b[0] == 0x8B && b[1] == 0xE5); }

// lea esp, [ebp+disp8] or [ebp+disp32]
bool IsFrameLea(const std::uint8_t* b) { return b[0] == 0x8D && (b[1] == 0x65 || b[1] == 0xA5); }

TWalk32::TExit TWalk32::ExitFrom(std::uintptr_t pc) const {
    // The code as it runs: an unconditional jump goes on at its target (a
    // routine's exit often lies before the code after a call).
    std::uintptr_t at = pc;
    for (std::uintptr_t read = 0; read < kCodeChunk;) {
        std::uint8_t b[5] = {};
        int length = 0;
        const bool whole = Code(at, b, 3);
        if (!InstructionLengthAt(memory_, at, length) || (!whole && !Code(at, b, 1))) return TExit::Unknown;
        const std::uint8_t op = length > 1 && (b[0] == 0xF3 || b[0] == 0x66) ? b[1] : b[0];  // rep ret
        if (op == 0xC3 || op == 0xC2) return TExit::NoFrame;
        if (op == 0xC9 || (whole && (IsFrameRelease(b) || IsFrameLea(b)))) return TExit::GivesUpFrame;  // leave
        if (length == 1 && op == 0x5D) return TExit::Unknown;  // pop ebp
        if (whole && (IsFramePrologue(b) || IsFrameMove(b))) return TExit::Unknown;
        read += std::uintptr_t(length);
        at += std::uintptr_t(length);
        if (b[0] == 0xEB && length == 2) {  // jmp rel8
            at += std::uintptr_t(std::intptr_t(std::int8_t(b[1])));
        } else if (b[0] == 0xE9 && length == 5) {  // jmp rel32
            if (!Code(at - 5, b, 5)) return TExit::Unknown;
            const std::int32_t rel = std::int32_t(std::uint32_t(b[1]) | std::uint32_t(b[2]) << 8 |
                                                  std::uint32_t(b[3]) << 16 | std::uint32_t(b[4]) << 24);
            at += std::uintptr_t(std::intptr_t(rel));
        }
    }
    return TExit::Unknown;
}

bool TWalk32::FramedBetween(std::uintptr_t from, std::uintptr_t to) const {
    if (to <= from || to - from > kFramelessRoutineBytes) return true;
    // Each piece overlaps the next by two bytes, so a prologue that starts
    // before To is seen whole.
    std::uint8_t code[kCodeChunk + 2];
    for (std::uintptr_t at = from; at < to; at += kCodeChunk) {
        const std::size_t starts = std::size_t(std::min<std::uintptr_t>(kCodeChunk, to - at));
        if (!Code(at, code, starts + 2)) return true;
        for (std::size_t i = 0; i < starts; ++i)
            if (IsFramePrologue(code + i)) return true;
    }
    return false;
}

// The slot of the leaf's return address by the code at Pc: 0 when the code
// says nothing.
std::uintptr_t LeafSlotByCode(const TWalk32& w, const TRegisters32& r) {
    const std::uintptr_t pc = r.Eip, sp = r.Esp;
    std::uint8_t b[5] = {};
    if (!w.Code(pc, b, 1)) return sp;  // nothing runs there: it was called (or jumped to)
    if (b[0] == 0xC3 || b[0] == 0xC2) return sp;  // RET: the frame is gone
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
// frame (LeafReturnSlot32).
std::uintptr_t LeafSlot(const TWalk32& w, const TRegisters32& r) {
    const std::uintptr_t pc = r.Eip, sp = r.Esp, fp = r.Ebp;
    std::uintptr_t value = 0;
    if (const std::uintptr_t slot = LeafSlotByCode(w, r)) return w.FrameReturnAt(slot, value) ? slot : 0;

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

// The slot of the return address of a routine's caller, the routine at Pc
// (a return address into it) whose callee's slots end at Floor, when the
// routine keeps no frame and Fp, a sound frame above, is not its own; 0
// when nothing there is proved to be its caller's. A stale value of the
// routine's locals may lie nearer than its return address: the slots up
// to the frame are searched for a call that provably leads into the
// routine (CallsInto) and, when the frame's own call may lead there too,
// into a routine above the frame's; of several, the one whose target lies
// highest (the nearest of equals). Failing that, where the routine
// provably is not the frame's (the frame's call leads elsewhere, or its
// code returns without a frame), a return address whose call leads
// nowhere known (through a register or memory): first one into the frame's
// routine, then the nearest. Nothing else there is taken for a caller.
std::uintptr_t CallerSlot(const TWalk32& w, std::uintptr_t pc, std::uintptr_t floor, std::uintptr_t fp) {
    std::uintptr_t value = 0, frameReturn = 0;
    std::uint8_t code = 0;
    if (w.Code(pc, &code, 1) && (code == 0xC3 || code == 0xC2))  // the call just before a RET: nothing left below
        return w.FrameReturnAt(floor, value) ? floor : 0;
    if (!w.SoundFrame(fp, floor, frameReturn)) return 0;
    const std::uintptr_t frameTarget = w.CallTarget(frameReturn);
    const bool frameLeads = w.LeadsTo(frameTarget, pc);
    const std::uintptr_t limit = fp - floor > kFramelessFrameBytes ? floor + kFramelessFrameBytes : fp;
    // The routine's caller calls its start, the highest target of them all:
    // a stale call led further down (into an earlier routine without a frame).
    std::uintptr_t proved = 0, provedTarget = 0;
    for (std::uintptr_t s = floor; s < limit; s += kSlot) {
        if (!w.FrameReturnAt(s, value) || !w.CallsInto(value, pc)) continue;
        const std::uintptr_t target = w.CallTarget(value);
        if ((!frameLeads || target > frameTarget) && target > provedTarget) {
            proved = s;
            provedTarget = target;
        }
    }
    if (proved != 0) return proved;
    const bool elsewhere = frameTarget != 0 && !frameLeads;
    if (!elsewhere && !w.ReturnsWithoutFrame(pc)) return 0;  // Pc may lie in the frame's own routine

    // A copy of the return address into the routine, or one whose call's
    // target is known and was not proved, is a stale value.
    std::uintptr_t nearestUnknown = 0;
    for (std::uintptr_t s = floor; s < limit; s += kSlot) {
        if (!w.FrameReturnAt(s, value) || value == pc || w.CallTarget(value) != 0) continue;
        if (elsewhere && w.LeadsTo(frameTarget, value) && value - frameTarget < kFramelessRoutineBytes) return s;
        if (nearestUnknown == 0) nearestUnknown = s;
    }
    return nearestUnknown;
}

// The frame of the routine at Pc (a return address into it) that the scan
// found at a slot whose callee saved no frame: the nearest sound frame from
// Floor on (up to kOwnFrameBytes) whose return address's call leads into
// that routine (its target at or below Pc, a frame's prologue only in its
// first kPrologueBytes) or, where the routine's code gives up a frame
// before it returns, leads nowhere known (the routine called through a
// register or a pointer; a stale return address among its locals whose call
// leads elsewhere is passed over); 0 when there is none.
std::uintptr_t OwnFrameAbove(const TWalk32& w, std::uintptr_t pc, std::uintptr_t floor) {
    constexpr std::uintptr_t kPrologueBytes = 32;  // a hot-patch prologue, then one that aligns the stack
    const bool framed = w.ExitFrom(pc) == TWalk32::TExit::GivesUpFrame;
    std::uintptr_t frameReturn = 0;
    for (std::uintptr_t f = floor; f - floor < kOwnFrameBytes && w.InStack(f); f += kSlot) {
        if (!w.SoundFrame(f, floor, frameReturn)) continue;
        const std::uintptr_t target = w.CallTarget(frameReturn);
        if ((framed && target == 0) ||
            (w.LeadsTo(target, pc) && (pc - target <= kPrologueBytes || !w.FramedBetween(target + kPrologueBytes, pc)))) {
            std::uintptr_t next = 0, nextReturn = 0;
            if (w.Read(f, next) && (next == 0 || w.SoundFrame(next, f + 2 * kSlot, nextReturn))) return f;
        }
    }
    return 0;
}

// The return addresses reported so far (the latest kRememberedReturns):
// a value the scan finds again is a copy, no frame.
class TReported {
public:
    void Add(std::uintptr_t address) { addresses_[count_++ % addresses_.size()] = address; }
    bool Has(std::uintptr_t address) const {
        const std::size_t n = std::min(count_, addresses_.size());
        return std::find(addresses_.begin(), addresses_.begin() + std::ptrdiff_t(n), address) !=
               addresses_.begin() + std::ptrdiff_t(n);
    }

private:
    std::array<std::uintptr_t, kRememberedReturns> addresses_{};
    std::size_t count_ = 0;
};

// The registers a step by call-frame rules knows.
struct TRuleRegisters {
    std::uintptr_t Eip = 0, Esp = 0, Ebp = 0;
    bool EbpKnown = true;
};

// The walk's reports in stack order. With call-frame rules, the walk by
// code and saved frames ends at the first frame whose return address has a
// rule, and hands the registers there over (Handoff).
class TWalkReport {
public:
    TWalkReport(TTraceCollector collector, void* data, const TFrameRules32* rules)
        : collector_(collector), data_(data), rules_(rules) {}
    // A frame whose caller's frame pointer is Ebp.
    bool Frame(std::uintptr_t slot, std::uintptr_t address, std::uintptr_t ebp) {
        if (!Report(slot, address, true)) return false;
        TFrameRule32 rule;
        if (rules_ == nullptr || !rules_->RuleAt(address - 1, rule)) return true;
        handoff_ = true;
        next_ = {address, slot + kSlot, ebp, true};
        return false;
    }
    bool ByRule(std::uintptr_t slot, std::uintptr_t address) { return Report(slot, address, true); }
    bool Scanned(std::uintptr_t slot, std::uintptr_t address) { return Report(slot, address, false); }
    bool Seen(std::uintptr_t address) const { return reported_.Has(address); }
    // The walk by code stopped for the rules at Next (else the collector ended it).
    bool Handoff(TRuleRegisters& next) {
        const bool handoff = handoff_;
        handoff_ = false;
        next = next_;
        return handoff;
    }

private:
    bool Report(std::uintptr_t slot, std::uintptr_t address, bool frame) {
        reported_.Add(address);
        return collector_(slot, address, data_, frame);
    }
    TTraceCollector collector_;
    void* data_;
    const TFrameRules32* rules_;
    TReported reported_;
    bool handoff_ = false;
    TRuleRegisters next_;
};

// Routines without a frame between the routine at Pc (a return address into
// it) and the sound frame Fp above (Pc's routine keeps none, or is Fp's):
// each one's return address lies above the one into it (CallerSlot), from
// Floor on. Floor ends above the last one; False when the collector ended
// the walk.
bool ReportFramelessCallers(const TWalk32& w, std::uintptr_t pc, std::uintptr_t& floor, std::uintptr_t fp,
                            TWalkReport& report) {
    std::uintptr_t frameReturn = 0;
    while (w.SoundFrame(fp, floor, frameReturn)) {
        const std::uintptr_t slot = CallerSlot(w, pc, floor, fp);
        std::uintptr_t callerReturn = 0;
        if (slot < floor || !w.FrameReturnAt(slot, callerReturn)) break;
        if (!report.Frame(slot, callerReturn, fp)) return false;
        floor = slot + kSlot;
        pc = callerReturn;
    }
    return true;
}

}  // namespace

std::uintptr_t LeafReturnSlot32(const TMemoryReader& memory, const TAddressSpace* space, const TRegisters32& registers,
                                std::uintptr_t top) noexcept {
    const TWalk32 w(memory, space, registers.Esp, top);
    return LeafSlot(w, registers);
}

namespace {

// One frame up by Rule from R: the return address's slot and value, and R
// as the caller's. False where the rule needs a register not known, reads
// outside the stack or does not rise.
bool StepByRule(const TWalk32& w, const TFrameRule32& rule, TRuleRegisters& r, std::uintptr_t& slot,
                std::uintptr_t& returnAddress) {
    const auto at = [](std::uintptr_t base, std::int32_t offset) {
        return std::uintptr_t(std::uint32_t(base) + std::uint32_t(offset));
    };
    std::uintptr_t base = 0;
    if (rule.CfaRegister == kDwarfEsp) base = r.Esp;
    else if (rule.CfaRegister == kDwarfEbp && r.EbpKnown) base = r.Ebp;
    else return false;
    std::uintptr_t cfa = at(base, rule.CfaOffset);
    if (rule.CfaDeref && !w.Read(cfa, cfa)) return false;
    if (cfa <= r.Esp || cfa > w.Top()) return false;
    const TRegisterRule32& ra = rule.Registers[rule.ReturnRegister];
    if (ra.Place != TRegisterPlace::AtCfa) return false;
    slot = at(cfa, ra.Offset);
    if (slot < r.Esp || slot >= cfa || !w.Read(slot, returnAddress)) return false;
    const TRegisterRule32& bp = rule.Registers[kDwarfEbp];
    std::uintptr_t saved = 0, savedAt = 0;
    switch (bp.Place) {
        case TRegisterPlace::Same: break;
        case TRegisterPlace::AtCfa: savedAt = at(cfa, bp.Offset); break;
        case TRegisterPlace::AtRegister:
            if (bp.Register == kDwarfEsp) savedAt = at(r.Esp, bp.Offset);
            else if (bp.Register == kDwarfEbp && r.EbpKnown) savedAt = at(r.Ebp, bp.Offset);
            break;
        case TRegisterPlace::Undefined:
        case TRegisterPlace::InRegister: r.EbpKnown = false; break;
    }
    if (savedAt != 0) {
        if (savedAt < r.Esp || !w.Read(savedAt, saved)) return false;
        r.Ebp = saved;
        r.EbpKnown = true;
    } else if (bp.Place == TRegisterPlace::AtCfa || bp.Place == TRegisterPlace::AtRegister) {
        r.EbpKnown = false;  // its base is not known
    }
    r.Esp = cfa;
    r.Eip = returnAddress;
    return true;
}

// The walk by code and saved frames (the rules of the header) from
// Registers, until it ends or stops at a frame whose return address has a
// call-frame rule (the report's Handoff tells which).
void WalkByCode(const TWalk32& w, const TRegisters32& registers, TWalkReport& report) {
    std::uintptr_t floor = registers.Esp;  // nothing of the walk lies below
    std::uintptr_t returnAddress = 0;
    std::uintptr_t fp = registers.Ebp;
    if (const std::uintptr_t slot = LeafSlot(w, registers)) {
        if (!w.FrameReturnAt(slot, returnAddress) || !report.Frame(slot, returnAddress, fp)) return;
        floor = slot + kSlot;
        // its callers without a frame, up to the first frame
        if (!ReportFramelessCallers(w, returnAddress, floor, fp, report)) return;
    }
    for (;;) {
        // The chain, as long as it holds, with the routines without a frame
        // between one frame and the next (the frame's return address leads
        // into one, which called the routine of this frame).
        while (w.SoundFrame(fp, floor, returnAddress)) {
            std::uintptr_t next = 0;
            if (!w.Read(fp, next)) return;
            if (!report.Frame(fp + kSlot, returnAddress, next)) return;
            floor = fp + 2 * kSlot;
            if (!ReportFramelessCallers(w, returnAddress, floor, next, report)) return;
            fp = next;
        }
        // A frame just above whose return slot holds no return address (the
        // thread's first routine; the dispatcher of callbacks from the
        // kernel, whose caller the kernel leaves out and marks): the slots
        // below it are its routine's own, no frames.
        if (fp >= floor && fp - floor <= kOwnFrameBytes && w.InStack(fp) && w.InStack(fp + kSlot))
            floor = fp + 2 * kSlot;
        // Broken: the raw scan from the last sound slot on, until a return
        // address whose callee saved a sound frame just below it. A value
        // already reported is a copy of a frame's return address, no frame.
        bool resumed = false;
        for (std::uintptr_t s = (floor + kSlot - 1) & ~(kSlot - 1); !resumed && w.InStack(s); s += kSlot) {
            std::uintptr_t value = 0;
            if (!w.ReturnAt(s, value) || report.Seen(value)) continue;
            if (!report.Scanned(s, value)) return;
            std::uintptr_t saved = 0, savedReturn = 0;
            if (s - kSlot >= floor && w.Read(s - kSlot, saved) && w.SoundFrame(saved, s + kSlot, savedReturn)) {
                fp = saved;
            } else if (const std::uintptr_t own = OwnFrameAbove(w, value, s + kSlot)) {
                fp = own;  // its callee saved no frame (a system call's stub)
            } else {
                continue;
            }
            floor = s + kSlot;
            resumed = true;
            if (!ReportFramelessCallers(w, value, floor, fp, report)) return;
        }
        if (!resumed) return;
    }
}

}  // namespace

void WalkStack32(const TMemoryReader& memory, const TAddressSpace* space, const TRegisters32& registers,
                 std::uintptr_t top, TTraceCollector collector, void* data, const TFrameRules32* rules) {
    const TWalk32 w(memory, space, registers.Esp, top);
    if (!w.InStack(registers.Esp)) return;
    TWalkReport report(collector, data, rules);
    TRuleRegisters r{registers.Eip, registers.Esp, registers.Ebp, true};
    bool stopped = true;  // R's routine was stopped at Eip, not called from it
    for (;;) {
        TFrameRule32 rule;
        TRuleRegisters caller = r;
        std::uintptr_t slot = 0, returnAddress = 0;
        const bool ruled = rules != nullptr && rules->RuleAt(stopped ? r.Eip : r.Eip - 1, rule);
        if (ruled && StepByRule(w, rule, caller, slot, returnAddress)) {
            if (returnAddress == 0) return;  // the thread's first routine
            if (w.FrameReturnAt(slot, returnAddress)) {
                if (!report.ByRule(slot, returnAddress)) return;
                r = caller;
                stopped = false;
                continue;
            }
            // Entered by no call: the dispatcher of callbacks from the
            // kernel, whose return slot holds a mark and whose arguments
            // (number, data, length) point at the callback's data copied
            // just above them, below the interrupted system call's frames.
            std::uintptr_t resume = caller.Esp, block = 0, length = 0;
            if (w.Read(caller.Esp + kSlot, block) && w.Read(caller.Esp + 2 * kSlot, length) &&
                block >= caller.Esp + 4 * kSlot && block - caller.Esp <= kCallbackArguments && w.InStack(block) &&
                length <= w.Top() - block)
                resume = (block + length + kSlot - 1) & ~(kSlot - 1);
            WalkByCode(w, {std::uint32_t(returnAddress), std::uint32_t(resume), std::uint32_t(caller.Ebp)}, report);
            if (!report.Handoff(r)) return;
            stopped = false;
            continue;
        }
        TRegisters32 from{std::uint32_t(r.Eip), std::uint32_t(r.Esp), std::uint32_t(r.Ebp)};
        // A return address into a routine whose frame ebp holds, where ebp
        // holds no frame (the kernel enters its dispatcher of callbacks
        // with ebp 0, so the interrupted system call's caller is reached
        // without it): the routine's own frame lies above, and the values
        // below it are its locals, no caller of it.
        std::uintptr_t frameReturn = 0;
        if (ruled && !stopped && rule.CfaRegister == kDwarfEbp &&
            (!r.EbpKnown || !w.SoundFrame(r.Ebp, r.Esp, frameReturn))) {
            if (const std::uintptr_t own = OwnFrameAbove(w, r.Eip, r.Esp)) from.Ebp = std::uint32_t(own);
        }
        WalkByCode(w, from, report);
        if (!report.Handoff(r)) return;
        stopped = false;
    }
}

}  // namespace tolvane::errorreport
