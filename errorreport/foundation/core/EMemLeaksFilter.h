// The memory-leak filter's block logic (unit EMemLeaks): the filter routines
// that the unit puts into the runtime's memory-manager table in front of the
// previous manager, the block headers they add, the list of live blocks, the
// public block operations and the memory errors. Everything the system gives
// (module handle, stack walk, readability probe, debugger output, per-thread
// values) comes through TMemLeaksPlatform, which the Windows unit fills and
// tests replace. The end check (EMemLeaksCheck.h) walks the list.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "MemoryManager.h"

namespace tolvane::errorreport {

enum class TBlockType : std::uint8_t { btData = 0, btObject = 1, btString = 2, btDynArray = 3 };

inline constexpr std::uint32_t kLiveSignature = 0x700FAB10;
inline constexpr std::uint32_t kFreedSignature = 0x70ABF010;
inline constexpr std::uint32_t kLightSignature = 0x700FAB11;
inline constexpr int kCallStackDepth = 36;
inline constexpr int kInfoLength = 28;
inline constexpr std::size_t kTrailerArea = 16;

enum class TBlockState : std::uint8_t { Live = 0, Freed = 1, Hidden = 2 };

// The 16-byte leak options: bit n is bit n mod 8 of byte n div 8.
enum TLeakOption : int {
    loCatchLeaks = 0,
    loGroupsSonLeaks = 1,
    loHideRTLLeaks = 2,
    loFreeAllLeaks = 3,
    loCatchLeaksExceptions = 4,
    loEnableMMDebugMode = 5,
    loZeroFreedMemory = 6,
    loShareMM = 7,
    loAttemptToUseSharedMM = 8,
    loResCatchLeaks = 9,
    loResHideRTLLeaks = 10,
    loOnlyUnderIDE = 11,
    loResOnlyUnderIDE = 12,
    loOnlyUnderDebugger = 13,
    loResOnlyUnderDebugger = 14,
    loAllowManualActivation = 15,
    loResAllowManualOverride = 16,
    loRAWTracing = 17,
    loResRAWStackTrace = 18,
};
struct TLeakOptions {
    std::array<std::uint8_t, 16> Bytes{};

    constexpr bool Has(int bit) const noexcept { return (Bytes[bit / 8] >> (bit % 8)) & 1; }
    constexpr void Set(int bit, bool on) noexcept {
        const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
        Bytes[bit / 8] = on ? static_cast<std::uint8_t>(Bytes[bit / 8] | mask)
                            : static_cast<std::uint8_t>(Bytes[bit / 8] & ~mask);
    }
    friend constexpr bool operator==(const TLeakOptions&, const TLeakOptions&) = default;
};
static_assert(sizeof(TLeakOptions) == 16);

using TCallStackArray = std::uintptr_t[kCallStackDepth];

// The full header in front of a tracked block: exact in 32-bit code; in
// 64-bit code the same fields with pointer-sized addresses and sizes,
// natural alignment, and the signature in the 4 bytes before the caller's
// data, which stays 16-byte aligned.
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(push, 1)
#endif
struct TFullHeader {
    TFullHeader* Previous;
    TFullHeader* Next;
    TBlockState State;
    TBlockType BlockType;
    std::uintptr_t OwnerModule;
    char Info[kInfoLength];
    void* Data;
    std::uint16_t Count;
    std::uintptr_t FirstSize;
    std::uintptr_t Size;
    std::uintptr_t TotalSize;
    TCallStackArray CallStack;
#if UINTPTR_MAX != 0xFFFFFFFFu
    std::uint32_t Reserved;
#endif
    std::uint32_t Signature;
};

// The light header of an untracked block.
struct TLightHeader {
    std::uintptr_t FirstSize;
    std::uintptr_t Size;
    void* Data;
    std::uintptr_t OwnerModule;
    std::uint8_t Zero[12];
    std::uint32_t Signature;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(pop)
static_assert(sizeof(TFullHeader) == 208);
static_assert(offsetof(TFullHeader, Previous) == 0 && offsetof(TFullHeader, Next) == 4);
static_assert(offsetof(TFullHeader, State) == 8 && offsetof(TFullHeader, BlockType) == 9);
static_assert(offsetof(TFullHeader, OwnerModule) == 10 && offsetof(TFullHeader, Info) == 14);
static_assert(offsetof(TFullHeader, Data) == 42 && offsetof(TFullHeader, Count) == 46);
static_assert(offsetof(TFullHeader, FirstSize) == 48 && offsetof(TFullHeader, Size) == 52);
static_assert(offsetof(TFullHeader, TotalSize) == 56 && offsetof(TFullHeader, CallStack) == 60);
static_assert(offsetof(TFullHeader, Signature) == 204);
static_assert(sizeof(TLightHeader) == 32);
static_assert(offsetof(TLightHeader, FirstSize) == 0 && offsetof(TLightHeader, Size) == 4);
static_assert(offsetof(TLightHeader, Data) == 8 && offsetof(TLightHeader, OwnerModule) == 12);
static_assert(offsetof(TLightHeader, Zero) == 16 && offsetof(TLightHeader, Signature) == 28);
#else
static_assert(sizeof(TFullHeader) % 16 == 0 && offsetof(TFullHeader, Signature) == sizeof(TFullHeader) - 4);
static_assert(sizeof(TLightHeader) == 48 && offsetof(TLightHeader, Signature) == 44);
#endif
inline constexpr std::size_t kFullHeaderSize = sizeof(TFullHeader);
inline constexpr std::size_t kLightHeaderSize = sizeof(TLightHeader);
inline constexpr std::size_t kFullExtra = kFullHeaderSize + kTrailerArea;

// What the system gives the filter. Every entry may be nil: then the
// filter does without (no stack, everything readable, no output).
struct TMemLeaksPlatform {
    std::uintptr_t OwnModule = 0;
    // Fills the 36 entries from the starting frame (zero after the last);
    // with Raw the raw tracer is asked.
    void (*TraceStack)(std::uintptr_t* stack, const void* frame, bool raw) = nullptr;
    bool (*IsReadable)(const void* p, std::size_t len) = nullptr;
    void (*DebugOutput)(std::u16string_view text) = nullptr;
    // Whether the calling thread's current get request comes from the
    // root object class's new.
    bool (*ObjectRequest)() = nullptr;
    // Stores the calling thread's position in its stack of the request being
    // served (nil afterwards).
    void (*SetStackPosition)(const void* frame) = nullptr;
    // A small id of the calling thread (never 0), for the re-entrant lock.
    std::uintptr_t (*ThreadId)() = nullptr;
    // The thread's last-error value, kept across every filter routine.
    std::uint32_t (*SaveLastError)() = nullptr;
    void (*RestoreLastError)(std::uint32_t value) = nullptr;
    // Both of the above around a request in one call each, for the hot
    // path: BeginRequest stores the stack position and gives the last
    // error, EndRequest clears the position and puts the error back. When
    // nil, the four entries above are called one by one.
    std::uint32_t (*BeginRequest)(const void* frame) = nullptr;
    void (*EndRequest)(std::uint32_t lastError) = nullptr;
    // The calling thread's statistics counters (nil until it stores some),
    // and their store: with WatchEnd the thread's end calls
    // ThreadCountersEnded with them; False when that cannot be arranged.
    // Neither may allocate through the runtime's manager. Without them
    // every thread adds to one shared pair of counters.
    void* (*ThreadCounters)() = nullptr;
    bool (*SetThreadCounters)(void* counters, bool watchEnd) = nullptr;
};
void SetMemLeaksPlatform(const TMemLeaksPlatform& platform) noexcept;
const TMemLeaksPlatform& MemLeaksPlatform() noexcept;

// A re-entrant lock for lists whose growth goes through the filter again
// (the expected-leak list, the resource filter's lists): the owning
// thread may take it again; others wait. Depth tells the owner how often
// it holds it.
class TReentrantLock {
public:
    constexpr TReentrantLock() = default;
    TReentrantLock(const TReentrantLock&) = delete;
    TReentrantLock& operator=(const TReentrantLock&) = delete;
    void Lock() noexcept;
    void Unlock() noexcept;
    int Depth() const noexcept { return depth_; }
    // True on the thread that holds the lock (no waiting).
    bool HeldByThisThread() const noexcept;

private:
    static std::uintptr_t CurrentOwnerId() noexcept;
    std::atomic<std::uintptr_t> owner_{0};
    int depth_ = 0;
};
class TReentrantGuard {
public:
    explicit TReentrantGuard(TReentrantLock& lock) noexcept : lock_(lock) { lock_.Lock(); }
    ~TReentrantGuard() { lock_.Unlock(); }
    TReentrantGuard(const TReentrantGuard&) = delete;
    TReentrantGuard& operator=(const TReentrantGuard&) = delete;

private:
    TReentrantLock& lock_;
};

// Hooks of the unit.
using TMemLeaksErrorProc = void (*)(void* p, TBlockType blockType, const char* info, std::int64_t size,
                                    const std::uintptr_t* callStack, const void* frame, std::uint8_t errorCode);
using TMemLeaksBeforeFreeProc = void (*)(void* p, void* data);
inline constinit std::atomic<TMemLeaksErrorProc> MemLeaksErrorHook{nullptr};
inline constinit std::atomic<TMemLeaksBeforeFreeProc> MemLeaksBeforeFreeHook{nullptr};

// Memory error codes and their debugger texts and run-time errors.
enum TMemLeaksError : std::uint8_t {
    leUnknown = 0,
    leOverflow = 1,
    leMultiFree = 2,
    leInvalidBlock = 3,
    leHang = 4,
    leUseAfterFree = 5,
    leOutOfMemory = 6,
};
std::u16string_view MemoryErrorText(std::uint8_t code) noexcept;
int MemoryErrorRunError(std::uint8_t code) noexcept;
// Writes the text to the debugger output, then calls the error hook, or
// without one ends the process with the code's run-time error.
void ReportMemoryError(void* p, TBlockType blockType, const char* info, std::int64_t size,
                       const std::uintptr_t* callStack, const void* frame, std::uint8_t code);

// The filter's state.
void SetLeakOptions(const TLeakOptions& options) noexcept;
TLeakOptions LeakOptions() noexcept;
void SetLeakOption(int bit, bool on) noexcept;
void EnableMemoryLeakTracking() noexcept;
void DisableMemoryLeakTracking() noexcept;
bool MemoryLeakTrackingEnabled() noexcept;
// The manager the filter passes on to; the filter routines call it.
void SetPreviousMemoryManager(const TMemoryManager& previous) noexcept;
const TMemoryManager& PreviousMemoryManager() noexcept;
// The six filter routines in the table's order.
const TMemoryManager& LeaksFilterRecord() noexcept;

// The filter routines.
void* TOLVANE_MMCALL LeaksGetMem(NativeInt size);
int TOLVANE_MMCALL LeaksFreeMem(void* p);
void* TOLVANE_MMCALL LeaksReallocMem(void* p, NativeInt size);
void* TOLVANE_MMCALL LeaksAllocMem(NativeInt size);
bool TOLVANE_MMCALL LeaksRegisterExpectedMemoryLeak(void* p);
bool TOLVANE_MMCALL LeaksUnregisterExpectedMemoryLeak(void* p);
// Zero-filled allocation through the filter record's get routine, for an
// adopted manager without one.
void* TOLVANE_MMCALL LeaksFallbackAllocMem(NativeInt size);

// The statistics the filter keeps: live blocks and their bytes (sizes
// asked for) of requests above 0 bytes.
struct TLeaksStatistics {
    std::int64_t Blocks;
    std::int64_t Bytes;
};
// Each thread adds into counters of its own without a locked instruction;
// a read sums every thread's, so it is exact once the threads that count
// are quiet (a thread's counters outlive it: the next thread that starts
// takes them over with what they hold).
TLeaksStatistics LeaksStatistics() noexcept;
void ResetLeaksStatistics() noexcept;
// A block the leak report hides leaves the statistics.
void UncountBlock(std::uintptr_t size) noexcept;
// The platform's call when a thread whose counters it watches ends: they
// are free for the next thread, and the ending thread's later requests add
// to the shared counters.
void ThreadCountersEnded(void* counters) noexcept;
// How many threads at once count without a locked instruction; any more
// share one pair of counters with locked adds.
inline constexpr int kThreadCounterSets = 64;

// Recognising a block from the caller's pointer.
enum class TBlockKind { Foreign, Light, Full };
TBlockKind CheckBlockHeader(const void* p) noexcept;
inline TFullHeader* FullHeaderOf(const void* p) noexcept {
    return reinterpret_cast<TFullHeader*>(reinterpret_cast<std::uintptr_t>(p) - kFullHeaderSize);
}
inline TLightHeader* LightHeaderOf(const void* p) noexcept {
    return reinterpret_cast<TLightHeader*>(reinterpret_cast<std::uintptr_t>(p) - kLightHeaderSize);
}
inline void* UserPointer(TFullHeader* h) noexcept { return reinterpret_cast<std::uint8_t*>(h) + kFullHeaderSize; }
std::uint32_t TrailerOf(const TFullHeader* h) noexcept;

// The allocated-block list, under AllocatedList_Lock.
void LockAllocatedList() noexcept;
void UnlockAllocatedList() noexcept;
TFullHeader* FirstAllocatedBlock() noexcept;
// Empties the list and hands back its first header (the end check takes
// the chain this way).
TFullHeader* DetachAllocatedList() noexcept;
// Unlinks every header and frees the expected-leak list.
void ClearAllocatedList() noexcept;

// Public block operations. Any pointer is accepted: the header is probed
// before it is read.
bool SetBlockData(void* p, void* data) noexcept;
void* GetBlockData(void* p) noexcept;
void SetBlockInfo(void* p, std::string_view info) noexcept;

// The expected-leak list (TRegisteredLeaks): False for a pointer already
// registered (or absent, for the removal).
bool RegisterExpectedLeak(void* p) noexcept;
bool UnregisterExpectedLeak(void* p) noexcept;
bool IsExpectedLeak(const void* p) noexcept;
// The list object and its array (both filter blocks while the filter runs).
const void* ExpectedLeakListObject() noexcept;
const void* ExpectedLeakListArray() noexcept;
void FreeExpectedLeakList() noexcept;
int ExpectedLeakCount() noexcept;

// The dead-object class: the table whose address replaces a freed object's
// class pointer, and the routine in each of its slots.
inline constexpr int kDeadSlotsBefore = 31;
inline constexpr int kDeadSlotsAfter = 201;
const void* DeadObjectClass() noexcept;

// The stack collector's rules over (stack position, return address) pairs:
// entries at or below the starting frame are skipped, a nil address ends,
// an address inside the memory routines' ranges met while fewer than 3 are
// kept clears what was kept, later ones are skipped; at most 36.
struct TLeaksStackCollector {
    std::uintptr_t* Stack;
    int Count = 0;
    std::uintptr_t Frame = 0;
    std::uintptr_t Ranges[2][2]{};  // [low, high) pairs
    bool Done = false;

    bool InRanges(std::uintptr_t a) const noexcept;
    // False once the walk must stop.
    bool Add(std::uintptr_t stackPosition, std::uintptr_t address) noexcept;
};

}  // namespace tolvane::errorreport
