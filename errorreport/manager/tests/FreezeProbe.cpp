// Hang detection in a real process: the main thread owns the main window and
// stops answering it (it spins in BlockedMainThread) for three seconds, or
// until two reports came, while the watcher runs with "Freeze Timeout" 1
// (each period TOLVANE_TEST_WAIT_SCALE times longer under an emulator).
// The watcher is of a class of the probe's own (a program may put its own
// there). Prints which threads a report's other-thread stacks held while the
// watcher ran, what each report carried at the moment the manager made its
// information object (class, message, address, the main thread's suspend
// count, the time), the frames of a frozen thread's information object taken
// by FrozenThreadInfo, whether stopping the watcher returned, and the report
// of a main thread frozen in MsgWaitForMultipleObjectsEx beside the context
// the probe read from that thread itself. Last, with the watcher running
// again: the main thread's report of a fault of its own, slowed past the
// time-out by a step of the probe's that answers no pings, then a real hang
// right after it, during whose report the main thread reports a second
// fault; each report the manager handled is printed with the time it came.
// check_freeze.py judges the lines, naming the addresses with addr2line.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "EAppType.h"
#include "EEvents.h"
#include "EException.h"
#include "EExceptionHookWin.h"
#include "EExceptionManagerWin.h"
#include "Exception.h"
#include "EFreeze.h"
#include "ELogBuilder.h"
#include "ELogBuilderWin.h"
#include "EThreadsManager.h"
#include "FoundationUnits.h"
#include "UnicodeText.h"
#include "ManagerProbeUnits.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kUnits[] = {kELogBuilderUnit, kEExceptionHookUnit, kEFreezeUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, probes::kManagerUnits, kUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

HWND gMainWindow = nullptr;
HWND MainWindow() { return gMainWindow; }

HANDLE gMainThread = nullptr;
std::atomic<bool> gRelease{false};
// The stage of the last part: 1 while the main thread's slowed report runs,
// 2 while the main thread spins after it, 3 once it has been released.
std::atomic<int> gStage{0};

struct TSeen {
    std::string Class, Message;
    std::uintptr_t Address = 0;
    DWORD SuspendCount = 0;
    DWORD Thread = 0;
    ULONGLONG Time = 0;
};
constexpr int kMaxSeen = 8;
TSeen gSeen[kMaxSeen];
std::atomic<int> gSeenCount{0};

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Runs where the manager makes each information object: on the watcher's
// thread, in the middle of the report.
void OnExceptionNotify(void*, TEmberExceptionInfo* info, bool&) {
    if (gStage.load() != 0) return;  // the last part keeps its own record
    const int n = gSeenCount.load();
    if (n >= kMaxSeen) return;
    TSeen& seen = gSeen[n];
    seen.Class = Narrow(info->ExceptionClass());
    seen.Message = Narrow(info->ExceptionMessage());
    seen.Address = info->Address();
    // The previous suspend count: 0 when the frozen thread runs.
    seen.SuspendCount = SuspendThread(gMainThread);
    ResumeThread(gMainThread);
    seen.Thread = GetCurrentThreadId();
    seen.Time = GetTickCount64();
    gSeenCount.store(n + 1);
}

// How many times longer every period of the probe is: TOLVANE_TEST_WAIT_SCALE
// (a whole number) under an emulator, where the reports themselves take
// seconds; 1 elsewhere.
int WaitScale() {
    const char* text = std::getenv("TOLVANE_TEST_WAIT_SCALE");
    const int scale = text ? std::atoi(text) : 1;
    return scale > 0 ? scale : 1;
}

// Releases the main thread after three periods, or later once the watcher
// has reported twice (a loaded machine stretches the pings), at most after
// sixty.
DWORD WINAPI ReleaseLater(LPVOID) {
    Sleep(3000 * WaitScale());
    for (int waited = 0; gSeenCount.load() < 2 && waited < 60000 * WaitScale(); waited += 10) Sleep(10);
    gRelease.store(true);
    return 0;
}

void PumpFor(DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    while (GetTickCount64() < end) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// The watcher of the probe's own class: the default one under another name.
class TProbeFreezeThread : public TDefaultFreezeThread {
    TOLVANE_CLASS(TProbeFreezeThread, TDefaultFreezeThread)
};

HANDLE gIdleEvent = nullptr;
DWORD WINAPI IdleThread(LPVOID) {
    WaitForSingleObject(gIdleEvent, INFINITE);
    return 0;
}

// The other threads a report lists while the watcher runs: an idle thread
// of the probe is among them, the watcher is not.
void PrintOtherThreads() {
    const DWORD watcher = HangDetectionThreadID.load();
    std::u16string watcherClass, watcherName;
    GetThreadClassAndName(watcher, watcherClass, watcherName);
    std::printf("WATCHER id=%lu tracked=%d class=%s\n", watcher, GetThreadData(watcher) ? 1 : 0,
                Narrow(watcherClass).c_str());
    gIdleEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD idle = 0;
    HANDLE idler = CreateThread(nullptr, 0, &IdleThread, nullptr, 0, &idle);
    Sleep(100);
    probes::gOptions->SetBool(u"csoShowRTLThreads", true);
    probes::gOptions->SetBool(u"csoShowWindowsThreads", true);
    TExceptionData data;
    data.ExceptionAddress = reinterpret_cast<std::uintptr_t>(&PrintOtherThreads);
    data.ExceptionThreadID = GetCurrentThreadId();
    TOwnedStackList list = GetExceptionManager()->BuildExceptionCallStack(data);
    probes::gOptions->SetBool(u"csoShowRTLThreads", false);
    probes::gOptions->SetBool(u"csoShowWindowsThreads", false);
    bool idleListed = false, watcherListed = false;
    if (list)
        for (const auto& entry : list->Entries()) {
            idleListed = idleListed || entry->ThreadID == idle;
            watcherListed = watcherListed || entry->ThreadID == watcher;
        }
    std::printf("OTHERS idle=%d watcher=%d\n", idleListed ? 1 : 0, watcherListed ? 1 : 0);
    SetEvent(gIdleEvent);
    WaitForSingleObject(idler, INFINITE);
    CloseHandle(idler);
    CloseHandle(gIdleEvent);
}

// ---- reports made beside the watcher's ----

ULONGLONG gStageStart = 0;
// Set by the first hang report of stage 2, which then waits for the main
// thread's second report to be handled.
std::atomic<bool> gHangReportRuns{false};
std::atomic<bool> gSecondFaultHandled{false};
std::atomic<bool> gSecondDuringHang{false};

struct THandled {
    std::string Class, Message;
    std::uintptr_t Address = 0;
    bool Main = false;
    int Stage = 0;
    ULONGLONG Time = 0;
};
constexpr int kMaxHandled = 16;
THandled gHandled[kMaxHandled];
std::atomic<int> gHandledCount{0};

constexpr char16_t kSlowedFault[] = u"the main thread's slowed report";
constexpr char16_t kSecondFault[] = u"the main thread's report during a hang report";

// A step of the probe's in the main thread's report that takes three
// periods and answers no pings meanwhile.
extern "C" __attribute__((noinline)) void SlowReportStep() {
    Sleep(3000 * WaitScale());
    asm volatile("" ::: "memory");
}

// Runs where the manager handles each report, on the reporting thread.
void OnHandleRequest(void*, TEmberExceptionInfo* info, bool&, bool&) {
    const int stage = gStage.load();
    if (stage == 0) return;
    const int n = gHandledCount.fetch_add(1);
    if (n < kMaxHandled) {
        THandled& handled = gHandled[n];
        handled.Class = Narrow(info->ExceptionClass());
        handled.Message = Narrow(info->ExceptionMessage());
        handled.Address = info->Address();
        handled.Main = GetCurrentThreadId() == MainThreadID();
        handled.Stage = stage;
        handled.Time = GetTickCount64() - gStageStart;
    }
    // The message as reported ends with a full stop.
    const bool frozen = info->ExceptionClass() == u"EFrozenApplication";
    if (!frozen && info->ExceptionMessage().starts_with(kSlowedFault)) SlowReportStep();
    if (!frozen && info->ExceptionMessage().starts_with(kSecondFault)) {
        gSecondDuringHang.store(gHangReportRuns.load());
        gSecondFaultHandled.store(true);
    }
    if (frozen && stage == 2 && !gHangReportRuns.exchange(true)) {
        // The main thread goes on and reports while this report runs.
        gStage.store(3);
        gRelease.store(true);
        for (int waited = 0; !gSecondFaultHandled.load() && waited < 30000 * WaitScale(); waited += 10) Sleep(10);
        gHangReportRuns.store(false);
    }
}

// Releases the main thread of stage 2 when no hang report came at all.
// Started before stage 1: the main thread starts nothing between its report
// and its spin.
DWORD WINAPI ReleaseAtLast(LPVOID) {
    while (gStage.load() < 2) Sleep(10);
    for (int waited = 0; gStage.load() == 2 && waited < 60000 * WaitScale(); waited += 10) Sleep(10);
    gRelease.store(true);
    return 0;
}

}  // namespace

// The blocking function: spins without calls and without answering its
// window until released.
extern "C" __attribute__((noinline)) void BlockedMainThread() {
    while (!gRelease.load(std::memory_order_relaxed)) {
    }
    asm volatile("" ::: "memory");
}

// Its caller while the frames are taken.
extern "C" __attribute__((noinline)) void WaitFrozen() {
    BlockedMainThread();
    asm volatile("" ::: "memory");
}

namespace {

// The frames of the main thread's information object, taken from another
// thread while the main thread spins.
DWORD WINAPI TakeFrozenInfo(LPVOID) {
    Sleep(300);  // the main thread spins meanwhile
    const EFrozenApplication object(u"frozen for the frames");
    TEmberExceptionInfo* info = FrozenThreadInfo(MainThreadID(), gMainThread, object);
    if (!info) {
        std::printf("FRAMES none\n");
    } else {
        std::printf("FRAMES class=%s\n", Narrow(info->ExceptionClass()).c_str());
        for (const auto& entry : info->CallStack().Entries())
            std::printf("FRAME %llx %d %d %s\n", static_cast<unsigned long long>(entry->Location.Address),
                            entry->ThreadID == MainThreadID() ? 1 : 0, entry->ErrorLine ? 1 : 0,
                            Narrow(entry->Location.ProcedureName).c_str());
    }
    std::fflush(stdout);
    gRelease.store(true);
    return 0;
}

HANDLE gWakeMain = nullptr;

// The main thread's registers as the system gives them while it is
// suspended (0 when they cannot be read).
bool ReadMainContext(CONTEXT& context) {
    context = CONTEXT{};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (SuspendThread(gMainThread) == DWORD(-1)) return false;
    const bool read = GetThreadContext(gMainThread, &context) != 0;
    ResumeThread(gMainThread);
    return read;
}

#if defined(__x86_64__)
std::uintptr_t Ip(const CONTEXT& c) { return c.Rip; }
std::uintptr_t Sp(const CONTEXT& c) { return c.Rsp; }
std::uintptr_t Bx(const CONTEXT& c) { return c.Rbx; }
#else
std::uintptr_t Ip(const CONTEXT& c) { return c.Eip; }
std::uintptr_t Sp(const CONTEXT& c) { return c.Esp; }
std::uintptr_t Bx(const CONTEXT& c) { return c.Ebx; }
#endif

// The report of the main thread frozen in a message wait, with the
// context read around it by the probe itself (the same twice: the thread
// stood still meanwhile).
DWORD WINAPI TakeWaitingReport(LPVOID) {
    Sleep(300);  // the main thread waits meanwhile
    alignas(16) static CONTEXT before, after;
    const bool readBefore = ReadMainContext(before);
    const EFrozenApplication object(u"frozen in a message wait");
    TEmberExceptionInfo* info = FrozenThreadInfo(MainThreadID(), gMainThread, object);
    const bool readAfter = ReadMainContext(after);
    std::printf("WAITCONTEXT read=%d ip=%llx sp=%llx bx=%llx\n", readBefore ? 1 : 0,
                static_cast<unsigned long long>(Ip(before)), static_cast<unsigned long long>(Sp(before)),
                static_cast<unsigned long long>(Bx(before)));
    std::printf("WAITCONTEXT read=%d ip=%llx sp=%llx bx=%llx\n", readAfter ? 1 : 0,
                static_cast<unsigned long long>(Ip(after)), static_cast<unsigned long long>(Sp(after)),
                static_cast<unsigned long long>(Bx(after)));
    if (!info) {
        std::printf("WAITREPORT none\n");
    } else {
        std::printf("WAITINFO thread=%d stack=%llx\n", info->ThreadID() == MainThreadID() ? 1 : 0,
                    static_cast<unsigned long long>(info->StackPoint()));
        // The slots from the stack pointer as the probe reads them now.
        std::uintptr_t slots[16] = {};
        SIZE_T read = 0;
        ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(Sp(before)), slots, sizeof slots, &read);
        std::printf("WAITSTACK");
        for (std::uintptr_t slot : slots) std::printf(" %llx", static_cast<unsigned long long>(slot));
        std::printf("\n");
        const std::unique_ptr<TBaseLogBuilder> builder = NewLogBuilder(info);
        std::string report = Utf16ToUtf8(builder->Report());
        std::erase(report, '\r');  // the console adds its own
        std::printf("WAITREPORT begin\n%s\nWAITREPORT end\n", report.c_str());
    }
    std::fflush(stdout);
    SetEvent(gWakeMain);
    return 0;
}

}  // namespace

// The main thread's wait: in MsgWaitForMultipleObjectsEx until woken (no
// message wakes it).
extern "C" __attribute__((noinline)) void WaitInMessageWait() {
    MsgWaitForMultipleObjectsEx(1, &gWakeMain, INFINITE, 0, 0);
    asm volatile("" ::: "memory");
}

int main() {
    probes::UseProbeOptions(u"FreezeProbe");
    InitThreadsManager();
    ThreadsManager.load()->InstallThreadHooks(true);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &gMainThread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    gMainWindow = CreateWindowExW(0, L"STATIC", L"freeze probe", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                                  nullptr, nullptr);
    MainWindowHook.store(&MainWindow);
    GetExceptionManager()->SetDeferredCallStacks(true);
    RegisterEventHandler(TEventList::ExceptionNotify,
                         TMethod{reinterpret_cast<void*>(&OnExceptionNotify), nullptr}, false);
    std::printf("BLOCKER %llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&BlockedMainThread)));

    // Switched off: no watcher.
    probes::gOptions->SetBool(u"FreezeActivate", false);
    InitCheckFreeze(0);
    std::printf("OFF running=%d\n", FreezeWatcherRunning() ? 1 : 0);

    probes::gOptions->SetBool(u"FreezeActivate", true);
    probes::gOptions->SetInt(u"FreezeTimeout", WaitScale());
    FreezeThreadClass.store(&MakeFreezeThread<TProbeFreezeThread>);
    InitCheckFreeze(0);
    std::printf("ON running=%d\n", FreezeWatcherRunning() ? 1 : 0);
    std::fflush(stdout);
    // The other threads first: the main thread answers no pings while it
    // lists them (for long under an emulator), and the first report must
    // count from the block, not from the listing.
    PrintOtherThreads();
    std::fflush(stdout);
    PumpFor(500);
    gRelease.store(false);
    HANDLE releaser = CreateThread(nullptr, 0, &ReleaseLater, nullptr, 0, nullptr);
    const ULONGLONG blockStart = GetTickCount64();
    BlockedMainThread();
    const ULONGLONG blockEnd = GetTickCount64();
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
    PumpFor(700);
    const ULONGLONG stopStart = GetTickCount64();
    DoneCheckFreeze();
    std::printf("STOPPED running=%d ms=%llu\n", FreezeWatcherRunning() ? 1 : 0,
                static_cast<unsigned long long>(GetTickCount64() - stopStart));
    const int count = gSeenCount.load();
    std::printf("BLOCKED ms=%llu\n", static_cast<unsigned long long>(blockEnd - blockStart));
    for (int i = 0; i < count; ++i) {
        const TSeen& s = gSeen[i];
        std::printf("REPORT %d class=%s address=%llx suspended=%lu watcher=%d after=%llu message=%s\n", i,
                    s.Class.c_str(), static_cast<unsigned long long>(s.Address), s.SuspendCount,
                    s.Thread != GetCurrentThreadId() ? 1 : 0, static_cast<unsigned long long>(s.Time - blockStart),
                    s.Message.c_str());
    }
    std::fflush(stdout);

    // The frames of a frozen main thread.
    gRelease.store(false);
    HANDLE taker = CreateThread(nullptr, 0, &TakeFrozenInfo, nullptr, 0, nullptr);
    WaitFrozen();
    WaitForSingleObject(taker, INFINITE);
    CloseHandle(taker);
    std::printf("WAITER %llx\n",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&WaitInMessageWait)));
    std::fflush(stdout);

    // The report of a main thread frozen in a message wait.
    gWakeMain = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE reporter = CreateThread(nullptr, 0, &TakeWaitingReport, nullptr, 0, nullptr);
    WaitInMessageWait();
    WaitForSingleObject(reporter, INFINITE);
    CloseHandle(reporter);
    CloseHandle(gWakeMain);
    // The main thread's slowed report, a hang right after it and a second
    // report of the main thread during the hang's report.
    RegisterEventHandler(TEventList::HandleRequest, TMethod{reinterpret_cast<void*>(&OnHandleRequest), nullptr},
                         false);
    InitCheckFreeze(0);
    std::printf("AGAIN running=%d\n", FreezeWatcherRunning() ? 1 : 0);
    std::fflush(stdout);
    PumpFor(500);
    gRelease.store(false);
    gStageStart = GetTickCount64();
    gStage.store(1);
    HANDLE lastRelease = CreateThread(nullptr, 0, &ReleaseAtLast, nullptr, 0, nullptr);
    {
        const Exception slowed{std::u16string(kSlowedFault)};
        GetExceptionManager()->Handle(&slowed, reinterpret_cast<void*>(&SlowReportStep), false, false);
    }
    const ULONGLONG slowEnd = GetTickCount64() - gStageStart;
    gStage.store(2);
    BlockedMainThread();
    {
        const Exception second{std::u16string(kSecondFault)};
        GetExceptionManager()->Handle(&second, reinterpret_cast<void*>(&WaitFrozen), false, false);
    }
    gStage.store(3);
    WaitForSingleObject(lastRelease, INFINITE);
    CloseHandle(lastRelease);
    PumpFor(700);
    DoneCheckFreeze();
    gStage.store(0);
    std::printf("SLOWED end=%llu during=%d\n", static_cast<unsigned long long>(slowEnd),
                gSecondDuringHang.load() ? 1 : 0);
    const int handledCount = std::min(gHandledCount.load(), kMaxHandled);
    for (int i = 0; i < handledCount; ++i) {
        const THandled& h = gHandled[i];
        std::printf("HANDLED %d class=%s address=%llx main=%d stage=%d after=%llu message=%s\n", i, h.Class.c_str(),
                    static_cast<unsigned long long>(h.Address), h.Main ? 1 : 0, h.Stage,
                    static_cast<unsigned long long>(h.Time), h.Message.c_str());
    }
    std::printf("END\n");
    std::fflush(stdout);
    return 0;
}
