// The loaded modules' call-frame rules (see the header).
#include "ELowLevelFrameRules.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>

namespace tolvane::errorreport {

namespace {

// What tells one image from another loaded at the same base.
struct TImageIdentity {
    std::uint32_t Header = 0, Stamp = 0, ImageSize = 0, CheckSum = 0;
    bool operator==(const TImageIdentity&) const = default;
};

// A module's headers as the rules need them.
struct THeaders {
    TImageIdentity Identity;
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

// A module's kept rules: this record, then the copy of its section; the
// index in pages of its own.
struct TModuleRules {
    std::uintptr_t Base = 0;
    TImageIdentity Identity;
    std::uint32_t Rva = 0, Size = 0;  // Size 0: the module has no section
    TFrameIndexEntry32* Index = nullptr;
    std::size_t Entries = 0;
    TModuleRules* NextRetired = nullptr;

    std::uint8_t* Bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
    TFrameSection Section() noexcept { return {{Bytes(), Size}, Rva, Base, Identity.ImageSize, 4}; }
};

void* NewPages(std::size_t size) noexcept {
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
void FreePages(void* pages) noexcept {
    if (pages) VirtualFree(pages, 0, MEM_RELEASE);
}
void Free(TModuleRules* rules) noexcept {
    FreePages(rules->Index);
    FreePages(rules);
}

// The kept rules, in slots that grow by pages and are never given back: a
// slot is filled and emptied by exchanges, so a reader sees a whole record
// or none.
constexpr std::size_t kSlots = 63;
struct TSlots {
    std::atomic<TSlots*> Next{nullptr};
    std::atomic<TModuleRules*> Slot[kSlots]{};
};
constinit TSlots gSlots;

// A record taken from its slot is freed once no thread reads the kept
// rules: a reader that found it before it was taken has announced itself
// in gReaders before it looked.
constinit std::atomic<std::uint32_t> gReaders{0};
constinit std::atomic<TModuleRules*> gRetired{nullptr};

void PushRetired(TModuleRules* first, TModuleRules* last) noexcept {
    last->NextRetired = gRetired.load();
    while (!gRetired.compare_exchange_weak(last->NextRetired, first)) {
    }
}

void FreeRetired() noexcept {
    if (gRetired.load() == nullptr) return;
    TModuleRules* list = gRetired.exchange(nullptr);
    if (list == nullptr) return;
    if (gReaders.load() != 0) {  // a reader may hold one: left to the last reader
        TModuleRules* last = list;
        while (last->NextRetired) last = last->NextRetired;
        PushRetired(list, last);
        return;
    }
    while (list) {
        TModuleRules* next = list->NextRetired;
        Free(list);
        list = next;
    }
}

// The span in which a thread reads kept records.
class TReading {
public:
    TReading() noexcept { gReaders.fetch_add(1); }
    ~TReading() {
        gReaders.fetch_sub(1);
        FreeRetired();
    }
    TReading(const TReading&) = delete;
    TReading& operator=(const TReading&) = delete;
};

void Retire(std::atomic<TModuleRules*>& slot, TModuleRules* rules) noexcept {
    TModuleRules* expected = rules;
    if (slot.compare_exchange_strong(expected, nullptr)) PushRetired(rules, rules);
}

// Hands Visit each kept record with its slot until it answers true: that
// record is the answer (null when none).
template <class TVisit>
TModuleRules* Visit(TVisit visit) noexcept {
    for (TSlots* slots = &gSlots; slots; slots = slots->Next.load(std::memory_order_acquire))
        for (std::atomic<TModuleRules*>& slot : slots->Slot)
            if (TModuleRules* rules = slot.load(std::memory_order_acquire); rules && visit(slot, rules)) return rules;
    return nullptr;
}

// The kept rules of the image at Base; those of an earlier image there are
// dropped. Inside a TReading.
TModuleRules* Find(std::uintptr_t base, const TImageIdentity& identity) noexcept {
    return Visit([&](std::atomic<TModuleRules*>& slot, TModuleRules* rules) {
        if (rules->Base != base) return false;
        if (rules->Identity == identity) return true;
        Retire(slot, rules);
        return false;
    });
}

// Keeps Rules, or the record another thread kept meanwhile (Rules is then
// freed). Null when no slot could be had: the caller frees Rules.
TModuleRules* Publish(TModuleRules* rules) noexcept {
    if (TModuleRules* kept = Find(rules->Base, rules->Identity)) {
        Free(rules);
        return kept;
    }
    for (TSlots* slots = &gSlots;;) {
        for (std::atomic<TModuleRules*>& slot : slots->Slot) {
            TModuleRules* expected = nullptr;
            if (slot.load() == nullptr && slot.compare_exchange_strong(expected, rules)) return rules;
        }
        TSlots* next = slots->Next.load();
        if (next == nullptr) {
            void* pages = NewPages(sizeof(TSlots));
            if (pages == nullptr) return nullptr;
            TSlots* fresh = new (pages) TSlots;
            fresh->Slot[0].store(rules);
            if (slots->Next.compare_exchange_strong(next, fresh)) return rules;
            FreePages(pages);  // another thread added slots first: try those
        }
        slots = next;
    }
}

// Copies and indexes the section of the image at Base. Null when a read
// failed (the module is going).
TModuleRules* Build(const TMemoryReader& memory, std::uintptr_t base, const THeaders& headers) noexcept {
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
    void* pages = NewPages(sizeof(TModuleRules) + size);
    if (pages == nullptr) return nullptr;
    auto* rules = new (pages) TModuleRules;
    rules->Base = base;
    rules->Identity = headers.Identity;
    rules->Rva = rva;
    rules->Size = size;
    if (size == 0) return rules;
    if (!memory.Read(base + rva, rules->Bytes(), size)) {
        Free(rules);
        return nullptr;
    }
    const std::size_t count = CountFrameDescriptions32(rules->Section());
    if (count == 0) return rules;
    rules->Index = static_cast<TFrameIndexEntry32*>(NewPages(count * sizeof(TFrameIndexEntry32)));
    if (rules->Index == nullptr) {
        Free(rules);
        return nullptr;
    }
    rules->Entries = IndexFrameDescriptions32(rules->Section(), {rules->Index, count});
    return rules;
}

}  // namespace

bool TLoadedFrameRules32::RuleAt(std::uintptr_t address, TFrameRule32& rule) const noexcept {
    TRegionInfo region;
    if (!space_.QueryRegion(address, region) || region.Type != kMemImage || region.AllocationBase == 0) return false;
    const std::uintptr_t base = region.AllocationBase;
    THeaders headers;
    if (!ReadHeaders(memory_, base, headers)) return false;
    const TReading reading;
    TModuleRules* rules = Find(base, headers.Identity);
    bool kept = true;
    if (rules == nullptr) {
        TModuleRules* built = Build(memory_, base, headers);
        if (built == nullptr) return false;
        rules = Publish(built);
        if (rules == nullptr) {
            rules = built;
            kept = false;
        }
    }
    const bool found =
        rules->Size != 0 && FindIndexedFrameRule32(rules->Section(), {rules->Index, rules->Entries}, address, rule);
    if (!kept) Free(rules);
    return found;
}

void ForgetFrameRulesOf(std::uintptr_t base) noexcept {
    const TReading reading;
    Visit([&](std::atomic<TModuleRules*>& slot, TModuleRules* rules) {
        if (rules->Base == base) Retire(slot, rules);
        return false;
    });
}

}  // namespace tolvane::errorreport
