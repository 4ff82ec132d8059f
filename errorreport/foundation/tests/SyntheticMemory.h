// A synthetic process for the low-level readers' tests: regions of bytes at
// chosen addresses with a state and a protection, read in 4- or 8-byte
// slots. It answers VirtualQuery as the system does (the region holding an
// address, free space between regions) and reads only committed memory
// without a guard or no-access bit, so the 32-bit rules run natively.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <vector>

#include "ELowLevelMemory.h"

namespace tolvane::errorreport::testing {

// These match the Win32 PAGE_ values of the same meaning, each a single bit in the low byte, so a
// test can or a guard bit onto one.
inline constexpr std::uint32_t kReadOnly = 0x02;
inline constexpr std::uint32_t kReadWrite = 0x04;
inline constexpr std::uint32_t kExecuteRead = 0x20;
inline constexpr std::uint32_t kExecuteReadWrite = 0x40;

class TSyntheticMemory final : public TMemoryReader, public TAddressSpace {
public:
    explicit TSyntheticMemory(int slotSize) : TMemoryReader(slotSize) {
        limits_.Lowest = 0x10000;
        // The cast matters only for 8-byte slots in a 32-bit build, where 0x7FFFFFFEFFFF is cut to
        // 0xFFFEFFFF.
        limits_.Highest = slotSize == 4 ? 0x7FFEFFFF : std::uintptr_t(0x7FFFFFFEFFFFull);  // wraps in a 32-bit build
        limits_.HighBand = slotSize == 4;
    }

    // A region of Size zero bytes (a multiple of 4096 at a page boundary).
    std::uint8_t* Add(std::uintptr_t base, std::size_t size, std::uint32_t protect, std::uint32_t state = kMemCommit,
                      std::uint32_t type = 0) {
        // Adding at an existing base replaces that region, and its old byte pointer must no longer
        // be used. Overlaps are not checked: lookups take the nearest base at or below an address.
        TRegion& r = regions_[base];
        r.Bytes.assign(size, 0);
        r.Protect = protect;
        r.State = state;
        r.Type = type;
        return r.Bytes.data();
    }
    // The base must be the exact one given to Add; an address inside the region throws
    // std::out_of_range.
    void SetProtect(std::uintptr_t base, std::uint32_t protect) { regions_.at(base).Protect = protect; }

    void Put(std::uintptr_t address, std::initializer_list<int> bytes) {
        for (int b : bytes) *At(address++) = std::uint8_t(b);
    }
    // Low byte first, as many bytes as a slot has: with 4-byte slots 0x1122334455667788 is stored
    // as 88 77 66 55 and the upper half is dropped.
    void PutSlot(std::uintptr_t address, std::uint64_t value) {
        for (int i = 0; i < SlotSize(); ++i) *At(address + std::uintptr_t(i)) = std::uint8_t(value >> (8 * i));
    }
    void Put32(std::uintptr_t address, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) *At(address + std::uintptr_t(i)) = std::uint8_t(value >> (8 * i));
    }
    void PutText(std::uintptr_t address, const char* text) {
        // The byte is stored before it is tested, so the terminating zero is written too: "ab"
        // takes three bytes.
        do *At(address++) = std::uint8_t(*text);
        while (*text++);
    }

    const TAddressLimits& Limits() const { return limits_; }
    int Queries() const { return queries_; }
    // Affects QueryRegion only; Read looks the bytes up itself and still succeeds.
    void FailQueries(bool fail) { failQueries_ = fail; }

    bool QueryRegion(std::uintptr_t address, TRegionInfo& info) const override {
        ++queries_;
        if (failQueries_) return false;
        // The first region starting above the address, so only the one before it can hold the
        // address.
        const auto after = regions_.upper_bound(address);
        if (after != regions_.begin()) {
            const auto holder = std::prev(after);
            if (address - holder->first < holder->second.Bytes.size()) {
                info = {holder->first, holder->first, holder->second.Bytes.size(), holder->second.State,
                        holder->second.State == kMemCommit ? holder->second.Protect : 0, holder->second.Type};
                return true;
            }
        }
        // Free space up to the next region.
        const std::uintptr_t base = address & ~std::uintptr_t(0xFFF);
        // With nothing above, the gap is reported as 64 KB. For 0x21234 and a next region at
        // 0x30000 the answer is base 0x21000, size 0xF000. Rounding down stays clear of the region
        // below only if that one ends on a page boundary.
        const std::uintptr_t end = after != regions_.end() ? after->first : base + 0x10000;
        info = {base, 0, end - base, kMemFree, kPageNoAccess};
        return true;
    }

    // Goes byte by byte, so a read may cross adjoining regions; on failure the bytes before the
    // bad one are already in out.
    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        auto* bytes = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint8_t* p = Find(address + i);
            if (p == nullptr) return false;
            bytes[i] = *p;
        }
        return true;
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override {
        // An empty range has no page to query, so only the address limits decide.
        return size == 0 ? !IsBadAddressIn(address, limits_)
                         : QueryAccessibleSizeIn(*this, limits_, address, size, kInitialReadableMask) >= size;
    }
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override {
        return size == 0 ? !IsBadAddressIn(address, limits_)
                         : QueryAccessibleSizeIn(*this, limits_, address, size, kExecutableMask) >= size;
    }

private:
    struct TRegion {
        std::vector<std::uint8_t> Bytes;
        std::uint32_t Protect = 0;
        std::uint32_t State = kMemCommit;
        std::uint32_t Type = 0;
    };

    // For the writers: the address must lie in an added region, and one past its holder's end
    // throws. State and protection are ignored, so guarded or reserved regions can be filled.
    std::uint8_t* At(std::uintptr_t address) {
        auto holder = std::prev(regions_.upper_bound(address));
        return &holder->second.Bytes.at(address - holder->first);
    }
    // A readable byte, or nil.
    const std::uint8_t* Find(std::uintptr_t address) const {
        const auto after = regions_.upper_bound(address);
        if (after == regions_.begin()) return nullptr;
        const auto& [base, region] = *std::prev(after);
        if (address - base >= region.Bytes.size() || region.State != kMemCommit) return nullptr;
        // Comparing the whole low byte rejects execute-only pages even with higher modifier bits
        // set, while kExecuteRead passes.
        if (region.Protect & (kPageGuard | kPageNoAccess) || (region.Protect & 0xFF) == kPageExecute) return nullptr;
        return &region.Bytes[address - base];
    }

    std::map<std::uintptr_t, TRegion> regions_;
    TAddressLimits limits_;
    // Mutable because the const QueryRegion counts its calls, failed ones included.
    mutable int queries_ = 0;
    bool failQueries_ = false;
};

}  // namespace tolvane::errorreport::testing
