#include "ExceptionLog7Bootstrap.h"

#include <memory>

#include "ECallStack.h"
#include "EConfigWin.h"
#include "EDLLs.h"
#include "EExceptionHookWin.h"
#include "EInternalDebug.h"
#include "ELowLevelModules.h"
#include "EMemLeaks.h"
#include "EMemLeaksCheck.h"
#include "EModules.h"
#include "EResLeaks.h"
#include "EResLeaksLists.h"
#include "EThreadsManager.h"
#include "ETools.h"
#include "ETypes.h"
#include "ExceptionLog7Win.h"

namespace tolvane::errorreport {

namespace {

std::atomic<bool> gStarted{false};
std::atomic<TPanicProc> gPreviousPanic{nullptr};

// Panic: nothing of the facility may run any more, leak tracking included.
void BootstrapPanic() {
    if (TPanicProc previous = gPreviousPanic.load()) previous();
    EnterPanicMode();
    DisableMemoryLeakTracking();
    DisableResourceLeakTracking();
    SetHandlingActive(false);
}

// Whether the memory filter keeps data with a block: only then can an
// exception object carry its information object.
bool FilterStoresBlockData() {
    const auto probe = std::make_unique<std::uint64_t>(0);
    int marker = 0;
    if (!SetBlockData(probe.get(), &marker)) return false;
    const bool stored = GetBlockData(probe.get()) == &marker;
    SetBlockData(probe.get(), nullptr);
    return stored;
}

// Steps 1 to 16 of the start while the module has options; a failure
// passes on (the leak configuration runs before it does).
void StartWithOptions(TEmberModuleOptions& options) {
    if (TEmberModulesListEx* list = CurrentModulesList()) list->Refresh(false);
    SetCaptureOnlyModuleExceptions(options.GetBool(u"csoCaptureOnlyModuleExceptions"));
    MarkHandlingStarted();
    InternalErrorReportHook.store(&FullInternalErrorReport);
    DefaultStackTracingMethods = options.GetUnsigned(u"csoAllowedRenderMethods");
    DefaultStackListClass = StackListKindForMethods(DefaultStackTracingMethods);
    ConfigureDebugHelp(options);

    const HMODULE module = ThisModuleHandle();
    if (DevelopmentEnvironmentFlag.load() == 1 || !ModuleHasELData(module, GetModuleFilePath(module))) {
        SetHandlingActive(false);
        return;
    }
    gStarted.store(true);
    InstallLeakHandlers();
    // The runtime's run-time errors show no box of their own (RunError).
    TExceptionHookSettings settings;
    settings.PassUnhandled = options.GetBool(u"WERPassThroughUnhandled");
    settings.PassUnexpected = options.GetBool(u"WERPassThroughUnexpected");
    settings.UseLowLevel = options.ReadOptionBool(u"UseLowLevel", true);
    InitExceptionHooks(settings);
    if (auto initFreeze = BootstrapParts.InitCheckFreeze.load()) initFreeze(GetCurrentThreadId());
    SetDefaultThreadState(true);
    // The calling (main) thread's caches, made now rather than inside a handler.
    IsHandlingActiveInCurrentThread();
    GetThreadData(0);
    SetHandlingActive(options.GetBool(u"ActivateEmberLog"));
    SetDefaultThreadState(options.GetBool(u"DefaultThreadState"));
}

void ConfigureLeaks(TEmberModuleOptions* options) {
    const bool started = gStarted.load();
    if (started && options) MemLeaksMaxCount.store(options->GetInt(u"loMaxLeaks"));
    const TLeakOptions set = BootstrapLeakOptions(started, options);
    ActivateMemoryLeakCheck(set);
    ActivateResourceLeakCheck(set);
}

}  // namespace

bool IsBootstrapStarted() noexcept { return gStarted.load(); }

void ConfigureDebugHelp(TEmberModuleOptions& options) {
    if (DbgHelpPath().empty()) {
        std::u16string path = options.GetString(u"DbgHelpDLL");
        if (path.empty()) {
            // A value anybody may write: only a full path, never a search.
            std::u16string value = ReadRegistryValue(HKEY_CURRENT_USER, kEmberLogRegistryKey, u"DbgHelpPath", u"");
            if (IsAbsolutePath(value)) path = std::move(value);
        }
        SetDbgHelpPath(path);
    }
    // The debug-help library (Microsoft's): the handle, nil without a path.
    const HMODULE library = DbgHelpHandle();
    if (InternalDebugOn()) {
        TraceDebug(u"LibMSDebug");
        try {
            DumpPointer(library);
        } catch (...) {
        }
    }
}

TLeakOptions BootstrapLeakOptions(bool started, TEmberModuleOptions* options) {
    TLeakOptions set;
    if (!started || !options) return set;
    if (IsHandlingActiveInCurrentThread()) {
        LeakCheckOptionSet all;
        options->GetLeakCheckOptions(all);
        std::copy(std::begin(all.Bytes), std::end(all.Bytes), set.Bytes.begin());
    } else {
        set.Set(loShareMM, options->GetBool(u"loShareMM"));
        set.Set(loAttemptToUseSharedMM, options->GetBool(u"loAttemptToUseSharedMM"));
    }
    return set;
}

void SetExceptionMode(TExceptionManager* manager) {
    if (!manager) return;
    manager->SetMode(FilterStoresBlockData() ? TExceptionNotifyMode::emFull : TExceptionNotifyMode::emD2009);
    // Threads of the thread registry already run under the hooks' wrapper
    // (EExceptionHook), which hands what escapes them to the manager.
    TEmberModuleOptions* options = GetModuleOptions(ThisModuleHandle());
    manager->SetDeferredCallStacks(options ? options->ReadOptionBool(u"DeferredCallStacks", true) : true);
    if (!options || options->ReadOptionBool(u"UseLowLevel", true)) manager->HookSafeCallRoutine();
}

void ExceptionLog7Start() {
    gPreviousPanic.store(PanicHook.exchange(&BootstrapPanic));
    // The options of a module come from its entry in the process-wide list.
    CurrentModulesList();
    TEmberModuleOptions* options = GetModuleOptions(ThisModuleHandle());
    TraceDebug(options ? u"EmberLogOptions(CurrentInstance) <> nil" : u"EmberLogOptions(CurrentInstance) = nil");
    try {
        if (options) StartWithOptions(*options);
    } catch (...) {
        ConfigureLeaks(options);
        throw;
    }
    ConfigureLeaks(options);
    if (gStarted.load() && options) {
        if (TThreadsManager* threads = ThreadsManager.load())
            threads->InstallThreadHooks(options->ReadOptionBool(u"UseLowLevel", true));
        SetExceptionMode(GetExceptionManager());
    }
    // The facility has started: from here on an exception is no start-up
    // exception unless it comes out of a later unit's start step.
    InInitialization = false;
}

void ExceptionLog7Stop() {
    if (gStarted.load()) {
        if (auto doneFreeze = BootstrapParts.DoneCheckFreeze.load()) doneFreeze();
        DoneExceptionHooks();
        if (IsHandlingActiveInCurrentThread()) SetHandlingActive(IsEmberLogActiveInThread(GetCurrentThreadId()));
    }
    PanicHook.store(gPreviousPanic.exchange(nullptr));
}

}  // namespace tolvane::errorreport
