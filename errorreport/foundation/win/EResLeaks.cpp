#include "EResLeaks.h"

#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "EAppType.h"
#include "EHook.h"
#include "ELowLevelModules.h"
#include "ELowLevelStack.h"
#include "EMemLeaks.h"
#include "Exception.h"

namespace tolvane::errorreport {

namespace {

// One registration joined to a wrapper: the handler's arguments. Its fields
// are written before Active is set.
struct TRegistration {
    std::atomic<bool> Active{false};
    int Group = -1;
    int Type = -1;
    int Api = -1;
    int HandleParam = -1;
    std::uintptr_t FailValue = 0;
    std::uint8_t Kind = 1;
};

// A watched call's wrapper state: the real function, and the releasing
// and acquiring registrations (the releasing side runs first, so that a
// block that HeapReAlloc kept in place stays held).
struct TWrapperState {
    std::atomic<void*> Real{nullptr};
    std::atomic<bool> InForce{false};
    TRegistration Release;
    TRegistration Acquire;
};

template <class T>
std::uintptr_t Word(T value) noexcept {
    if constexpr (std::is_pointer_v<T>) return reinterpret_cast<std::uintptr_t>(value);
    else return static_cast<std::uintptr_t>(value);
}

// Whether a registration's handler runs for Result: kind 2 only on the
// failure value, the others on any other value.
bool Succeeded(const TRegistration& registration, std::uintptr_t result) noexcept {
    const bool failed = result == registration.FailValue;
    return registration.Kind == 2 ? failed : !failed;
}

// A releasing call's handle leaves its list before the real function gives
// it back to the system (see TTakenResource); the thread's last error stays
// what the caller left.
TTakenResource TakeReleased(TWrapperState& state, const std::uintptr_t* params, int count) noexcept {
    TRegistration& registration = state.Release;
    if (!registration.Active.load(std::memory_order_acquire)) return {};
    const DWORD lastError = GetLastError();
    TTakenResource taken;
    try {
        taken = TakeResourceHandle(registration.Group, params, count, registration.HandleParam);
    } catch (...) {
        // A watched call reaches the real function whatever the bookkeeping met.
    }
    SetLastError(lastError);
    return taken;
}

// Runs the registrations of a wrapper after the real call: a failed release
// puts its taken item back, a release of the returned handle drops it now,
// an acquisition records its handle. The thread's last error stays what the
// real function left.
void Dispatch(TWrapperState& state, const TTakenResource& taken, std::uintptr_t result,
              const std::uintptr_t* params, int count, const void* frame) noexcept {
    const DWORD lastError = GetLastError();
    try {
        const TRegistration& release = state.Release;
        if (taken.Taken && !Succeeded(release, result)) PutBackResourceHandle(taken);
        if (release.Active.load(std::memory_order_acquire) && release.HandleParam < -1 && Succeeded(release, result))
            ResourceAPIHandler(result, release.Group, release.Type, release.Api, frame, params, count,
                               release.HandleParam, false);
    } catch (...) {
        // A watched call returns its result whatever the bookkeeping met.
    }
    try {
        const TRegistration& acquire = state.Acquire;
        if (acquire.Active.load(std::memory_order_acquire) && Succeeded(acquire, result))
            ResourceAPIHandler(result, acquire.Group, acquire.Type, acquire.Api, frame, params, count,
                               acquire.HandleParam, true);
    } catch (...) {
        // Likewise for the acquisition.
    }
    SetLastError(lastError);
}

// The typed wrapper of one watched call: a released handle leaves its list,
// the caller's parameters go to the real function, then the result,
// parameters and frame to the handler.
template <TWrapperState& State, class R, class... A>
__attribute__((noinline)) R WINAPI Watched(A... args) {
    using TFunction = R(WINAPI*)(A...);
    const auto real = reinterpret_cast<TFunction>(State.Real.load(std::memory_order_acquire));
    const std::uintptr_t params[] = {Word(args)...};
    constexpr int count = static_cast<int>(sizeof...(A));
    const TTakenResource taken = TakeReleased(State, params, count);
    const R result = real(args...);
    Dispatch(State, taken, Word(result), params, count, __builtin_frame_address(0));
    return result;
}

constinit TWrapperState gHeapCreate, gHeapDestroy, gHeapAlloc, gHeapReAlloc, gHeapFree, gHeapLock, gHeapUnlock,
    gCreateCompatibleDC, gCreateDCA, gCreateDCW, gCreateICA, gCreateICW, gDeleteDC, gGetDC, gReleaseDC;

struct TWrapper {
    std::u16string_view Name;
    int ParamsCount;
    void* Code;
    TWrapperState* State;
};

template <class F>
void* Code(F* function) noexcept {
    return reinterpret_cast<void*>(function);
}

// The wrappers (made on first use: the unit starts before the program's
// dynamic initialisation).
std::span<const TWrapper> Wrappers() noexcept {
    static const TWrapper wrappers[] = {
        {u"HeapCreate", 3, Code(&Watched<gHeapCreate, HANDLE, DWORD, SIZE_T, SIZE_T>), &gHeapCreate},
        {u"HeapDestroy", 1, Code(&Watched<gHeapDestroy, BOOL, HANDLE>), &gHeapDestroy},
        {u"HeapAlloc", 3, Code(&Watched<gHeapAlloc, LPVOID, HANDLE, DWORD, SIZE_T>), &gHeapAlloc},
        {u"HeapReAlloc", 4, Code(&Watched<gHeapReAlloc, LPVOID, HANDLE, DWORD, LPVOID, SIZE_T>), &gHeapReAlloc},
        {u"HeapFree", 3, Code(&Watched<gHeapFree, BOOL, HANDLE, DWORD, LPVOID>), &gHeapFree},
        {u"HeapLock", 1, Code(&Watched<gHeapLock, BOOL, HANDLE>), &gHeapLock},
        {u"HeapUnlock", 1, Code(&Watched<gHeapUnlock, BOOL, HANDLE>), &gHeapUnlock},
        {u"CreateCompatibleDC", 1, Code(&Watched<gCreateCompatibleDC, HDC, HDC>), &gCreateCompatibleDC},
        {u"CreateDCA", 4, Code(&Watched<gCreateDCA, HDC, LPCSTR, LPCSTR, LPCSTR, const DEVMODEA*>), &gCreateDCA},
        {u"CreateDCW", 4, Code(&Watched<gCreateDCW, HDC, LPCWSTR, LPCWSTR, LPCWSTR, const DEVMODEW*>), &gCreateDCW},
        {u"CreateICA", 4, Code(&Watched<gCreateICA, HDC, LPCSTR, LPCSTR, LPCSTR, const DEVMODEA*>), &gCreateICA},
        {u"CreateICW", 4, Code(&Watched<gCreateICW, HDC, LPCWSTR, LPCWSTR, LPCWSTR, const DEVMODEW*>), &gCreateICW},
        {u"DeleteDC", 1, Code(&Watched<gDeleteDC, BOOL, HDC>), &gDeleteDC},
        {u"GetDC", 1, Code(&Watched<gGetDC, HDC, HWND>), &gGetDC},
        {u"ReleaseDC", 2, Code(&Watched<gReleaseDC, int, HWND, HDC>), &gReleaseDC},
    };
    return wrappers;
}

// Each wrapper has the type of the call it stands for.
static_assert(std::is_same_v<decltype(&Watched<gHeapCreate, HANDLE, DWORD, SIZE_T, SIZE_T>), decltype(&HeapCreate)>);
static_assert(std::is_same_v<decltype(&Watched<gHeapReAlloc, LPVOID, HANDLE, DWORD, LPVOID, SIZE_T>),
                             decltype(&HeapReAlloc)>);
static_assert(std::is_same_v<decltype(&Watched<gCreateDCW, HDC, LPCWSTR, LPCWSTR, LPCWSTR, const DEVMODEW*>),
                             decltype(&CreateDCW)>);
static_assert(std::is_same_v<decltype(&Watched<gReleaseDC, int, HWND, HDC>), decltype(&ReleaseDC)>);

const TWrapper* FindWrapper(std::u16string_view name) noexcept {
    for (const TWrapper& wrapper : Wrappers())
        if (wrapper.Name == name) return &wrapper;
    return nullptr;
}

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Step 4 of a registration: the names' indexes, the wrapper joined, and the
// executable's import slot patched when the wrapper is not there yet.
void* Register(const TWrapper& wrapper, void* procedure, std::u16string_view dllName, std::u16string_view apiName,
               std::u16string_view groupName, int handleParamIndex, const void* failValue, std::uint8_t kind,
               bool isAlloc, std::u16string_view typeName) {
    TResourceIndexes indexes;
    if (!RegisterResourceNames(groupName, typeName, apiName, indexes)) return nullptr;
    TWrapperState& state = *wrapper.State;
    TRegistration& registration = isAlloc ? state.Acquire : state.Release;
    registration.Active.store(false, std::memory_order_release);
    registration.Group = indexes.Group;
    registration.Type = indexes.Type;
    registration.Api = indexes.Api;
    registration.HandleParam = handleParamIndex;
    registration.FailValue = reinterpret_cast<std::uintptr_t>(failValue);
    registration.Kind = kind;
    registration.Active.store(true, std::memory_order_release);
    if (state.InForce) {
        SetLastError(ERROR_SUCCESS);
        return state.Real.load();
    }
    state.Real.store(procedure, std::memory_order_release);
    const std::u16string executable[] = {ModuleFileName(MainModuleHandle())};
    void* original = nullptr;
    if (SetDLLProcedureHook(executable, dllName, original, wrapper.Code, Narrow(apiName).c_str())) {
        state.InForce = true;
        AddResourceCodeBlock(wrapper.Code);
    } else {
        const DWORD error = GetLastError();
        registration.Active.store(false, std::memory_order_release);
        SetLastError(error);
    }
    return original;
}

void InstallPlatform() {
    TResLeaksPlatform platform;
    platform.TraceStack = &TraceLeaksStack;
    platform.ShowBox = [](std::u16string_view caption, std::u16string_view text) {
        LowLevelMessageBox(text, caption, MB_ICONERROR, nullptr);
    };
    SetResLeaksPlatform(platform);
}

void RegisterWatchedCalls() {
    for (const TWatchedCall& call : kWatchedCalls)
        HookWin32API(call.Library, call.Call, call.Group, call.HandleParam, nullptr, 1, call.IsAlloc, call.ParamsCount,
                     call.Group);
}

[[noreturn]] void FatalResLeaksError(std::u16string_view text) {
    FatalLeaksUnitError(u"EmberLog: EResLeaks unit error.", text);
}

// Memory-leak tracking is paused for the start step (the lists made there
// carry light headers) and then put back as it was.
class TMemoryTrackingPause {
public:
    TMemoryTrackingPause() noexcept : wasOn_(MemoryLeakTrackingEnabled()) { DisableMemoryLeakTracking(); }
    ~TMemoryTrackingPause() {
        if (wasOn_) EnableMemoryLeakTracking();
    }
    TMemoryTrackingPause(const TMemoryTrackingPause&) = delete;
    TMemoryTrackingPause& operator=(const TMemoryTrackingPause&) = delete;

private:
    bool wasOn_;
};

}  // namespace

void* HookWin32API(std::u16string_view dllName, std::u16string_view apiName, std::u16string_view groupName,
                   int handleParamIndex, const void* failValue, std::uint8_t kind, bool isAlloc, int paramsCount,
                   std::u16string_view typeName) noexcept {
    try {
        if (failValue != nullptr && kind != 1 && kind != 2) AssertionFailure(u"EResLeaks", 793);
        if ((kind == 3 || kind == 4) && handleParamIndex < 0) AssertionFailure(u"EResLeaks", 796);
        if (!isAlloc && handleParamIndex < 0 && handleParamIndex != -2) AssertionFailure(u"EResLeaks", 799);
        SetLastError(ERROR_BAD_ENVIRONMENT);
        if (!ResourceListsExist()) return nullptr;
        const std::u16string library(dllName);
        const HMODULE module = LoaderModuleHandle(Wide(library));
        void* procedure =
            module ? reinterpret_cast<void*>(LoaderProcAddress(module, Narrow(apiName).c_str())) : nullptr;
        if (!module) {
            SetLastError(ERROR_BAD_ENVIRONMENT);
            return nullptr;
        }
        if (procedure) {
            const TWrapper* wrapper = FindWrapper(apiName);
            if (!wrapper) {
                SetLastError(ERROR_INVALID_FUNCTION);
                return nullptr;
            }
            if (wrapper->ParamsCount != paramsCount) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            return Register(*wrapper, procedure, dllName, apiName, groupName, handleParamIndex, failValue, kind,
                            isAlloc, typeName);
        }
        if (!apiName.empty() && (apiName.back() == u'A' || apiName.back() == u'W')) {
            SetLastError(ERROR_BAD_ENVIRONMENT);
            return nullptr;
        }
        const std::u16string name(apiName);
        HookWin32API(dllName, name + u"A", groupName, handleParamIndex, failValue, kind, isAlloc, paramsCount,
                     typeName);
        return HookWin32API(dllName, name + u"W", groupName, handleParamIndex, failValue, kind, isAlloc, paramsCount,
                            typeName);
    } catch (...) {
        try {
            LowLevelDebugOutput(u"HookWin32API failed for " + std::u16string(apiName));
        } catch (...) {
        }
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
}

void ActivateResourceLeakCheck(const TLeakOptions& stored) {
    if (RunsInsideIDE()) return;
    try {
        TLeakOptions options = stored;
        SetResLeaksOptions(options);
        // The command line is read only when its switches count (a library
        // starts under the loader lock).
        const std::vector<std::u16string> parameters =
            options.Has(loResAllowManualOverride) ? LeakSwitchParameters() : std::vector<std::u16string>{};
        const bool catchLeaks = DecideCatchResourceLeaks(options, parameters, DebuggerAttached());
        options.Set(loResCatchLeaks, catchLeaks);
        SetResLeaksOptions(options);
        if (catchLeaks) {
            if (!ResourceListsCreated()) {
                CreateResourceLists();
                RegisterWatchedCalls();
                SetResourceListsCreated();
            }
            // The facility is linked into each module: no runtime packages.
            EnableResourceLeakTracking();
        } else {
            DisableResourceLeakTracking();
            FreeResourceLists();
        }
    } catch (...) {
        FatalResLeaksError(u"Error in EResLeaks.ActivateMemoryLeakCheck.");
    }
}

void DoResLeaksBeginCheck() {
    try {
        if (const TResLeaksCheckProc hook = ResLeaksBeginCheckHook.exchange(nullptr)) hook();
    } catch (...) {
        FatalResLeaksError(u"Error in EResLeaks.DoResLeaksBeginCheck.");
    }
}

void DoResLeaksEndCheck() {
    try {
        if (const TResLeaksCheckProc hook = ResLeaksEndCheckHook.exchange(nullptr)) hook();
    } catch (...) {
        FatalResLeaksError(u"Error in EResLeaks.DoResLeaksEndCheck.");
    }
}

void EResLeaksStart() {
    const TMemoryTrackingPause pause;
    try {
        InstallPlatform();
        TStoredLeakOptions stored = ReadResourceLeakOptions(ModuleLibraryData(ThisModuleHandle()));
        if (stored.UseMainModuleOptions && ThisModuleHandle() != MainModuleHandle())
            stored = ReadResourceLeakOptions(ModuleLibraryData(MainModuleHandle()));
        if (RunsInsideIDE()) return;
        if (stored.InstallFilter && ResourceListsCreated()) {
            LowLevelMessageBox(u"EmberLog resource filter is already installed.", u"Already installed.",
                               MB_ICONERROR, nullptr);
            return;
        }
        TLeakOptions options = stored.Options;
        if (stored.InstallFilter) {
            EnableResourceLeakTracking();
        } else {
            DisableResourceLeakTracking();
            options = {};
        }
        ActivateResourceLeakCheck(options);
    } catch (...) {
        FatalResLeaksError(u"Error in EResLeaks.Initialization.");
    }
}

void EResLeaksStop() {
    if (RunsInsideIDE()) return;
    DisableMemoryLeakTracking();
    DisableResourceLeakTracking();
    try {
        DoResLeaksBeginCheck();
        try {
            CheckResourceLeaks();
            FreeResourceLists();
        } catch (...) {
            DoResLeaksEndCheck();
            throw;
        }
        DoResLeaksEndCheck();
    } catch (...) {
        FatalResLeaksError(u"Error in EResLeaks.Finalization.");
    }
}

}  // namespace tolvane::errorreport
