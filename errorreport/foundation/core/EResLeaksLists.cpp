/*
 * Records the handles that watched API calls acquire, drops them when they are released, and
 * reports those left over. Names are registered first and yield the indexes that
 * ResourceAPIHandler later receives; each group owns a list of items sorted by handle.
 * CheckResourceLeaks walks these lists, passes every remaining item to the found hook if one is
 * set, and frees them. The lists are changed under gLock, while the atomic flags let the handler
 * leave early without taking it.
 */
#include "EResLeaksLists.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "ELowLevelClasses.h"
#include "ETypes.h"
#include "MemoryManager.h"
#include "RunError.h"

namespace tolvane::errorreport {

namespace {

// Either callback may be null: without TraceStack items carry a zeroed stack, and without ShowBox
// a failed check shows no message.
constinit TResLeaksPlatform gPlatform{};
// Pointer-width words: a 64-bit atomic of a 32-bit process goes through the
// x87, whose state is the host's.
constexpr int kOptionWordBits = 8 * sizeof(std::uintptr_t);
constinit std::atomic<std::uintptr_t> gOptionWords[sizeof(TLeakOptions::Bytes) / sizeof(std::uintptr_t)]{};
constinit std::atomic<bool> gTracking{false};
// Set by SetResourceListsCreated and never cleared here, so it stays true after FreeResourceLists;
// GroupList then stops the handler by finding no groups.
constinit std::atomic<bool> gListsCreated{false};

// The unit's lock: the lists, their creation and freeing, the handler and
// the end check. Re-entrant: the lists' memory may come back through a
// watched call of the same thread, which the handler then ignores.
constinit TReentrantLock gLock;

// The object of each Groups entry is that group's TAPIList. Items refer to ApiNames and TypeNames
// by position, so names must keep their places while items exist.
struct TLists {
    TStringListLowLevel* ApiNames = nullptr;
    TStringListLowLevel* TypeNames = nullptr;
    TStringListLowLevel* Groups = nullptr;
    TListLowLevel* CodeBlocks = nullptr;
};
constinit TLists gLists{};

// With 32-bit words, bit 35 is bit 3 of word 1; with 64-bit words it is bit 35 of word 0.
bool Has(int bit) noexcept {
    return (gOptionWords[bit / kOptionWordBits].load(std::memory_order_relaxed) >> (bit % kOptionWordBits)) & 1;
}

void SetOption(int bit, bool on) noexcept {
    const std::uintptr_t mask = std::uintptr_t{1} << (bit % kOptionWordBits);
    // An atomic read-modify-write, so that a change to another bit of the same word on another
    // thread is not lost.
    if (on) gOptionWords[bit / kOptionWordBits].fetch_or(mask, std::memory_order_relaxed);
    else gOptionWords[bit / kOptionWordBits].fetch_and(~mask, std::memory_order_relaxed);
}

// nullptr covers missing lists, an index out of range and a group whose list the end check has
// already freed; callers take it as nothing to do.
TAPIList* GroupList(int index) {
    if (!gLists.Groups || index < 0 || index >= gLists.Groups->Count()) return nullptr;
    return static_cast<TAPIList*>(gLists.Groups->GetObject(index));
}

std::int32_t IndexOrAdd(TStringListLowLevel& list, std::u16string_view name) {
    const std::int32_t index = list.IndexOf(name);
    return index >= 0 ? index : list.Add(name);
}

// The handle a call acquired or released: the parameter at HandleParamIndex
// when that is 0 or above; -1: parameter 0 for a releasing call, else the
// result; any other: the result. False when that parameter was not passed.
bool HandleOf(std::uintptr_t result, const std::uintptr_t* params, int paramsCount, int handleParamIndex,
              bool isAlloc, std::uintptr_t& handle) noexcept {
    const int source = handleParamIndex >= 0 ? handleParamIndex : handleParamIndex == -1 && !isAlloc ? 0 : -1;
    handle = result;
    if (source < 0) return true;
    // Only the first kApiParamsMax parameters can serve as the handle, even if the call passed
    // more.
    if (source >= paramsCount || source >= kApiParamsMax || !params) return false;
    handle = params[source];
    return true;
}

// Removes a releasing call's handle from its group's list, copying the item
// to Removed (when given); True when the handle was held.
bool TakeOut(int groupIndex, std::uintptr_t result, const std::uintptr_t* params, int paramsCount,
             int handleParamIndex, TAPIItem* removed) {
    TReentrantGuard guard(gLock);
    // The guard has already raised the depth to 1, so more than 1 means this thread was inside the
    // lock before. Tracking is tested again because it may have been switched off while waiting.
    if (gLock.Depth() > 1 || !gTracking) return false;
    TAPIList* list = GroupList(groupIndex);
    std::uintptr_t handle = 0;
    std::int32_t index = 0;
    if (!list || !HandleOf(result, params, paramsCount, handleParamIndex, false, handle) ||
        !list->Find(handle, index))
        return false;
    // Copied before Delete, which moves the following items over this one.
    if (removed) *removed = *list->Item(index);
    list->Delete(index);
    return true;
}

}  // namespace

TAPIList::~TAPIList() { Clear(); }

// A handle that is already held keeps its first record; the new call's data is dropped and the
// existing index returned.
std::int32_t TAPIList::Add(std::uintptr_t handle, int apiIndex, int typeIndex, const TCallStackArray* callStack,
                           const std::uintptr_t* params, int paramsCount) {
    std::int32_t index = 0;
    if (!Find(handle, index)) Insert(index, handle, apiIndex, typeIndex, callStack, params, paramsCount);
    return index;
}

// Puts an item at index and moves the later ones up. The index must come from a failed Find for
// the same handle, since the order that Find's binary search relies on is not checked here.
void TAPIList::Insert(std::int32_t index, std::uintptr_t handle, int apiIndex, int typeIndex,
                      const TCallStackArray* callStack, const std::uintptr_t* params, int paramsCount) {
    // The upper limits are those of the item's fields: 16 bits for the API index, 8 bits each for
    // the type index and the parameter count.
    if (index < 0 || index > FCount || apiIndex < 0 || apiIndex > 0xFFFF || typeIndex < 0 || typeIndex > 0xFF ||
        paramsCount < 0 || paramsCount > 0xFF)
        RunError(reRangeError);
    if (FCount == FCapacity) {
        // The capacity goes 0, 32, 96, 160 and on in steps of 64.
        const std::int32_t grown = FCount > 15 ? FCount + 64 : 32;
        void* block = FList;
        ReallocMem(block, static_cast<NativeInt>(grown * sizeof(TAPIItem)));
        FList = static_cast<TAPIItem*>(block);
        FCapacity = grown;
    }
    if (index < FCount) std::memmove(FList + index + 1, FList + index, (FCount - index) * sizeof(TAPIItem));
    TAPIItem& item = FList[index];
    // The slot may still hold an older item's bytes; clearing it leaves zeros for parameters or a
    // call stack that were not given.
    std::memset(&item, 0, sizeof item);
    item.Handle = handle;
    item.ApiIndex = static_cast<std::uint16_t>(apiIndex);
    item.TypeIndex = static_cast<std::uint8_t>(typeIndex);
    item.ParamsCount = static_cast<std::uint8_t>(paramsCount);
    // ParamsCount keeps the full number although at most kApiParamsMax values are stored, so
    // whoever reads Params must apply the same limit.
    if (params) std::memcpy(item.Params, params, std::min(paramsCount, kApiParamsMax) * sizeof(std::uintptr_t));
    if (callStack) std::memcpy(item.CallStack, *callStack, sizeof item.CallStack);
    ++FCount;
}

// Binary search over the handles. On a miss, index is where the value belongs: for 25 in 10, 20,
// 30, the search passes 20, stops at 30 and gives 2, which Add hands to Insert.
bool TAPIList::Find(std::uintptr_t value, std::int32_t& index) const noexcept {
    std::int32_t low = 0;
    std::int32_t high = FCount - 1;
    while (low <= high) {
        const std::int32_t middle = low + (high - low) / 2;
        const std::uintptr_t at = FList[middle].Handle;
        if (at < value) {
            low = middle + 1;
        } else if (at > value) {
            high = middle - 1;
        } else {
            index = middle;
            return true;
        }
    }
    index = low;
    return false;
}

std::int32_t TAPIList::IndexOf(std::uintptr_t value) const noexcept {
    // A linear walk that does not depend on the sort order and, unlike Find, gives no insertion
    // point on a miss.
    for (std::int32_t i = 0; i < FCount; ++i)
        if (FList[i].Handle == value) return i;
    return -1;
}

void TAPIList::Delete(std::int32_t index) {
    if (index < 0 || index >= FCount) RunError(reRangeError);
    // Lowered first, so that FCount - index is the number of items behind the deleted one:
    // removing item 0 of 3 moves 2.
    --FCount;
    if (index < FCount) std::memmove(FList + index, FList + index + 1, (FCount - index) * sizeof(TAPIItem));
}

PAPIItem TAPIList::Item(std::int32_t index) const {
    if (index < 0 || index >= FCount) RunError(reRangeError);
    // Points into the list's own block, so it is valid only until the next Insert, Delete or
    // Clear.
    return FList + index;
}

void TAPIList::Clear() noexcept {
    FCount = 0;
    FCapacity = 0;
    FreeMem(FList);
    FList = nullptr;
}

// A plain copy without the lock, so it belongs before the handler can run on other threads.
void SetResLeaksPlatform(const TResLeaksPlatform& platform) noexcept { gPlatform = platform; }

void SetResLeaksOptions(const TLeakOptions& options) noexcept {
    std::uintptr_t words[std::size(gOptionWords)];
    std::memcpy(words, options.Bytes.data(), sizeof words);
    // Words are stored one by one; Has reads a single word, so each bit it tests is either the old
    // or the new one.
    for (std::size_t i = 0; i < std::size(words); ++i) gOptionWords[i].store(words[i], std::memory_order_relaxed);
}

TLeakOptions ResLeaksOptions() noexcept {
    std::uintptr_t words[std::size(gOptionWords)];
    for (std::size_t i = 0; i < std::size(words); ++i) words[i] = gOptionWords[i].load(std::memory_order_relaxed);
    TLeakOptions options;
    std::memcpy(options.Bytes.data(), words, sizeof words);
    return options;
}

void EnableResourceLeakTracking() noexcept { gTracking = true; }
void DisableResourceLeakTracking() noexcept { gTracking = false; }
bool ResourceLeakTrackingEnabled() noexcept { return gTracking; }

void CreateResourceLists() {
    TReentrantGuard guard(gLock);
    // Existing lists and their items are dropped first; the nested locking works because gLock is
    // re-entrant.
    FreeResourceLists();
    auto apiNames = std::make_unique<TStringListLowLevel>();
    auto typeNames = std::make_unique<TStringListLowLevel>();
    auto groups = std::make_unique<TStringListLowLevel>();
    auto codeBlocks = std::make_unique<TListLowLevel>();
    // Ownership passes on only when all four lists exist. If an allocation throws, the earlier
    // ones are freed and gLists stays empty, so testing one pointer is enough elsewhere.
    gLists = {apiNames.release(), typeNames.release(), groups.release(), codeBlocks.release()};
}

void FreeResourceLists() noexcept {
    TReentrantGuard guard(gLock);
    const TLists lists = gLists;
    // Emptied before anything is deleted, so that a call arriving during the deletes finds no
    // lists.
    gLists = {};
    if (lists.Groups)
        for (std::int32_t i = 0; i < lists.Groups->Count(); ++i) delete lists.Groups->GetObject(i);
    delete lists.ApiNames;
    delete lists.TypeNames;
    delete lists.Groups;
    delete lists.CodeBlocks;
}

// Tells whether lists are present now, whereas ResourceListsCreated tells whether they were ever
// announced.
bool ResourceListsExist() noexcept { return gLists.Groups != nullptr; }
bool ResourceListsCreated() noexcept { return gListsCreated; }
void SetResourceListsCreated() noexcept { gListsCreated = true; }

bool RegisterResourceNames(std::u16string_view group, std::u16string_view type, std::u16string_view api,
                           TResourceIndexes& indexes) {
    TReentrantGuard guard(gLock);
    if (!gLists.Groups) return false;
    indexes.Group = gLists.Groups->IndexOf(group);
    if (indexes.Group < 0) {
        auto list = std::make_unique<TAPIList>();
        // The unique_ptr keeps the list until AddObject has returned, so an exception there does
        // not leak it; afterwards the group entry owns it.
        indexes.Group = gLists.Groups->AddObject(group, list.get());
        list.release();
    }
    indexes.Type = IndexOrAdd(*gLists.TypeNames, type);
    indexes.Api = IndexOrAdd(*gLists.ApiNames, api);
    return true;
}

bool AddResourceCodeBlock(const void* block) {
    TReentrantGuard guard(gLock);
    if (!gLists.CodeBlocks) return false;
    gLists.CodeBlocks->Add(const_cast<void*>(block));
    return true;
}

void ResourceAPIHandler(std::uintptr_t result, int groupIndex, int typeIndex, int apiIndex, const void* frame,
                        const std::uintptr_t* params, int paramsCount, int handleParamIndex, bool isAlloc) {
    // A call that comes back from inside the handler (its lists' memory) is
    // ignored before anything else happens on this thread.
    if (!gListsCreated || !gTracking || gLock.HeldByThisThread()) return;
    if (!isAlloc) {
        TakeOut(groupIndex, result, params, paramsCount, handleParamIndex, nullptr);
        return;
    }
    // The call stack of an acquiring call, taken before the lock (see Insert).
    TCallStackArray callStack{};
    // Only the trace depends on this option; with it off the handle is still recorded, with an
    // empty stack.
    const bool traced = Has(loResCatchLeaks) && gPlatform.TraceStack;
    if (traced) gPlatform.TraceStack(callStack, frame, Has(loResRAWStackTrace));
    TReentrantGuard guard(gLock);
    // Tested once more under the lock, as tracking may have ended during the trace or the wait.
    if (gLock.Depth() > 1 || !gTracking) return;
    TAPIList* list = GroupList(groupIndex);
    std::uintptr_t handle = 0;
    if (!list || !HandleOf(result, params, paramsCount, handleParamIndex, true, handle)) return;
    list->Add(handle, apiIndex, typeIndex, traced ? &callStack : nullptr, params, paramsCount);
}

// Takes a handle out ahead of the call that releases it; PutBackResourceHandle restores it if need
// be. Were the item still listed when another thread acquired the same handle value, Add would
// keep the old record and lose the new one.
TTakenResource TakeResourceHandle(int groupIndex, const std::uintptr_t* params, int paramsCount,
                                  int handleParamIndex) {
    TTakenResource taken;
    taken.Group = groupIndex;
    // A handle that the call returns is known only afterwards.
    if (handleParamIndex < -1 || !gListsCreated || !gTracking || gLock.HeldByThisThread()) return taken;
    // The result of 0 is a mere filler: for a releasing call with an index of -1 or above,
    // HandleOf reads the handle from the parameters.
    taken.Taken = TakeOut(groupIndex, 0, params, paramsCount, handleParamIndex, &taken.Item);
    return taken;
}

void PutBackResourceHandle(const TTakenResource& taken) {
    if (!taken.Taken) return;
    TReentrantGuard guard(gLock);
    TAPIList* list = GroupList(taken.Group);
    if (!list) return;
    const TAPIItem& item = taken.Item;
    // If the handle has been recorded again in the meantime, Add leaves that newer record alone.
    list->Add(item.Handle, item.ApiIndex, item.TypeIndex, &item.CallStack, item.Params, item.ParamsCount);
}

// Builds the report line with each parameter at full pointer width. In a 32-bit process, type
// File, API CreateFileW and parameters 16 and 0 give "File - API: CreateFileW($00000010,
// $00000000)"; a 64-bit process prints 16 digits each.
std::u16string ResourceLeakText(std::u16string_view typeName, std::u16string_view apiName, const TAPIItem& item) {
    std::u16string text(typeName);
    text += u" - API: ";
    text += apiName;
    if (item.ParamsCount == 0) return text;
    text += u'(';
    const int shown = std::min<int>(item.ParamsCount, kApiParamsMax);
    for (int i = 0; i < shown; ++i) {
        if (i > 0) text += u", ";
        text += u'$';
        for (int shift = static_cast<int>(8 * sizeof(std::uintptr_t)) - 4; shift >= 0; shift -= 4)
            text += u"0123456789ABCDEF"[(item.Params[i] >> shift) & 15];
    }
    text += u')';
    return text;
}

// Reports and frees group by group, holding the lock throughout, so watched calls made by the
// hooks on this thread are ignored by the handler. The group entries remain but without lists, so
// later calls record nothing in them and a second check finds no items.
void CheckResourceLeaks() {
    TReentrantGuard guard(gLock);
    if (!gLists.Groups) return;
    // Names the stage reached, for the message shown if an exception ends the check.
    std::u16string_view step = u"Init";
    try {
        // Cleared during the check, so acquiring calls on other threads skip their stack traces.
        SetOption(loResCatchLeaks, false);
        LibraryShuttingDown = false;
        bool reported = false;
        for (std::int32_t g = 0; g < gLists.Groups->Count(); ++g) {
            step = u"GetCategory";
            auto* list = static_cast<TAPIList*>(gLists.Groups->GetObject(g));
            step = u"EnumItems";
            for (std::int32_t i = 0; list && i < list->Count(); ++i) {
                const TResLeakFoundProc found = ResLeakFoundHook.load();
                // Without a hook nothing is reported, but the group's list is still freed below.
                if (!found) continue;
                // The begin hook runs once, just before the first leak; a check without leaks
                // calls neither begin nor end.
                if (!reported) {
                    reported = true;
                    if (const TResLeaksBeginProc begin = ResLeaksBeginHook.load()) begin();
                }
                const TAPIItem& item = *list->Item(i);
                // An index without a registered name gives an empty text, so the leak is still
                // reported.
                const UnicodeString typeName = item.TypeIndex < gLists.TypeNames->Count()
                                                   ? gLists.TypeNames->Get(item.TypeIndex)
                                                   : UnicodeString();
                const UnicodeString apiName = item.ApiIndex < gLists.ApiNames->Count()
                                                  ? gLists.ApiNames->Get(item.ApiIndex)
                                                  : UnicodeString();
                TCallStackArray stack;
                std::memcpy(stack, item.CallStack, sizeof stack);
                found(ResourceLeakText(typeName, apiName, item), typeName, gLists.Groups->Get(g), apiName, stack);
            }
            step = u"FreeAPIList";
            // Detached before the delete, or FreeResourceLists would delete the same list again.
            gLists.Groups->PutObject(g, nullptr);
            delete list;
        }
        if (reported)
            if (const TResLeaksEndProc end = ResLeaksEndHook.load()) end();
    } catch (...) {
        // The exception goes no further than this. Groups not yet reached keep their lists until
        // FreeResourceLists.
        if (gPlatform.ShowBox)
            gPlatform.ShowBox(u"Error in EResLeaks", u"Error in EResLeaks \"" + std::u16string(step) + u"\" section.");
    }
    LibraryShuttingDown = true;
    SetOption(loResCatchLeaks, true);
}

}  // namespace tolvane::errorreport
