// The call-frame rules of the modules loaded in the own 32-bit process: for
// an address in a module's code, the rule its .eh_frame gives (GCC's
// modules, Wine's own, a plug-in's). The 32-bit walks of stopped threads
// step by them; code outside a module or in one without the section has none.
#pragma once

#include <cstdint>

#include "EFrameRules.h"
#include "ELowLevelMemory.h"

namespace tolvane::errorreport {

// The first rule asked for in a module copies its section by guarded reads
// and indexes it; the copy and index are kept, for every walk, until the
// loader unloads the module or its image is found changed, and the walks
// read nothing else of the module but its headers (by guarded reads). No
// lock and no heap: the copies are the system's pages, published and
// dropped by atomic steps, so any thread may ask at any time (at a fault's
// first chance, under the loader lock, while other threads are stopped).
class TLoadedFrameRules32 final : public TFrameRules32 {
public:
    TLoadedFrameRules32(const TMemoryReader& memory, const TAddressSpace& space) noexcept
        : memory_(memory), space_(space) {}
    bool RuleAt(std::uintptr_t address, TFrameRule32& rule) const noexcept override;

private:
    const TMemoryReader& memory_;
    const TAddressSpace& space_;
};

// The loader's notice of the module at Base (loaded there, or about to be
// unmapped): the rules kept for an image at Base are dropped.
void ForgetFrameRulesOf(std::uintptr_t base) noexcept;

}  // namespace tolvane::errorreport
