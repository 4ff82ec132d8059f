// The loaded modules' call-frame rules (see the header).
#include "ELowLevelFrameRules.h"

#include <windows.h>

#include <cstring>

namespace tolvane::errorreport {

namespace {

// A module's headers as the rules need them.
struct THeaders {
    TImageIdentity32 Identity;
    std::uint16_t Sections = 0, OptionalSize = 0;
};

template <class T>
T Field(const std::uint8_t* bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes + at, sizeof value);
    return value;
}

// The 32-bit image at Base, by guarded reads. False for anything else.
bool ReadHeaders(const TMemoryReader& memory, std::uintptr_t base, THeaders& headers) noexcept {
    std::uint8_t dos[0x40];
    if (!memory.Read(base, dos, sizeof dos) || Field<std::uint16_t>(dos, 0) != 0x5A4D) return false;
    const std::uint32_t header = Field<std::uint32_t>(dos, 0x3C);
    // The signature, the file header and the optional header up to its checksum.
    std::uint8_t nt[24 + 68];
    if (header >= 0x1000 || !memory.Read(base + header, nt, sizeof nt) || Field<std::uint32_t>(nt, 0) != 0x4550 ||
        Field<std::uint16_t>(nt, 24) != 0x10B)
        return false;
    headers.Identity = {header, Field<std::uint32_t>(nt, 8), Field<std::uint32_t>(nt, 24 + 56),
                        Field<std::uint32_t>(nt, 24 + 64)};
    headers.Sections = Field<std::uint16_t>(nt, 6);
    headers.OptionalSize = Field<std::uint16_t>(nt, 20);
    return true;
}

// The system's pages.
class TSystemPages final : public TFrameRulePages {
public:
    void* Allocate(std::size_t size) noexcept override {
        return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    void Free(void* pages) noexcept override { VirtualFree(pages, 0, MEM_RELEASE); }
};
constinit TSystemPages gPages;
constinit TKeptFrameRules32 gKept(gPages);

// A record of the image at Base with the copy of its section. Null when a
// read failed (the module is going).
TKeptFrameRules32::TModule* Copy(const TMemoryReader& memory, std::uintptr_t base, const THeaders& headers) noexcept {
    // In a loaded image a long section name is only an offset into the
    // file's string table, which is not loaded: the section is told by its
    // flags (read-only initialized data the loader keeps) and by its first
    // record, a common entry.
    constexpr std::uint32_t kInitializedData = 0x40, kCode = 0x20, kDiscardable = 0x02000000, kExecute = 0x20000000,
                            kRead = 0x40000000, kWrite = 0x80000000;
    constexpr std::uint32_t kChecked = kCode | kInitializedData | kDiscardable | kExecute | kRead | kWrite;
    constexpr std::uint32_t kLargest = 64u << 20;
    const std::uint32_t imageSize = headers.Identity.ImageSize;
    const std::uintptr_t table = base + headers.Identity.Header + 24 + headers.OptionalSize;
    std::uint32_t rva = 0, size = 0;
    for (std::uint16_t i = 0; i < headers.Sections && i < 96; ++i) {
        std::uint8_t section[40];
        if (!memory.Read(table + 40u * i, section, sizeof section)) return nullptr;
        const std::uint32_t virtualSize = Field<std::uint32_t>(section, 8), rawSize = Field<std::uint32_t>(section, 16);
        const std::uint32_t at = Field<std::uint32_t>(section, 12), flags = Field<std::uint32_t>(section, 36);
        const bool named = std::memcmp(section, ".eh_fram", 8) == 0 || section[0] == '/';
        const std::uint32_t length = virtualSize ? virtualSize : rawSize;
        std::uint32_t first[2] = {1, 1};
        if (!named || (flags & kChecked) != (kInitializedData | kRead) || length < 8 || length > kLargest ||
            at >= imageSize || length > imageSize - at || !memory.Read(base + at, first, sizeof first) ||
            first[1] != 0)
            continue;
        rva = at;
        size = length;
        break;
    }
    TKeptFrameRules32::TModule* module = gKept.Make(base, headers.Identity, rva, size);
    if (module && size != 0 && !memory.Read(base + rva, module->Bytes(), size)) {
        gKept.Discard(module);
        return nullptr;
    }
    return module;
}

}  // namespace

bool TLoadedFrameRules32::RuleAt(std::uintptr_t address, TFrameRule32& rule) const noexcept {
    TRegionInfo region;
    if (!space_.QueryRegion(address, region) || region.Type != kMemImage || region.AllocationBase == 0) return false;
    const std::uintptr_t base = region.AllocationBase;
    THeaders headers;
    if (!ReadHeaders(memory_, base, headers)) return false;
    const TKeptFrameRules32::TReading reading(gKept);
    TKeptFrameRules32::TModule* module = gKept.Find(base, headers.Identity);
    if (module == nullptr) {
        module = Copy(memory_, base, headers);
        if (module) module = gKept.Keep(module);
    }
    return module && module->RuleAt(address, rule);
}

void ForgetFrameRulesOf(std::uintptr_t base) noexcept { gKept.Forget(base); }

}  // namespace tolvane::errorreport
