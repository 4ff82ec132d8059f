// A memory-leak filter installed over a malloc-based previous manager that
// holds freed blocks back until the test ends (so that reading a freed
// header is no use of freed memory), with a synthetic call stack per
// request and a recording error hook.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <vector>

#include "EMemLeaksCheck.h"
#include "EMemLeaksFilter.h"

namespace tolvane::errorreport::testing {

inline constexpr std::uintptr_t kOwnModule = 0x51A00000;

struct TRecordedError {
    void* P;
    TBlockType Type;
    std::string Info;
    std::int64_t Size;
    std::uint8_t Code;
};

struct TFixtureState {
    std::mutex Lock;
    std::vector<void*> Held;       // freed by the previous manager, released at the end
    std::map<void*, std::size_t> Live;  // handed out by the previous manager, with sizes
    int PreviousFrees = 0;
    bool FailNext = false;
    std::vector<TRecordedError> Errors;
    std::vector<std::u16string> DebugLines;
    std::uintptr_t NextStack[kCallStackDepth]{};
    bool NextIsObject = false;
    // Called once a block is back with the manager (outside its lock): what
    // another thread would do that got the same address at once.
    void (*AfterFree)(void* block) = nullptr;
};
inline TFixtureState* gFixture = nullptr;
inline constexpr std::size_t kHeldPrefix = 16;

inline void* TOLVANE_MMCALL HeldGetMem(NativeInt size) {
    std::lock_guard lock(gFixture->Lock);
    if (gFixture->FailNext) {
        gFixture->FailNext = false;
        return nullptr;
    }
    // Like a real heap, the manager keeps a header of its own before each
    // block, which the filter may read to recognise a foreign block, and
    // rounds the size up (so a test may write one byte past a light block).
    auto* raw = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size) + kHeldPrefix + 16));
    std::memset(raw, 0, kHeldPrefix);
    void* p = raw + kHeldPrefix;
    gFixture->Live[p] = static_cast<std::size_t>(size);
    return p;
}
inline void* TOLVANE_MMCALL HeldAllocMem(NativeInt size) {
    void* p = HeldGetMem(size);
    if (p) std::memset(p, 0, static_cast<std::size_t>(size));
    return p;
}
inline int TOLVANE_MMCALL HeldFreeMem(void* p) {
    {
        std::lock_guard lock(gFixture->Lock);
        ++gFixture->PreviousFrees;
        if (gFixture->Live.erase(p) == 0) return 1;  // not a block of this manager
        gFixture->Held.push_back(p);
    }
    if (gFixture->AfterFree) gFixture->AfterFree(p);
    return 0;
}
inline void* TOLVANE_MMCALL HeldReallocMem(void* p, NativeInt size) {
    std::size_t oldSize;
    {
        std::lock_guard lock(gFixture->Lock);
        if (gFixture->FailNext) {
            gFixture->FailNext = false;
            return nullptr;
        }
        const auto it = gFixture->Live.find(p);
        if (it == gFixture->Live.end()) return nullptr;
        oldSize = it->second;
    }
    // Always moves, so that the moved path is the one tested.
    void* q = HeldGetMem(size);
    std::memcpy(q, p, std::min(oldSize, static_cast<std::size_t>(size)));
    HeldFreeMem(p);
    --gFixture->PreviousFrees;
    return q;
}

// Per-thread statistics counters kept as a platform keeps them: the
// thread's own value, and a watch that hands them back when the thread
// ends. With RefuseCountersWatch set no thread end can be watched.
inline std::atomic<bool> gRefuseCountersWatch{false};
inline thread_local void* tThreadCounters = nullptr;
struct TThreadCountersWatch {
    void* Counters = nullptr;
    ~TThreadCountersWatch() {
        if (Counters) ThreadCountersEnded(Counters);
    }
};
inline thread_local TThreadCountersWatch tThreadCountersWatch;

inline void* ThreadCounters() { return tThreadCounters; }
inline bool SetThreadCounters(void* counters, bool watchEnd) {
    if (watchEnd) {
        if (gRefuseCountersWatch) return false;
        tThreadCountersWatch.Counters = counters;
    }
    tThreadCounters = counters;
    return true;
}

inline void RecordError(void* p, TBlockType type, const char* info, std::int64_t size, const std::uintptr_t*,
                        const void*, std::uint8_t code) {
    gFixture->Errors.push_back({p, type, info ? std::string(info, strnlen(info, kInfoLength)) : std::string(), size,
                                code});
}

class MemLeaksFixture : public ::testing::Test {
protected:
    void SetUp() override {
        gFixture = &state_;
        TMemLeaksPlatform platform;
        platform.OwnModule = kOwnModule;
        platform.TraceStack = [](std::uintptr_t* stack, const void*, bool) {
            std::memcpy(stack, gFixture->NextStack, sizeof(TCallStackArray));
        };
        platform.DebugOutput = [](std::u16string_view text) { gFixture->DebugLines.emplace_back(text); };
        platform.ObjectRequest = [] { return gFixture->NextIsObject; };
        platform.ThreadCounters = &ThreadCounters;
        platform.SetThreadCounters = &SetThreadCounters;
        SetMemLeaksPlatform(platform);
        SetPreviousMemoryManager({&HeldGetMem, &HeldFreeMem, &HeldReallocMem, &HeldAllocMem, nullptr, nullptr});
        GetMemoryManager(saved_);
        SetMemoryManager(LeaksFilterRecord());
        TLeakOptions options;
        options.Set(loCatchLeaks, true);
        options.Set(loCatchLeaksExceptions, true);
        SetLeakOptions(options);
        EnableMemoryLeakTracking();
        ResetLeaksStatistics();
        MemLeaksErrorHook = &RecordError;
        SetStack(0x401000);
    }
    void TearDown() override {
        ClearAllocatedList();
        SetMemoryManager(saved_);
        MemLeaksErrorHook = nullptr;
        gRefuseCountersWatch = false;
        MemLeaksMaxCount = 100;
        LeaksBeginHook = nullptr;
        LeakFoundHook = nullptr;
        LeaksEndHook = nullptr;
        LeakDescriptionHook = nullptr;
        SetLeakOptions({});
        for (void* p : state_.Held) std::free(static_cast<std::uint8_t*>(p) - kHeldPrefix);
        for (const auto& [p, size] : state_.Live) std::free(static_cast<std::uint8_t*>(p) - kHeldPrefix);
        gFixture = nullptr;
    }
    // The stack the next request records: Base, Base+1, ... (Depth entries).
    static void SetStack(std::uintptr_t base, int depth = 8) {
        std::memset(gFixture->NextStack, 0, sizeof gFixture->NextStack);
        for (int i = 0; i < depth; ++i) gFixture->NextStack[i] = base + static_cast<std::uintptr_t>(i) * 0x10;
    }
    static void SetOption(int bit, bool on) {
        TLeakOptions options = LeakOptions();
        options.Set(bit, on);
        SetLeakOptions(options);
    }
    // The listed blocks apart from the expected-leak list's own two.
    static std::vector<TFullHeader*> ListedBlocks() {
        std::vector<TFullHeader*> out;
        for (TFullHeader* h = FirstAllocatedBlock(); h; h = h->Next)
            if (UserPointer(h) != ExpectedLeakListObject() && UserPointer(h) != ExpectedLeakListArray())
                out.push_back(h);
        return out;
    }

    TFixtureState state_;
    TMemoryManager saved_{};
};

}  // namespace tolvane::errorreport::testing
