// Foreign class layouts: reads the class descriptors of exception objects
// from modules built by other generations of the runtime's compiler (self
// pointer, class name, instance size and parent below the class pointer),
// detects a class's generation, tests whether a pointer is a plausible class
// or object and walks a class's ancestors by name. Every read goes through
// the no-fault memory reader, so a stale or corrupt pointer makes a test
// refuse instead of faulting. The descriptors are 32-bit: over a reader of
// 8-byte slots no generation has a layout. Used by the exception readers;
// the only write is the generation cached in a module's entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ELowLevelMemory.h"

namespace tolvane::errorreport {

// The class generation that the module holding an address keeps once known
// (in the module list's entry): False when no listed module holds it.
class TModuleGenerations {
public:
    virtual ~TModuleGenerations() = default;
    virtual bool GenerationOf(std::uintptr_t address, std::int32_t& generation) const noexcept = 0;
    virtual void SetGenerationOf(std::uintptr_t address, std::int32_t generation) const noexcept = 0;
};

// The header fields of one generation, as byte distances below the class
// pointer.
struct TClassLayout {
    std::uint32_t Start;
    std::uint32_t Name;
    std::uint32_t InstanceSize;
    std::uint32_t Parent;
};
// Nil for a generation without a layout (0, 1, 8, 13, 18 and above).
const TClassLayout* ClassLayoutOf(std::uint32_t generation) noexcept;

// Identifier sets: a first character A-Z, a-z or "_", then also 0-9 and
// "."; with AllowHigh any byte of $80 and above passes in either place.
bool IsIdentifierShortString(std::string_view name, bool allowHigh) noexcept;
// A short string's characters: UTF-8 when any byte is $80 or above, else
// one character per byte.
std::u16string DecodeClassName(std::string_view name);

// The ancestor walks stop after this many classes (a corrupt parent chain
// may cycle).
inline constexpr int kMaxClassChain = 256;

class TForeignClassLayouts {
public:
    TForeignClassLayouts(const TMemoryReader& memory, const TModuleGenerations* modules) noexcept
        : memory_(memory), modules_(modules) {}

    const TMemoryReader& Memory() const noexcept { return memory_; }

    // Safe readers: unreadable memory gives 0, nil or an empty name.
    std::uint8_t GetClassDelphiVersion(std::uintptr_t c) const noexcept;
    std::uintptr_t GetVmtStart(std::uintptr_t c, std::uint32_t offset) const noexcept;
    std::uintptr_t VmtStartAddress(std::uintptr_t c, std::uint32_t offset) const noexcept;
    std::uintptr_t SafeObjectClass(std::uintptr_t object) const noexcept;
    std::uint32_t GetClassInstanceSize(std::uintptr_t c) const noexcept;
    std::uintptr_t SafeClassParent(std::uintptr_t c) const noexcept;
    std::u16string SafeClassName(std::uintptr_t c) const;
    bool IsReadableShortString(std::uintptr_t p) const noexcept;
    bool IsValidClass(std::uintptr_t c) const noexcept;
    bool IsValidObject(std::uintptr_t object) const noexcept;
    bool SafeClassInheritsFromName(std::uintptr_t c, std::u16string_view name) const noexcept;

    // Plain readers: they trust the descriptor, but an unreadable byte on
    // the way gives nullopt (the refusal a caught fault would give).
    std::optional<std::uintptr_t> ObjectClass(std::uintptr_t object) const noexcept;
    std::optional<std::uintptr_t> ClassParentByVersion(std::uintptr_t c, std::uint32_t generation) const noexcept;
    std::optional<std::uintptr_t> ClassNamePtrByVersion(std::uintptr_t c, std::uint32_t generation) const noexcept;
    std::optional<std::u16string> ClassNameByVersion(std::uintptr_t c, std::uint32_t generation) const;
    // Generation: 0 on entry takes the detected one.
    std::optional<std::u16string> GetObjectClassName(std::uintptr_t object, std::uint32_t& generation) const;
    // Names compared exactly (Fold: ignoring case of ASCII letters).
    std::optional<bool> ClassInheritsFromName(std::uintptr_t c, std::u16string_view name, std::uint32_t generation,
                                              bool fold = false) const;
    std::optional<bool> InheritsFromExternalException(std::uintptr_t c, std::uint32_t generation) const noexcept;

private:
    std::optional<std::uint32_t> ReadDword(std::uintptr_t address) const noexcept;
    std::optional<std::string> ReadShortString(std::uintptr_t p) const;
    bool HeaderTest(std::uintptr_t c, std::uint32_t below, std::uint32_t zeroAt, std::uint32_t nameAt,
                    bool allowHigh) const;
    std::uint32_t Detect(std::uintptr_t c, std::uint32_t generation) const noexcept {
        return generation ? generation : GetClassDelphiVersion(c);
    }

    const TMemoryReader& memory_;
    const TModuleGenerations* modules_;
};

}  // namespace tolvane::errorreport
