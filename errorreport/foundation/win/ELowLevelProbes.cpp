// Memory probes of the low-level services (see the header).
#include "ELowLevelProbes.h"

#include <tlhelp32.h>

#include <cstring>
#include <typeinfo>

#include "ELowLevelFrameRules.h"
#include "ELowLevelGuard.h"
#include "ELowLevelModules.h"
#include "ELowLevelStack.h"
#include "TObject.h"
#include "TlsSlot.h"

namespace tolvane::errorreport {
namespace {

// Set last, with release order, by ReadSystemValues. A thread that sees it true through the
// acquire load also sees the page size and the address limits, so their relaxed loads are enough.
constinit std::atomic<bool> gSystemRead{false};
constinit std::atomic<std::size_t> gPageSize{4096};
constinit std::atomic<std::uintptr_t> gLowest{0x10000};
constinit std::atomic<std::uintptr_t> gHighest{0};
constinit std::atomic<std::uint32_t> gReadableMask{kInitialReadableMask};

// Holds either a state below the page size or the address of a map object the slot owns. Code that
// replaces an owned map must free it or hand it on.
constinit TTlsSlot gMemoryMapSlot;
// Kept apart from gRegionMap and used for the reads made on every raise. A read that faults has to
// be forgotten in both.
constinit TKnownReadableRegions gKnownRegions;

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The process's memory map, and the calling thread's report scope in it (0
// while its memory-map slot is closed).
constinit TLastingRegionMap gRegionMap;
constinit TTlsSlot gMapScopeSlot;

// Gives the thread a new scope number, so that region answers kept for its previous report are not
// taken for this one.
void OpenMapScope() noexcept { gMapScopeSlot.Set(reinterpret_cast<void*>(gRegionMap.NewScope())); }

void CloseMapScope() noexcept { gMapScopeSlot.Set(nullptr); }

// The loader's notices of modules (ntdll's, not declared by the headers).
struct TLdrDllNotificationData {
    // The layout has to match what ntdll passes for both reasons. The unused fields stay so that
    // DllBase and SizeOfImage lie at their offsets.
    ULONG Flags;
    const void* FullDllName;
    const void* BaseDllName;
    void* DllBase;
    ULONG SizeOfImage;
};
using TLdrDllNotification = VOID(NTAPI*)(ULONG reason, const TLdrDllNotificationData* data, PVOID context);
using TLdrRegisterDllNotification = LONG(NTAPI*)(ULONG flags, TLdrDllNotification notification, PVOID context,
                                                  PVOID* cookie);
using TLdrUnregisterDllNotification = LONG(NTAPI*)(PVOID cookie);
constexpr ULONG kDllLoaded = 1;
constexpr ULONG kDllUnloaded = 2;
// Not null while the notices are registered; the cookie is what ntdll needs to unregister them.
constinit std::atomic<void*> gLoaderCookie{nullptr};
// Only counts upwards, so AddLoadedModules can tell by comparing two readings whether a module
// went away in between.
constinit std::atomic<std::uint32_t> gUnloads{0};

// Under the loader's lock: no allocation, no call into the loader.
VOID NTAPI ModuleNotice(ULONG reason, const TLdrDllNotificationData* data, PVOID) {
    if (data == nullptr) return;
    const std::uintptr_t base = Address(data->DllBase);
    if (reason == kDllLoaded) gRegionMap.ModuleLoaded(base, data->SizeOfImage);
    if (reason == kDllUnloaded) {
        // Counted before the map drops the module. If AddLoadedModules still reads the old count
        // at its end, ModuleUnloading comes after all its additions and removes the entry. In the
        // other order, an entry could be added after the removal and the unchanged count would
        // hide it.
        gUnloads.fetch_add(1);
        gRegionMap.ModuleUnloading(base);
    }
    // Done for loads as well as unloads, because a new module can take the base address of an
    // earlier one and must not inherit its frame rules.
    ForgetFrameRulesOf(base);
}

HMODULE NtdllHandle() noexcept { return LoaderModuleHandle(L"ntdll.dll"); }

// The modules loaded before the notices began; False when one unloaded
// meanwhile (its entry could outlive it).
bool AddLoadedModules() noexcept {
    // Read before the snapshot is taken, so that an unload during the snapshot or during the loop
    // changes the count. With 5 here and 6 at the end, the list may name a module that is gone,
    // and the result is False.
    const std::uint32_t unloads = gUnloads.load();
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    MODULEENTRY32W entry{};
    // Module32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry))
        gRegionMap.ModuleLoaded(Address(entry.modBaseAddr), entry.modBaseSize);
    CloseHandle(snapshot);
    return gUnloads.load() == unloads;
}

void EnsureSystemValues() noexcept {
    // Threads that get here together may each read the values. That does no harm, since all of
    // them store the same ones.
    if (!gSystemRead.load(std::memory_order_acquire)) ReadSystemValues();
}

// Calls a memory hook with the slot and keeps what the hook left in it.
bool AskHook(TMemoryTestHook hook, const void* p, std::size_t len) {
    // The hook works on a local copy, as the slot lives in thread-local storage and cannot be
    // passed by reference. It is written back only when changed, for example when the hook
    // replaces 2 by the address of a new map.
    std::uintptr_t slot = ThreadMemoryMapSlot();
    const std::uintptr_t before = slot;
    const bool answer = hook(slot, p, len);
    if (slot != before) gMemoryMapSlot.Set(reinterpret_cast<void*>(slot));
    return answer;
}

void FreeMap(std::uintptr_t value) noexcept {
    // The states 0, 1 and 2 lie below any page size and own nothing, so only real object addresses
    // are deleted. Callers change the slot first, so that code run by the destructor cannot find
    // the dying map there.
    if (value >= SystemPageSize()) delete reinterpret_cast<TObject*>(value);
}

// Classes of the three kinds whose type information gives the kinds' vtables.
struct TKindNoBase {
    // The virtual destructor gives the class a vtable. Without a base, its type information is of
    // the C++ library's plain class kind.
    virtual ~TKindNoBase() = default;
};
// One public, non-virtual base gives the single-inheritance kind of type information.
struct TKindOneBase : TKindNoBase {};
struct TKindOther {
    virtual ~TKindOther() = default;
};
// Two bases give the kind that the library uses for all other inheritance.
struct TKindTwoBases : TKindNoBase, TKindOther {};

// A type_info object is itself polymorphic, so its first word is its vtable pointer. That pointer
// differs by class kind, not by the class described.
std::uintptr_t TypeInfoTable(const std::type_info& type) { return *reinterpret_cast<const std::uintptr_t*>(&type); }

}  // namespace

void ReadSystemValues() noexcept {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    gPageSize.store(info.dwPageSize ? info.dwPageSize : 4096);
    gLowest.store(Address(info.lpMinimumApplicationAddress));
    gHighest.store(Address(info.lpMaximumApplicationAddress));
    gSystemRead.store(true, std::memory_order_release);
}

std::size_t SystemPageSize() noexcept {
    EnsureSystemValues();
    return gPageSize.load(std::memory_order_relaxed);
}

TAddressLimits ApplicationAddressLimits() noexcept {
    EnsureSystemValues();
    TAddressLimits limits;
    limits.Lowest = gLowest.load(std::memory_order_relaxed);
    limits.Highest = gHighest.load(std::memory_order_relaxed);
    limits.HighBand = sizeof(void*) == 4;
    return limits;
}

std::uint32_t ReadableMask() noexcept { return gReadableMask.load(std::memory_order_relaxed); }

void ProbeExecuteOnlyPages() noexcept {
    // Tried on a real page, because whether execute-only memory can be read depends on the
    // processor and the system.
    void* page = VirtualAlloc(nullptr, SystemPageSize(), MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE);
    if (page == nullptr) return;
    std::uint32_t first = 0;
    // Only the success of the copy counts; the value read is not used. The bit is added atomically
    // and never taken out again here.
    if (GuardedCopy(page, &first, sizeof first)) gReadableMask.fetch_or(PAGE_EXECUTE);
    VirtualFree(page, 0, MEM_RELEASE);
}

bool IsBadAddress(const void* address) noexcept { return IsBadAddressIn(Address(address), ApplicationAddressLimits()); }

std::size_t QueryAccessibleSize(const void* p, std::size_t len, std::uint32_t mask) noexcept {
    return QueryAccessibleSizeIn(TMappedProcessSpace(), ApplicationAddressLimits(), Address(p), len,
                                 mask ? mask : ReadableMask());
}

bool IsReadableMemory(const void* p, std::size_t len) noexcept {
    // Tested before the hook is loaded, so a hook is never asked about an address in the refused
    // ranges.
    if (IsBadAddress(p)) return false;
    if (const TMemoryTestHook hook = ReadableMemoryHook.load(std::memory_order_acquire)) return AskHook(hook, p, len);
    // The query gives either the whole length or 0, so this is a yes or no for the full range.
    // With a length of 0 the comparison holds, and a good address passes.
    return QueryAccessibleSize(p, len, 0) >= len;
}

bool IsExecutableMemory(const void* p, std::size_t len) noexcept {
    if (IsBadAddress(p)) return false;
    if (const TMemoryTestHook hook = ExecutableMemoryHook.load(std::memory_order_acquire)) return AskHook(hook, p, len);
    return QueryAccessibleSize(p, len, ExecutableMask()) >= len;
}

bool ReadKnownReadableMemory(const void* source, void* dest, std::size_t size) noexcept {
    const std::uintptr_t address = Address(source);
    // Asks the system directly for a region not yet known, not the report's memory map, so no
    // answer kept for a report is used here.
    if (!gKnownRegions.IsReadable(TProcessAddressSpace(), ApplicationAddressLimits(), address, size, ReadableMask()))
        return false;
    if (GuardedCopy(source, dest, size)) return true;
    // The region was readable when asked for but has changed since. Both caches drop it, so the
    // next read asks the system again.
    gKnownRegions.Forget(address);
    gRegionMap.Forget(address);
    return false;
}

bool MemoryEquals(const void* a, const void* b, std::size_t len) noexcept { return std::memcmp(a, b, len) == 0; }

std::uintptr_t ThreadMemoryMapSlot() noexcept { return reinterpret_cast<std::uintptr_t>(gMemoryMapSlot.Get()); }

std::uintptr_t BeginThreadMemoryMap() noexcept {
    const std::uintptr_t slot = ThreadMemoryMapSlot();
    // Only the outermost call opens a scope. It finds 0, sets 2 and returns 0, and
    // EndThreadMemoryMap(0) then releases everything. A nested call finds 2 or a map and returns
    // 2, for which the end does nothing. Under a suspended slot it finds 1, leaves it, and returns
    // 1.
    if (slot == mmNoCache) {
        OpenMapScope();
        gMemoryMapSlot.Set(reinterpret_cast<void*>(mmCaching));
    }
    return slot < SystemPageSize() ? slot : mmCaching;
}

void EndThreadMemoryMap(std::uintptr_t state) noexcept {
    // The matching begin found caching already on, so the map belongs to an outer caller and
    // stays.
    if (state == mmCaching) return;
    if (state == mmNoCache) {
        ReleaseThreadMemoryMap();
        return;
    }
    // Reached with state 1 from a begin inside a suspension. A map that came into the slot since
    // then is freed, but not when it is the very value being put back.
    const std::uintptr_t held = ThreadMemoryMapSlot();
    gMemoryMapSlot.Set(reinterpret_cast<void*>(state));
    if (held != state) FreeMap(held);
}

void ReleaseThreadMemoryMap() noexcept {
    const std::uintptr_t held = ThreadMemoryMapSlot();
    // The slot is cleared before the map is freed, so from here on this thread's queries use
    // neither the map nor the scope.
    gMemoryMapSlot.Set(nullptr);
    CloseMapScope();
    FreeMap(held);
}

void DropThreadMemoryMap() noexcept {
    const std::uintptr_t held = ThreadMemoryMapSlot();
    // Done for state 2 as well as for a map: there is no object to free then, but the region
    // answers of the current scope must still go.
    if (held >= mmCaching) OpenMapScope();
    if (held < SystemPageSize()) return;
    gMemoryMapSlot.Set(reinterpret_cast<void*>(mmCaching));
    FreeMap(held);
}

std::uintptr_t SuspendThreadMemoryMap() noexcept {
    const std::uintptr_t previous = ThreadMemoryMapSlot();
    // The old map is not freed. Until RestoreThreadMemoryMap the returned value is the only
    // reference to it, so the caller must hand it back. Meanwhile the state 1 also makes
    // TMappedProcessSpace use no scope.
    gMemoryMapSlot.Set(reinterpret_cast<void*>(mmNoQueries));
    return previous;
}

void RestoreThreadMemoryMap(std::uintptr_t value) noexcept { gMemoryMapSlot.Set(reinterpret_cast<void*>(value)); }

TClassTypeVTables ClassTypeVTables() noexcept {
    TClassTypeVTables kinds;
    // The order is fixed: no base, one base, any other inheritance.
    kinds.Table[0] = TypeInfoTable(typeid(TKindNoBase));
    kinds.Table[1] = TypeInfoTable(typeid(TKindOneBase));
    kinds.Table[2] = TypeInfoTable(typeid(TKindTwoBases));
    return kinds;
}

bool IsReadableClass(const void* classRef) noexcept {
    const TProcessMemoryReader memory;
    return IsReadableClassIn(memory, Address(classRef), ClassTypeVTables());
}

std::int32_t ObjectInstanceSize(const void* object) noexcept {
    const TProcessMemoryReader memory;
    std::uintptr_t classRef = 0;
    return memory.ReadSlot(Address(object), classRef) ? InstanceSizeOfClass(classRef) : 0;
}

bool IsReadableObject(const void* p) noexcept {
    if (p == nullptr || !IsReadableMemory(p, sizeof(void*))) return false;
    const TProcessMemoryReader memory;
    std::uintptr_t classRef = 0;
    if (!memory.ReadSlot(Address(p), classRef) || !IsReadableClassIn(memory, classRef, ClassTypeVTables()))
        return false;
    const std::int32_t size = InstanceSizeOfClass(classRef);
    // Up to 1024 bytes the readable first slot and class are taken as enough, which also lets an
    // unknown size of 0 pass. An object of 1500 bytes is probed over all 1500.
    return size <= 1024 || IsReadableMemory(p, std::size_t(size));
}

bool TProcessAddressSpace::QueryRegion(std::uintptr_t address, TRegionInfo& info) const {
    MEMORY_BASIC_INFORMATION mbi;
    static_assert(sizeof(void*) == 8 || sizeof(MEMORY_BASIC_INFORMATION) == 28);
    // VirtualQuery can change the thread's last error. It is put back because probes run in the
    // middle of other code that may still want to read it.
    const DWORD error = GetLastError();
    const bool complete = VirtualQuery(reinterpret_cast<const void*>(address), &mbi, sizeof mbi) == sizeof mbi;
    SetLastError(error);
    if (!complete) return false;
    info.BaseAddress = Address(mbi.BaseAddress);
    info.AllocationBase = Address(mbi.AllocationBase);
    info.RegionSize = mbi.RegionSize;
    info.State = mbi.State;
    info.Protect = mbi.Protect;
    info.Type = mbi.Type;
    return true;
}

bool TMappedProcessSpace::QueryRegion(std::uintptr_t address, TRegionInfo& info) const {
    // The system describes nothing above the highest application address
    // (stack values that are text or flags often lie there).
    if (address > ApplicationAddressLimits().Highest) return false;
    // In the states 0 and 1 the scope is 0, even if a scope number is still stored, as it is
    // during a suspension.
    const std::uintptr_t scope =
        ThreadMemoryMapSlot() >= mmCaching ? reinterpret_cast<std::uintptr_t>(gMapScopeSlot.Get()) : 0;
    return gRegionMap.QueryRegion(TProcessAddressSpace(), address, scope, info);
}

void InvalidateProcessMemoryMap() noexcept { gRegionMap.Invalidate(); }

void WatchModuleLoading() noexcept {
    // Already registered, so a second call changes nothing.
    if (gLoaderCookie.load()) return;
    const auto registerNotice = reinterpret_cast<TLdrRegisterDllNotification>(
        reinterpret_cast<void*>(LoaderProcAddress(NtdllHandle(), "LdrRegisterDllNotification")));
    void* cookie = nullptr;
    // The registration returns an NTSTATUS, where 0 is success. It comes before the listing, so a
    // module loading in between is not missed, though it may be passed to ModuleLoaded twice.
    if (!registerNotice || registerNotice(0, &ModuleNotice, nullptr, &cookie) != 0 || !cookie) return;
    gLoaderCookie.store(cookie);
    // An unload during the listing makes it doubtful, so the list is cleared and built again.
    // After three such failures it stays cleared, and only later notices fill it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (AddLoadedModules()) return;
        gRegionMap.ForgetModules();
    }
}

void StopWatchingModuleLoading() noexcept {
    // The exchange lets only one caller get the cookie, so it is unregistered once.
    void* const cookie = gLoaderCookie.exchange(nullptr);
    if (!cookie) return;
    const auto unregisterNotice = reinterpret_cast<TLdrUnregisterDllNotification>(
        reinterpret_cast<void*>(LoaderProcAddress(NtdllHandle(), "LdrUnregisterDllNotification")));
    if (unregisterNotice) unregisterNotice(cookie);
    // Without notices an unload would go unseen, so no module may stay in the list.
    gRegionMap.ForgetModules();
}

TProcessMemoryReader::TProcessMemoryReader() noexcept : TMemoryReader(int(sizeof(void*))) {
    const void* limit = nullptr;
    const void* base = nullptr;
    // The limit is the low end and the base the high end, as the stack grows downwards. The bounds
    // are those of this moment; stack committed later lies below them and is read under the guard.
    CurrentStackBounds(limit, base);
    stackLow_ = Address(limit);
    stackHigh_ = Address(base);
    stackThread_ = GetCurrentThreadId();
}

TProcessMemoryReader::TProcessMemoryReader(TTraceRegionCache& regions) noexcept : TProcessMemoryReader() {
    // Only the address is kept, so the cache must outlive the reader.
    regions_ = &regions;
}

bool TProcessMemoryReader::IsAccessible(std::uintptr_t address, std::size_t size) const noexcept {
    if (regions_)
        return QueryAccessibleSizeIn(*regions_, ApplicationAddressLimits(), address, size, ReadableMask()) >= size;
    const std::uintptr_t low = knownLow_.load(std::memory_order_relaxed);
    const std::uintptr_t high = knownHigh_.load(std::memory_order_relaxed);
    // Subtracting avoids an overflow of address + size. With high 0x5000 and address 0x4FF0, 0x10
    // bytes are left: a read of 0x10 passes, while one of 0x20 may cross into another region and
    // goes to the query.
    if (address >= low && address < high && high - address >= size) return true;
    if (QueryAccessibleSize(reinterpret_cast<const void*>(address), size, 0) < size) return false;
    // Remember the region of Address for the next reads.
    TRegionInfo region;
    if (TMappedProcessSpace().QueryRegion(address, region)) {
        // The two bounds are stored separately, so another thread could see a mixed pair. That can
        // cost a wrong hint but no fault, since the copy in Read is guarded.
        knownLow_.store(region.BaseAddress, std::memory_order_relaxed);
        knownHigh_.store(region.BaseAddress + region.RegionSize, std::memory_order_relaxed);
    }
    return true;
}

bool TProcessMemoryReader::Read(std::uintptr_t address, void* out, std::size_t size) const noexcept {
    if (size == 0) return true;
    // Refuses a range that wraps around the end of the address space: in 32 bits, 0xFFFFFFFE plus
    // 4 gives 2.
    if (address + size < address) return false;
    const void* source = reinterpret_cast<const void*>(address);
    if (address >= stackLow_ && address + size <= stackHigh_ && GetCurrentThreadId() == stackThread_) {
        // the calling thread's committed stack
        std::memcpy(out, source, size);
        return true;
    }
    if (!IsAccessible(address, size)) return false;
    if (GuardedCopy(source, out, size)) return true;
    // gone since it was asked for
    if (regions_) regions_->Forget(address);
    // All caches that may have given the outdated answer forget it. A high bound of 0 makes the
    // hint match no address, so the next read asks again.
    gRegionMap.Forget(address);
    knownHigh_.store(0, std::memory_order_relaxed);
    return false;
}

// The probes' answer from the trace's region cache, as IsReadableMemory and
// IsExecutableMemory give it without a hook.
bool TProcessMemoryReader::IsCachedAccessible(std::uintptr_t address, std::size_t size,
                                              std::uint32_t mask) const noexcept {
    // Needs regions_ to be set; both callers test it first. The bad-address test is repeated here
    // because this path bypasses IsReadableMemory and IsExecutableMemory.
    const TAddressLimits limits = ApplicationAddressLimits();
    return !IsBadAddressIn(address, limits) && QueryAccessibleSizeIn(*regions_, limits, address, size, mask) >= size;
}

bool TProcessMemoryReader::IsReadable(std::uintptr_t address, std::size_t size) const noexcept {
    // An installed hook must have the last word, so the cache answers only without one. The hook
    // is loaded at every call, as it can be installed during the reader's life.
    if (regions_ && ReadableMemoryHook.load(std::memory_order_acquire) == nullptr)
        return IsCachedAccessible(address, size, ReadableMask());
    return IsReadableMemory(reinterpret_cast<const void*>(address), size);
}

bool TProcessMemoryReader::IsExecutable(std::uintptr_t address, std::size_t size) const noexcept {
    if (regions_ && ExecutableMemoryHook.load(std::memory_order_acquire) == nullptr)
        return IsCachedAccessible(address, size, ExecutableMask());
    return IsExecutableMemory(reinterpret_cast<const void*>(address), size);
}

}  // namespace tolvane::errorreport
