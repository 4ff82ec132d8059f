// The memory rules of the low-level services (unit ELowLevel) over an
// injected view of a process: which addresses are refused outright, when a
// range is accessible, whether a pointer looks like a class reference, and
// the reader through which code and stacks are read without faulting. The
// Windows binding gives them VirtualQuery and guarded reads of the own
// process; tests give them synthetic memory in either pointer width, so the
// 32-bit rules run natively too. Used by the probes, the code readers and the
// stack tracers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvane::errorreport {

// Page-protection bits and region states as the system reports them.
inline constexpr std::uint32_t kPageNoAccess = 0x01;
inline constexpr std::uint32_t kPageExecute = 0x10;
inline constexpr std::uint32_t kPageGuard = 0x100;
inline constexpr std::uint32_t kMemCommit = 0x1000;
inline constexpr std::uint32_t kMemReserve = 0x2000;
inline constexpr std::uint32_t kMemFree = 0x10000;
inline constexpr std::uint32_t kMemImage = 0x1000000;

// The readable mask before the start-up probe (read-only, read-write,
// write-copy and their executable forms) and the executable mask.
inline constexpr std::uint32_t kInitialReadableMask = 0xEE;
inline constexpr std::uint32_t kExecutableMask = 0xF0;

// One region as VirtualQuery describes it.
struct TRegionInfo {
    std::uintptr_t BaseAddress = 0;
    std::uintptr_t AllocationBase = 0;
    std::uintptr_t RegionSize = 0;
    std::uint32_t State = 0;
    std::uint32_t Protect = 0;
    std::uint32_t Type = 0;  // kMemImage for a mapped module
};

// The VirtualQuery seam.
class TAddressSpace {
public:
    virtual ~TAddressSpace() = default;
    // False when the system gave no complete record for Address.
    virtual bool QueryRegion(std::uintptr_t address, TRegionInfo& info) const = 0;
};

// The region answers of an address space kept for one short task, one
// stack trace: each region is asked for once, and a later address inside it
// gets the kept record. Only records of allocated regions are kept (a free
// range has no fixed base) and no failed query is kept; the object lives no
// longer than its task, so a region that changes afterwards (a library
// loaded, memory made executable or freed) is asked anew by the next one. A
// fixed table without allocation (traces run inside exception handlers);
// when it is full the oldest record makes room. For one thread.
class TTraceRegionCache final : public TAddressSpace {
public:
    static constexpr std::size_t kRegions = 24;

    explicit TTraceRegionCache(const TAddressSpace& space) noexcept : space_(space) {}
    TTraceRegionCache(const TTraceRegionCache&) = delete;
    TTraceRegionCache& operator=(const TTraceRegionCache&) = delete;

    bool QueryRegion(std::uintptr_t address, TRegionInfo& info) const override;
    // Drops the kept record that holds Address (a read in it failed).
    void Forget(std::uintptr_t address) noexcept;

private:
    // Left unfilled until used (the frame tracers of the leak filter make a
    // cache on every tracked allocation and never ask it).
    union TSlot {
        TSlot() noexcept {}
        TRegionInfo Info;
    };
    const TAddressSpace& space_;
    mutable TSlot regions_[kRegions];
    mutable std::size_t count_ = 0;
    mutable std::size_t next_ = 0;
};

// The process's memory map as the reporting facility keeps it between
// queries, so that a report asks the system for few regions: the regions of
// modules the loader has loaded (committed image regions inside a module
// the map was told of) stay known from one report to the next until a
// module loads or unloads or the facility writes code; every other answer
// (heap, stacks, free space, images mapped outside the loader: memory that
// may be freed or re-protected at any time) is kept for the report that
// asked, the caller's scope, only. A failed query is never kept; a read
// that faults forgets its region. Fixed tables without allocation or
// blocking lock (asked inside exception handlers and while other threads
// are suspended): any thread reads at any time, one thread at a time learns
// (a thread that finds another learning answers from the system).
// Generations and scopes are numbers of pointer width, moved and counted by
// integer instructions alone (a 64-bit atomic of a 32-bit process goes
// through the x87, whose state belongs to the host). They wrap after 2^32
// changes or reports in a 32-bit process: a record that old could answer
// once more, as a region changed within a report does, and the read that
// finds it gone forgets it.
class TLastingRegionMap {
public:
    static constexpr std::size_t kImageRegions = 96;
    static constexpr std::size_t kScopeRegions = 48;
    static constexpr std::size_t kModules = 256;

    // The region that holds Address: the kept record, else the system's
    // answer (kept by the rules above). Scope 0: no report open, nothing
    // but image regions is kept or answered from the table.
    bool QueryRegion(const TAddressSpace& space, std::uintptr_t address, std::uintptr_t scope,
                     TRegionInfo& info) noexcept;
    // Everything kept is asked again (code written).
    void Invalidate() noexcept;
    // The loader's module at Base..Base+Size-1, loaded or about to be
    // unmapped: as Invalidate, and its image regions are kept from now on,
    // or no longer. A module beyond kModules is not kept.
    void ModuleLoaded(std::uintptr_t base, std::uintptr_t size) noexcept;
    void ModuleUnloading(std::uintptr_t base) noexcept;
    // No module is known any more (the loader's notices stopped).
    void ForgetModules() noexcept;
    // Drops the kept record that holds Address (a read in it failed); left
    // to the next failed read while another thread learns.
    void Forget(std::uintptr_t address) noexcept;
    // A scope number not given in the last 2^32 (in a 64-bit process:
    // ever), never 0.
    std::uintptr_t NewScope() noexcept;

private:
    struct TEntry {
        std::atomic<std::uintptr_t> Base{0};
        std::atomic<std::uintptr_t> End{0};  // 0: unused
        std::atomic<std::uintptr_t> AllocationBase{0};
        std::atomic<std::uintptr_t> Generation{0};
        std::atomic<std::uintptr_t> Scope{0};  // 0 for an image region
        std::atomic<std::uint32_t> State{0};
        std::atomic<std::uint32_t> Protect{0};
        std::atomic<std::uint32_t> Type{0};
    };
    struct TRange {
        std::atomic<std::uintptr_t> Base{0};
        std::atomic<std::uintptr_t> End{0};
    };

    bool Lookup(std::uintptr_t address, std::uintptr_t scope, TRegionInfo& info) const noexcept;
    static bool Find(const TEntry* entries, std::size_t count, std::uintptr_t address, std::uintptr_t generation,
                     std::uintptr_t scope, TRegionInfo& info) noexcept;
    void Learn(const TRegionInfo& info, std::uintptr_t scope, std::uintptr_t generation) noexcept;
    bool IsLoadedModule(std::uintptr_t base, std::uintptr_t end) const noexcept;
    // The writer's bracket: False while another thread writes.
    bool BeginWrite() noexcept;
    void EndWrite() noexcept;
    void Store(TEntry& entry, const TRegionInfo& info, std::uintptr_t generation, std::uintptr_t scope) noexcept;

    std::atomic<std::uintptr_t> generation_{1};
    std::atomic<std::uintptr_t> nextScope_{1};
    // Even while no thread writes; a reader that sees it odd or changed
    // reads again.
    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<bool> writing_{false};
    std::size_t nextImage_ = 0;  // under writing_
    std::size_t nextScoped_ = 0;  // under writing_
    std::atomic<bool> modulesWriting_{false};
    TEntry images_[kImageRegions];
    TEntry scoped_[kScopeRegions];
    TRange modules_[kModules];
};

// What IsBadAddress refuses besides the first 64 KB: everything outside the
// lowest..highest application address and, in 32-bit processes, the band
// $7FFF0000..$7FFFFFFF below the 2 GB line.
struct TAddressLimits {
    std::uintptr_t Lowest = 0x10000;
    std::uintptr_t Highest = 0;
    bool HighBand = false;
};

bool IsBadAddressIn(std::uintptr_t address, const TAddressLimits& limits) noexcept;

// Len when every byte of Address..Address+Len-1 lies in committed regions
// whose protection has a bit of Mask, else 0; 0 for Len 0 and for bad
// addresses. Guard pages and no-access pages never count as accessible,
// whatever the mask: reading a guard page would take the guard from the
// stack of the thread that owns it.
std::size_t QueryAccessibleSizeIn(const TAddressSpace& space, const TAddressLimits& limits, std::uintptr_t address,
                                  std::size_t len, std::uint32_t mask) noexcept;

// Regions of a process that the system once described as committed and
// readable (no guard or no-access bit), kept so that a later test of an
// address in one of them asks the system nothing: the exception hooks read
// the header of every C++ throw of another module this way. A small table,
// refilled in turns; a region that is gone since is forgotten when a read
// in it fails. Any thread may ask at any time: the table is read without a
// lock and written by one thread at a time (a thread that finds another
// writing answers from the system without learning).
class TKnownReadableRegions {
public:
    static constexpr std::size_t kRegions = 16;

    // Whether Address..Address+Len-1 lies in one region known to be
    // readable; when it does not, the region that holds Address is asked
    // for, and kept when the whole range lies readable in it. False for Len
    // 0, for bad addresses and for a range across regions. Mask is the
    // process's readable mask (0: the initial one), the same on every call.
    bool IsReadable(const TAddressSpace& space, const TAddressLimits& limits, std::uintptr_t address,
                    std::size_t len, std::uint32_t mask) noexcept;
    // Drops the known region that holds Address (a read in it failed);
    // left to the next failed read while another thread writes.
    void Forget(std::uintptr_t address) noexcept;

private:
    struct TEntry {
        std::atomic<std::uintptr_t> Base{0};
        std::atomic<std::uintptr_t> End{0};
    };
    // Even while no thread writes; a reader that sees it odd or changed
    // reads again.
    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<bool> writing_{false};
    std::size_t next_ = 0;  // under writing_
    TEntry entries_[kRegions];

    bool Lookup(std::uintptr_t address, std::size_t len) const noexcept;
    void Write(std::size_t index, std::uintptr_t base, std::uintptr_t end) noexcept;
};

// Reads memory of a process without faulting, in its pointer width.
// Addresses are numbers of that process; in 4-byte form they wrap at 4 GB.
class TMemoryReader {
public:
    explicit TMemoryReader(int slotSize) noexcept : slotSize_(slotSize) {}
    virtual ~TMemoryReader() = default;

    int SlotSize() const noexcept { return slotSize_; }
    bool Is64() const noexcept { return slotSize_ == 8; }
    // Address arithmetic of the process (wraps at 4 GB in 4-byte form).
    std::uintptr_t Offset(std::uintptr_t address, std::intptr_t delta) const noexcept {
        const std::uintptr_t sum = address + static_cast<std::uintptr_t>(delta);
        return slotSize_ == 4 ? (sum & 0xFFFFFFFFu) : sum;
    }

    // Copies Size bytes at Address; False (Out undefined) when any of them
    // cannot be read.
    virtual bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept = 0;
    // The probes: the readable and the executable test of the process.
    virtual bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept = 0;
    virtual bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept = 0;

    // One slot (4 or 8 bytes, little-endian), zero-extended.
    bool ReadSlot(std::uintptr_t address, std::uintptr_t& value) const noexcept;
    // As many of Out.size() bytes from Address on as can be read.
    std::size_t ReadUpTo(std::uintptr_t address, std::span<std::uint8_t> out) const noexcept;

private:
    int slotSize_;
};

// The type-information vtables of classes without a base, with one base
// and with several or virtual bases (the C++ library's three class kinds),
// taken from the running program at start.
struct TClassTypeVTables {
    std::uintptr_t Table[3] = {};
};

// A class reference is an object's vtable pointer. True when it looks like
// one: aligned to a slot, the two slots before it readable, the offset to
// the top 0, the type information readable with its own vtable one of the
// three of Kinds, and a name of 1 to 1023 printable characters.
bool IsReadableClassIn(const TMemoryReader& memory, std::uintptr_t classRef, const TClassTypeVTables& kinds) noexcept;

// The class registry of ObjectInstanceSize: instance sizes by class
// reference, registered once per class (no allocation; a full registry
// keeps what it has). 0 for a class never registered.
bool RegisterInstanceSize(std::uintptr_t classRef, std::int32_t size) noexcept;
std::int32_t InstanceSizeOfClass(std::uintptr_t classRef) noexcept;

// The class reference of a live polymorphic object.
inline std::uintptr_t ClassReferenceOf(const void* object) noexcept {
    return *static_cast<const std::uintptr_t*>(object);
}
// Registers the instance size of T from one of its objects.
template <class T>
bool RegisterObjectClass(const T& object) noexcept {
    return RegisterInstanceSize(ClassReferenceOf(&object), static_cast<std::int32_t>(sizeof(T)));
}

}  // namespace tolvane::errorreport
