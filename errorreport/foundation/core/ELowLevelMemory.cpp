// Memory rules of the low-level services over an injected process view (see
// the header).
#include "ELowLevelMemory.h"

#include <algorithm>
#include <atomic>

namespace tolvane::errorreport {

// Decides which addresses of an injected process view may be touched, and remembers the region
// answers so that later questions cost less. The range checks walk or look up regions, while the
// caches sit in front of the system query and drop a region when a read in it fails. The two
// shared tables are read without a lock: a writer makes a sequence number odd, changes entries and
// makes it even again, and readers retry when it moved. On top of these, the reader functions
// assemble slots, test whether a pointer looks like a class reference, and a fixed registry maps
// class references to instance sizes.
bool IsBadAddressIn(std::uintptr_t address, const TAddressLimits& limits) noexcept {
    if (address < 0x10000) return true;
    if (limits.HighBand && address >= 0x7FFF0000u && address <= 0x7FFFFFFFu) return true;
    return address < limits.Lowest || address > limits.Highest;
}

// Walks region by region until the rest of the range fits into the current one. With Address
// 0x20000, Len 0x3000 and a first region ending at 0x21000, 0x2000 bytes are left and the walk
// goes on at 0x21000, where limits, state and protection are tested afresh.
std::size_t QueryAccessibleSizeIn(const TAddressSpace& space, const TAddressLimits& limits, std::uintptr_t address,
                                  std::size_t len, std::uint32_t mask) noexcept {
    if (len == 0) return 0;
    if (mask == 0) mask = kInitialReadableMask;
    std::uintptr_t at = address;
    std::size_t left = len;
    for (;;) {
        if (IsBadAddressIn(at, limits)) return 0;
        TRegionInfo region;
        if (!space.QueryRegion(at, region)) return 0;
        if (region.State != kMemCommit || (region.Protect & mask) == 0) return 0;
        if (region.Protect & (kPageGuard | kPageNoAccess)) return 0;
        const std::uintptr_t end = region.BaseAddress + region.RegionSize;
        // An end that wrapped past the top of the address space fails here too, so every pass
        // moves the address forward and the loop ends.
        if (end <= at || region.BaseAddress > at) return 0;  // a record that does not hold the address
        const std::size_t inRegion = end - at;
        if (inRegion >= left) return len;
        left -= inRegion;
        at = end;
    }
}

// The table is searched first; a miss goes to the wrapped space. A record that does not hold the
// address, or describes free memory, is still handed to the caller but not kept.
bool TTraceRegionCache::QueryRegion(std::uintptr_t address, TRegionInfo& info) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const TRegionInfo& r = regions_[i].Info;
        if (r.BaseAddress <= address && address - r.BaseAddress < r.RegionSize) {
            info = r;
            return true;
        }
    }
    if (!space_.QueryRegion(address, info)) return false;
    const bool holds = info.BaseAddress <= address && address - info.BaseAddress < info.RegionSize;
    if (holds && info.State != kMemFree) {
        regions_[next_].Info = info;
        // The slots are filled in a ring: after 24 records the next one replaces the first, while
        // the count stays at 24.
        next_ = (next_ + 1) % kRegions;
        count_ = std::min(count_ + 1, kRegions);
    }
    return true;
}

void TTraceRegionCache::Forget(std::uintptr_t address) noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
        TRegionInfo& r = regions_[i].Info;
        // A cleared record has size 0 and so matches no address. Its slot stays counted until the
        // ring comes round to it.
        if (r.BaseAddress <= address && address - r.BaseAddress < r.RegionSize) r = TRegionInfo{};
    }
}

// Answers from the table only when the whole range lies in one entry. An even sequence number that
// is the same before and after the scan proves that base and end belong together.
bool TKnownReadableRegions::Lookup(std::uintptr_t address, std::size_t len) const noexcept {
    for (;;) {
        const std::uint32_t before = sequence_.load(std::memory_order_acquire);
        // A writer at work: nothing is trusted, the caller asks the system.
        if ((before & 1) != 0) return false;
        bool found = false;
        for (const TEntry& e : entries_) {
            const std::uintptr_t base = e.Base.load(std::memory_order_relaxed);
            const std::uintptr_t end = e.End.load(std::memory_order_relaxed);
            // The room behind the address is compared with the length, since a sum of address and
            // length could wrap.
            if (base <= address && address < end && end - address >= len) {
                found = true;
                break;
            }
        }
        // Keeps the entry loads before the second load of the sequence number; otherwise a change
        // during the scan could go unnoticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) return found;
    }
}

// The caller must hold the writing flag. The sequence goes, for example, from 4 to 5 while the
// entry changes and then to 6, so a reader that began at 4 scans again.
void TKnownReadableRegions::Write(std::size_t index, std::uintptr_t base, std::uintptr_t end) noexcept {
    const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    // Makes the odd number visible to any reader that sees one of the new entry values.
    std::atomic_thread_fence(std::memory_order_release);
    entries_[index].Base.store(base, std::memory_order_relaxed);
    entries_[index].End.store(end, std::memory_order_relaxed);
    sequence_.store(s + 2, std::memory_order_release);
}

bool TKnownReadableRegions::IsReadable(const TAddressSpace& space, const TAddressLimits& limits,
                                       std::uintptr_t address, std::size_t len, std::uint32_t mask) noexcept {
    // The last test refuses a range that wraps past the top of the address space.
    if (len == 0 || IsBadAddressIn(address, limits) || address + len < address) return false;
    if (Lookup(address, len)) return true;
    if (mask == 0) mask = kInitialReadableMask;
    TRegionInfo region;
    if (!space.QueryRegion(address, region)) return false;
    if (region.State != kMemCommit || (region.Protect & mask) == 0) return false;
    if (region.Protect & (kPageGuard | kPageNoAccess)) return false;
    const std::uintptr_t end = region.BaseAddress + region.RegionSize;
    if (end <= address || region.BaseAddress > address || end - address < len) return false;
    // Learning is optional: when another thread holds the flag, the answer already found is
    // returned without being stored.
    if (!writing_.exchange(true, std::memory_order_acquire)) {
        // Another thread may have stored the same region since the first lookup; a second entry
        // would waste one of the few slots.
        if (!Lookup(address, len)) {
            Write(next_, region.BaseAddress, end);
            next_ = (next_ + 1) % kRegions;
        }
        writing_.store(false, std::memory_order_release);
    }
    return true;
}

void TKnownReadableRegions::Forget(std::uintptr_t address) noexcept {
    if (writing_.exchange(true, std::memory_order_acquire)) return;
    for (std::size_t i = 0; i < kRegions; ++i) {
        const std::uintptr_t b = entries_[i].Base.load(std::memory_order_relaxed);
        const std::uintptr_t end = entries_[i].End.load(std::memory_order_relaxed);
        // An entry of 0..0 holds no address. The scan goes on after a match because overlapping
        // entries may hold the address as well.
        if (b <= address && address < end) Write(i, 0, 0);
    }
    writing_.store(false, std::memory_order_release);
}

// Copies the first record that holds the address and carries both the current generation and the
// wanted scope. A stale record is passed over, not taken as a miss, since a newer one for the same
// address may follow.
bool TLastingRegionMap::Find(const TEntry* entries, std::size_t count, std::uintptr_t address,
                             std::uintptr_t generation, std::uintptr_t scope, TRegionInfo& info) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const TEntry& e = entries[i];
        const std::uintptr_t base = e.Base.load(std::memory_order_relaxed);
        const std::uintptr_t end = e.End.load(std::memory_order_relaxed);
        if (address < base || address >= end) continue;
        if (e.Generation.load(std::memory_order_relaxed) != generation ||
            e.Scope.load(std::memory_order_relaxed) != scope)
            continue;
        info.BaseAddress = base;
        info.RegionSize = end - base;
        info.AllocationBase = e.AllocationBase.load(std::memory_order_relaxed);
        info.State = e.State.load(std::memory_order_relaxed);
        info.Protect = e.Protect.load(std::memory_order_relaxed);
        info.Type = e.Type.load(std::memory_order_relaxed);
        return true;
    }
    return false;
}

bool TLastingRegionMap::Lookup(std::uintptr_t address, std::uintptr_t scope, TRegionInfo& info) const noexcept {
    for (;;) {
        const std::uint32_t before = sequence_.load(std::memory_order_acquire);
        // A writer at work: nothing is trusted, the caller asks the system.
        if ((before & 1) != 0) return false;
        const std::uintptr_t generation = generation_.load(std::memory_order_acquire);
        // Image records are stored under scope 0 and serve every caller; the second table is
        // searched only for an open scope. Info may hold mixed fields after a disturbed scan,
        // which is why it counts only when the sequence is unchanged.
        const bool found = Find(images_, kImageRegions, address, generation, 0, info) ||
                           (scope != 0 && Find(scoped_, kScopeRegions, address, generation, scope, info));
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) return found;
    }
}

// Takes the writing flag without waiting and makes the sequence odd. Each successful call needs a
// matching EndWrite, or readers would go to the system from then on and no thread could learn
// again.
bool TLastingRegionMap::BeginWrite() noexcept {
    if (writing_.exchange(true, std::memory_order_acquire)) return false;
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    return true;
}

void TLastingRegionMap::EndWrite() noexcept {
    // The number must be even again before the flag is released, because the next writer counts on
    // from it.
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    writing_.store(false, std::memory_order_release);
}

void TLastingRegionMap::Store(TEntry& entry, const TRegionInfo& info, std::uintptr_t generation,
                              std::uintptr_t scope) noexcept {
    entry.Base.store(info.BaseAddress, std::memory_order_relaxed);
    entry.End.store(info.BaseAddress + info.RegionSize, std::memory_order_relaxed);
    entry.AllocationBase.store(info.AllocationBase, std::memory_order_relaxed);
    entry.Generation.store(generation, std::memory_order_relaxed);
    entry.Scope.store(scope, std::memory_order_relaxed);
    entry.State.store(info.State, std::memory_order_relaxed);
    entry.Protect.store(info.Protect, std::memory_order_relaxed);
    entry.Type.store(info.Type, std::memory_order_relaxed);
}

bool TLastingRegionMap::IsLoadedModule(std::uintptr_t base, std::uintptr_t end) const noexcept {
    for (const TRange& m : modules_) {
        const std::uintptr_t mEnd = m.End.load();
        // End is read before Base, the reverse of the order in which ModuleLoaded stores them, so
        // a range with a nonzero end has its base in place.
        if (mEnd != 0 && m.Base.load() <= base && end <= mEnd) return true;
    }
    return false;
}

// Sorts an answer into one of the two tables or drops it. Generation must have been read before
// the system was asked.
void TLastingRegionMap::Learn(const TRegionInfo& info, std::uintptr_t scope, std::uintptr_t generation) noexcept {
    const std::uintptr_t end = info.BaseAddress + info.RegionSize;
    if (end <= info.BaseAddress) return;
    // The one-byte range asks whether the allocation base lies in a known module.
    const bool image =
        info.State == kMemCommit && info.Type == kMemImage && IsLoadedModule(info.AllocationBase, info.AllocationBase + 1);
    // An image region that reaches beyond its module is not kept at all, not even for the scope;
    // other memory needs an open scope.
    if (image ? !IsLoadedModule(info.BaseAddress, end) : scope == 0) return;
    if (!BeginWrite()) return;
    // A module loaded or unloaded while the system was asked: the answer
    // may be older than the change.
    if (generation_.load() == generation) {
        if (image) {
            Store(images_[nextImage_], info, generation, 0);
            nextImage_ = (nextImage_ + 1) % kImageRegions;
        } else {
            Store(scoped_[nextScoped_], info, generation, scope);
            nextScoped_ = (nextScoped_ + 1) % kScopeRegions;
        }
    }
    EndWrite();
}

bool TLastingRegionMap::QueryRegion(const TAddressSpace& space, std::uintptr_t address, std::uintptr_t scope,
                                    TRegionInfo& info) noexcept {
    if (Lookup(address, scope, info)) return true;
    // Taken before the query, so that a module change during it makes Learn discard the answer.
    const std::uintptr_t generation = generation_.load();
    if (!space.QueryRegion(address, info)) return false;
    if (info.BaseAddress <= address && address - info.BaseAddress < info.RegionSize) Learn(info, scope, generation);
    return true;
}

// Records carry the generation they were learned in, so one increment outdates them all without
// touching the tables.
void TLastingRegionMap::Invalidate() noexcept { generation_.fetch_add(1); }

std::uintptr_t TLastingRegionMap::NewScope() noexcept {
    std::uintptr_t scope = 0;
    while (scope == 0) scope = nextScope_.fetch_add(1, std::memory_order_relaxed);
    return scope;
}

// Waits for its turn, unlike the region writers, because a skipped notice would leave the module
// list wrong. A base already listed keeps its range, and a full list or size 0 adds nothing; the
// generation moves on in each case.
void TLastingRegionMap::ModuleLoaded(std::uintptr_t base, std::uintptr_t size) noexcept {
    while (modulesWriting_.exchange(true, std::memory_order_acquire)) {
    }
    TRange* free = nullptr;
    bool known = false;
    for (TRange& m : modules_) {
        const std::uintptr_t end = m.End.load();
        if (end == 0 && !free) free = &m;
        if (end != 0 && m.Base.load() == base) known = true;
    }
    if (!known && free && size != 0) {
        free->Base.store(base);
        free->End.store(base + size);
    }
    modulesWriting_.store(false, std::memory_order_release);
    // Comes after the list has changed, so an answer asked for under the old list fails the
    // generation test in Learn.
    Invalidate();
}

void TLastingRegionMap::ModuleUnloading(std::uintptr_t base) noexcept {
    while (modulesWriting_.exchange(true, std::memory_order_acquire)) {
    }
    for (TRange& m : modules_)
        if (m.End.load() != 0 && m.Base.load() == base) m.End.store(0);
    modulesWriting_.store(false, std::memory_order_release);
    Invalidate();
}

void TLastingRegionMap::ForgetModules() noexcept {
    while (modulesWriting_.exchange(true, std::memory_order_acquire)) {
    }
    for (TRange& m : modules_) m.End.store(0);
    modulesWriting_.store(false, std::memory_order_release);
    Invalidate();
}

// Clears matching entries of both tables whatever their generation or scope, since the failed read
// disproves them all.
void TLastingRegionMap::Forget(std::uintptr_t address) noexcept {
    if (!BeginWrite()) return;
    for (TEntry* entries : {images_, scoped_}) {
        const std::size_t count = entries == images_ ? kImageRegions : kScopeRegions;
        for (std::size_t i = 0; i < count; ++i)
            if (entries[i].Base.load(std::memory_order_relaxed) <= address &&
                address < entries[i].End.load(std::memory_order_relaxed))
                entries[i].End.store(0, std::memory_order_relaxed);
    }
    EndWrite();
}

bool TMemoryReader::ReadSlot(std::uintptr_t address, std::uintptr_t& value) const noexcept {
    std::uint8_t bytes[8] = {};
    if (!Read(address, bytes, std::size_t(slotSize_))) return false;
    std::uint64_t v = 0;
    // Starts at the highest byte, so the bytes 78 56 34 12 give 0x12345678. Value is left alone
    // when the read fails.
    for (int i = slotSize_ - 1; i >= 0; --i) v = (v << 8) | bytes[i];
    value = static_cast<std::uintptr_t>(v);
    return true;
}

// Tries the whole block first and falls back to single bytes, which also rewrite whatever the
// failed block read left in the buffer.
std::size_t TMemoryReader::ReadUpTo(std::uintptr_t address, std::span<std::uint8_t> out) const noexcept {
    if (out.empty()) return 0;
    if (Read(address, out.data(), out.size())) return out.size();
    std::size_t n = 0;
    while (n < out.size() && Read(Offset(address, std::intptr_t(n)), &out[n], 1)) ++n;
    return n;
}

bool IsReadableClassIn(const TMemoryReader& memory, std::uintptr_t classRef, const TClassTypeVTables& kinds) noexcept {
    const int slot = memory.SlotSize();
    if (classRef == 0 || classRef % std::uintptr_t(slot) != 0) return false;
    std::uintptr_t offsetToTop = 0;
    std::uintptr_t typeInfo = 0;
    // With 8-byte slots and a reference of 0x401020, the offset to the top is read at 0x401010 and
    // the type information at 0x401018.
    if (!memory.ReadSlot(memory.Offset(classRef, -2 * slot), offsetToTop) ||
        !memory.ReadSlot(memory.Offset(classRef, -slot), typeInfo))
        return false;
    if (offsetToTop != 0 || typeInfo == 0) return false;
    std::uintptr_t typeInfoTable = 0;
    std::uintptr_t name = 0;
    if (!memory.ReadSlot(typeInfo, typeInfoTable) || !memory.ReadSlot(memory.Offset(typeInfo, slot), name)) return false;
    bool known = false;
    // Empty table entries are skipped, so a type information whose first slot is 0 cannot match
    // one.
    for (std::uintptr_t t : kinds.Table) known = known || (t != 0 && t == typeInfoTable);
    if (!known || name == 0) return false;

    // The name: printable characters up to its terminator, read in pieces
    // so that a name just before an unreadable page is still read.
    constexpr std::size_t kMaxName = 1024;
    std::size_t length = 0;
    std::uint8_t piece[64];
    while (length < kMaxName) {
        const std::size_t got = memory.ReadUpTo(memory.Offset(name, std::intptr_t(length)), piece);
        if (got == 0) return false;
        for (std::size_t i = 0; i < got; ++i, ++length) {
            // A terminator in the first place means an empty name, which is refused.
            if (piece[i] == 0) return length > 0;
            if (piece[i] < 0x20 || piece[i] >= 0x7F || length + 1 >= kMaxName) return false;
        }
    }
    return false;
}

namespace {

// Instance sizes by class reference: appended once per class, read by any
// thread. A slot's size is written before its key is published.
struct TClassSize {
    std::atomic<std::uintptr_t> Class{0};
    std::atomic<std::int32_t> Size{0};
};
constexpr std::size_t kMaxRegisteredClasses = 1024;
constinit TClassSize gClassSizes[kMaxRegisteredClasses];
constinit std::atomic<std::size_t> gClassCount{0};

// A slot already counted but not yet published still has class 0. It matches nothing, as both
// callers refuse a reference of 0 beforehand.
TClassSize* FindClassSize(std::uintptr_t classRef) noexcept {
    const std::size_t n = std::min(gClassCount.load(std::memory_order_acquire), kMaxRegisteredClasses);
    for (std::size_t i = 0; i < n; ++i)
        if (gClassSizes[i].Class.load(std::memory_order_acquire) == classRef) return &gClassSizes[i];
    return nullptr;
}

}  // namespace

bool RegisterInstanceSize(std::uintptr_t classRef, std::int32_t size) noexcept {
    if (classRef == 0) return false;
    // Registering a known class again replaces its size and uses no new slot.
    if (TClassSize* known = FindClassSize(classRef)) {
        known->Size.store(size, std::memory_order_release);
        return true;
    }
    // The increment hands each thread its own index, so two threads never fill the same slot.
    const std::size_t index = gClassCount.fetch_add(1, std::memory_order_acq_rel);
    if (index >= kMaxRegisteredClasses) {
        // Brings the count back to the limit, so that repeated failures do not drive it up until
        // it wraps.
        gClassCount.store(kMaxRegisteredClasses, std::memory_order_release);
        return false;
    }
    gClassSizes[index].Size.store(size, std::memory_order_release);
    gClassSizes[index].Class.store(classRef, std::memory_order_release);
    return true;
}

std::int32_t InstanceSizeOfClass(std::uintptr_t classRef) noexcept {
    if (classRef == 0) return 0;
    const TClassSize* known = FindClassSize(classRef);
    return known ? known->Size.load(std::memory_order_acquire) : 0;
}

}  // namespace tolvane::errorreport
