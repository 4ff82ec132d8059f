// Hang detection (unit EFreeze): when "Freeze Activate" is set, a watcher
// thread pings the main window of the watched thread with WM_NULL every 50
// ms; after "Freeze Timeout" seconds of unanswered pings it reports the
// thread as an EFrozenApplication through the exception manager (not raised)
// and starts counting again. Time the thread spends making a report of its
// own is not counted. The bootstrap starts and stops it.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>

#include "EClassesBase.h"
#include "TObject.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

class TEmberExceptionInfo;

// A watcher thread: made suspended by its class's maker, started by Start.
class TFreezeThread : public TObject {
    TOLVANE_CLASS(TFreezeThread, TObject)

public:
    TFreezeThread() = default;
    // The thread must have ended (or been killed) before.
    ~TFreezeThread() override;
    TFreezeThread(const TFreezeThread&) = delete;
    TFreezeThread& operator=(const TFreezeThread&) = delete;

    // Makes the OS thread, suspended (after construction, so that the thread
    // registry sees the object's own class), and marks it as the hang
    // detection's own thread until the object goes; raises the OS error on
    // failure.
    void CreateSuspended();
    void Start();
    void Terminate() noexcept;
    bool Terminated() const noexcept { return FTerminated.load(); }
    HANDLE Handle() const noexcept { return FHandle; }

    // The watched thread.
    DWORD FThreadID = 0;

    // The OS thread's entry (its parameter is the object): runs Execute.
    static DWORD WINAPI ThreadProc(LPVOID parameter);

protected:
    virtual void Execute() = 0;
    // Waits up to Milliseconds; cut short by Terminate.
    void Pause(DWORD milliseconds) noexcept;

private:
    HANDLE FHandle = nullptr;
    DWORD FID = 0;
    HANDLE FWakeUp = nullptr;
    std::atomic<bool> FTerminated{false};
};

class TDefaultFreezeThread : public TFreezeThread {
    TOLVANE_CLASS(TDefaultFreezeThread, TFreezeThread)

protected:
    void Execute() override;
    // The report of the watched thread, opened as Watched, once it has not
    // answered for the limit (ReportFrozenThread); a program's own watcher
    // may do more around it.
    virtual void ReportFrozen(HANDLE watched);
};

// The freeze thread class: makes a watcher (constructed, thread not yet
// made). A program may put its own maker here before the bootstrap runs.
using TFreezeThreadClass = std::unique_ptr<TFreezeThread> (*)();
template <class T>
std::unique_ptr<TFreezeThread> MakeFreezeThread() {
    return std::make_unique<T>();
}
inline constinit std::atomic<TFreezeThreadClass> FreezeThreadClass{nullptr};

// Timings of the watcher, in milliseconds.
inline constexpr DWORD kFreezePingTimeout = 50;
inline constexpr DWORD kFreezeAlivePause = 50;
inline constexpr int kFreezeAlivePauses = 6;
inline constexpr DWORD kFreezeWindowWait = 50;
// The access the watched thread is opened with: suspend/resume, context, query.
inline constexpr DWORD kFreezeThreadAccess = 0x4A;

// Starts the watcher for ThreadID (0: the calling thread) when the current
// options ask for it and none runs.
void InitCheckFreeze(DWORD threadID);
// Stops and frees the watcher: killed in a library (the loader lock may be
// held), else waited for while sent messages are served.
void DoneCheckFreeze();
// Whether a watcher runs (for the bootstrap's checks and tests).
bool FreezeWatcherRunning() noexcept;

// Reports ThreadID (0: the main thread) as frozen from the calling thread,
// which must be another one; a nil Thread is opened here.
void ReportFrozenThread(DWORD threadID, HANDLE thread);
// The information object of the report: the thread is suspended only while
// its context, raw stack and the top of its stack are copied, so that the
// report (which may send it messages and takes heap locks it may hold) runs
// with the thread going again. The object carries the frozen thread's
// registers, its id, its stack pointer and that stack copy, and its address
// is where the thread stood (not a call site before it). Nil when the
// context cannot be read, there is no manager or the manager makes no
// object. Object is the report's exception; it must live while the
// information object is used.
TEmberExceptionInfo* FrozenThreadInfo(DWORD threadID, HANDLE thread, const EFrozenApplication& object);

// The unit's start step ("EFreeze.Init"): the default freeze thread class
// and the watcher's thread entry in the thread registry's wrappers; the stop
// step stops a watcher still running.
void EFreezeStart();
void EFreezeStop();
inline constexpr TUnitEntry kEFreezeUnit{"EFreeze", &EFreezeStart, &EFreezeStop, u"EFreeze.Init", u"EFreeze.Done"};

}  // namespace tolvane::errorreport
