// The platform-free decisions of the exception manager (unit
// EExceptionManager): whether two captures are one exception, which
// debugger notifications never become information objects, and the
// per-thread cache of memory-region queries that the readable and
// executable tests use while an exception is examined. The Win32 manager
// (win/EExceptionManagerWin) applies them to the real process; tests feed
// them recorded region layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "EClassesFilters.h"
#include "ELowLevelMemory.h"
#include "TObject.h"

namespace tolvane::errorreport {

// How the end of an exception object is noticed.
enum class TExceptionNotifyMode : std::uint8_t { emUnknown, emFull, emHook, emD2009, emNull };

// The debugger's notifications that never make an information object: the
// thread-naming exception (4 parameters, 3 in the 64-bit form), the ANSI
// debug-output exception (2 parameters) and the wide one that
// OutputDebugStringW raises first (4 parameters).
inline constexpr std::uint32_t kThreadNameExceptionCode = 0x406D1388;
inline constexpr std::uint32_t kDebugStringExceptionCode = 0x40010006;
inline constexpr std::uint32_t kWideDebugStringExceptionCode = 0x4001000A;
bool IsDebuggerNotification(std::uint32_t code, std::uint32_t parameterCount) noexcept;

// The exception code of a data record (0 without a record).
std::uint32_t ExceptionDataCode(const TExceptionData& data) noexcept;
// What the same-exception test compares, kept per thread without the texts.
struct TSameExceptionKey {
    const void* Mark = nullptr;
    const void* ReaderClass = nullptr;
    const void* Object = nullptr;
    std::uintptr_t Address = 0;
    std::uint32_t ThreadID = 0;
    std::uint32_t Code = 0;
};
TSameExceptionKey SameExceptionKey(const TExceptionData& data) noexcept;
// One exception seen twice: the same mark; else the same reader class and
// object; else the same address, thread and exception code.
bool IsSameException(const TSameExceptionKey& a, const TSameExceptionKey& b) noexcept;
bool IsSameException(const TExceptionData& a, const TExceptionData& b) noexcept;

// How many of Len bytes from P lie in committed regions whose protection
// has a bit of Mask, following region after region; 0 as soon as one
// region fails, for Len 0 and for P at or below the first page. Never
// more than Len.
std::size_t AccessibleRangeSize(const TAddressSpace& space, std::uintptr_t p, std::size_t len,
                                std::uint32_t mask) noexcept;

// The cache of one thread: region answers kept sorted by base address, so
// that one exception's many memory tests query each region once. A failed
// query is kept as a one-byte region without access.
class TMemoryMap : public TObject {
    TOLVANE_CLASS(TMemoryMap, TObject)

public:
    struct TEntry {
        std::uintptr_t Base = 0;
        std::uintptr_t Size = 0;
        std::uint32_t Protect = 0;  // 0: not committed
    };

    explicit TMemoryMap(const TAddressSpace& space) : FSpace(space) {}

    // How many of Size bytes from Address lie in committed regions whose
    // protection has a bit of Attributes, up to the first region that has
    // none (never more than Size; 0 at or below the first page), answered
    // from the cache where it can.
    std::size_t GetValidAddr(std::uintptr_t address, std::size_t size, std::uint32_t attributes);
    const std::vector<TEntry>& Cache() const noexcept { return FCache; }

private:
    // The entry that holds Address (queried and inserted when missing).
    const TEntry& Region(std::uintptr_t address);

    const TAddressSpace& FSpace;
    std::vector<TEntry> FCache;
};

}  // namespace tolvane::errorreport
