// The call-frame rules of 32-bit code (a module's .eh_frame, as GCC emits it
// for i386): at an address inside a routine, how its caller's stack pointer
// (the CFA), return address and saved registers are found. The 32-bit walk
// steps one frame per rule; the bytes come from a module in memory, so
// every read is bounded by the section and what cannot be read gives no rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "EFrameRecords.h"

namespace tolvane::errorreport {

// The i386 register numbers of call-frame data.
enum TDwarfRegister32 : std::uint8_t {
    kDwarfEax, kDwarfEcx, kDwarfEdx, kDwarfEbx, kDwarfEsp, kDwarfEbp, kDwarfEsi, kDwarfEdi, kDwarfEip
};
inline constexpr int kDwarfRegisters32 = 9;

// Where the caller's value of a register is.
enum class TRegisterPlace : std::uint8_t {
    Same,        // the register was not changed
    Undefined,   // lost
    AtCfa,       // saved at CFA + Offset
    AtRegister,  // saved at register Register + Offset (the routine's own frame pointer)
    InRegister,  // kept in register Register
};

struct TRegisterRule32 {
    TRegisterPlace Place = TRegisterPlace::Same;
    std::uint8_t Register = 0;
    std::int32_t Offset = 0;
};

// The rule at one address: CFA = CfaRegister + CfaOffset, or the value
// stored there when CfaDeref (a routine that realigns its stack keeps the
// caller's stack pointer in its frame).
struct TFrameRule32 {
    std::uint8_t CfaRegister = kDwarfEsp;
    std::int32_t CfaOffset = 4;
    bool CfaDeref = false;
    std::uint8_t ReturnRegister = kDwarfEip;  // the column of the return address
    TRegisterRule32 Registers[kDwarfRegisters32];
};

// The rule at Address (absolute: the image lies at the section's
// LoadedBase) from the frame description that covers it, after running the
// common entry's initial instructions and the description's up to Address.
// False when no description covers it, or the data is damaged or uses a
// form left out here (an expression other than "register + offset", with
// or without a load, for the CFA or a saved register; a location set
// explicitly; a remembered state more than a few deep).
bool FindFrameRule32(const TFrameSection& section, std::uint64_t address, TFrameRule32& rule) noexcept;

// The index of a section's frame descriptions, made once so that a rule is
// found by a binary search: each description of a routine inside the image,
// as offsets from the image's base, sorted by its start. Made and searched
// without allocation or lock over memory the caller provides.
struct TFrameIndexEntry32 {
    std::uint32_t Begin = 0, End = 0;  // the routine's part inside the image
    std::uint32_t Record = 0;          // where its description starts in the section
    std::uint32_t Reach = 0;           // the greatest End of this entry and those before it
};

// The number of descriptions in the section: enough entries for its index.
std::size_t CountFrameDescriptions32(const TFrameSection& section) noexcept;
// Fills Entries with the section's index; answers how many it holds. A
// damaged description is left out; the records after a damaged length are
// out of reach.
std::size_t IndexFrameDescriptions32(const TFrameSection& section, std::span<TFrameIndexEntry32> entries) noexcept;
// As FindFrameRule32, from the section's index: wherever that gives a rule
// this gives the same (it may give one where damage earlier in the section
// stops that reading).
bool FindIndexedFrameRule32(const TFrameSection& section, std::span<const TFrameIndexEntry32> index,
                            std::uint64_t address, TFrameRule32& rule) noexcept;

// Where the walk of a stopped 32-bit thread takes its rules from: a
// fixture's sections, or the loaded modules' own. RuleAt neither allocates
// nor takes a lock a stopped thread may hold.
class TFrameRules32 {
public:
    virtual ~TFrameRules32() = default;
    virtual bool RuleAt(std::uintptr_t address, TFrameRule32& rule) const noexcept = 0;
};

}  // namespace tolvane::errorreport
