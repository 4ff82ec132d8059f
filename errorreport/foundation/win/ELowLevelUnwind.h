// The calling thread's frames read from the unwind tables of 64-bit code
// (GCC's x86-64 frames do not chain RBP): for each frame up from the
// caller, where its return address is stored and the address itself. The
// 64-bit forms of CallerAddressOfLevel and of the frame tracers walk with
// it; 32-bit code follows its saved frame pointers instead. The process's
// unwind tables for the walks of EStackTracingUnwind are here too: every
// 64-bit walk (these, the throw-site finder's, the call stacks of a context)
// steps through them.
#pragma once

#include <windows.h>

#include <cstdint>

#include "EStackTracingUnwind.h"

namespace tolvane::errorreport {

#if defined(__x86_64__)
// Visit(Data, Position, ReturnAddress) for each frame, the first being the
// return address of this call itself, up to the stack top or until Visit
// answers False. Stops at a frame outside the thread's stack or one that
// does not rise.
using TUnwoundFrameVisit = bool (*)(void* data, std::uintptr_t position, std::uintptr_t returnAddress);
void WalkUnwoundFrames(TUnwoundFrameVisit visit, void* data) noexcept;
// The unwind-table entry (RUNTIME_FUNCTION) of the routine holding Address
// and its image's base, as RtlLookupFunctionEntry gives them; nil for code
// without one (a leaf routine). Addresses in the module that holds this
// code are searched in its own table: the system's look-up finds the
// module under the loader's lock first, which costs more than the unwinding
// of the frame itself.
const void* FunctionEntryOf(std::uintptr_t address, std::uintptr_t& imageBase) noexcept;

// A context as the walks' registers, for the step in place
// (UnwindFrameStepInPlace): no copy of the registers per frame.
struct TContextRegisters {
    explicit TContextRegisters(CONTEXT& context) noexcept : Context(context), Rip(context.Rip) {}
    DWORD64& Rsp() const noexcept { return Context.Rsp; }
    CONTEXT& Context;
    DWORD64& Rip;
};

// The process's unwind tables: the entry of FunctionEntryOf, undone by the
// system's RtlVirtualUnwind. With CheckFrameRegister an entry whose frame
// register (once its prologue has set it) points outside the stack would
// send the unwinder anywhere (walks of other threads' and faulting stacks;
// the calling thread's own frames need no such test): the register is taken
// as the prologue set it from the stack pointer, and the entry is refused
// where even that lies outside the stack.
class TProcessUnwindTables final : public TUnwindTables {
public:
    explicit TProcessUnwindTables(bool checkFrameRegister) noexcept;
    TTableUnwind Unwind(TUnwindRegisters& regs, std::uint64_t high) const noexcept override;
    TTableUnwind Unwind(TContextRegisters& regs, std::uint64_t high) const noexcept;

    // The exception directory of the module that holds this code.
    struct TOwnTable {
        DWORD64 Base = 0;
        DWORD64 End = 0;
        const RUNTIME_FUNCTION* First = nullptr;
        const RUNTIME_FUNCTION* Last = nullptr;
    };

private:
    bool checkFrameRegister_;
    TOwnTable own_;  // found once per walk, not once per frame
    // The context RtlVirtualUnwind works on for the walks that keep their
    // registers apart: only its integer registers and RIP are set and read,
    // so the rest is left unfilled (a fill of its 1.2 KB on every walk
    // showed in the cost of each tracked allocation).
    mutable CONTEXT scratch_;
};

// The registers of a context as the walks keep them, and back.
TUnwindRegisters UnwindRegistersOf(const CONTEXT& context) noexcept;
void LoadUnwindRegisters(const CONTEXT& context, TUnwindRegisters& regs) noexcept;
void StoreUnwindRegisters(const TUnwindRegisters& regs, CONTEXT& context) noexcept;
#endif

}  // namespace tolvane::errorreport
