// The resource-leak filter's platform-free part (unit EResLeaks): the
// watched Windows calls, the per-group lists of handles still held, the
// handler that the watched calls' wrappers call around the real function
// (a released handle leaves its list before the system has it back), and
// the end check that hands every handle still held to the leak-report hooks
// of the exception manager. The Windows unit (win/EResLeaks.h) patches the
// executable's import slots and fills TResLeaksPlatform; tests replace it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "EMemLeaksFilter.h"
#include "TObject.h"

namespace tolvane::errorreport {

inline constexpr int kApiParamsMax = 16;

// One acquired handle: exact and packed in 32-bit code; in 64-bit code the
// handle and the parameters are pointer-sized, with natural alignment.
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(push, 1)
#endif
struct TAPIItem {
    std::uintptr_t Handle;
    std::uint16_t ApiIndex;
    std::uint8_t TypeIndex;
    std::uint8_t ParamsCount;
    std::uintptr_t Params[kApiParamsMax];
    TCallStackArray CallStack;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(pop)
static_assert(sizeof(TAPIItem) == 216);
static_assert(offsetof(TAPIItem, Handle) == 0 && offsetof(TAPIItem, ApiIndex) == 4);
static_assert(offsetof(TAPIItem, TypeIndex) == 6 && offsetof(TAPIItem, ParamsCount) == 7);
static_assert(offsetof(TAPIItem, Params) == 8 && offsetof(TAPIItem, CallStack) == 72);
#else
static_assert(sizeof(TAPIItem) == 432 && offsetof(TAPIItem, Params) == 16 && offsetof(TAPIItem, CallStack) == 144);
#endif
using PAPIItem = TAPIItem*;

// The handles still held of one group of calls, ordered by handle value
// (unsigned). Its array comes from the memory-manager table. Used under the
// unit's lock.
class TAPIList : public TObject {
    TOLVANE_CLASS(TAPIList, TObject)

public:
    TAPIList() = default;
    TAPIList(const TAPIList&) = delete;
    TAPIList& operator=(const TAPIList&) = delete;
    ~TAPIList() override;

    // Inserts the handle at its place unless it is there already; the
    // position either way (an existing item is not changed).
    std::int32_t Add(std::uintptr_t handle, int apiIndex, int typeIndex, const TCallStackArray* callStack,
                     const std::uintptr_t* params, int paramsCount);
    // Fills a new item at Index (the widths of the indexes and the count are
    // checked: run-time error 201) with a copy of CallStack (nil: none). The
    // stack is taken before the unit's lock: walking it may wait for the
    // system's loader lock, which an exiting thread holds while it frees.
    void Insert(std::int32_t index, std::uintptr_t handle, int apiIndex, int typeIndex,
                const TCallStackArray* callStack, const std::uintptr_t* params, int paramsCount);
    // Binary search: True when found; Index is the match or where it goes.
    bool Find(std::uintptr_t value, std::int32_t& index) const noexcept;
    // Linear search; -1 when absent.
    std::int32_t IndexOf(std::uintptr_t value) const noexcept;
    void Delete(std::int32_t index);
    // Run-time error 201 outside 0..Count-1.
    PAPIItem Item(std::int32_t index) const;
    void Clear() noexcept;
    std::int32_t Count() const noexcept { return FCount; }
    std::int32_t Capacity() const noexcept { return FCapacity; }

private:
    TAPIItem* FList = nullptr;
    std::int32_t FCount = 0;
    std::int32_t FCapacity = 0;
};

// The watched calls in the order they are registered. Handle: -1 the
// result, else the parameter with that index.
struct TWatchedCall {
    std::u16string_view Group;
    std::u16string_view Library;
    std::u16string_view Call;
    bool IsAlloc;
    int HandleParam;
    int ParamsCount;
};
inline constexpr TWatchedCall kWatchedCalls[] = {
    {u"Heaps", u"Kernel32.dll", u"HeapCreate", true, -1, 3},
    {u"Heaps", u"Kernel32.dll", u"HeapDestroy", false, 0, 1},
    {u"HeapMem", u"Kernel32.dll", u"HeapAlloc", true, -1, 3},
    {u"HeapMem", u"Kernel32.dll", u"HeapReAlloc", true, -1, 4},
    {u"HeapMem", u"Kernel32.dll", u"HeapReAlloc", false, 2, 4},
    {u"HeapMem", u"Kernel32.dll", u"HeapFree", false, 2, 3},
    {u"HeapMemLock", u"Kernel32.dll", u"HeapLock", true, 0, 1},
    {u"HeapMemLock", u"Kernel32.dll", u"HeapUnlock", false, 0, 1},
    {u"Device Contexts", u"Gdi32.dll", u"CreateCompatibleDC", true, -1, 1},
    {u"Device Contexts", u"Gdi32.dll", u"CreateDC", true, -1, 4},
    {u"Device Contexts", u"Gdi32.dll", u"CreateIC", true, -1, 4},
    {u"Device Contexts", u"Gdi32.dll", u"DeleteDC", false, 0, 1},
    {u"Device Contexts", u"user32.dll", u"GetDC", true, -1, 1},
    {u"Device Contexts", u"user32.dll", u"ReleaseDC", false, 1, 2},
};

// What the system gives the filter; nil entries are done without.
struct TResLeaksPlatform {
    // Fills the 36 entries with the return addresses above Frame (zero after
    // the last); with Raw the raw tracer is asked.
    void (*TraceStack)(std::uintptr_t* stack, const void* frame, bool raw) = nullptr;
    // A box (caption, text) of the end check's error.
    void (*ShowBox)(std::u16string_view caption, std::u16string_view text) = nullptr;
};
void SetResLeaksPlatform(const TResLeaksPlatform& platform) noexcept;

// The unit's own copy of the leak options (bits 9, 14, 16 and 18 count).
void SetResLeaksOptions(const TLeakOptions& options) noexcept;
TLeakOptions ResLeaksOptions() noexcept;

// The tracking switch: the handler ignores calls while it is off.
void EnableResourceLeakTracking() noexcept;
void DisableResourceLeakTracking() noexcept;
bool ResourceLeakTrackingEnabled() noexcept;

// The lists: API names, type names, groups (each with its TAPIList) and
// the wrappers in force. Creating frees any old ones first; freeing frees
// every group's TAPIList still held.
void CreateResourceLists();
void FreeResourceLists() noexcept;
bool ResourceListsExist() noexcept;
// Set once the lists are made and the calls registered; never cleared.
bool ResourceListsCreated() noexcept;
void SetResourceListsCreated() noexcept;

// The indexes of a registration's group, type and API names (each added
// when absent, the group with a new TAPIList). False without lists.
struct TResourceIndexes {
    int Group = -1;
    int Type = -1;
    int Api = -1;
};
bool RegisterResourceNames(std::u16string_view group, std::u16string_view type, std::u16string_view api,
                           TResourceIndexes& indexes);
// Records a wrapper in force (the code-block list); False without lists.
bool AddResourceCodeBlock(const void* block);

// Called by a wrapper after the real function returned Result (and the
// handle was not the failure value): an acquiring call adds the handle to
// its group's list, a releasing one removes it. Handle: the parameter at
// HandleParamIndex when that is 0 or above; -1: parameter 0 for a releasing
// call, else the result; any other: the result. A call that comes back into
// the handler on the same thread (its lists' memory) is ignored.
void ResourceAPIHandler(std::uintptr_t result, int groupIndex, int typeIndex, int apiIndex, const void* frame,
                        const std::uintptr_t* params, int paramsCount, int handleParamIndex, bool isAlloc);

// A releasing call's item, taken out of its group's list before the real
// function runs. Once the system has a handle back it may give the same
// value to another thread at once; an item removed only after the real call
// could then be that thread's fresh one. A release that fails puts the item
// back as it was.
struct TTakenResource {
    int Group = -1;
    bool Taken = false;
    TAPIItem Item{};
};
// Takes the releasing call's handle (chosen as the handler chooses it) out
// of its group's list. Nothing is taken where the handler would ignore the
// call (no lists, tracking off, the handler's own memory on this thread),
// when the handle is not held, and when the handle is the call's result (the
// handler removes that one after the call).
TTakenResource TakeResourceHandle(int groupIndex, const std::uintptr_t* params, int paramsCount,
                                  int handleParamIndex);
// Puts a taken item back unchanged; an item of the same handle already
// there stays, and nothing happens once the group's list is gone.
void PutBackResourceHandle(const TTakenResource& taken);

// Hooks of the unit. The begin and end check hooks are run once each by
// DoResLeaksBeginCheck / DoResLeaksEndCheck; the report hooks are set by
// the exception manager.
using TResLeaksCheckProc = void (*)();
using TResLeaksBeginProc = void (*)();
using TResLeakFoundProc = void (*)(std::u16string_view text, std::u16string_view typeName,
                                   std::u16string_view groupName, std::u16string_view apiName,
                                   const std::uintptr_t* callStack);
using TResLeaksEndProc = void (*)();
inline constinit std::atomic<TResLeaksCheckProc> ResLeaksBeginCheckHook{nullptr};
inline constinit std::atomic<TResLeaksCheckProc> ResLeaksEndCheckHook{nullptr};
inline constinit std::atomic<TResLeaksBeginProc> ResLeaksBeginHook{nullptr};
inline constinit std::atomic<TResLeakFoundProc> ResLeakFoundHook{nullptr};
inline constinit std::atomic<TResLeaksEndProc> ResLeaksEndHook{nullptr};

// The end check: every item of every group in list order goes to
// ResLeakFoundHook, the begin hook before the first, the end hook after the
// last; each group's TAPIList is freed. An exception ends the check with
// the box "Error in EResLeaks" naming the step.
void CheckResourceLeaks();

// "<type> - API: <api>" and, with parameters, "(" the parameters as "$"
// and the pointer width's upper-case hexadecimal digits, ", " between, ")".
std::u16string ResourceLeakText(std::u16string_view typeName, std::u16string_view apiName, const TAPIItem& item);

}  // namespace tolvane::errorreport
