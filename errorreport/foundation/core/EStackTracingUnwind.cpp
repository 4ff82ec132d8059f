// The 64-bit walk of a stack by its unwind tables (see the header).
#include "EStackTracingUnwind.h"

#include <algorithm>

#include "EStackTracingCalls.h"

namespace tolvane::errorreport {

namespace {

constexpr std::uint64_t kSlot = 8;

std::uintptr_t Address(std::uint64_t value) { return static_cast<std::uintptr_t>(value); }

bool ReadSlot(const TMemoryReader& memory, std::uint64_t address, std::uint64_t& value) {
    return memory.Read(Address(address), &value, sizeof value);
}

// Values below the first 64 KB are never code.
constexpr std::uint64_t kLowestCode = 0x10000;

}  // namespace

TFrameStep UnwindFrameStep(const TMemoryReader& memory, const TUnwindTables& tables, TUnwindRegisters& regs,
                           std::uint64_t low, std::uint64_t high) noexcept {
    const std::uint64_t sp = regs.Rsp();
    if (sp < low || sp >= high || (sp & (kSlot - 1)) != 0) return TFrameStep::Impossible;
    TUnwindRegisters next = regs;
    TFrameStep step = TFrameStep::ByTable;
    switch (tables.Unwind(next, high)) {
        case TTableUnwind::Refused:
            return TFrameStep::Impossible;
        case TTableUnwind::Unwound:
            break;
        case TTableUnwind::NoEntry:
            // A leaf routine (or none at all): its return address is on top.
            step = TFrameStep::Leaf;
            if (high - sp < kSlot || !ReadSlot(memory, sp, next.Rip) || next.Rip == 0) return TFrameStep::Impossible;
            next.Rsp() = sp + kSlot;
            break;
    }
    if (next.Rip != 0 && (next.Rsp() <= sp || next.Rsp() > high)) return TFrameStep::Impossible;
    regs = next;
    return step;
}

namespace {

// What the scan takes for a return address: a value after a CALL whose start
// the recognisers of the raw tracers find.
bool FollowsCall(const TMemoryReader& memory, std::uint64_t address) noexcept {
    if (address < kLowestCode || Address(address) != address) return false;
    const std::uintptr_t r = Address(address);
    return GetCallInstructionStart(memory, r) != r;
}

}  // namespace

bool IsReturnAddress(const TMemoryReader& memory, std::uint64_t address) noexcept {
    if (address < kLowestCode || Address(address) != address) return false;
    const std::uintptr_t r = Address(address);
    if (!memory.IsExecutable(r, 1)) return false;
    // Either recogniser: a call through a scaled index (the system's
    // dispatcher of callbacks calls "[r8 + rax*8]") is a call too.
    int length = 0;
    return GetCallInstructionStart(memory, r) != r || IsValidCallSite(memory, r, length);
}

void WalkContextStack(const TMemoryReader& memory, const TUnwindTables& tables, const TUnwindRegisters& context,
                      std::uint64_t top, TTraceCollector collector, void* data) noexcept {
    TUnwindRegisters regs = context;
    const std::uint64_t low = regs.Rsp();
    if (top <= low) return;
    for (;;) {
        // Frame by frame while each step is possible.
        std::uint64_t scanFrom = 0;
        for (;;) {
            TUnwindRegisters next = regs;
            const TFrameStep step = UnwindFrameStep(memory, tables, next, low, top);
            if (step == TFrameStep::Impossible) break;
            if (next.Rip == 0) return;  // the thread's first frame: nothing called it
            if (!IsReturnAddress(memory, next.Rip)) {
                if (step == TFrameStep::ByTable) scanFrom = next.Rsp();
                break;
            }
            regs = next;
            if (!collector(Address(regs.Rsp() - kSlot), Address(regs.Rip), data, true)) return;
        }
        // Unwinding stopped: the slots from the last good frame upwards that
        // hold return addresses, up to the first one from which unwinding
        // goes on.
        bool resumed = false;
        for (std::uint64_t slot = (std::max(regs.Rsp(), scanFrom) + kSlot - 1) & ~(kSlot - 1);
             !resumed && slot < top && top - slot >= kSlot; slot += kSlot) {
            std::uint64_t value = 0;
            if (!ReadSlot(memory, slot, value) || !FollowsCall(memory, value)) continue;
            if (!collector(Address(slot), Address(value), data, false)) return;
            TUnwindRegisters resume = regs;
            resume.Rip = value;
            resume.Rsp() = slot + kSlot;
            TUnwindRegisters probe = resume;
            if (UnwindFrameStep(memory, tables, probe, low, top) != TFrameStep::Impossible &&
                (probe.Rip == 0 || IsReturnAddress(memory, probe.Rip))) {
                regs = resume;
                resumed = true;
            }
        }
        if (!resumed) return;
    }
}

}  // namespace tolvane::errorreport
