#include "EExceptionHookOverflowWatch.h"

#include <atomic>

#include "EAppType.h"
#include "ECompatibilityWin.h"
#include "EExceptionManagerWin.h"
#include "ELowLevelModules.h"
#include "EThreadsManager.h"

namespace tolvane::errorreport {

namespace {

// How long the watching thread's start is waited for (milliseconds).
constexpr DWORD kOverflowWatchStart = 5000;

// The events live as long as the program; the thread comes and goes with
// the hooks' workers. The scopes only signal.
struct TOverflowWatch {
    TOwnedHandle Stop;
    TOwnedHandle Armed;     // set while a report runs (manual reset)
    TOwnedHandle Disarmed;  // set when the last running report ended
    TOwnedHandle Started;   // set when the thread runs its own code
    TOwnedHandle Thread;
    TOverflowWatchEnd End = nullptr;
    // A start or a stop made while the other one runs is not made.
    enum : int { Stopped, Starting, Running, Stopping };
    std::atomic<int> State{Stopped};
    std::atomic<int> Reports{0};
    std::atomic<DWORD> Code{0};
    std::atomic<DWORD> Bound{0};

    ~TOverflowWatch() { StopOverflowWatch(); }
};
// Made at its first use: the hooks may be installed by another unit's start.
TOverflowWatch& Watch() noexcept {
    static TOverflowWatch watch;
    return watch;
}

DWORD WINAPI WatchOverflowReports(void*) {
    TOverflowWatch& watch = Watch();
    SetEmberLogStateInThread(GetCurrentThreadId(), true);
    SetEvent(watch.Started.Get());
    for (;;) {
        const HANDLE armed[] = {watch.Stop.Get(), watch.Armed.Get()};
        if (WaitForMultipleObjects(2, armed, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
        const HANDLE ended[] = {watch.Stop.Get(), watch.Disarmed.Get()};
        const DWORD answer = WaitForMultipleObjects(2, ended, FALSE, watch.Bound.load());
        if (answer == WAIT_TIMEOUT) watch.End(watch.Code.load());
        if (answer != WAIT_OBJECT_0 + 1) break;
    }
    return 0;
}

bool MakeEvents(TOverflowWatch& watch) noexcept {
    if (!watch.Stop.Valid()) watch.Stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!watch.Armed.Valid()) watch.Armed.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!watch.Disarmed.Valid()) watch.Disarmed.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!watch.Started.Valid()) watch.Started.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    return watch.Stop.Valid() && watch.Armed.Valid() && watch.Disarmed.Valid() && watch.Started.Valid();
}

}  // namespace

bool StartOverflowWatch(TOverflowWatchCreate create, TOverflowWatchEnd end) noexcept {
    TOverflowWatch& watch = Watch();
    int stopped = TOverflowWatch::Stopped;
    if (!watch.State.compare_exchange_strong(stopped, TOverflowWatch::Starting))
        return stopped == TOverflowWatch::Running;
    if (create == nullptr || end == nullptr || !MakeEvents(watch)) {
        watch.State.store(TOverflowWatch::Stopped);
        return false;
    }
    ResetEvent(watch.Stop.Get());
    ResetEvent(watch.Started.Get());
    watch.End = end;
    DWORD id = 0;
    watch.Thread.Reset(create(nullptr, 64 * 1024, &WatchOverflowReports, nullptr, 0, &id));
    if (!watch.Thread.Valid()) {
        watch.State.store(TOverflowWatch::Stopped);
        return false;
    }
    OverflowWatchThreadID.store(id);
    watch.State.store(TOverflowWatch::Running);
    // A new thread's start takes the loader lock: one made before a library
    // load whose DllMain overflows would only start after that report. It
    // is waited for, at most a few seconds (another thread may keep that
    // lock), unless this thread holds the lock: inside a DllMain it starts
    // once the DllMain is over.
    if (!HoldsLoaderLock()) WaitForSingleObject(watch.Started.Get(), kOverflowWatchStart);
    return true;
}

void StopOverflowWatch() noexcept {
    TOverflowWatch& watch = Watch();
    int running = TOverflowWatch::Running;
    if (!watch.State.compare_exchange_strong(running, TOverflowWatch::Stopping)) return;
    SetEvent(watch.Stop.Get());
    // In a library the thread's code may go with the library's unload,
    // under the loader lock that the thread's own end needs: it is ended
    // where it waits. A program's thread ends alone unless another thread
    // keeps that lock.
    if (IsLibraryModule() ||
        WaitForSingleObject(watch.Thread.Get(), TBoundedLoaderLockScope::kBound) == WAIT_TIMEOUT)
        TerminateThread(watch.Thread.Get(), 0);
    watch.Thread.Close();
    OverflowWatchThreadID.store(0);
    watch.State.store(TOverflowWatch::Stopped);
}

TOverflowWatchScope::TOverflowWatchScope(DWORD code, DWORD bound) noexcept {
    TOverflowWatch& watch = Watch();
    if (watch.State.load() != TOverflowWatch::Running) return;
    armed_ = true;
    if (watch.Reports.fetch_add(1) != 0) return;  // the first report's bound runs
    watch.Code.store(code);
    watch.Bound.store(bound);
    ResetEvent(watch.Disarmed.Get());
    SetEvent(watch.Armed.Get());
}

TOverflowWatchScope::~TOverflowWatchScope() {
    TOverflowWatch& watch = Watch();
    if (!armed_ || watch.Reports.fetch_sub(1) != 1) return;
    ResetEvent(watch.Armed.Get());
    SetEvent(watch.Disarmed.Get());
}

}  // namespace tolvane::errorreport
