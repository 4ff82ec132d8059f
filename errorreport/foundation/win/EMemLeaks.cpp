#include "EMemLeaks.h"

#include <shellapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "EAppType.h"
#include "EDLLs.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"
#include "ELowLevelUnwind.h"
#include "EStackTracing.h"
#include "MemoryManager.h"
#include "TObject.h"
#include "TlsSlot.h"

namespace tolvane::errorreport {

namespace {

constinit TTlsSlot gReentranceSlot;
constinit TTlsSlot gStackPositionSlot;
constinit TTlsSlot gObjectRequestSlot;
constinit TTlsSlot gCountersSlot;

// Set once the end watch below is given back: a thread that ends later
// keeps its statistics counters taken.
constinit std::atomic<bool> gCountersWatchClosed{false};

void WINAPI CountersThreadEnded(void* counters) {
    // FlsFree calls here on its own thread for every thread's value.
    if (!gCountersWatchClosed.load()) ThreadCountersEnded(counters);
}

// The fiber-local index whose end-of-thread call frees a thread's
// statistics counters (the runtime's manager is not involved: the system
// keeps the values). Given back with the module's static objects, so that
// no thread's end calls into an unloaded library.
class TCountersEndWatch {
public:
    constexpr TCountersEndWatch() = default;
    ~TCountersEndWatch() {
        gCountersWatchClosed = true;
        const DWORD index = index_.exchange(FLS_OUT_OF_INDEXES);
        if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
    }
    TCountersEndWatch(const TCountersEndWatch&) = delete;
    TCountersEndWatch& operator=(const TCountersEndWatch&) = delete;

    bool Watch(void* counters) noexcept {
        DWORD index = index_.load(std::memory_order_acquire);
        if (index == FLS_OUT_OF_INDEXES) {
            if (gCountersWatchClosed.load()) return false;
            const DWORD fresh = FlsAlloc(&CountersThreadEnded);
            if (fresh == FLS_OUT_OF_INDEXES) return false;
            if (index_.compare_exchange_strong(index, fresh)) index = fresh;
            else FlsFree(fresh);
        }
        return FlsSetValue(index, counters) != FALSE;
    }

private:
    std::atomic<DWORD> index_{FLS_OUT_OF_INDEXES};
};
constinit TCountersEndWatch gCountersWatch;

bool SetThreadCounters(void* counters, bool watchEnd) {
    if (watchEnd && !gCountersWatch.Watch(counters)) return false;
    return gCountersSlot.Set(counters);
}

constinit std::atomic<bool> gInstalled{false};
constinit std::atomic<bool> gShared{false};
constinit std::atomic<bool> gOwner{false};
constinit std::atomic<bool> gSharingAttempted{false};
constinit bool gPreviousSaved = false;
constinit TMemoryManager gBeforeFilter{};   // the manager in force before this unit's filter or the adopted one
constinit TMemoryManager gFilterRecord{};   // what the runtime is given
constinit TMemoryManager gPublished{};      // the record whose address other modules read
constinit std::uintptr_t gRanges[2] = {0, 0};

void Output(std::u16string_view text) {
    const std::u16string line(text);
    OutputDebugStringW(reinterpret_cast<const wchar_t*>(line.c_str()));
}

// Boxes of the unit write caption and text to the debugger output first.
void Box(std::u16string_view caption, std::u16string_view text, std::uint32_t flags) {
    Output(caption);
    Output(text);
    LowLevelMessageBox(text, caption, flags, nullptr);
}

[[noreturn]] void FatalMemLeaksError(std::u16string_view text) {
    FatalLeaksUnitError(u"EmberLog: EMemLeaks unit error.", text);
}

bool CollectLeakEntry(std::uintptr_t stackPosition, std::uintptr_t address, void* data, bool) {
    return static_cast<TLeaksStackCollector*>(data)->Add(stackPosition, address);
}


// The thread's last error, read and written in its thread block as
// GetLastError and SetLastError do, without their calls into the system
// library: the filter keeps the value around every request, so a new/delete
// pair took four such calls.
std::uint32_t ThreadLastError() noexcept {
    std::uint32_t value;
#if defined(__x86_64__)
    __asm__ volatile("movl %%gs:0x68, %0" : "=r"(value));
#elif defined(__i386__)
    __asm__ volatile("movl %%fs:0x34, %0" : "=r"(value));
#else
    value = static_cast<std::uint32_t>(GetLastError());
#endif
    return value;
}

void SetThreadLastError(std::uint32_t value) noexcept {
#if defined(__x86_64__)
    __asm__ volatile("movl %0, %%gs:0x68" : : "r"(value) : "memory");
#elif defined(__i386__)
    __asm__ volatile("movl %0, %%fs:0x34" : : "r"(value) : "memory");
#else
    SetLastError(value);
#endif
}

void SetObjectRequest(bool inside) { gObjectRequestSlot.Set(inside ? reinterpret_cast<void*>(1) : nullptr); }

void InstallPlatform() {
    MemoryRoutineBounds(gRanges[0], gRanges[1]);
    TMemLeaksPlatform platform;
    platform.OwnModule = reinterpret_cast<std::uintptr_t>(ThisModuleHandle());
    platform.TraceStack = &TraceLeaksStack;
    platform.IsReadable = &IsReadableMemory;
    platform.DebugOutput = &Output;
    platform.ObjectRequest = [] { return gObjectRequestSlot.Get() != nullptr; };
    platform.SetStackPosition = [](const void* frame) { gStackPositionSlot.SetFast(const_cast<void*>(frame)); };
    platform.ThreadId = [] { return static_cast<std::uintptr_t>(GetCurrentThreadId()); };
    platform.SaveLastError = &ThreadLastError;
    platform.RestoreLastError = &SetThreadLastError;
    platform.BeginRequest = [](const void* frame) {
        gStackPositionSlot.SetFast(const_cast<void*>(frame));
        return ThreadLastError();
    };
    platform.EndRequest = [](std::uint32_t lastError) {
        gStackPositionSlot.SetFast(nullptr);
        SetThreadLastError(lastError);
    };
    platform.ThreadCounters = [] { return gCountersSlot.GetFast(); };
    platform.SetThreadCounters = &SetThreadCounters;
    SetMemLeaksPlatform(platform);

    TMemLeaksCheckPlatform check;
    check.ClassNameOf = [](void* object) { return static_cast<TObject*>(object)->ClassName(); };
    check.CallInstructionStart = [](std::uintptr_t r) {
        return reinterpret_cast<std::uintptr_t>(GetCallInstructionStart(reinterpret_cast<const void*>(r)));
    };
    check.Decode = [](std::string_view text, std::uint16_t codePage) {
        std::u16string out;
        if (text.empty()) return out;
        const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        if (n <= 0) return out;
        out.resize(static_cast<std::size_t>(n));
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()),
                            reinterpret_cast<wchar_t*>(out.data()), n);
        return out;
    };
    check.ShowBox = [](std::u16string_view caption, std::u16string_view text) { Box(caption, text, MB_ICONERROR); };
    check.DebuggerNotifications = [] { return DebuggerAttached(); };
    SetMemLeaksCheckPlatform(check);
}


bool InModuleImage(const void* p) noexcept {
    MEMORY_BASIC_INFORMATION info{};
    return p && VirtualQuery(p, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT &&
           info.Type == MEM_IMAGE;
}

// The record a mapping of Name points to, checked: the view holds a
// pointer, and the record and its routines lie in a module image of this
// process (another process may have made the name first).
bool ReadPublishedRecord(const std::u16string& name, TMemoryManager& record) {
    const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, reinterpret_cast<const wchar_t*>(name.c_str()));
    if (!mapping) return false;
    bool ok = false;
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(view, &info, sizeof info) == sizeof info && info.RegionSize >= sizeof(void*)) {
            const TMemoryManager* published;
            std::memcpy(&published, view, sizeof published);
            if (InModuleImage(published) && IsReadableMemory(published, sizeof(TMemoryManager))) {
                record = *published;
                ok = InModuleImage(reinterpret_cast<const void*>(record.GetMem)) &&
                     InModuleImage(reinterpret_cast<const void*>(record.FreeMem)) &&
                     InModuleImage(reinterpret_cast<const void*>(record.ReallocMem)) &&
                     (!record.AllocMem || InModuleImage(reinterpret_cast<const void*>(record.AllocMem)));
            }
        }
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return ok;
}

// Creates a mapping under Name holding the published record's address; the
// handle stays open for the life of the process.
void Publish(const std::u16string& name) {
    const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(void*),
                                              reinterpret_cast<const wchar_t*>(name.c_str()));
    if (!mapping) return;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        return;
    }
    if (void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(void*))) {
        const TMemoryManager* record = &gPublished;
        std::memcpy(view, &record, sizeof record);
        UnmapViewOfFile(view);
    }
}

void Adopt(const TMemoryManager& record) {
    if (!gPreviousSaved) {
        GetMemoryManager(gBeforeFilter);
        gPreviousSaved = true;
    }
    gFilterRecord = record;
    gPublished = record;
    ClearAllocatedList();
    SetMemoryManager(gFilterRecord);
    gShared = true;
    gOwner = false;
}

void ShareMemoryManager(const TLeakOptions& options) {
    const bool publish = options.Has(loShareMM);
    const bool adopt = options.Has(loAttemptToUseSharedMM);
    if (!publish && !adopt) return;
    gSharingAttempted = true;
    // A module that holds blocks of its own cannot switch managers: its
    // blocks would reach a manager that does not know them. (Asked before
    // the names below take blocks of their own.)
    const bool canAdopt = adopt && LeaksStatistics().Blocks == 0 && GetHeapStatus().AllocatedBlocks == 0;
    const DWORD pid = GetCurrentProcessId();
    const std::u16string own = OwnMappingName(pid);
    const std::u16string other = OtherMappingName(pid);
    TMemoryManager record{};
    if (canAdopt && ReadPublishedRecord(own, record)) {
        Adopt(record);
        return;
    }
    if (canAdopt && ReadPublishedRecord(other, record)) {
        if (!record.AllocMem) {
            record.AllocMem = &LeaksFallbackAllocMem;
            record.RegisterExpectedMemoryLeak = &LeaksRegisterExpectedMemoryLeak;
            record.UnregisterExpectedMemoryLeak = &LeaksUnregisterExpectedMemoryLeak;
        }
        Adopt(record);
        Publish(own);
        gOwner = true;
        return;
    }
    if (publish) {
        gPublished = gFilterRecord;
        Publish(own);
        Publish(other);
        gShared = true;
        gOwner = true;
    }
}

void InstallMemoryFilter() {
    TMemoryManager previous;
    GetMemoryManager(previous);
    gBeforeFilter = previous;
    gPreviousSaved = true;
    SetPreviousMemoryManager(previous);
    // The call sites that the original probes have no counterpart in C++.
    ResetLeaksStatistics();
    gFilterRecord = LeaksFilterRecord();
    ObjectRequestHook = &SetObjectRequest;
    SetMemoryManager(gFilterRecord);
    gInstalled = true;
}

// After the stop step blocks of this module (or of the adopted filter) are
// still freed, by static destructors and other modules: the free and
// reallocation routines stay, so that their headers are stripped.
void RestoreAfterStop() {
    if (!gPreviousSaved) return;
    TMemoryManager after = gBeforeFilter;
    after.FreeMem = gFilterRecord.FreeMem;
    after.ReallocMem = gFilterRecord.ReallocMem;
    if (after.FreeMem && after.ReallocMem) SetMemoryManager(after);
    else SetMemoryManager(gBeforeFilter);
}

void Pin() {
    HMODULE pinned = nullptr;
    LoaderModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(&Pin), &pinned);
}

}  // namespace

const void* MemLeaksStackPosition() noexcept { return gStackPositionSlot.GetFast(); }
bool MemoryFilterInstalled() noexcept { return gInstalled; }
bool UsesSharedMemoryManager() noexcept { return gShared; }
bool OwnsSharedMemoryManager() noexcept { return gOwner; }

std::span<const std::uint8_t> ModuleLibraryData(HMODULE module) {
    const HRSRC resource = FindResourceW(module, L"ELDATA", MAKEINTRESOURCEW(10));
    if (!resource) return {};
    const HGLOBAL loaded = LoadResource(module, resource);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return {};
    return {static_cast<const std::uint8_t*>(data), SizeofResource(module, resource)};
}

TStoredLeakOptions ReadModuleLeakOptions(HMODULE module) { return ReadLeakOptions(ModuleLibraryData(module)); }

// The stack of an allocation or a watched call, from the routine's frame
// up; memory requests of the tracer itself are not traced.
void TraceLeaksStack(std::uintptr_t* stack, const void* frame, bool raw) {
    if (gReentranceSlot.Get()) return;
    gReentranceSlot.Set(reinterpret_cast<void*>(1));
    TLeaksStackCollector collector{stack};
    collector.Frame = reinterpret_cast<std::uintptr_t>(frame);
    collector.Ranges[0][0] = gRanges[0];
    collector.Ranges[0][1] = gRanges[1];
#if defined(__x86_64__)
    // The frames from the unwind tables, up to the 36 entries only: the
    // system's full capture also unwinds the frames below the program's
    // entry, which costs far more than the allocation itself.
    if (!raw)
        WalkUnwoundFrames([](void* data, std::uintptr_t position, std::uintptr_t address) {
            return static_cast<TLeaksStackCollector*>(data)->Add(position, address);
        }, &collector);
    else
#endif
        RunStackTracerWith(raw ? 2 : 1, nullptr, frame, CurrentStackTop(), &collector, &CollectLeakEntry);
    gReentranceSlot.Set(nullptr);
}

std::vector<std::u16string> LeakSwitchParameters() {
    std::vector<std::u16string> out;
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments) return out;
    for (int i = 1; i < count; ++i) out.emplace_back(reinterpret_cast<const char16_t*>(arguments[i]));
    LocalFree(arguments);
    return out;
}

void FatalLeaksUnitError(std::u16string_view caption, std::u16string_view text) {
    Output(text);
    LowLevelMessageBox(text, caption, MB_TASKMODAL | MB_TOPMOST | MB_SERVICE_NOTIFICATION | MB_ICONERROR, nullptr);
    ExitProcess(250);
}

void DoMemLeaksBeginCheck() {
    try {
        ReleaseLibraryPaths();
        if (const TMemLeaksCheckProc hook = MemLeaksBeginCheckHook.exchange(nullptr)) hook();
    } catch (...) {
        FatalMemLeaksError(u"Error in EMemLeaks.DoMemLeaksBeginCheck.");
    }
}

void DoMemLeaksEndCheck() {
    try {
        if (const TMemLeaksCheckProc hook = MemLeaksEndCheckHook.exchange(nullptr)) hook();
    } catch (...) {
        FatalMemLeaksError(u"Error in EMemLeaks.DoMemLeaksEndCheck.");
    }
}

void ActivateMemoryLeakCheck(const TLeakOptions& stored) {
    if (RunsInsideIDE()) return;
    try {
        TLeakOptions options = stored;
        SetLeakOptions(options);
        // Sharing comes first: a module adopts another's filter only while
        // it holds no block of its own, and reading the command line below
        // already allocates.
        if (!gSharingAttempted) ShareMemoryManager(options);
        // The command line is read only when its switches count (a library
        // starts under the loader lock).
        const std::vector<std::u16string> parameters =
            options.Has(loAllowManualActivation) ? LeakSwitchParameters() : std::vector<std::u16string>{};
        const bool catchLeaks = DecideCatchLeaks(options, parameters, DebuggerAttached());
        options.Set(loCatchLeaks, catchLeaks);
        SetLeakOptions(options);
        if (catchLeaks) {
            // The facility is linked into each module: no runtime packages.
            EnableMemoryLeakTracking();
        } else {
            DisableMemoryLeakTracking();
            ClearAllocatedList();
        }
        // Other modules may still free blocks through this module's filter.
        if (gOwner && ThisModuleHandle() != MainModuleHandle()) Pin();
    } catch (...) {
        FatalMemLeaksError(u"Error in EMemLeaks.ActivateMemoryLeakCheck.");
    }
}

void EMemLeaksStart() {
    try {
        InstallPlatform();
        TStoredLeakOptions stored = ReadModuleLeakOptions(ThisModuleHandle());
        if (stored.UseMainModuleOptions && ThisModuleHandle() != MainModuleHandle())
            stored = ReadModuleLeakOptions(MainModuleHandle());
        if (stored.InstallFilter) {
            if (gInstalled) {
                Box(u"Already installed.", u"EmberLog memory filter is already installed.", MB_ICONERROR);
                return;
            }
            if (GetHeapStatus().TotalAllocated > 0) {
                Box(u"Cannot install EmberLog memory filter",
                    u"EmberLog cannot install since memory has already been allocated through the default memory "
                    u"manager.\r\nEMemLeaks MUST be the first unit in your project's file,\r\notherwise memory may "
                    u"be allocated through the default memory manager before EmberLog gains control.",
                    MB_ICONERROR);
                return;
            }
            EnableMemoryLeakTracking();
            InstallMemoryFilter();
            ActivateMemoryLeakCheck(stored.Options);
        } else {
            DisableMemoryLeakTracking();
            ActivateMemoryLeakCheck({});
        }
    } catch (...) {
        FatalMemLeaksError(u"Error in EMemLeaks.Initialization.");
    }
}

void EMemLeaksStop() {
    if (RunsInsideIDE()) return;
    DisableMemoryLeakTracking();
    if (!gShared || gOwner) {
        try {
            DoMemLeaksBeginCheck();
            try {
                CheckMemoryLeaks();
                ClearAllocatedList();
            } catch (...) {
                DoMemLeaksEndCheck();
                throw;
            }
            DoMemLeaksEndCheck();
            RestoreAfterStop();
        } catch (...) {
            FatalMemLeaksError(u"Error in EMemLeaks.Finalization.");
        }
        return;
    }
    DoMemLeaksBeginCheck();
    ClearAllocatedList();
    DoMemLeaksEndCheck();
    RestoreAfterStop();
}

}  // namespace tolvane::errorreport
