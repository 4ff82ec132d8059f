// A stand-in plug-in for the test host's own tests: copied as "Fadrel.dll"
// beside Benchly.exe, it does in FxInit what the environment variable
// BENCHLY_PROBE names and writes what it saw as lines into the file that
// BENCHLY_PROBE_OUT names:
//   interfaces  GetEmberLog of the program and the answers of QueryInterface
//   raise2      raises exception E0424E43 with two parameters (7, 0xBEEF)
//               and continues after it from a handler of its own
//   plugin:N    loads the plug-in's test variant from "plugin\Fadrel.dll"
//               below its own folder and runs its FadrelTestCommand(N)
//   fault:K:W   a fault of kind K ("av": a write to address 0, "div": an
//               integer division by zero, "strlen": the C runtime's strlen
//               given address 16) at W: "button" in FxMainHandler's
//               show command when the host's "SHOW" gives it (every show
//               after the start's), "window" in the window procedure of the
//               plug-in's own window, on a message that the start's show
//               posts, "init" in FxInit, "open" in FxMainHandler's open
//               command, "timer" in the callback of a timer that FxInit
//               sets, "load" in the library's entry point while it loads,
//               "loadwait" on a thread of the plug-in's own while FxInit
//               loads the probe's copy "Waiter.dll" beside it, whose entry
//               point waits for that thread, "threadwait" the same with
//               the copy loaded by another thread of the plug-in,
//               "mainwait" in FxInit once the copy's entry point, loaded by
//               another thread of the plug-in, waits for the main thread; FxInit
//               (for "load" the entry point) writes the faulting routine's
//               address first
//   throw:init  throws a C++ exception out of FxInit (std::runtime_error),
//               after writing the throwing routine's address
//   throw:load  the same out of the library's entry point while it loads
//   throw:W     for W "loadwait", "threadwait" and "mainwait", the throw in
//               place of the fault of "fault:K:W"
//   hang:init   FxInit never returns, after writing the address of the
//               routine that waits
//   hang:mainwait  the same once the copy's entry point, loaded by another
//               thread of the plug-in, waits for the main thread
//   lock:keep   at the host's "SHOW" (after the start, whose windows need
//               the loader lock), once the copy's entry point, loaded by
//               another thread of the plug-in, waits for good, writes
//               "locked": the loader lock stays held until the process ends
// Every other command of the host is answered and does nothing.
// When BENCHLY_PROBE_BUFFERED names a file, the probe's load writes the
// line "buffered" into it through a fully buffered C stream that is never
// flushed or closed: the line reaches the file only when the process's end
// flushes the C runtime's streams.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "EHostInterface.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

using namespace tolvane::errorreport;

constexpr DWORD kProbeCode = 0xE0424E43;

std::wstring Variable(const wchar_t* name) {
    wchar_t value[1024] = {};
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

void WriteLine(const std::string& line) {
    const std::wstring name = Variable(L"BENCHLY_PROBE_OUT");
    if (name.empty()) return;
    FILE* out = _wfopen(name.c_str(), L"ab");
    if (!out) return;
    std::fputs((line + "\n").c_str(), out);
    std::fclose(out);
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

std::string Hex64(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

void ProbeInterfaces() {
    const auto getEmberLog = reinterpret_cast<TGetEmberLogProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), kGetEmberLogName)));
    if (!getEmberLog) {
        WriteLine("GetEmberLog missing");
        return;
    }
    IHostUnknown* manager = nullptr;
    WriteLine("GetEmberLog=" + Hex(static_cast<std::uint32_t>(getEmberLog(&manager))));
    WriteLine(std::string("manager=") + (manager ? "yes" : "no"));
    if (!manager) return;
    void* handling = reinterpret_cast<void*>(1);
    const THostResult handlingResult = manager->QueryInterface(IID_IExceptionHandling, &handling);
    WriteLine("IExceptionHandling=" + Hex(static_cast<std::uint32_t>(handlingResult)) +
              (handling ? " pointer" : " nil"));
    void* stackInfo = nullptr;
    const THostResult stackInfoResult = manager->QueryInterface(IID_IStackInfoProvider, &stackInfo);
    WriteLine("IStackInfoProvider=" + Hex(static_cast<std::uint32_t>(stackInfoResult)) +
              (stackInfo == manager ? " same" : " other"));
}

LONG WINAPI ContinueAfterProbe(EXCEPTION_POINTERS* pointers) {
    return pointers->ExceptionRecord->ExceptionCode == kProbeCode ? EXCEPTION_CONTINUE_EXECUTION
                                                                   : EXCEPTION_CONTINUE_SEARCH;
}

void ProbeRaise() {
    // Last in the chain: the program's own handlers see the exception first.
    void* handler = AddVectoredExceptionHandler(0, &ContinueAfterProbe);
    const ULONG_PTR parameters[2] = {7, 0xBEEF};
    RaiseException(kProbeCode, 0, 2, parameters);
    RemoveVectoredExceptionHandler(handler);
    WriteLine("raised");
}

void ProbePlugin(std::uint32_t command) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    std::wstring name(path, n);
    name.erase(name.find_last_of(L'\\') + 1);
    name += L"plugin\\Fadrel.dll";
    const HMODULE plugin = LoadLibraryW(name.c_str());
    using TCommand = std::int32_t(WINAPI*)(std::uint32_t, wchar_t*, std::uint32_t);
    const auto run = plugin ? reinterpret_cast<TCommand>(
                                  reinterpret_cast<void*>(GetProcAddress(plugin, "FadrelTestCommand")))
                            : nullptr;
    if (!run) {
        WriteLine("FadrelTestCommand missing");
        return;
    }
    using THooks = std::uint32_t(WINAPI*)();
    if (const auto hooks = reinterpret_cast<THooks>(reinterpret_cast<void*>(GetProcAddress(plugin, "FadrelTestHooks"))))
        WriteLine("hooks=" + Hex(hooks()));
    wchar_t text[2048] = {};
    WriteLine("result=" + Hex(static_cast<std::uint32_t>(run(command, text, 2048))));
}

constexpr std::uint32_t kShowWindow = 6;
constexpr std::uint32_t kOpen = 8;
constexpr wchar_t kFaultWindowClass[] = L"BenchlyProbeFaultWindow";

// What the probe was told at FxInit, and the shows the host asked for since.
std::wstring gProbe;
unsigned gShows = 0;

// The fault the probe names; the volatile operands keep the compiler from
// folding either into anything but the faulting instruction.
[[gnu::noinline]] void BenchlyProbeFault() {
    if (gProbe.starts_with(L"fault:av:")) {
        volatile std::uintptr_t address = 0;
        *reinterpret_cast<volatile int*>(address) = 1;
    } else if (gProbe.starts_with(L"fault:div:")) {
        volatile int zero = 0;
        volatile int quotient = 1;
        quotient = quotient / zero;
    } else if (gProbe.starts_with(L"fault:strlen:")) {
        // Inside the C runtime's strlen, given a pointer to no memory.
        using TStrlen = size_t(__cdecl*)(const char*);
        const auto length = reinterpret_cast<TStrlen>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "strlen")));
        volatile size_t n = length(reinterpret_cast<const char*>(std::uintptr_t{16}));
        (void)n;
    }
}

// A C++ exception out of the plug-in's start.
[[gnu::noinline]] void BenchlyProbeThrow() {
    WriteLine("thrown");
    throw std::runtime_error("Probe exception out of FxInit");
}

// The start that never ends.
[[gnu::noinline]] void BenchlyProbeHang() {
    WriteLine("hang");
    for (;;) Sleep(INFINITE);
}

// What the probe names for the thread that the copy's entry point waits
// for: a throw, a hang or a fault.
void Misbehave() {
    if (gProbe.starts_with(L"throw:"))
        BenchlyProbeThrow();
    else if (gProbe.starts_with(L"hang:"))
        BenchlyProbeHang();
    else
        BenchlyProbeFault();
}

// The events between the faulting thread and the entry point of the copy
// that waits for it, named per process: the copy is a module of its own.
std::wstring WaitEventName(const wchar_t* what) {
    return std::wstring(L"BenchlyProbe") + what + std::to_wstring(GetCurrentProcessId());
}

// The faulting thread: once the copy's entry point waits (the loader lock
// held by the waiting thread), it faults before it would wake it.
DWORD WINAPI FaultWhileLoaderWaits(void*) {
    const HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, WaitEventName(L"Waiting").c_str());
    const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, WaitEventName(L"Done").c_str());
    if (const HANDLE running = OpenEventW(EVENT_MODIFY_STATE, FALSE, WaitEventName(L"Running").c_str())) {
        SetEvent(running);
        CloseHandle(running);
    }
    WaitForSingleObject(waiting, INFINITE);
    Misbehave();
    SetEvent(done);
    CloseHandle(done);
    CloseHandle(waiting);
    return 0;
}

DWORD WINAPI LoadWaiter(void*) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    std::wstring name(path, n);
    name.erase(name.find_last_of(L'\\') + 1);
    name += L"Waiter.dll";
    WriteLine(LoadLibraryW(name.c_str()) != nullptr ? "waiter loaded" : "waiter missing");
    return 0;
}

// Starts the faulting thread and, once it runs, loads the copy that waits
// for it here or on a thread of its own.
void StartFaultWhileLoaderWaits(bool here) {
    const HANDLE running = CreateEventW(nullptr, TRUE, FALSE, WaitEventName(L"Running").c_str());
    const HANDLE worker = CreateThread(nullptr, 0, &FaultWhileLoaderWaits, nullptr, 0, nullptr);
    if (worker == nullptr) return;
    CloseHandle(worker);
    // Past its own start, which takes the loader lock.
    WaitForSingleObject(running, INFINITE);
    CloseHandle(running);
    if (here) {
        LoadWaiter(nullptr);
    } else if (const HANDLE loader = CreateThread(nullptr, 0, &LoadWaiter, nullptr, 0, nullptr)) {
        CloseHandle(loader);
    }
}

// Faults, throws or hangs on the calling thread once the copy, loaded by
// another thread, waits for it in its entry point; for "lock:" it returns
// then, and the copy waits on.
void FaultWhileLoaderWaitsForMe() {
    const HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, WaitEventName(L"Waiting").c_str());
    if (const HANDLE loader = CreateThread(nullptr, 0, &LoadWaiter, nullptr, 0, nullptr)) {
        CloseHandle(loader);
        WaitForSingleObject(waiting, INFINITE);
        if (!gProbe.starts_with(L"lock:")) Misbehave();
    }
    CloseHandle(waiting);
}

// The copy's entry point: tells the faulting thread that it waits, and
// waits for it.
void WaitForTheFaultingThread() {
    const HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, WaitEventName(L"Waiting").c_str());
    const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, WaitEventName(L"Done").c_str());
    WriteLine("waiting");
    SetEvent(waiting);
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    CloseHandle(waiting);
}

// Kept open until the process ends.
void WriteBufferedLine() {
    const std::wstring name = Variable(L"BENCHLY_PROBE_BUFFERED");
    if (name.empty()) return;
    FILE* out = _wfopen(name.c_str(), L"wb");
    if (!out) return;
    std::setvbuf(out, nullptr, _IOFBF, 4096);
    std::fputs("buffered\n", out);
}

bool IsWaiterCopy() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    return std::wstring_view(path, n).ends_with(L"\\Waiter.dll");
}

VOID CALLBACK FaultTimerProc(HWND, UINT, UINT_PTR, DWORD) { BenchlyProbeFault(); }

LRESULT CALLBACK FaultWindowProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
    if (message == WM_APP) {
        BenchlyProbeFault();
        return 0;
    }
    return DefWindowProcW(window, message, wp, lp);
}

void ShowFaultWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &FaultWindowProc;
    windowClass.hInstance = reinterpret_cast<HINSTANCE>(&__ImageBase);
    windowClass.lpszClassName = kFaultWindowClass;
    RegisterClassW(&windowClass);
    const HWND window = CreateWindowExW(0, kFaultWindowClass, L"Probe", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 120, 60,
                                        nullptr, nullptr, windowClass.hInstance, nullptr);
    PostMessageW(window, WM_APP, 0, 0);
}

void Show() {
    ++gShows;
    if (gProbe.ends_with(L":button") && gShows > 1) BenchlyProbeFault();
    if (gProbe.ends_with(L":window") && gShows == 1) ShowFaultWindow();
    if (gProbe == L"lock:keep" && gShows == 2) {
        FaultWhileLoaderWaitsForMe();
        WriteLine("locked");
    }
}

}  // namespace

extern "C" {

__declspec(dllexport) std::int32_t WINAPI FxInit(void*) {
    const std::wstring probe = Variable(L"BENCHLY_PROBE");
    gProbe = probe;
    if (probe.starts_with(L"fault:"))
        WriteLine("fault=" + Hex64(reinterpret_cast<std::uintptr_t>(&BenchlyProbeFault)));
    if (probe.ends_with(L":init")) BenchlyProbeFault();
    if (probe.starts_with(L"fault:") && probe.ends_with(L":timer")) SetTimer(nullptr, 0, 10, &FaultTimerProc);
    if (probe.starts_with(L"throw:") && probe.ends_with(L"wait"))
        WriteLine("throw=" + Hex64(reinterpret_cast<std::uintptr_t>(&BenchlyProbeThrow)));
    if (probe == L"hang:mainwait") WriteLine("hang=" + Hex64(reinterpret_cast<std::uintptr_t>(&BenchlyProbeHang)));
    if (probe.ends_with(L":loadwait")) StartFaultWhileLoaderWaits(true);
    if (probe.ends_with(L":threadwait")) StartFaultWhileLoaderWaits(false);
    if (probe.ends_with(L":mainwait")) FaultWhileLoaderWaitsForMe();
    if (probe == L"hang:init") {
        WriteLine("hang=" + Hex64(reinterpret_cast<std::uintptr_t>(&BenchlyProbeHang)));
        BenchlyProbeHang();
    }
    if (probe == L"thread") WriteLine("thread=" + std::to_string(GetCurrentThreadId()));
    if (probe == L"throw:init") {
        WriteLine("throw=" + Hex64(reinterpret_cast<std::uintptr_t>(&BenchlyProbeThrow)));
        BenchlyProbeThrow();
    }
    if (probe == L"interfaces") ProbeInterfaces();
    else if (probe == L"raise2") ProbeRaise();
    else if (probe.starts_with(L"plugin:")) ProbePlugin(static_cast<std::uint32_t>(std::stoul(probe.substr(7))));
    WriteLine("done");
    return 0;
}

__declspec(dllexport) void WINAPI FxMainHandler(std::uint32_t command) {
    if (gProbe == L"throw:init") WriteLine("called after the start failed");
    if (command == kShowWindow) Show();
    if (command == kOpen && gProbe.ends_with(L":open")) BenchlyProbeFault();
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    gProbe = Variable(L"BENCHLY_PROBE");
    if (IsWaiterCopy()) {
        if (gProbe.ends_with(L"wait") || gProbe == L"lock:keep") WaitForTheFaultingThread();
        return TRUE;
    }
    WriteBufferedLine();
    if (gProbe.starts_with(L"fault:") && gProbe.ends_with(L":load")) {
        WriteLine("fault=" + Hex64(reinterpret_cast<std::uintptr_t>(&BenchlyProbeFault)));
        BenchlyProbeFault();
    }
    if (gProbe == L"throw:load") {
        WriteLine("throw=" + Hex64(reinterpret_cast<std::uintptr_t>(&BenchlyProbeThrow)));
        BenchlyProbeThrow();
    }
    return TRUE;
}
