// The call-frame rules of 32-bit code (a module's .eh_frame, as GCC emits it
// for i386): at an address inside a routine, how its caller's stack pointer
// (the CFA), return address and saved registers are found, by a section's
// index made once and kept with a copy of the section per loaded image. The
// 32-bit walk steps one frame per rule; what cannot be read gives no rule.
#pragma once

#include <atomic>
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

// What tells one image from another loaded at the same base.
struct TImageIdentity32 {
    std::uint32_t Header = 0, Stamp = 0, ImageSize = 0, CheckSum = 0;
    bool operator==(const TImageIdentity32&) const = default;
};

// Pages for the kept rules, zeroed: the system's, or a test's.
class TFrameRulePages {
public:
    virtual void* Allocate(std::size_t size) noexcept = 0;
    virtual void Free(void* pages) noexcept = 0;

protected:
    ~TFrameRulePages() = default;
};

// The rules kept for the modules of a process: per image, a copy of its
// section and the copy's index, found by the image's base and identity.
// Without lock or heap: records sit in slots that grow by pages and are
// never given back, are put in and taken out by atomic exchanges, and a
// record taken out is freed only when no thread reads (each reader
// announces itself before it looks), so any thread may read at any time.
class TKeptFrameRules32 {
public:
    struct TModule {
        std::uintptr_t Base = 0;
        TImageIdentity32 Identity;
        std::uint32_t Rva = 0, Size = 0;  // Size 0: the image has no section
        TFrameIndexEntry32* Index = nullptr;
        std::size_t Entries = 0;
        TModule* NextRetired = nullptr;

        // The copy of the section, right after the record.
        std::uint8_t* Bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
        TFrameSection Section() noexcept { return {{Bytes(), Size}, Rva, Base, Identity.ImageSize, 4}; }
        bool RuleAt(std::uint64_t address, TFrameRule32& rule) noexcept {
            return Size != 0 && FindIndexedFrameRule32(Section(), {Index, Entries}, address, rule);
        }
    };

    // While it lives, no record the thread found is freed.
    class TReading {
    public:
        explicit TReading(TKeptFrameRules32& kept) noexcept;
        ~TReading();
        TReading(const TReading&) = delete;
        TReading& operator=(const TReading&) = delete;

    private:
        TKeptFrameRules32& kept_;
    };

    explicit constexpr TKeptFrameRules32(TFrameRulePages& pages) noexcept : pages_(pages) {}
    TKeptFrameRules32(const TKeptFrameRules32&) = delete;
    TKeptFrameRules32& operator=(const TKeptFrameRules32&) = delete;

    // The record of the image; a record of another image at Base is
    // dropped. Inside a TReading.
    TModule* Find(std::uintptr_t base, const TImageIdentity32& identity) noexcept;
    // A record with room for a section of Size bytes (0: none) for the
    // caller to fill; null when no pages could be had.
    TModule* Make(std::uintptr_t base, const TImageIdentity32& identity, std::uint32_t rva,
                  std::uint32_t size) noexcept;
    // Indexes the filled record and keeps it, or the record of the same
    // image another thread kept meanwhile (Module is then freed). Null, and
    // Module freed, when no pages could be had. Inside a TReading.
    TModule* Keep(TModule* module) noexcept;
    // Frees a record never kept.
    void Discard(TModule* module) noexcept;
    // Drops the records of images at Base.
    void Forget(std::uintptr_t base) noexcept;

private:
    static constexpr std::size_t kSlots = 63;
    struct TSlots {
        std::atomic<TSlots*> Next{nullptr};
        std::atomic<TModule*> Slot[kSlots]{};
    };
    template <class TVisit>
    TModule* Visit(TVisit visit) noexcept;
    void Retire(std::atomic<TModule*>& slot, TModule* module) noexcept;
    void PushRetired(TModule* first, TModule* last) noexcept;
    void FreeRetired() noexcept;

    TFrameRulePages& pages_;
    std::atomic<std::uint32_t> readers_{0};
    std::atomic<TModule*> retired_{nullptr};
    TSlots slots_;
};

// Where the walk of a stopped 32-bit thread takes its rules from: a
// fixture's sections, or the loaded modules' own. RuleAt neither allocates
// nor takes a lock a stopped thread may hold.
class TFrameRules32 {
public:
    virtual ~TFrameRules32() = default;
    virtual bool RuleAt(std::uintptr_t address, TFrameRule32& rule) const noexcept = 0;
};

}  // namespace tolvane::errorreport
