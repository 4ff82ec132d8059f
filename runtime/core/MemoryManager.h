// The memory-manager table of the runtime mapping: six routines that every
// runtime allocation goes through (on Windows also every global operator new
// and delete), the get/set calls that read and replace them, the runtime's
// wrapper rules and the heap status. The leak filter and the panic manager of
// the exception-reporting facility replace the table; a replacement keeps the
// previous table and passes on what it does not handle itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvane {

using NativeInt = std::intptr_t;

// The routines use the original's register convention in the 32-bit build
// (arguments in EAX, EDX, ECX), so that a table published to another module
// of the process stays callable from code written for that convention.
#if defined(__i386__)
#define TOLVANE_MMCALL __attribute__((regparm(3)))
#else
#define TOLVANE_MMCALL
#endif

// The runtime's memory routines and a memory filter's routines share one
// text section on Windows, whose bounds a filter reads to keep its own and
// the runtime's frames out of allocation call stacks.
#if defined(_WIN32)
#define TOLVANE_MM_TEXT __attribute__((section(".text$tolvane_mm_b")))
#else
#define TOLVANE_MM_TEXT
#endif
// [Low, High) of that section (both 0 where there is none).
void MemoryRoutineBounds(std::uintptr_t& low, std::uintptr_t& high) noexcept;

// Called with True before and False after the get request of the root
// object class's new, so that a memory filter can type object blocks.
using TObjectRequestProc = void (*)(bool inside);
extern std::atomic<TObjectRequestProc> ObjectRequestHook;

using TGetMemProc = void* TOLVANE_MMCALL (*)(NativeInt size);
using TFreeMemProc = int TOLVANE_MMCALL (*)(void* p);  // 0 success
using TReallocMemProc = void* TOLVANE_MMCALL (*)(void* p, NativeInt size);
using TAllocMemProc = void* TOLVANE_MMCALL (*)(NativeInt size);  // zero-filled
using TExpectedLeakProc = bool TOLVANE_MMCALL (*)(void* p);

// The six routines in the runtime's order. A routine is called only with
// what the wrapper rules below let through: GetMem and AllocMem with a size
// above 0, FreeMem with a non-nil block, ReallocMem with a block and a size
// above 0. Nil from GetMem, AllocMem or ReallocMem means out of memory (a
// failed ReallocMem leaves the old block valid).
struct TMemoryManager {
    TGetMemProc GetMem;
    TFreeMemProc FreeMem;
    TReallocMemProc ReallocMem;
    TAllocMemProc AllocMem;
    TExpectedLeakProc RegisterExpectedMemoryLeak;
    TExpectedLeakProc UnregisterExpectedMemoryLeak;
};
static_assert(sizeof(TMemoryManager) == 6 * sizeof(void*));

// The table in force; SetMemoryManager copies the six routines. Replace the
// table only where no other thread allocates (unit start and stop), and hand
// blocks back to the manager that made them.
void GetMemoryManager(TMemoryManager& manager) noexcept;
void SetMemoryManager(const TMemoryManager& manager) noexcept;
// The default manager: the C runtime's malloc family, counting blocks and bytes.
const TMemoryManager& DefaultMemoryManager() noexcept;

// The runtime's calls, with the wrapper rules: GetMem(0) and AllocMem(0) give
// nil; FreeMem(nil) does nothing; ReallocMem(nil, n) gets a block,
// ReallocMem(p, 0) frees it and gives nil. Out of memory is run-time error
// 203, a failed free run-time error 204.
TOLVANE_MM_TEXT void* GetMem(NativeInt size) noexcept;
TOLVANE_MM_TEXT void* AllocMem(NativeInt size) noexcept;
TOLVANE_MM_TEXT void FreeMem(void* p) noexcept;
TOLVANE_MM_TEXT void ReallocMem(void*& p, NativeInt size) noexcept;
bool RegisterExpectedMemoryLeak(void* p) noexcept;
bool UnregisterExpectedMemoryLeak(void* p) noexcept;

// The owner of a block that a routine handed over to be freed with FreeMem:
//   std::unique_ptr<void, TFreeMemDeleter> block(out);
struct TFreeMemDeleter {
    void operator()(void* p) const noexcept { FreeMem(p); }
};

// What the default manager holds now: live blocks and their bytes as the C
// runtime counts them (the usable size of each block).
struct THeapStatus {
    std::int64_t AllocatedBlocks;
    std::int64_t TotalAllocated;
};
THeapStatus GetHeapStatus() noexcept;

}  // namespace tolvane
