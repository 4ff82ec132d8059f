// The call-frame rules of the modules loaded in the own 32-bit process: for
// an address in a module's code, the rule its .eh_frame gives (GCC's
// modules, Wine's own, a plug-in's). The 32-bit walks of stopped threads
// step by them; code outside a module or in one without the section has none.
#pragma once

#include <cstdint>

#include "EFrameRules.h"
#include "ELowLevelMemory.h"

namespace tolvane::errorreport {

// For one walk: the section of each module asked for is found once (from
// the image's headers in memory) and kept in a fixed table, so no call
// allocates or takes a lock beyond the region queries the walk makes anyway.
class TLoadedFrameRules32 final : public TFrameRules32 {
public:
    TLoadedFrameRules32(const TMemoryReader& memory, const TAddressSpace& space) noexcept
        : memory_(memory), space_(space) {}
    bool RuleAt(std::uintptr_t address, TFrameRule32& rule) const noexcept override;

private:
    struct TModule {
        std::uintptr_t Base = 0;  // 0: unused
        std::uint32_t Rva = 0, Size = 0, ImageSize = 0;  // Size 0: no section
    };
    TModule Find(std::uintptr_t base) const noexcept;

    static constexpr int kModules = 8;
    const TMemoryReader& memory_;
    const TAddressSpace& space_;
    mutable TModule modules_[kModules];
    mutable int next_ = 0;
};

}  // namespace tolvane::errorreport
