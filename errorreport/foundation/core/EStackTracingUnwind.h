// The 64-bit walk of a stack by its unwind tables (unit EStackTracing): one
// frame out of a context at a time, through the routine's unwind entry, or,
// where the instruction pointer has none (a leaf routine, address 0, code
// outside any module), by the leaf rule: the return address is the slot at
// the stack pointer. Every 64-bit walk takes its steps here: the calling
// thread's own frames and the throw-site finder (ELowLevelUnwind), and the
// call stacks of a fault, a suspended and a frozen thread (ECallStack). The
// tables are the system's in Windows and a fixture's in tests; the stack and
// the code are read through a memory reader.
#pragma once

#include <cstdint>

#include "ELowLevelMemory.h"
#include "EStackTracingTracers.h"

namespace tolvane::errorreport {

// What unwinding restores: the integer registers of x86-64 in the machine's
// numbering (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 to R15) and the
// instruction pointer.
struct TUnwindRegisters {
    std::uint64_t Gpr[16] = {};
    std::uint64_t Rip = 0;
    std::uint64_t& Rsp() noexcept { return Gpr[4]; }
    std::uint64_t Rsp() const noexcept { return Gpr[4]; }
};

enum class TTableUnwind : std::uint8_t {
    NoEntry,  // the instruction pointer has no unwind entry
    Unwound,  // the entry undid the frame: the registers are its caller's
    Refused,  // the entry cannot be applied here (a frame register outside the stack): nothing changed
};

// The unwind tables of a process.
class TUnwindTables {
public:
    virtual ~TUnwindTables() = default;
    // Undoes the frame of the routine at Regs.Rip through its unwind entry,
    // the stack ending (exclusive) at High.
    virtual TTableUnwind Unwind(TUnwindRegisters& regs, std::uint64_t high) const noexcept = 0;
};

enum class TFrameStep : std::uint8_t {
    ByTable,     // through the routine's unwind entry
    Leaf,        // by the leaf rule
    Impossible,  // no step: the registers are unchanged
};

// One frame out of Regs on the stack [Low, High). Impossible when the stack
// pointer lies outside the stack or is not 8-aligned, the entry refuses,
// the leaf's slot cannot be read or holds 0, or the caller's stack pointer
// does not rise above this frame's or passes High. After a step by the
// table Rip 0 means the thread's first frame: nothing called it.
TFrameStep UnwindFrameStep(const TMemoryReader& memory, const TUnwindTables& tables, TUnwindRegisters& regs,
                           std::uint64_t low, std::uint64_t high) noexcept;

// Whether Address can be where a frame returns to: executable, and a CALL
// ends just before it (as either recogniser of EStackTracingCalls sees one).
bool IsReturnAddress(const TMemoryReader& memory, std::uint64_t address) noexcept;

// The frames of a stack from a context (a fault's, a suspended or a frozen
// thread's) up to Top, innermost first, into Collector: each frame's return
// slot and return address, IsFrame True. A frame counts only when its
// return address is a return address (IsReturnAddress); the unwinding stops
// at the first impossible frame and, its stack pointer rising at every
// step, never visits a frame twice. From where it stopped, the slots above
// the last good frame whose values are return addresses are what the stack
// can still tell (IsFrame False: values after a CALL whose start
// GetCallInstructionStart finds), up to the first from which unwinding goes
// on. A frame whose extent its unwind entry gave but whose return slot holds
// no return address (the system's dispatcher of callbacks from the kernel,
// which nothing called) is skipped whole: the scan starts above it.
void WalkContextStack(const TMemoryReader& memory, const TUnwindTables& tables, const TUnwindRegisters& context,
                      std::uint64_t top, TTraceCollector collector, void* data) noexcept;

}  // namespace tolvane::errorreport
