// Patch planning of the code hooks (unit EHook): what to write at a
// routine's entry and into its trampoline, as a pure function of the entry's
// bytes and the addresses involved, for 32-bit and for 64-bit code. The
// Windows side reads the bytes, gets the trampoline memory and applies the
// plan; the planner itself writes nothing and refuses whatever it cannot
// copy safely, so a refusal never leaves half-written code.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tolvane::errorreport {

// Bytes examined at an entry.
inline constexpr int kHookExamineSize = 100;
// The jump written over an entry.
inline constexpr int kHookJumpSize = 5;
// The 64-bit relay from the entry's jump to the handler: FF 25 00000000
// and the handler's 8-byte address.
inline constexpr int kHookRelaySize = 14;
// Room for the largest trampoline: 19 copied bytes, the jump back, a stub
// per copied short jump and the relay.
inline constexpr int kHookMaxTrampolineSize = 128;

enum class THookKind : std::uint8_t {
    Refused,          // cannot be hooked
    HotPatch,         // 8B FF behind five 90 bytes: the pad gets the jump
    HotPatchChained,  // EB F9 behind a jump of another hook: ours replaces that jump
    Trampoline,       // the entry's instructions are copied out and a jump written over them
};

// The kind of hook an entry takes and the sizes a trampoline needs.
struct THookShape {
    THookKind Kind = THookKind::Refused;
    int SavedSize = 0;       // bytes of whole instructions copied from the entry
    int StubCount = 0;       // short jumps among them that leave the copied block
    int TrampolineSize = 0;  // copied bytes, the jump back, the stubs (and the relay)
};

// Examines the entry: Code holds the bytes from the entry on (as many as
// are readable, up to kHookExamineSize), Before the five bytes before it
// (empty when they cannot be read). Refused: an entry shorter than 2 bytes,
// beginning with CC or E9; an instruction among the saved ones that cannot
// be decoded, a relative branch with an operand-size prefix; a C2, C3, E9,
// EB or FF /4 that ends the routine before 5 bytes when anything but CC or
// 90 padding follows it. In 32-bit code an entry 8B FF behind five 90 bytes
// is a hot patch and one that is EB F9 behind an E9 jump is a chained hot
// patch (EB F9 behind anything else is refused); 64-bit code always gets a
// trampoline.
THookShape ExamineHookEntry(std::span<const std::uint8_t> code, std::span<const std::uint8_t> before, bool is64);

// A trampoline and the jump over the entry.
struct TTrampolinePlan {
    int SavedSize = 0;
    int Size = 0;                                               // bytes used of Bytes
    std::array<std::uint8_t, kHookMaxTrampolineSize> Bytes{};  // to write at the trampoline
    std::array<std::uint8_t, kHookJumpSize> EntryJump{};       // to write over the entry
    int RelayOffset = -1;                                       // 64-bit: the relay's place
};

// Plans the trampoline at Trampoline for the entry at Entry whose bytes are
// Code (see ExamineHookEntry): the saved instructions copied and relocated
// (a short jump leaving the block goes through a stub JMP rel32 placed after
// the jump back; a rel32 branch and, in 64-bit code, a RIP-relative operand
// leaving the block keep their target), then E9 to Entry + SavedSize, the
// stubs, and in 64-bit code the relay to Handler, which the entry's jump
// reaches (in 32-bit code the entry jumps to Handler directly). False when
// the entry is refused or, in 64-bit code, a target is out of reach of a
// 32-bit displacement. Addresses wrap at 4 GB in 32-bit code.
bool PlanTrampoline(std::span<const std::uint8_t> code, std::uint64_t entry, std::uint64_t trampoline,
                    std::uint64_t handler, bool is64, TTrampolinePlan& plan);

// The E9 rel32 jump from At to Target in 32-bit code (wrapping), or in
// 64-bit code when the distance fits; False when it does not.
bool PlanRelativeJump(std::uint64_t at, std::uint64_t target, bool is64, std::array<std::uint8_t, 5>& bytes);

// The target of the E9 rel32 jump that a chained hot patch's five bytes
// before Entry hold.
std::uint64_t HotPatchJumpTarget(std::span<const std::uint8_t, 5> before, std::uint64_t entry, bool is64);

}  // namespace tolvane::errorreport
