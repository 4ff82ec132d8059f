#include "EMemLeaksFilter.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>

#include "RunError.h"

#if defined(__i386__) && defined(_WIN32)
#define TOLVANE_THISCALL __attribute__((thiscall))
#else
#define TOLVANE_THISCALL
#endif

namespace tolvane::errorreport {

namespace {

constinit TMemLeaksPlatform gPlatform{};
constinit TMemoryManager gPrevious{};
// The leak options as pointer-width words, like the counters below: in a
// 32-bit process a 64-bit atomic goes through the x87 or a locked compare
// and exchange, and the host's FPU state must not reach the filter.
constexpr int kOptionWordBits = 8 * sizeof(std::uintptr_t);
constinit std::atomic<std::uintptr_t> gOptionWords[sizeof(TLeakOptions::Bytes) / sizeof(std::uintptr_t)]{};
constinit std::atomic<bool> gTracking{false};

// A thread's statistics: written by its thread alone (a plain load and
// store, no locked instruction, as every request changes them) and read by
// whoever sums them. They keep their counts when the thread ends; the next
// thread that takes them adds on. The shared set is for threads that could
// not have one of their own, with locked adds.
// The counts are pointer-width and wrap: the processor moves and adds them
// whole with integer instructions alone (a 64-bit count in a 32-bit process
// would go through the x87, whose state is the host's, or a compare and
// exchange loop). Their sum, less the sums at the last reset, is the change
// since then: exact while it stays within half the address space.
using TCount = std::uintptr_t;
struct alignas(64) TThreadCounters {
    std::atomic<TCount> Blocks{0};
    std::atomic<TCount> Bytes{0};
    std::atomic<bool> Taken{false};
};
static_assert(std::atomic<TCount>::is_always_lock_free);
constinit TThreadCounters gCounterSets[kThreadCounterSets]{};
constinit TThreadCounters gSharedCounters{};
// The sums at the last reset.
constinit std::atomic<TCount> gBaseBlocks{0};
constinit std::atomic<TCount> gBaseBytes{0};

// AllocatedList_Lock and the list it guards.
constinit std::atomic<std::uint8_t> gListLock{0};
constinit TFullHeader* gFirst = nullptr;
constinit TFullHeader* gLast = nullptr;

bool Has(int bit) noexcept {
    return (gOptionWords[bit / kOptionWordBits].load(std::memory_order_relaxed) >> (bit % kOptionWordBits)) & 1;
}

std::uintptr_t Address(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }
std::uint8_t* Bytes(void* p) noexcept { return static_cast<std::uint8_t*>(p); }

bool Readable(const void* p, std::size_t len) noexcept {
    return !gPlatform.IsReadable || gPlatform.IsReadable(p, len);
}

// Keeps the thread's last error and publishes the request's stack position.
class TRequestScope {
public:
    explicit TRequestScope(const void* frame) noexcept {
        if (gPlatform.BeginRequest && gPlatform.EndRequest) [[likely]] {
            lastError_ = gPlatform.BeginRequest(frame);
            return;
        }
        if (gPlatform.SaveLastError) lastError_ = gPlatform.SaveLastError();
        if (gPlatform.SetStackPosition) gPlatform.SetStackPosition(frame);
    }
    ~TRequestScope() {
        if (gPlatform.BeginRequest && gPlatform.EndRequest) [[likely]] {
            gPlatform.EndRequest(lastError_);
            return;
        }
        if (gPlatform.SetStackPosition) gPlatform.SetStackPosition(nullptr);
        if (gPlatform.RestoreLastError) gPlatform.RestoreLastError(lastError_);
    }
    TRequestScope(const TRequestScope&) = delete;
    TRequestScope& operator=(const TRequestScope&) = delete;

private:
    std::uint32_t lastError_ = 0;
};

void TraceInto(std::uintptr_t* stack, const void* frame) noexcept {
    std::memset(stack, 0, sizeof(TCallStackArray));
    if (gPlatform.TraceStack) gPlatform.TraceStack(stack, frame, Has(loRAWTracing));
}

void WriteTrailer(TFullHeader* h, std::uint32_t value) noexcept {
    std::memcpy(Bytes(UserPointer(h)) + h->Size, &value, sizeof value);
}

// List changes; the caller holds the lock.
void Append(TFullHeader* h) noexcept {
    h->Next = nullptr;
    h->Previous = gLast;
    if (gLast) gLast->Next = h;
    else gFirst = h;
    gLast = h;
}

// Whether the header is in the list or in the chain the leak check took
// from it (whose first header always has the check's head before it).
bool Linked(const TFullHeader* h) noexcept { return h->Previous || h->Next || gFirst == h; }

// Out of the list or of the check's chain, whichever holds it: the ends of
// the list move only for the list's own ends.
void Unlink(TFullHeader* h) noexcept {
    if (h->Previous) h->Previous->Next = h->Next;
    else if (gFirst == h) gFirst = h->Next;
    if (h->Next) h->Next->Previous = h->Previous;
    else if (gLast == h) gLast = h->Previous;
    h->Previous = h->Next = nullptr;
}

class TListLock {
public:
    TListLock() noexcept { LockAllocatedList(); }
    ~TListLock() { UnlockAllocatedList(); }
    TListLock(const TListLock&) = delete;
    TListLock& operator=(const TListLock&) = delete;
};

bool IsCounterSet(const TThreadCounters* set) noexcept {
    const auto a = Address(set);
    return a >= Address(std::begin(gCounterSets)) && a < Address(std::end(gCounterSets)) &&
           (a - Address(std::begin(gCounterSets))) % sizeof(TThreadCounters) == 0;
}

// The calling thread's first count: a free set becomes its own, watched
// until the thread ends; without one (all taken, or the end cannot be
// watched) the thread adds to the shared set from then on.
[[gnu::noinline, gnu::cold]] TThreadCounters& TakeCounters() noexcept {
    if (!gPlatform.ThreadCounters || !gPlatform.SetThreadCounters) return gSharedCounters;
    for (TThreadCounters& set : gCounterSets) {
        if (set.Taken.load(std::memory_order_relaxed) || set.Taken.exchange(true, std::memory_order_acquire))
            continue;
        if (gPlatform.SetThreadCounters(&set, true)) return set;
        set.Taken.store(false, std::memory_order_release);
        break;
    }
    gPlatform.SetThreadCounters(&gSharedCounters, false);
    return gSharedCounters;
}

TThreadCounters& OwnCounters() noexcept {
    if (gPlatform.ThreadCounters) [[likely]]
        if (void* own = gPlatform.ThreadCounters()) [[likely]]
            return *static_cast<TThreadCounters*>(own);
    return TakeCounters();
}

// Adds in the counts' own modular arithmetic (a removal is the two's
// complement of its amount).
[[gnu::always_inline]] inline void AddCounts(TCount blocks, TCount bytes) noexcept {
    TThreadCounters& set = OwnCounters();
    if (&set == &gSharedCounters) {
        set.Blocks.fetch_add(blocks, std::memory_order_relaxed);
        set.Bytes.fetch_add(bytes, std::memory_order_relaxed);
        return;
    }
    // No other thread writes this set while it is ours.
    set.Blocks.store(set.Blocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
    set.Bytes.store(set.Bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

void Count(std::uintptr_t size, int sign) noexcept {
    if (size == 0) return;
    if (sign > 0) AddCounts(1, size);
    else AddCounts(TCount{0} - 1, TCount{0} - size);
}

void CountResize(std::uintptr_t oldSize, std::uintptr_t newSize) noexcept { AddCounts(0, newSize - oldSize); }

struct TCountSums {
    TCount Blocks;
    TCount Bytes;
};

TCountSums SumOfCounters() noexcept {
    TCountSums sum{gSharedCounters.Blocks.load(std::memory_order_relaxed),
                   gSharedCounters.Bytes.load(std::memory_order_relaxed)};
    for (const TThreadCounters& set : gCounterSets) {
        sum.Blocks += set.Blocks.load(std::memory_order_relaxed);
        sum.Bytes += set.Bytes.load(std::memory_order_relaxed);
    }
    return sum;
}

// CheckBlockHeader's work, inline in the filter's routines (every free
// asks it).
[[gnu::always_inline]] inline TBlockKind KindOf(const void* p) noexcept {
    if (Address(p) < 4096) return TBlockKind::Foreign;
    std::uint32_t signature;
    std::memcpy(&signature, Bytes(const_cast<void*>(p)) - 4, 4);
    if (signature == kLightSignature && LightHeaderOf(p)->OwnerModule == gPlatform.OwnModule)
        return TBlockKind::Light;
    if ((signature == kLiveSignature || signature == kFreedSignature) &&
        FullHeaderOf(p)->OwnerModule == gPlatform.OwnModule)
        return TBlockKind::Full;
    return TBlockKind::Foreign;
}

// A change of the counts: the wrapped difference read as signed.
std::int64_t CountChange(TCount now, TCount base) noexcept {
    return static_cast<std::int64_t>(static_cast<std::intptr_t>(now - base));
}

// Marks a full block freed and takes it out of the list or the check's
// chain (a block the check hid is still linked there); answers whether its
// trailer was overwritten. The block must not be freed yet.
bool RetireFullBlock(TFullHeader* h) noexcept {
    const bool overwritten = TrailerOf(h) != kLiveSignature;
    {
        TListLock lock;
        if (Linked(h)) Unlink(h);
        h->State = TBlockState::Freed;
        h->Signature = kFreedSignature;
    }
    return overwritten;
}

bool AlreadyFreed(const TFullHeader* h) noexcept {
    return h->State == TBlockState::Freed || h->Signature == kFreedSignature;
}

void ReportFullBlockErrors(TFullHeader* h, bool overwritten, bool alreadyFreed, const void* frame) {
    if (!Has(loCatchLeaksExceptions)) return;
    void* p = UserPointer(h);
    if (overwritten)
        ReportMemoryError(p, h->BlockType, h->Info, static_cast<std::int64_t>(h->Size), h->CallStack, frame,
                          leOverflow);
    if (alreadyFreed)
        ReportMemoryError(p, h->BlockType, h->Info, static_cast<std::int64_t>(h->Size), h->CallStack, frame,
                          leMultiFree);
}

TOLVANE_MM_TEXT void* NewBlock(NativeInt size, bool zeroFilled, const void* frame) {
    TRequestScope scope(frame);
    const bool full = Has(loCatchLeaks) && gTracking.load(std::memory_order_relaxed);
    const std::size_t extra = full ? kFullExtra : kLightHeaderSize;
    // Only a full header records the block type.
    const bool object = full && gPlatform.ObjectRequest && gPlatform.ObjectRequest();
    TAllocMemProc routine = zeroFilled ? gPrevious.AllocMem : gPrevious.GetMem;
    void* block = nullptr;
    if (size >= 0 && static_cast<std::size_t>(size) <= std::numeric_limits<std::size_t>::max() / 2 && routine)
        block = routine(static_cast<NativeInt>(static_cast<std::size_t>(size) + extra));
    if (!block) {
        ReportMemoryError(nullptr, TBlockType::btData, nullptr, size, nullptr, frame, leOutOfMemory);
        return nullptr;
    }
    const auto bytes = static_cast<std::uintptr_t>(size);
    if (full) {
        auto* h = static_cast<TFullHeader*>(block);
        std::memset(h, 0, kFullHeaderSize);
        h->State = TBlockState::Live;
        h->BlockType = object ? TBlockType::btObject : TBlockType::btData;
        h->OwnerModule = gPlatform.OwnModule;
        h->FirstSize = h->Size = h->TotalSize = bytes;
        h->Count = 1;
        h->Signature = kLiveSignature;
        TraceInto(h->CallStack, frame);
        WriteTrailer(h, kLiveSignature);
        TListLock lock;
        Append(h);
    } else {
        auto* h = static_cast<TLightHeader*>(block);
        std::memset(h, 0, kLightHeaderSize);
        h->FirstSize = h->Size = bytes;
        h->OwnerModule = gPlatform.OwnModule;
        h->Signature = kLightSignature;
    }
    Count(bytes, 1);
    return Bytes(block) + (full ? kFullHeaderSize : kLightHeaderSize);
}

// A header of this module whose bytes can be read (the public operations
// accept any pointer).
TBlockKind ProbedBlockKind(const void* p) noexcept {
    if (Address(p) < 4096 || !Readable(Bytes(const_cast<void*>(p)) - 4, 4)) return TBlockKind::Foreign;
    std::uint32_t signature;
    std::memcpy(&signature, Bytes(const_cast<void*>(p)) - 4, 4);
    if (signature == kLightSignature && Readable(LightHeaderOf(p), kLightHeaderSize)) return CheckBlockHeader(p);
    if ((signature == kLiveSignature || signature == kFreedSignature) && Readable(FullHeaderOf(p), kFullHeaderSize))
        return CheckBlockHeader(p);
    return TBlockKind::Foreign;
}

// The expected-leak list with its re-entrant lock: growing the array goes
// through the filter, whose reallocation asks the list again.
struct TRegisteredLeaks {
    void** FData;
    std::int32_t FCapacity;
    std::int32_t FCount;
};

constinit TReentrantLock gExpectedLock;
constinit std::atomic<TRegisteredLeaks*> gExpected{nullptr};

class TExpectedGuard {
public:
    TExpectedGuard() noexcept { gExpectedLock.Lock(); }
    ~TExpectedGuard() { gExpectedLock.Unlock(); }
    TExpectedGuard(const TExpectedGuard&) = delete;
    TExpectedGuard& operator=(const TExpectedGuard&) = delete;
};

int FindExpected(const TRegisteredLeaks* list, const void* p) noexcept {
    for (int i = 0; i < list->FCount; ++i)
        if (list->FData[i] == p) return i;
    return -1;
}

// The low-level lists' growth: +4 up to 8, +16 up to 64, then +25 %.
std::int32_t Grown(std::int32_t capacity) noexcept {
    if (capacity > 64) return capacity + capacity / 4;
    if (capacity > 8) return capacity + 16;
    return capacity + 4;
}

void DeadObjectVirtualMethodCall(void* self);

using TDeadSlot = void(TOLVANE_THISCALL*)(void*);
void TOLVANE_THISCALL DeadSlot(void* self) { DeadObjectVirtualMethodCall(self); }

struct TDeadObjectClass {
    TDeadSlot Slots[kDeadSlotsBefore + kDeadSlotsAfter];
    constexpr TDeadObjectClass() : Slots{} {
        for (auto& slot : Slots) slot = &DeadSlot;
    }
};
constinit const TDeadObjectClass gDeadClass{};

TOLVANE_MM_TEXT __attribute__((noinline)) void DeadObjectVirtualMethodCall(void* self) {
    const void* frame = __builtin_frame_address(0);
    switch (ProbedBlockKind(self)) {
        case TBlockKind::Full: {
            TFullHeader* h = FullHeaderOf(self);
            if (h->Size >= sizeof(void*)) std::memcpy(self, &h->Data, sizeof(void*));
            h->Data = nullptr;
            ReportMemoryError(self, TBlockType::btObject, h->Info, static_cast<std::int64_t>(h->Size), h->CallStack,
                              frame, leUseAfterFree);
            break;
        }
        case TBlockKind::Light:
            ReportMemoryError(self, TBlockType::btObject, nullptr, static_cast<std::int64_t>(LightHeaderOf(self)->Size),
                              nullptr, frame, leUseAfterFree);
            break;
        case TBlockKind::Foreign:
            ReportMemoryError(self, TBlockType::btObject, nullptr, 0, nullptr, frame, leUseAfterFree);
            break;
    }
}

constexpr std::u16string_view kErrorTexts[] = {
    u"EMemLeaks: unknown error",   u"EMemLeaks: leOverflow",        u"EMemLeaks: leMultiFree",
    u"EMemLeaks: leInvalidBlock",  u"EMemLeaks: leHang",            u"EMemLeaks: leUseAfterFree",
    u"EMemLeaks: leOutOfMemory",
};

constexpr TMemoryManager kFilterRecord{&LeaksGetMem,    &LeaksFreeMem,
                                       &LeaksReallocMem, &LeaksAllocMem,
                                       &LeaksRegisterExpectedMemoryLeak, &LeaksUnregisterExpectedMemoryLeak};

}  // namespace

std::uintptr_t TReentrantLock::CurrentOwnerId() noexcept {
    return gPlatform.ThreadId ? gPlatform.ThreadId() : std::hash<std::thread::id>()(std::this_thread::get_id()) | 1;
}

bool TReentrantLock::HeldByThisThread() const noexcept {
    return owner_.load(std::memory_order_acquire) == CurrentOwnerId();
}

void TReentrantLock::Lock() noexcept {
    const std::uintptr_t me = CurrentOwnerId();
    if (owner_.load(std::memory_order_acquire) == me) {
        ++depth_;
        return;
    }
    std::uintptr_t expected = 0;
    while (!owner_.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::yield();
    }
    depth_ = 1;
}

void TReentrantLock::Unlock() noexcept {
    if (--depth_ == 0) owner_.store(0, std::memory_order_release);
}

void SetMemLeaksPlatform(const TMemLeaksPlatform& platform) noexcept { gPlatform = platform; }
const TMemLeaksPlatform& MemLeaksPlatform() noexcept { return gPlatform; }

std::u16string_view MemoryErrorText(std::uint8_t code) noexcept {
    return code < std::size(kErrorTexts) ? kErrorTexts[code] : kErrorTexts[0];
}

int MemoryErrorRunError(std::uint8_t code) noexcept { return code == leOutOfMemory ? reOutOfMemory : reInvalidPtr; }

void ReportMemoryError(void* p, TBlockType blockType, const char* info, std::int64_t size,
                       const std::uintptr_t* callStack, const void* frame, std::uint8_t code) {
    // Info and stack may lie in the header of a block the previous manager
    // has back already: copied before the debug text's memory can reuse it.
    char infoCopy[kInfoLength] = {};
    if (info) std::memcpy(infoCopy, info, kInfoLength);
    TCallStackArray stackCopy{};
    if (callStack) std::memcpy(stackCopy, callStack, sizeof stackCopy);
    if (gPlatform.DebugOutput) gPlatform.DebugOutput(MemoryErrorText(code));
    if (const TMemLeaksErrorProc hook = MemLeaksErrorHook.load()) {
        hook(p, blockType, info ? infoCopy : nullptr, size, callStack ? stackCopy : nullptr, frame, code);
        return;
    }
    RunError(MemoryErrorRunError(code));
}

void SetLeakOptions(const TLeakOptions& options) noexcept {
    std::uintptr_t words[std::size(gOptionWords)];
    std::memcpy(words, options.Bytes.data(), sizeof words);
    for (std::size_t i = 0; i < std::size(words); ++i) gOptionWords[i].store(words[i]);
}

TLeakOptions LeakOptions() noexcept {
    std::uintptr_t words[std::size(gOptionWords)];
    for (std::size_t i = 0; i < std::size(words); ++i) words[i] = gOptionWords[i].load();
    TLeakOptions options;
    std::memcpy(options.Bytes.data(), words, sizeof words);
    return options;
}

void SetLeakOption(int bit, bool on) noexcept {
    const std::uintptr_t mask = std::uintptr_t{1} << (bit % kOptionWordBits);
    if (on) gOptionWords[bit / kOptionWordBits].fetch_or(mask);
    else gOptionWords[bit / kOptionWordBits].fetch_and(~mask);
}

void EnableMemoryLeakTracking() noexcept { gTracking = true; }
void DisableMemoryLeakTracking() noexcept { gTracking = false; }
bool MemoryLeakTrackingEnabled() noexcept { return gTracking; }

void SetPreviousMemoryManager(const TMemoryManager& previous) noexcept { gPrevious = previous; }
const TMemoryManager& PreviousMemoryManager() noexcept { return gPrevious; }
const TMemoryManager& LeaksFilterRecord() noexcept { return kFilterRecord; }

TLeaksStatistics LeaksStatistics() noexcept {
    const TCountSums sum = SumOfCounters();
    return {CountChange(sum.Blocks, gBaseBlocks.load()), CountChange(sum.Bytes, gBaseBytes.load())};
}

void UncountBlock(std::uintptr_t size) noexcept { Count(size, -1); }

// The threads' sets are written by their threads alone: a reset keeps
// the sums it starts from instead of clearing them.
void ResetLeaksStatistics() noexcept {
    const TCountSums sum = SumOfCounters();
    gBaseBlocks = sum.Blocks;
    gBaseBytes = sum.Bytes;
}

void ThreadCountersEnded(void* counters) noexcept {
    auto* set = static_cast<TThreadCounters*>(counters);
    // Only the ending thread's own set is freed: once free, another thread
    // may take it, and two writers would lose counts.
    if (!IsCounterSet(set) || !gPlatform.ThreadCounters || gPlatform.ThreadCounters() != set) return;
    if (!gPlatform.SetThreadCounters || !gPlatform.SetThreadCounters(&gSharedCounters, false)) return;
    set->Taken.store(false, std::memory_order_release);
}

TBlockKind CheckBlockHeader(const void* p) noexcept { return KindOf(p); }

std::uint32_t TrailerOf(const TFullHeader* h) noexcept {
    std::uint32_t value;
    std::memcpy(&value, Bytes(UserPointer(const_cast<TFullHeader*>(h))) + h->Size, sizeof value);
    return value;
}

void LockAllocatedList() noexcept {
    for (;;) {
        std::uint8_t expected = 0;
        if (gListLock.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
        std::this_thread::yield();
        expected = 0;
        if (gListLock.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void UnlockAllocatedList() noexcept { gListLock.store(0, std::memory_order_release); }

TFullHeader* FirstAllocatedBlock() noexcept { return gFirst; }

TFullHeader* DetachAllocatedList() noexcept {
    TListLock lock;
    TFullHeader* first = gFirst;
    gFirst = gLast = nullptr;
    return first;
}

void ClearAllocatedList() noexcept {
    {
        TListLock lock;
        // Unlinked headers are marked hidden, so that their free never
        // touches the list again.
        for (TFullHeader* h = gFirst; h;) {
            TFullHeader* next = h->Next;
            h->Previous = h->Next = nullptr;
            h->State = TBlockState::Hidden;
            h = next;
        }
        gFirst = gLast = nullptr;
    }
    FreeExpectedLeakList();
}

TOLVANE_MM_TEXT void* TOLVANE_MMCALL LeaksGetMem(NativeInt size) { return NewBlock(size, false, __builtin_frame_address(0)); }

TOLVANE_MM_TEXT void* TOLVANE_MMCALL LeaksAllocMem(NativeInt size) { return NewBlock(size, true, __builtin_frame_address(0)); }

TOLVANE_MM_TEXT void* TOLVANE_MMCALL LeaksFallbackAllocMem(NativeInt size) {
    TMemoryManager current;
    GetMemoryManager(current);
    void* p = current.GetMem(size);
    if (p && size > 0) std::memset(p, 0, static_cast<std::size_t>(size));
    return p;
}

TOLVANE_MM_TEXT int TOLVANE_MMCALL LeaksFreeMem(void* p) {
    const void* frame = __builtin_frame_address(0);
    TRequestScope scope(frame);
    const TBlockKind kind = KindOf(p);
    if (kind == TBlockKind::Foreign) return gPrevious.FreeMem(p);
    if (const TMemLeaksBeforeFreeProc hook = MemLeaksBeforeFreeHook.load()) {
        if (kind == TBlockKind::Full) hook(p, AlreadyFreed(FullHeaderOf(p)) ? nullptr : FullHeaderOf(p)->Data);
        else hook(LightHeaderOf(p), LightHeaderOf(p)->Data);
    }
    if (kind == TBlockKind::Light) {
        const std::uintptr_t size = LightHeaderOf(p)->Size;
        if (Has(loZeroFreedMemory)) std::memset(p, 0, size);
        const int result = gPrevious.FreeMem(LightHeaderOf(p));
        if (result != 0) ReportMemoryError(p, TBlockType::btData, nullptr, size, nullptr, frame, leInvalidBlock);
        Count(size, -1);
        return result;
    }
    TFullHeader* h = FullHeaderOf(p);
    if (AlreadyFreed(h)) {
        // The block went back to the previous manager already: handing it
        // over again would corrupt that manager's heap.
        ReportFullBlockErrors(h, false, true, frame);
        return 0;
    }
    const bool overwritten = RetireFullBlock(h);
    const bool exceptions = Has(loCatchLeaksExceptions);
    const bool object = h->BlockType == TBlockType::btObject && h->Size >= sizeof(void*);
    if (exceptions && object) std::memcpy(&h->Data, p, sizeof(void*));
    if (Has(loZeroFreedMemory)) std::memset(p, 0, h->Size);
    if (exceptions && object) {
        const void* dead = &gDeadClass.Slots[kDeadSlotsBefore];
        std::memcpy(p, &dead, sizeof dead);
    }
    if (exceptions) TraceInto(h->CallStack, frame);
    WriteTrailer(h, kFreedSignature);
    ReportFullBlockErrors(h, overwritten, false, frame);
    const std::uintptr_t size = h->Size;
    // The registration goes before the block does: once the previous manager
    // has it back, another thread may get the same address and register it.
    if (gExpected.load()) UnregisterExpectedLeak(p);
    const int result = gPrevious.FreeMem(h);
    if (result != 0) ReportMemoryError(p, TBlockType::btData, nullptr, size, nullptr, frame, leInvalidBlock);
    Count(size, -1);
    return result;
}

TOLVANE_MM_TEXT void* TOLVANE_MMCALL LeaksReallocMem(void* p, NativeInt size) {
    const void* frame = __builtin_frame_address(0);
    TRequestScope scope(frame);
    const TBlockKind kind = KindOf(p);
    if (kind == TBlockKind::Foreign) return gPrevious.ReallocMem(p, size);
    if (size < 0 || static_cast<std::size_t>(size) > std::numeric_limits<std::size_t>::max() / 2) {
        ReportMemoryError(nullptr, TBlockType::btData, nullptr, size, nullptr, frame, leOutOfMemory);
        return nullptr;
    }
    const auto bytes = static_cast<std::uintptr_t>(size);
    if (kind == TBlockKind::Light) {
        TLightHeader* old = LightHeaderOf(p);
        const std::uintptr_t oldSize = old->Size;
        const std::uintptr_t firstSize = old->FirstSize;
        auto* h = static_cast<TLightHeader*>(gPrevious.ReallocMem(old, size + static_cast<NativeInt>(kLightHeaderSize)));
        if (!h) {
            ReportMemoryError(p, TBlockType::btData, nullptr, size, nullptr, frame, leOutOfMemory);
            return nullptr;
        }
        std::memset(h, 0, kLightHeaderSize);
        h->FirstSize = firstSize;
        h->Size = bytes;
        h->OwnerModule = gPlatform.OwnModule;
        h->Signature = kLightSignature;
        CountResize(oldSize, bytes);
        return Bytes(h) + kLightHeaderSize;
    }
    TFullHeader* old = FullHeaderOf(p);
    if (AlreadyFreed(old)) {
        ReportFullBlockErrors(old, false, true, frame);
        return nullptr;
    }
    char info[kInfoLength];
    std::memcpy(info, old->Info, sizeof info);
    const std::uintptr_t oldSize = old->Size;
    const std::uintptr_t firstSize = old->FirstSize;
    const TBlockState oldState = old->State;
    const bool overwritten = RetireFullBlock(old);
    ReportFullBlockErrors(old, overwritten, false, frame);
    // Like the list entry, the registration leaves before the previous
    // manager may free the old address, and follows the block afterwards.
    const bool expected = gExpected.load() && UnregisterExpectedLeak(p);
    auto* h = static_cast<TFullHeader*>(gPrevious.ReallocMem(old, size + static_cast<NativeInt>(kFullExtra)));
    if (!h) {
        // The old block is still valid: it goes back into the list as it was.
        {
            TListLock lock;
            old->Signature = kLiveSignature;
            old->State = oldState;
            if (oldState == TBlockState::Live) Append(old);
        }
        if (expected) RegisterExpectedLeak(p);
        ReportMemoryError(p, TBlockType::btData, nullptr, size, nullptr, frame, leOutOfMemory);
        return nullptr;
    }
    std::memset(h, 0, kFullHeaderSize);
    h->State = TBlockState::Live;
    h->BlockType = TBlockType::btData;
    h->OwnerModule = gPlatform.OwnModule;
    h->FirstSize = firstSize;
    h->Size = h->TotalSize = bytes;
    h->Count = 1;
    h->Signature = kLiveSignature;
    TraceInto(h->CallStack, frame);
    WriteTrailer(h, kLiveSignature);
    std::memcpy(h->Info, info, sizeof info);
    {
        TListLock lock;
        Append(h);
    }
    CountResize(oldSize, bytes);
    void* moved = UserPointer(h);
    if (expected) RegisterExpectedLeak(moved);
    return moved;
}

bool TOLVANE_MMCALL LeaksRegisterExpectedMemoryLeak(void* p) {
    const bool previous = gPrevious.RegisterExpectedMemoryLeak && gPrevious.RegisterExpectedMemoryLeak(p);
    return RegisterExpectedLeak(p) || previous;
}

bool TOLVANE_MMCALL LeaksUnregisterExpectedMemoryLeak(void* p) {
    const bool previous = gPrevious.UnregisterExpectedMemoryLeak && gPrevious.UnregisterExpectedMemoryLeak(p);
    return UnregisterExpectedLeak(p) || previous;
}

bool SetBlockData(void* p, void* data) noexcept {
    switch (ProbedBlockKind(p)) {
        case TBlockKind::Light:
            LightHeaderOf(p)->Data = data;
            return true;
        case TBlockKind::Full: {
            TFullHeader* h = FullHeaderOf(p);
            if (AlreadyFreed(h) && Has(loCatchLeaksExceptions)) return false;
            h->Data = data;
            return true;
        }
        case TBlockKind::Foreign: break;
    }
    return false;
}

void* GetBlockData(void* p) noexcept {
    switch (ProbedBlockKind(p)) {
        case TBlockKind::Light: return LightHeaderOf(p)->Data;
        case TBlockKind::Full: {
            TFullHeader* h = FullHeaderOf(p);
            return AlreadyFreed(h) && Has(loCatchLeaksExceptions) ? nullptr : h->Data;
        }
        case TBlockKind::Foreign: break;
    }
    return nullptr;
}

void SetBlockInfo(void* p, std::string_view info) noexcept {
    if (!p || ProbedBlockKind(p) != TBlockKind::Full) return;
    TFullHeader* h = FullHeaderOf(p);
    if (AlreadyFreed(h) && Has(loCatchLeaksExceptions)) return;
    std::memset(h->Info, 0, sizeof h->Info);
    std::memcpy(h->Info, info.data(), std::min(info.size(), sizeof h->Info));
}

bool RegisterExpectedLeak(void* p) noexcept {
    TExpectedGuard guard;
    TRegisteredLeaks* list = gExpected.load();
    if (!list) {
        list = static_cast<TRegisteredLeaks*>(AllocMem(sizeof(TRegisteredLeaks)));
        SetBlockInfo(list, "RegisteredLeaks");
        gExpected = list;
    }
    if (FindExpected(list, p) >= 0) return false;
    if (list->FCount == list->FCapacity) {
        const std::int32_t capacity = Grown(list->FCapacity);
        void* data = list->FData;
        ReallocMem(data, static_cast<NativeInt>(capacity * sizeof(void*)));
        list->FData = static_cast<void**>(data);
        list->FCapacity = capacity;
    }
    list->FData[list->FCount++] = p;
    SetBlockInfo(list->FData, "Data.RegisteredLeaks");
    return true;
}

bool UnregisterExpectedLeak(void* p) noexcept {
    TExpectedGuard guard;
    TRegisteredLeaks* list = gExpected.load();
    if (!list) return false;
    const int i = FindExpected(list, p);
    if (i < 0) return false;
    std::memmove(&list->FData[i], &list->FData[i + 1], (list->FCount - i - 1) * sizeof(void*));
    --list->FCount;
    return true;
}

bool IsExpectedLeak(const void* p) noexcept {
    TExpectedGuard guard;
    const TRegisteredLeaks* list = gExpected.load();
    return list && FindExpected(list, p) >= 0;
}

const void* ExpectedLeakListObject() noexcept { return gExpected.load(); }

const void* ExpectedLeakListArray() noexcept {
    TExpectedGuard guard;
    const TRegisteredLeaks* list = gExpected.load();
    return list ? list->FData : nullptr;
}

int ExpectedLeakCount() noexcept {
    TExpectedGuard guard;
    const TRegisteredLeaks* list = gExpected.load();
    return list ? list->FCount : 0;
}

void FreeExpectedLeakList() noexcept {
    TRegisteredLeaks* list;
    {
        TExpectedGuard guard;
        list = gExpected.exchange(nullptr);
    }
    if (!list) return;
    FreeMem(list->FData);
    FreeMem(list);
}

const void* DeadObjectClass() noexcept { return &gDeadClass.Slots[kDeadSlotsBefore]; }

bool TLeaksStackCollector::InRanges(std::uintptr_t a) const noexcept {
    for (const auto& range : Ranges)
        if (a >= range[0] && a < range[1]) return true;
    return false;
}

bool TLeaksStackCollector::Add(std::uintptr_t stackPosition, std::uintptr_t address) noexcept {
    if (Done) return false;
    if (stackPosition <= Frame) return true;
    if (address == 0) {
        Done = true;
        return false;
    }
    if (InRanges(address)) {
        if (Count < 3) {
            for (int i = 0; i < Count; ++i) Stack[i] = 0;
            Count = 0;
        }
        return true;
    }
    Stack[Count++] = address;
    if (Count == kCallStackDepth) Done = true;
    return !Done;
}

}  // namespace tolvane::errorreport
