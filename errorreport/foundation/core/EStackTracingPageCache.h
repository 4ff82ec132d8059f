// The page cache of TraceLeaksRaw (unit EStackTracing): one state per
// 4096-byte page that says whether code there may be read as executable,
// filled from VirtualQuery on first need and shared by every thread without
// a lock (a state only moves from unknown to known, so a race costs one more
// query). The 32-bit form keeps one byte per page of the 4 GB address
// space; the 64-bit form a direct-mapped table of 64 K (page, state) entries.
// The memory-leak filter's tracer asks it instead of VirtualQuery on every
// candidate return address.
#pragma once

#include <atomic>
#include <cstdint>

#include "ELowLevelMemory.h"

namespace tolvane::errorreport {

enum TPageState : std::uint8_t { psUnknown = 0, psUnusable = 1, psExecutable = 2 };

// The two forms are trivially destructible, so that the process-wide cache
// needs no destructor at exit; they are not deleted through this base.
class TPageCache {
public:
    virtual TPageState State(std::uintptr_t address) const noexcept = 0;
    // Queries the region of Address and keeps what it says: executable when
    // committed, with an execute protection and no guard; unusable else,
    // and for the one page when the query fails.
    virtual void Fill(const TAddressSpace& space, std::uintptr_t address) noexcept = 0;
    // The page of Address is asked again on its next use.
    virtual void Forget(std::uintptr_t address) noexcept = 0;

    // The state, filled first when not known.
    TPageState Lookup(const TAddressSpace& space, std::uintptr_t address) noexcept;

protected:
    ~TPageCache() = default;
    static bool IsExecutableRegion(const TRegionInfo& region) noexcept;
};

// 1,048,576 bytes, one per page of 4 GB.
class TPageCache32 final : public TPageCache {
public:
    constexpr TPageCache32() = default;
    TPageState State(std::uintptr_t address) const noexcept override;
    void Fill(const TAddressSpace& space, std::uintptr_t address) noexcept override;
    void Forget(std::uintptr_t address) noexcept override;

private:
    static constexpr std::size_t kPages = std::size_t(1) << 20;
    std::atomic<std::uint8_t> states_[kPages] = {};
};

// 65,536 direct-mapped entries of page number and state, each one word of
// pointer width (a page number has 12 bits fewer than an address, so the
// state's two bits fit beside it).
class TPageCache64 final : public TPageCache {
public:
    constexpr TPageCache64() = default;
    TPageState State(std::uintptr_t address) const noexcept override;
    void Fill(const TAddressSpace& space, std::uintptr_t address) noexcept override;
    void Forget(std::uintptr_t address) noexcept override;

private:
    static constexpr std::size_t kEntries = std::size_t(1) << 16;
    void Store(std::uintptr_t page, TPageState state) noexcept;
    std::atomic<std::uintptr_t> entries_[kEntries] = {};
};

// IsValidReturnAddressCached: A above $FFFF, the pages of A and A - 8
// executable in the cache, and a CALL ending at A read with the cache as
// the executable test. Code that cannot be read after all makes both pages
// be queried again, and the answer False.
bool IsValidReturnAddressCached(TPageCache& cache, const TAddressSpace& space, const TMemoryReader& memory,
                                std::uintptr_t address) noexcept;

}  // namespace tolvane::errorreport
