// The page cache of TraceLeaksRaw (see the header).
#include "EStackTracingPageCache.h"

#include "EStackTracingCalls.h"

namespace tolvane::errorreport {
namespace {

// Decides whether a stack value is a return address while asking the system about page protection
// as rarely as it can. IsValidReturnAddressCached looks up the pages of the value and of the
// address 8 bytes below, then runs the CALL recogniser through a reader whose executable test is
// the same cache. Lookup serves both cache forms: it reads a state and calls Fill when that is
// unknown. Threads share the states as relaxed atomics, so nothing may rely on an order between
// two entries.
constexpr int kPageShift = 12;

// The process's memory with the cache as its executable test.
class TCachedCodeReader final : public TMemoryReader {
public:
    TCachedCodeReader(TPageCache& cache, const TAddressSpace& space, const TMemoryReader& memory) noexcept
        : TMemoryReader(memory.SlotSize()), cache_(cache), space_(space), memory_(memory) {}

    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        return memory_.Read(address, out, size);
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override {
        return memory_.IsReadable(address, size);
    }
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override {
        if (size == 0) return true;
        // Offset can wrap at the top of the address space; such a range is refused. Each page
        // touched must pass: 8 bytes at 0x401FFC end at 0x402003, so 0x401 and 0x402 are both
        // asked.
        const std::uintptr_t last = Offset(address, std::intptr_t(size - 1));
        if (last < address) return false;
        for (std::uintptr_t page = address >> kPageShift; page <= last >> kPageShift; ++page)
            if (cache_.Lookup(space_, page << kPageShift) != psExecutable) return false;
        return true;
    }

private:
    TPageCache& cache_;
    const TAddressSpace& space_;
    const TMemoryReader& memory_;
};

}  // namespace

TPageState TPageCache::Lookup(const TAddressSpace& space, std::uintptr_t address) noexcept {
    TPageState state = State(address);
    if (state == psUnknown) {
        Fill(space, address);
        // In the 64-bit form another thread may have stored a colliding page since Fill. The
        // result is then psUnknown, which callers comparing with psExecutable take as a no.
        state = State(address);
    }
    return state;
}

bool TPageCache::IsExecutableRegion(const TRegionInfo& region) noexcept {
    // The mask drops modifier bits above the low byte: read-write with no-cache, 0x204, would
    // otherwise compare as higher than the execute protections.
    return region.State == kMemCommit && (region.Protect & 0xFF) >= kPageExecute && !(region.Protect & kPageGuard);
}

TPageState TPageCache32::State(std::uintptr_t address) const noexcept {
    return TPageState(states_[(address >> kPageShift) & (kPages - 1)].load(std::memory_order_relaxed));
}

void TPageCache32::Fill(const TAddressSpace& space, std::uintptr_t address) noexcept {
    address &= 0xFFFFFFFFu;
    TRegionInfo region;
    if (!space.QueryRegion(address, region) || region.RegionSize == 0) {
        states_[address >> kPageShift].store(psUnusable, std::memory_order_relaxed);
        return;
    }
    const TPageState state = IsExecutableRegion(region) ? psExecutable : psUnusable;
    // The whole region, clipped to the 4 GB the cache covers.
    const std::uint64_t first = std::uint64_t(region.BaseAddress) >> kPageShift;
    // Rounded up to cover a partial last page, in 64 bits so that a region ending at 4 GB does not
    // wrap: base 0xFFFF0000 with size 0x10000 gives end 0x100000, exactly kPages.
    std::uint64_t end = (std::uint64_t(region.BaseAddress) + region.RegionSize + 0xFFF) >> kPageShift;
    if (end > kPages) end = kPages;
    for (std::uint64_t page = first; page < end; ++page) states_[page].store(state, std::memory_order_relaxed);
    if (address >> kPageShift < first || address >> kPageShift >= end)  // a record that missed the address
        states_[address >> kPageShift].store(psUnusable, std::memory_order_relaxed);
}

void TPageCache32::Forget(std::uintptr_t address) noexcept {
    states_[(address >> kPageShift) & (kPages - 1)].store(psUnknown, std::memory_order_relaxed);
}

TPageState TPageCache64::State(std::uintptr_t address) const noexcept {
    const std::uintptr_t page = address >> kPageShift;
    const std::uintptr_t entry = entries_[page & (kEntries - 1)].load(std::memory_order_relaxed);
    // The entry carries its full page number because pages share entries: 0x12345 and 0x22345 both
    // use entry 0x2345. A mismatch reads as unknown and costs a new query, not a wrong answer.
    return (entry >> 2) == page ? TPageState(entry & 3) : psUnknown;
}

void TPageCache64::Store(std::uintptr_t page, TPageState state) noexcept {
    // Page and state go out in one atomic word, so a reader cannot pair one page's number with
    // another's state.
    entries_[page & (kEntries - 1)].store(page << 2 | state, std::memory_order_relaxed);
}

void TPageCache64::Fill(const TAddressSpace& space, std::uintptr_t address) noexcept {
    const std::uintptr_t page = address >> kPageShift;
    TRegionInfo region;
    const bool known = space.QueryRegion(address, region) && region.BaseAddress <= address &&
                       address - region.BaseAddress < region.RegionSize;
    Store(page, known && IsExecutableRegion(region) ? psExecutable : psUnusable);
}

void TPageCache64::Forget(std::uintptr_t address) noexcept { Store(address >> kPageShift, psUnknown); }

bool IsValidReturnAddressCached(TPageCache& cache, const TAddressSpace& space, const TMemoryReader& memory,
                                std::uintptr_t address) noexcept {
    if (address <= 0xFFFF) return false;
    const std::uintptr_t before = memory.Offset(address, -8);
    if (cache.Lookup(space, address) != psExecutable || cache.Lookup(space, before) != psExecutable) return false;
    const TCachedCodeReader cached(cache, space, memory);
    int length = 0;
    bool readFailed = false;
    if (IsValidCallSite(cached, address, length, &readFailed)) return true;
    // The cache said executable but the read failed, so the states are out of date. The new ones
    // serve later lookups; this call still answers False.
    if (readFailed) {
        cache.Forget(address);
        cache.Forget(before);
        cache.Fill(space, address);
        cache.Fill(space, before);
    }
    return false;
}

}  // namespace tolvane::errorreport
