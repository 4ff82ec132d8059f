// A program that raises on purpose under the exception hooks: "probe
// <action> <stage>". Stage "none" installs nothing, "hooked" only the stubs
// (they call the probe's own previous filter and terminate handler), the
// "active..." stages put the workers in with a recording target standing in
// for the exception manager. Every event the target or a previous handler
// sees is one line on the standard output; the runner checks the lines and
// the full exit code. A stage ending in "-runtime" keeps the C++ library's
// own terminate handler in place of the probe's; "active-listed" answers
// the executable-memory test for the modules loaded at the start only, as
// the exception manager's module list does; "active-stuck" reports with a
// Handle that never comes back, the overflowed thread's wait for the report
// bounded at two seconds; "active-stuck-restart" does the same after its
// Handle noted a restart for the report's end (the dialog door's, in the
// folder of the file TOLVANE_PROBE_RESTART_LOG names): the restarted
// instance writes its command line and current folder to that file and
// sets the event TOLVANE_PROBE_RESTART_EVENT names. The actions named after a
// callback fault inside a timer's callback, a hook procedure, a window's
// creation or a library's entry point (the fixture library of
// CALLBACK_FAULT_FIXTURE), where the system calls them inside guard frames
// of its own; in the "-strlen-" ones the callback's fault is inside the C
// runtime's strlen.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ApplicationException.h"
#include "CallbackFaultFixture.h"
#include "EBase.h"
#include "EBaseInternalError.h"
#include "EDialogWin.h"
#include "ECompatibilityWin.h"
#include "EExceptionHookWin.h"
#include "EHook.h"
#include "ELowLevelLockOrder.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"
#include "EThreadsManager.h"
#include "HookProbeParts.h"
#include "Exception.h"
#include "RunError.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::errorreport::probe;

const char* ThreadKind() { return GetCurrentThreadId() == MainThreadID() ? "main" : "thread"; }

// When another thread reports for the raising one: which one that is, and
// whether the stack top it names is that thread's.
std::uintptr_t gThreadStackTop[2] = {};  // main, worker
const char* ReportedFor() {
    const TReportedThread* thread = ReportedThread();
    if (thread == nullptr) return "";
    const bool main = thread->ThreadID == MainThreadID();
    const bool top = thread->StackTop == gThreadStackTop[main ? 0 : 1];
    if (main) return top ? " for main" : " for main (other stack)";
    return top ? " for thread" : " for thread (other stack)";
}
std::uintptr_t OwnStackTop() { return reinterpret_cast<std::uintptr_t>(CurrentStackTop()); }

// 1 / 0 on the x87 unit, in both operand orders (one of them divides by
// zero whichever way the assembler reads the reversed forms).
void DivideByZeroX87() {
    __asm__ volatile(
        "fld1\n\tfldz\n\tfdivp\n\tfstp %%st(0)\n\tfwait\n\t"
        "fld1\n\tfldz\n\tfdivrp\n\tfstp %%st(0)\n\tfwait" ::: "st", "memory");
}

struct TProbeInfo {
    std::uint32_t Code = 0;
};

// Stands in for the exception manager: one line per call.
class TProbeTarget : public IExceptionHookTarget {
public:
    bool FailInInfo = false;
    bool FloatInInfo = false;
    bool StuckInHandle = false;
    std::u16string RestartFolder;  // the folder of a restart noted for the report's end

    void* Info(const TRaisedException& raised, bool handled, bool respectActivation) override {
        // Fails for OS exceptions only: its own throw then gets stack
        // information like any other.
        if (FailInInfo && raised.Object == nullptr) throw EConvertError(u"probe target fails");
        if (FloatInInfo) {
            // x87 work that faults again when pending exceptions were left.
            DivideByZeroX87();
            Line("float in info done");
        }
        auto* info = new TProbeInfo;
        if (raised.Record != nullptr && raised.Object == nullptr) {
            info->Code = raised.Record->ExceptionCode;
            Line("info os %08lX %s handled=%d respect=%d%s", raised.Record->ExceptionCode, ThreadKind(), handled,
                 respectActivation, ReportedFor());
        } else {
            info->Code = 0x0EEDFADE;
            const std::string name(raised.Root ? raised.Root->ClassName() : (raised.Type ? raised.Type->name() : "?"));
            Line("info object %s %s raised=%s", name.c_str(), ThreadKind(), raised.Address ? "yes" : "no");
        }
        return info;
    }
    bool Processed(void*) override { return false; }
    void Handle(void* info, bool handled, bool respectActivation) override {
        Line("handle %08X %s handled=%d respect=%d%s", static_cast<TProbeInfo*>(info)->Code, ThreadKind(), handled,
             respectActivation, ReportedFor());
        if (!RestartFolder.empty()) Win32DialogSystem().NoteReportEnd(true, RestartFolder);
        if (StuckInHandle) {
            // A report step that waits for a thread that never answers.
            const HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            WaitForSingleObject(never, INFINITE);
            Line("handle came back");
        }
    }
    std::uint32_t ExceptionCode(void* info) override { return static_cast<TProbeInfo*>(info)->Code; }
    void CutFrames(void*, std::uintptr_t caller, std::u16string_view procName) override {
        Line("cut %s caller=%s", Utf16ToUtf8(procName).c_str(), caller ? "set" : "nil");
    }
    void MarkExceptObjRef(void*) override { Line("stackinfo"); }
    std::u16string StackText(void*) override { return u"probe stack"; }
    void CleanUp(void* info) override {
        Line("cleanup");
        delete static_cast<TProbeInfo*>(info);
    }
    void RestartWithoutReport() override { Line("restart %s", StartNotedRestart() ? "started" : "not started"); }
};
TProbeTarget gTarget;

LONG WINAPI ProbeFilter(EXCEPTION_POINTERS* pointers) {
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    // As the C runtime's own filter does: a C++ throw that nothing caught
    // goes on to the terminate handler.
    if ((code & 0x20FFFFFF) == 0x20474343) return EXCEPTION_CONTINUE_EXECUTION;
    Line("previous filter %08lX %s", code, ThreadKind());
    return EXCEPTION_EXECUTE_HANDLER;
}

[[noreturn]] void ProbeTerminate() {
    Line("previous terminate");
    ExitProcess(0x7E);
}

void InternalOutput(std::u16string_view line) { Line("internal: %s", Utf16ToUtf8(line).c_str()); }

void InternalReport(std::u16string_view stage, std::u16string_view, std::uint32_t, const void*, const void*,
                    const void*, const void*) {
    Line("internal report %s", Utf16ToUtf8(stage).c_str());
    ExitProcess(kInternalErrorExitCode);
}

void ProbePanic() { Line("panic"); }

DWORD WINAPI FaultThread(void*) {
    Fault();
    return 0;
}

DWORD WINAPI OverflowThread(void*) {
    gThreadStackTop[1] = OwnStackTop();
    return static_cast<DWORD>(Recurse(0));
}

void ProbeHandleException(const TRaisedException& raised) noexcept {
    const std::string name(raised.Root ? raised.Root->ClassName() : std::string_view("?"));
    Line("handle exception %s %s", name.c_str(), ThreadKind());
}

__attribute__((noinline)) void ThrowRoot() { throw EConvertError(u"probe conversion"); }
__attribute__((noinline)) void ThrowStd() { throw std::runtime_error("probe runtime error"); }

DWORD WINAPI ThrowThread(void*) {
    ThrowRoot();
    return 0;
}

// A thread wrapper of the probe's own: its parameter names the real routine.
struct TWrapped {
    LPTHREAD_START_ROUTINE Start;
    void* Parameter;
};
DWORD WINAPI WrapperEntry(void* parameter) {
    const TWrapped wrapped = *static_cast<TWrapped*>(parameter);
    return wrapped.Start(wrapped.Parameter);
}
bool ReadWrapped(void* parameter, TThreadWrapperStart& start) {
    const auto* wrapped = static_cast<TWrapped*>(parameter);
    start.RealStartingAddress = reinterpret_cast<void*>(wrapped->Start);
    start.RealParameter = wrapped->Parameter;
    return true;
}
DWORD WINAPI WrappedWork(void* parameter) {
    const TEmberThreadData* data = GetThreadData(0);
    Line("wrapped real start %s, parameter %s, kind %d",
         data && data->RealStartingAddress() == reinterpret_cast<void*>(&WrappedWork) ? "found" : "missed",
         data && data->RealParameter() == parameter ? "found" : "missed", data ? int(data->Kind()) : -1);
    // The registry's location texts come from the hooks' location service.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llX", int(sizeof(void*) * 2),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&WrappedWork)));
    const std::string text = data ? Utf16ToUtf8(data->RealStartingFunction()) : std::string();
    Line("real start text %s the address", text.find(digits) != std::string::npos ? "names" : "misses");
    Line("real start text: %s", text.c_str());
    return 0;
}

// Loads the fixture library (its entry point does what the environment says).
void LoadFixture() {
    std::wstring name;
    for (const char* c = CALLBACK_FAULT_FIXTURE; *c; ++c) name += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    const HMODULE library = LoadLibraryW((L"Z:" + name).c_str());
    Line("library %s", library ? "loaded" : "not loaded");
}
DWORD WINAPI LoadFixtureThread(void*) {
    gThreadStackTop[1] = OwnStackTop();
    LoadFixture();
    return 0;
}

// An overflow that another thread waits for inside the fixture library's
// entry point, holding the loader lock: it would be released after the
// overflow, which no thread can start to report meanwhile. The overflowing
// thread starts the loading one (a thread started later would wait for the
// loader lock before it ran).
struct THeldLoad {
    HANDLE Held;
    HANDLE Release;
};
DWORD WINAPI HoldingLoadThread(void*) {
    LoadFixture();
    return 0;
}
DWORD WINAPI OverflowWhileHeld(void* parameter) {
    const THeldLoad& load = *static_cast<const THeldLoad*>(parameter);
    if (GetCurrentThreadId() != MainThreadID()) gThreadStackTop[1] = OwnStackTop();
    const TOwnedHandle loader(CreateThread(nullptr, 0, &HoldingLoadThread, nullptr, 0, nullptr));
    if (!loader.Valid() || WaitForSingleObject(load.Held, 30000) != WAIT_OBJECT_0) {
        Line("library never held");
        return 3;
    }
    const int result = Recurse(0);
    SetEvent(load.Release);
    return static_cast<DWORD>(result);
}

// Stands in for the exception manager's executable-memory test with a
// module list made at the start: code of a library loaded since is no code
// to it.
std::vector<HMODULE> gStartModules;
void ListStartModules() {
    const TOwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0));
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = snapshot.Valid() && Module32FirstW(snapshot.Get(), &entry); more;
         more = Module32NextW(snapshot.Get(), &entry))
        gStartModules.push_back(entry.hModule);
}
bool ListedModulesCode(std::uintptr_t&, const void* p, std::size_t len) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(p, &region, sizeof region) != sizeof region || region.State != MEM_COMMIT ||
        (region.Protect & ExecutableMask()) == 0)
        return false;
    const auto end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    return std::find(gStartModules.begin(), gStartModules.end(), region.AllocationBase) != gStartModules.end() &&
           reinterpret_cast<std::uintptr_t>(p) + len <= end;
}

// Loads and frees a system library until told to stop.
std::atomic<int> gLoads{0};
std::atomic<bool> gStopLoading{false};
DWORD WINAPI LoadingThread(void*) {
    while (!gStopLoading.load()) {
        if (const HMODULE library = LoadLibraryW(L"version.dll")) FreeLibrary(library);
        gLoads.fetch_add(1);
    }
    return 0;
}

DWORD WaitThread(HANDLE thread) {
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code;
}

// ---- faults inside system callbacks ----

using fixtures::kCallbackFaultSignal;
// How often a callback of the probe's own was entered.
int gCallbacks = 0;

// Serves the calling thread's messages for Milliseconds; with Entered, for
// Milliseconds after a callback was first entered, until then for 10 s at
// most (a timer of 1 ms fires much later on a loaded machine).
void PumpFor(DWORD milliseconds, bool entered = true) {
    DWORD end = GetTickCount() + (entered ? milliseconds : 10000);
    MSG message;
    while (static_cast<LONG>(end - GetTickCount()) > 0) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (!entered && gCallbacks > 0) {
            entered = true;
            end = GetTickCount() + milliseconds;
        }
        Sleep(5);
    }
}

VOID CALLBACK FaultingTimerProc(HWND, UINT, UINT_PTR, DWORD) {
    ++gCallbacks;
    Fault();
}

// Faults inside the C runtime's strlen, given a pointer to no memory.
VOID CALLBACK StrlenTimerProc(HWND, UINT, UINT_PTR, DWORD) {
    ++gCallbacks;
    using TStrlen = size_t(__cdecl*)(const char*);
    const auto length = reinterpret_cast<TStrlen>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "strlen")));
    Line("length %u", static_cast<unsigned>(length(reinterpret_cast<const char*>(std::uintptr_t{16}))));
}

// A hook procedure whose message record is Message (MSG for WH_GETMESSAGE,
// CWPSTRUCT for WH_CALLWNDPROC).
template <class Message>
LRESULT CALLBACK FaultingHook(int code, WPARAM wp, LPARAM lp) {
    const auto* message = reinterpret_cast<const Message*>(lp);
    if (code == HC_ACTION && message->message == WM_NULL && message->wParam == kCallbackFaultSignal) {
        ++gCallbacks;
        Fault();
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK FaultingCreateProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) {
        ++gCallbacks;
        Fault();
    }
    return DefWindowProcW(window, msg, wp, lp);
}

// Inside a callback, system routines read memory that is not there and
// handle their faults themselves.
VOID CALLBACK ProbingTimerProc(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    ++gCallbacks;
    const auto bad = reinterpret_cast<const char*>(std::uintptr_t{16});
    Line("probe in callback %d %d", IsBadReadPtr(bad, 4) ? 1 : 0, lstrlenA(bad));
}

HWND CallbackWindow(WNDPROC procedure, const wchar_t* className) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className;
    RegisterClassW(&windowClass);
    return CreateWindowW(className, L"", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
}

// Runs after the hooks' first-chance handler: during the search for a
// callback's fault, a system routine raises and handles a fault of its own.
bool gInSearch = false;
LONG CALLBACK ProbeDuringSearch(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && !gInSearch) {
        gInSearch = true;
        Line("probe during search %d", IsBadReadPtr(reinterpret_cast<const void*>(std::uintptr_t{16}), 4) ? 1 : 0);
        gInSearch = false;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// An exception that a window procedure raises at WM_CREATE and a handler
// after the hooks' continues: the hooks arm the guard around the procedure,
// which the exception never reaches.
constexpr DWORD kContinuedCode = 0xE0C0FFEE;
LONG CALLBACK ContinueRaised(EXCEPTION_POINTERS* pointers) {
    return pointers->ExceptionRecord->ExceptionCode == kContinuedCode ? EXCEPTION_CONTINUE_EXECUTION
                                                                       : EXCEPTION_CONTINUE_SEARCH;
}
LRESULT CALLBACK RaisingCreateProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) RaiseException(kContinuedCode, 0, 0, nullptr);
    return DefWindowProcW(window, msg, wp, lp);
}

void AfterCallbacks() { Line("after callbacks: %s", gCallbacks > 0 ? "entered" : "never entered"); }

DWORD WINAPI ArmingThread(void*) {
    DestroyWindow(CallbackWindow(&RaisingCreateProc, L"ExceptionHookProbeArming"));
    return 0;
}

int Run(const std::string& action) {
    if (action == "timer-av-nested-probe") {
        AddVectoredExceptionHandler(0, &ProbeDuringSearch);
        return Run("timer-av");
    }
    if (action == "timer-av-after-threads") {
        // Each thread arms a guard and ends; more of them than the hooks
        // keep armed guards for at once.
        const PVOID handler = AddVectoredExceptionHandler(0, &ContinueRaised);
        for (int i = 0; i < 80; ++i) WaitThread(CreateThread(nullptr, 0, &ArmingThread, nullptr, 0, nullptr));
        RemoveVectoredExceptionHandler(handler);
        return Run("timer-av");
    }
    if (action == "timer-av" || action == "timer-strlen-av") {
        const UINT_PTR timer =
            SetTimer(nullptr, 0, 1, action == "timer-av" ? &FaultingTimerProc : &StrlenTimerProc);
        PumpFor(300, false);
        KillTimer(nullptr, timer);
        AfterCallbacks();
        return 0;
    }
    if (action == "getmsg-av") {
        const HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, &FaultingHook<MSG>, nullptr, GetCurrentThreadId());
        PostThreadMessageW(GetCurrentThreadId(), WM_NULL, kCallbackFaultSignal, 0);
        PumpFor(100);
        UnhookWindowsHookEx(hook);
        AfterCallbacks();
        return 0;
    }
    if (action == "callwnd-av") {
        const HWND window = CallbackWindow(&DefWindowProcW, L"ExceptionHookProbeCallWnd");
        const HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, &FaultingHook<CWPSTRUCT>, nullptr, GetCurrentThreadId());
        SendMessageW(window, WM_NULL, kCallbackFaultSignal, 0);
        UnhookWindowsHookEx(hook);
        AfterCallbacks();
        return 0;
    }
    if (action == "create-av") {
        const HWND window = CallbackWindow(&FaultingCreateProc, L"ExceptionHookProbeCreate");
        Line("window %s", window ? "created" : "not created");
        AfterCallbacks();
        return 0;
    }
    if (action.rfind("dllmain-", 0) == 0 || action == "thread-dllmain-overflow") {
        // The fixture library's entry point fails while it loads, in the way
        // the action names.
        struct Mode {
            const char* action;
            const wchar_t* mode;
        };
        static constexpr Mode modes[] = {
            {"dllmain-av", fixtures::kFaultAtLoadOwn},
            {"dllmain-strlen-av", fixtures::kFaultAtLoadInStrlen},
            {"dllmain-overflow", fixtures::kFaultAtLoadOverflow},
            {"thread-dllmain-overflow", fixtures::kFaultAtLoadOverflow},
            {"dllmain-throw", fixtures::kFaultAtLoadThrow},
            {"dllmain-throw-while-loading", fixtures::kFaultAtLoadThrow},
        };
        const Mode* mode = nullptr;
        for (const Mode& m : modes)
            if (action == m.action) mode = &m;
        if (mode == nullptr) {
            Line("unknown action %s", action.c_str());
            return 2;
        }
        // Meanwhile another thread loads and frees a library over and over.
        const bool churn = action.ends_with("-while-loading");
        HANDLE loader = nullptr;
        if (churn) {
            loader = CreateThread(nullptr, 0, &LoadingThread, nullptr, 0, nullptr);
            while (gLoads.load() < 2) Sleep(1);
        }
        SetEnvironmentVariableW(fixtures::kFaultAtLoadVariable, mode->mode);
        // On a worker thread when the action says so.
        if (action.rfind("thread-", 0) == 0) {
            Line("thread exit %08lX", WaitThread(CreateThread(nullptr, 0, &LoadFixtureThread, nullptr, 0, nullptr)));
        } else {
            LoadFixture();
        }
        if (churn) {
            gStopLoading.store(true);
            WaitThread(loader);
        }
        return 0;
    }
    if (action == "overflow-loader-held" || action == "thread-overflow-loader-held") {
        const TOwnedHandle held(CreateEventW(nullptr, TRUE, FALSE, fixtures::HeldAtLoadEvent(false).c_str()));
        const TOwnedHandle release(CreateEventW(nullptr, TRUE, FALSE, fixtures::HeldAtLoadEvent(true).c_str()));
        if (!held.Valid() || !release.Valid()) return 3;
        SetEnvironmentVariableW(fixtures::kFaultAtLoadVariable, fixtures::kHoldAtLoad);
        THeldLoad load{held.Get(), release.Get()};
        if (action.rfind("thread-", 0) == 0)
            Line("thread exit %08lX", WaitThread(CreateThread(nullptr, 0, &OverflowWhileHeld, &load, 0, nullptr)));
        else
            OverflowWhileHeld(&load);
        return 0;
    }
    if (action == "library-getmsg-strlen-av") {
        // A hook procedure of a library loaded now hands strlen a pointer to
        // no memory.
        LoadFixture();
        const HMODULE library = GetModuleHandleW(L"callback_fault_fixture.dll");
        const auto procedure = reinterpret_cast<HOOKPROC>(
            reinterpret_cast<void*>(GetProcAddress(library, fixtures::kFaultingLeafGetMessageProcName)));
        const HHOOK hook =
            procedure ? SetWindowsHookExW(WH_GETMESSAGE, procedure, library, GetCurrentThreadId()) : nullptr;
        Line("library hook %s", hook ? "set" : "not set");
        PostThreadMessageW(GetCurrentThreadId(), WM_NULL, kCallbackFaultSignal, fixtures::lfStrlen);
        PumpFor(100);
        if (hook) UnhookWindowsHookEx(hook);
        Line("after library hook");
        return 0;
    }
    if (action == "callback-probe") {
        SetTimer(nullptr, 0, 1, &ProbingTimerProc);
        PumpFor(100, false);
        Line("probed");
        return 0;
    }

    if (action == "thread-av") {
        Line("thread exit %08lX", WaitThread(CreateThread(nullptr, 0, &FaultThread, nullptr, 0, nullptr)));
        return 0;
    }
    if (action == "main-av") Fault();
    if (action == "dll-av") {
        // The fault happens inside the C runtime's DLL.
        using TMemset = void* (*)(void*, int, size_t);
        const auto set = reinterpret_cast<TMemset>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "memset")));
        set(nullptr, 0, 16);
    }
    if (action == "uncaught") ThrowRoot();
    if (action == "uncaught-std") ThrowStd();
    if (action == "thread-uncaught") {
        Line("thread exit %08lX", WaitThread(CreateThread(nullptr, 0, &ThrowThread, nullptr, 0, nullptr)));
        return 0;
    }
    if (action == "registered-thread-uncaught") {
        ThreadsManager.load()->InstallThreadHooks(true);
        Line("thread exit %08lX", WaitThread(CreateThread(nullptr, 0, &ThrowThread, nullptr, 0, nullptr)));
        return 0;
    }
    if (action == "terminate") std::terminate();
    if (action == "overflow") Recurse(0);
    if (action == "thread-overflow") {
        Line("thread exit %08lX", WaitThread(CreateThread(nullptr, 0, &OverflowThread, nullptr, 0, nullptr)));
        return 0;
    }
    if (action == "window") {
        // The application's own handler (the default shows a box).
        HandleExceptionHook.store(&ProbeHandleException);
        SendToFailingWindow(2);
        return 0;
    }
    if (action == "safecall") {
        Line("safecall %08lX", static_cast<unsigned long>(SafeCall([] { ThrowRoot(); })));
        Line("safecall %08lX", static_cast<unsigned long>(SafeCall([] { ThrowStd(); })));
        Line("safecall %08lX", static_cast<unsigned long>(SafeCall([] {})));
        Line("safecall %08lX", static_cast<unsigned long>(SafeCall([]() -> HRESULT { return S_FALSE; })));
        return 0;
    }
    if (action == "caught") {
        for (int i = 0; i < 2; ++i) {
            try {
                ThrowRoot();
            } catch (const Exception& e) {
                Line("caught %s text=%s", std::string(e.ClassName()).c_str(), Utf16ToUtf8(e.StackTrace()).c_str());
            }
            try {
                ThrowStd();
            } catch (const std::exception& e) {
                Line("caught std %s", e.what());
            }
        }
        Line("caught done");
        return 0;
    }
    if (action == "runerror") RunError(reInvalidPtr);
    if (action == "float") {
        std::uint16_t word = 0;
        __asm__ volatile("fnstcw %0" : "=m"(word));
        word = static_cast<std::uint16_t>(word & ~0x0004);  // zero divide unmasked
        __asm__ volatile("fldcw %0" : : "m"(word));
        DivideByZeroX87();
        Line("no float fault");
        return 0;
    }
    if (action == "wrapped-thread") {
        ThreadsManager.load()->InstallThreadHooks(true);
        RegisterThreadWrapper(reinterpret_cast<void*>(&WrapperEntry), &ReadWrapped);
        TWrapped wrapped{&WrappedWork, &wrapped};
        WaitThread(CreateThread(nullptr, 0, &WrapperEntry, &wrapped, 0, nullptr));
        return 0;
    }
    if (action == "routine") {
        const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
        for (std::uint8_t id : {10, 25, 7}) {
            void* at = ProcedureAddressByID(id);
            if (at == nullptr)
                Line("routine %u none", id);
            else
                Line("routine %u %llX", id, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(at) - base));
        }
        return 0;
    }
    Line("unknown action %s", action.c_str());
    return 2;
}

// The folder part of a file name, with its last backslash.
std::u16string FolderOf(const std::wstring& fileName) {
    return FromWide(std::wstring_view(fileName).substr(0, fileName.find_last_of(L'\\') + 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (!Variable(kRestarted).empty()) return TellRestart();
    if (argc < 3) {
        Line("usage: probe <action> <stage>");
        return 2;
    }
    const std::string action = argv[1], stage = argv[2];
    gThreadStackTop[0] = OwnStackTop();
    InternalErrorOutputHook.store(&InternalOutput);
    PanicHook.store(&ProbePanic);
    EBaseStart();
    EHookStart();
    InternalErrorReportHook.store(&InternalReport);
    EThreadsManagerStart();
    EExceptionHookStart();
    MarkHandlingStarted();
    SetUnhandledExceptionFilter(&ProbeFilter);
    if (!stage.ends_with("-runtime")) std::set_terminate(&ProbeTerminate);
    if (stage.rfind("hooked", 0) == 0) HookExceptions(false);
    if (stage.rfind("active", 0) == 0) {
        TExceptionHookSettings settings;
        settings.PassUnhandled = settings.PassUnexpected = stage == "active-wer";
        gTarget.FailInInfo = stage == "active-failing";
        gTarget.FloatInInfo = stage == "active-float";
        gTarget.StuckInHandle = stage.rfind("active-stuck", 0) == 0;
        if (stage == "active-stuck-restart") {
            gTarget.RestartFolder = FolderOf(Variable(kRestartLog));
            SetEnvironmentVariableW(kRestarted, L"1");
        }
        if (gTarget.StuckInHandle) settings.OverflowReportBound = 2000;
        if (stage == "active-own") SetCaptureOnlyModuleExceptions(true);
        if (stage.rfind("active-no-target", 0) != 0) SetExceptionHookTarget(&gTarget);
        if (stage == "active-listed") {
            ListStartModules();
            ExecutableMemoryHook.store(&ListedModulesCode);
        }
        InitExceptionHooks(settings);
    }
    const int result = Run(action);
    if (stage.rfind("active", 0) == 0) DoneExceptionHooks();
    SetExceptionHookTarget(nullptr);
    EExceptionHookStop();
    // The hooks' installation, the reports and the removal, against the
    // order of the facility's locks.
    Line("lock order violations: %u %s", LockOrderViolations(), Utf16ToUtf8(FirstLockOrderViolation()).c_str());
    return result;
}
