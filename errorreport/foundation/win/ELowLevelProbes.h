// Memory probes of the low-level services (unit ELowLevel): tests that tell
// whether memory of the own process can be read or executed, whether a
// pointer is an object, and a reader that copies memory without faulting.
// They neither allocate nor raise, so the exception manager, the leak
// filters and the environment's readers call them on pointers from a
// damaged process. Each thread has a memory-map slot for the cache that the
// exception manager's readable-memory hook keeps; the process's memory map
// (TMappedProcessSpace) keeps region answers for the readers of a report.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ELowLevelMemory.h"

namespace tolvane::errorreport {

// System values, read by the unit's start step (or on first use).
std::size_t SystemPageSize() noexcept;
TAddressLimits ApplicationAddressLimits() noexcept;
// $EE, with PAGE_EXECUTE added when the start step's probe could read an
// execute-only page.
std::uint32_t ReadableMask() noexcept;
inline std::uint32_t ExecutableMask() noexcept { return kExecutableMask; }

// True below $10000, in $7FFF0000..$7FFFFFFF (32-bit processes only) and
// outside the lowest..highest application address. Every probe refuses
// such addresses first.
bool IsBadAddress(const void* address) noexcept;
// Len when the whole range lies in committed memory whose protection has a
// bit of Mask (0: the readable mask) and no guard or no-access bit, else 0.
std::size_t QueryAccessibleSize(const void* p, std::size_t len, std::uint32_t mask) noexcept;

// The readable-memory and executable-memory hooks: (the calling thread's
// memory-map slot, P, Len). Installed by the exception manager.
using TMemoryTestHook = bool (*)(std::uintptr_t& slot, const void* p, std::size_t len);
inline constinit std::atomic<TMemoryTestHook> ReadableMemoryHook{nullptr};
inline constinit std::atomic<TMemoryTestHook> ExecutableMemoryHook{nullptr};

// False for a bad address; else the hook's answer when set; else whether
// the whole range is accessible (Len 0 at a good address: True).
bool IsReadableMemory(const void* p, std::size_t len) noexcept;
bool IsExecutableMemory(const void* p, std::size_t len) noexcept;
// Len bytes at A and at B are equal (both must be readable).
bool MemoryEquals(const void* a, const void* b, std::size_t len) noexcept;

// The calling thread's memory-map slot: values below the page size are
// states (0 no caching, 1 no queries, 2 caching without a map yet), larger
// values the map object (a TObject the slot owns).
enum : std::uintptr_t { mmNoCache = 0, mmNoQueries = 1, mmCaching = 2 };
std::uintptr_t ThreadMemoryMapSlot() noexcept;
// Slot 0 becomes 2; the previous state (the slot when a state, else 2).
std::uintptr_t BeginThreadMemoryMap() noexcept;
// State 2: nothing; 0: ReleaseThreadMemoryMap; else the slot takes State and
// a map object it held is freed.
void EndThreadMemoryMap(std::uintptr_t state) noexcept;
void ReleaseThreadMemoryMap() noexcept;
// A map object held in the slot is freed and the slot becomes 2 (caching
// again from scratch); a state stays as it is. The thread's report answers
// of the process's memory map go too.
void DropThreadMemoryMap() noexcept;
// Slot := 1 around memory-manager code; the previous value goes back with
// RestoreThreadMemoryMap.
std::uintptr_t SuspendThreadMemoryMap() noexcept;
void RestoreThreadMemoryMap(std::uintptr_t value) noexcept;

// Copies Size bytes from Source when they lie in one region that the
// process knows to be readable (TKnownReadableRegions: the system is asked
// once per region, later reads in it ask nothing), under the guard; False
// when they do not or the read faulted (the region is then forgotten).
// For reads made on every raise of an exception.
bool ReadKnownReadableMemory(const void* source, void* dest, std::size_t size) noexcept;

// A class reference is an object's vtable pointer (ELowLevelMemory.h).
bool IsReadableClass(const void* classRef) noexcept;
// P is not nil, its first slot is readable, the class reference there
// passes IsReadableClass, and an instance above 1024 bytes is readable
// whole. Used on exception objects that may be invalid.
bool IsReadableObject(const void* p) noexcept;
// The registered instance size of the object's class (0 when unknown or
// unreadable).
std::int32_t ObjectInstanceSize(const void* object) noexcept;
// The three class-kind vtables of the C++ library of this module.
TClassTypeVTables ClassTypeVTables() noexcept;

// The own process as the platform-free readers see it: every query asks
// the system.
class TProcessAddressSpace final : public TAddressSpace {
public:
    bool QueryRegion(std::uintptr_t address, TRegionInfo& info) const override;
};

// The own process through its memory map (TLastingRegionMap): the regions
// of loaded modules are asked for once until a module loads or unloads or
// the facility writes code; other regions once per report while the calling
// thread's memory-map slot is open (BeginThreadMemoryMap), every time
// outside one. For the readers of a report; code that needs the system's
// answer of this moment asks TProcessAddressSpace.
class TMappedProcessSpace final : public TAddressSpace {
public:
    bool QueryRegion(std::uintptr_t address, TRegionInfo& info) const override;
};
// Everything the map keeps is asked again (the facility wrote code).
void InvalidateProcessMemoryMap() noexcept;
// The unit's start and stop steps: the loader's notices of loaded and
// unloaded modules keep the map's module list; without them no module's
// regions outlast a report.
void WatchModuleLoading() noexcept;
void StopWatchingModuleLoading() noexcept;

// The own process's memory: the calling thread's committed stack is read
// directly; other memory only where it is committed, readable and no guard
// page, copied under the guard. The probes are IsReadableMemory and
// IsExecutableMemory. For one thread and one task (it remembers the last
// readable region). Given a trace's region cache, it asks the system through
// that cache, for its reads and, while no memory hook is installed, for its
// probes too.
class TProcessMemoryReader final : public TMemoryReader {
public:
    TProcessMemoryReader() noexcept;
    explicit TProcessMemoryReader(TTraceRegionCache& regions) noexcept;
    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override;
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override;
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override;

private:
    bool IsAccessible(std::uintptr_t address, std::size_t size) const noexcept;
    bool IsCachedAccessible(std::uintptr_t address, std::size_t size, std::uint32_t mask) const noexcept;
    TTraceRegionCache* regions_ = nullptr;
    // The committed stack of the thread that made the reader, read there
    // without the guard; another thread (a reader kept in a static is used
    // by every thread) reads it under the guard, as that thread may have
    // ended and its stack be gone.
    std::uintptr_t stackLow_;
    std::uintptr_t stackHigh_;
    std::uint32_t stackThread_;
    // The region last found readable (a hint only: every read outside the
    // stack is guarded).
    mutable std::atomic<std::uintptr_t> knownLow_{0};
    mutable std::atomic<std::uintptr_t> knownHigh_{0};
};

// Steps of the unit's start.
void ReadSystemValues() noexcept;
// Reads an execute-only page under the guard; PAGE_EXECUTE joins the
// readable mask when that works.
void ProbeExecuteOnlyPages() noexcept;

}  // namespace tolvane::errorreport
