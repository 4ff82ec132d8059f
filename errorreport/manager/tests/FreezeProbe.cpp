// Hang detection in a real process: the main thread owns the main window and
// stops answering it (it spins in BlockedMainThread) for three seconds, or
// until two reports came, while the watcher runs with "Freeze Timeout" 1.
// Prints what each report carried at the moment the manager made its
// information object (class, message, address, the main thread's suspend
// count, the time), the frames of a frozen thread's information object taken
// by FrozenThreadInfo, and whether stopping the watcher returned.
// check_freeze.py judges the lines, naming the addresses with addr2line.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "EAppType.h"
#include "EEvents.h"
#include "EException.h"
#include "EExceptionHookWin.h"
#include "EFreeze.h"
#include "FoundationUnits.h"
#include "ManagerProbeUnits.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kUnits[] = {kEExceptionHookUnit, kEFreezeUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, probes::kManagerUnits, kUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

HWND gMainWindow = nullptr;
HWND MainWindow() { return gMainWindow; }

HANDLE gMainThread = nullptr;
std::atomic<bool> gRelease{false};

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

// Releases the main thread after three seconds, or later once the watcher
// has reported twice (a loaded machine stretches the pings), at most after
// a minute.
DWORD WINAPI ReleaseLater(LPVOID) {
    Sleep(3000);
    for (int waited = 0; gSeenCount.load() < 2 && waited < 60000; waited += 10) Sleep(10);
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

}  // namespace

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
    probes::gOptions->SetInt(u"FreezeTimeout", 1);
    InitCheckFreeze(0);
    std::printf("ON running=%d\n", FreezeWatcherRunning() ? 1 : 0);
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
    std::printf("END\n");
    std::fflush(stdout);
    return 0;
}
