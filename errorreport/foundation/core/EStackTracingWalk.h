// The walk of a stopped 32-bit thread's stack from its registers (unit
// EStackTracing): one exact step per frame where the module's call-frame
// rules cover the routine; elsewhere the faulting or interrupted routine's
// caller first (at
// the stack pointer when the routine keeps no frame of its own), then the
// chain of saved frame pointers; where the chain breaks (a frame outside the
// stack, one that does not rise, a return address no CALL precedes), the
// raw scan of the tracers from that point, until a frame whose callee saved
// it continues the chain. The call-stack builder of the environment walks
// exception contexts and suspended threads with it in 32-bit code; it reads
// through a memory reader, so it runs natively on synthetic stacks too.
#pragma once

#include <cstdint>

#include "EFrameRules.h"
#include "ELowLevelMemory.h"
#include "EStackTracingTracers.h"

namespace tolvane::errorreport {

// The registers of a 32-bit thread that a walk starts from.
struct TRegisters32 {
    std::uint32_t Eip = 0;
    std::uint32_t Esp = 0;
    std::uint32_t Ebp = 0;
};

// How far above the stack pointer the return address of a routine without
// a frame may lie: the registers such a routine saves and a few locals.
inline constexpr int kLeafReturnSlots = 8;

// The slot of the return address of the routine at Eip when it keeps no
// frame of its own, 0 when it does (or nothing there ends a CALL): the leaf
// rule of the walk's first frame. Decided by the code and the stack only (a
// stopped thread may hold the locks that names need):
// - code that cannot run (address 0, data): the slot at the stack pointer;
// - a RET, or the first instruction of a frame's prologue (push ebp, or the
//   hot-patch form before it): the stack pointer; the prologue's second
//   instruction (push ebp done): the slot above;
// - otherwise the first of the kLeafReturnSlots slots above the stack
//   pointer (below the frame) that a CALL precedes, when the call before it
//   leads to the routine at Eip and no nearer call does: the frame's own
//   CALL leading there instead, or both calls leading elsewhere, make it the
//   routine's own frame. A call "leads to" Eip when its target (past the
//   stubs that only pass it on: an import's jump, a library's re-export)
//   lies at or below Eip in the same allocation (the same module); a call
//   through a register or a pointer in memory leads nowhere known. A
//   frame whose CALL provably leads elsewhere is not the routine's: then
//   the first slot is its return address. Space (may be nil) tells
//   allocations apart.
std::uintptr_t LeafReturnSlot32(const TMemoryReader& memory, const TAddressSpace* space, const TRegisters32& registers,
                                std::uintptr_t top) noexcept;

// Walks the stack from Registers up to Top (exclusive; the thread's stack
// base), reporting each return address innermost first with its slot.
// Where Rules (may be nil) give a rule for the routine (at Eip, then just
// before each return address), the frame is stepped by it: the CFA from
// esp or ebp, the return address at its slot, ebp restored where the
// routine saved it; a frame (IsFrameEntry True). A return address of 0
// there ends the walk. Where no rule is given, or a rule leads outside the
// stack, down, or to a value no call precedes, the walk goes on by the
// rules below from that frame's registers (but for a return address into a
// routine whose rule takes its frame from ebp, where ebp holds no sound
// frame: then from that routine's own frame above, found as the scan finds
// it, never from a value among its locals), and back to the call-frame rules
// at the first frame (not a scanned value) whose return address has one:
// IsFrameEntry True for the leaf's return and every frame of the chain,
// False for what the raw scan found (a slot whose value a CALL precedes, as
// the tracers' scan decides it). A frame's return address may follow any
// call form (IsValidCallSite); its saved frame must lie above it. Between
// the leaf, each frame or the scan's last find and the next frame, the
// callers without a frame of their own (True): the return address below
// the frame whose call provably leads into the routine (its target at or
// below the routine's return address, no frame's prologue between; of
// several, the highest target), or,
// where the frame's routine provably is another (the frame's call leads
// elsewhere, or the routine's code returns without giving up a frame), one
// whose call leads nowhere known; stale values of a routine's locals are
// passed over. The scan passes over a value already reported (a copy); it
// hands over to the chain at a return address whose callee saved a sound
// frame just below it, or whose routine's own frame lies above (its call
// leading into that routine, or nowhere known where the routine's code gives
// up a frame before it returns) where the callee saved none. Where the
// chain ends at a frame (up to 1 KB above) whose return slot holds no
// return address, the scan starts above that frame. Slots
// rise strictly, every frame lies inside [Esp, Top) and above the one
// before: a chain that loops, falls, ends in 0 or leaves the stack goes on
// in the scan, and the walk ends at Top or when the collector answers
// False. Space (may be nil) is handed to the leaf rule.
void WalkStack32(const TMemoryReader& memory, const TAddressSpace* space, const TRegisters32& registers,
                 std::uintptr_t top, TTraceCollector collector, void* data, const TFrameRules32* rules = nullptr);

}  // namespace tolvane::errorreport
