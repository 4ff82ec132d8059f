// The loaded modules' call-frame rules (see the header).
#include "ELowLevelFrameRules.h"

#include <cstring>

namespace tolvane::errorreport {

namespace {

template <class T>
bool ReadValue(const TMemoryReader& memory, std::uintptr_t address, T& value) {
    return memory.Read(address, &value, sizeof value);
}

}  // namespace

TLoadedFrameRules32::TModule TLoadedFrameRules32::Find(std::uintptr_t base) const noexcept {
    for (const TModule& m : modules_)
        if (m.Base == base) return m;
    TModule found;
    found.Base = base;
    // In a loaded image a long section name is only an offset into the
    // file's string table, which is not loaded: the section is told by its
    // flags (read-only initialized data the loader keeps) and by its first
    // record, a common entry.
    constexpr std::uint32_t kInitializedData = 0x40, kCode = 0x20, kDiscardable = 0x02000000, kExecute = 0x20000000,
                            kRead = 0x40000000, kWrite = 0x80000000;
    constexpr std::uint32_t kChecked = kCode | kInitializedData | kDiscardable | kExecute | kRead | kWrite;
    std::uint16_t magic = 0, sections = 0, optionalSize = 0, optionalMagic = 0;
    std::uint32_t header = 0, signature = 0, imageSize = 0;
    if (ReadValue(memory_, base, magic) && magic == 0x5A4D && ReadValue(memory_, base + 0x3C, header) &&
        header < 0x1000 && ReadValue(memory_, base + header, signature) && signature == 0x4550 &&
        ReadValue(memory_, base + header + 6, sections) && ReadValue(memory_, base + header + 20, optionalSize) &&
        ReadValue(memory_, base + header + 24, optionalMagic) && optionalMagic == 0x10B &&
        ReadValue(memory_, base + header + 24 + 56, imageSize)) {
        const std::uintptr_t table = base + header + 24 + optionalSize;
        for (std::uint16_t i = 0; i < sections && i < 96; ++i) {
            std::uint8_t section[40];
            if (!memory_.Read(table + 40u * i, section, sizeof section)) break;
            std::uint32_t virtualSize = 0, rva = 0, rawSize = 0, flags = 0;
            std::memcpy(&virtualSize, section + 8, 4);
            std::memcpy(&rva, section + 12, 4);
            std::memcpy(&rawSize, section + 16, 4);
            std::memcpy(&flags, section + 36, 4);
            const bool named = std::memcmp(section, ".eh_fram", 8) == 0 || section[0] == '/';
            const std::uint32_t size = virtualSize ? virtualSize : rawSize;
            std::uint32_t first[2] = {1, 1};
            if (!named || (flags & kChecked) != (kInitializedData | kRead) || size < 8 || rva >= imageSize ||
                size > imageSize - rva || !memory_.IsReadable(base + rva, size) ||
                !memory_.Read(base + rva, first, sizeof first) || first[1] != 0)
                continue;
            found.Rva = rva;
            found.Size = size;
            found.ImageSize = imageSize;
            break;
        }
    }
    modules_[next_] = found;
    next_ = (next_ + 1) % kModules;
    return found;
}

bool TLoadedFrameRules32::RuleAt(std::uintptr_t address, TFrameRule32& rule) const noexcept {
    TRegionInfo region;
    if (!space_.QueryRegion(address, region) || region.Type != kMemImage || region.AllocationBase == 0) return false;
    const TModule m = Find(region.AllocationBase);
    if (m.Size == 0) return false;
    const TFrameSection section{{reinterpret_cast<const std::uint8_t*>(m.Base + m.Rva), m.Size}, m.Rva, m.Base,
                                m.ImageSize, 4};
    return FindFrameRule32(section, address, rule);
}

}  // namespace tolvane::errorreport
