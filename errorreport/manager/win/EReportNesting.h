// A thread's reports and the message loops their dialogs run: a report
// switches reporting off for its thread, its dialog's loop switches it on for
// the program's code that loop dispatches (windows, timers, hooks), whose
// faults are then reported nested; the hooks' guards hold per loop level.
// Which threads are reporting is also readable from other threads (the hang
// watcher leaves a thread alone while it makes a report).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane::errorreport {

// Marks ThreadID as making a report while it lives: every report of the
// calling thread (TReportScope), and a report made by another thread for a
// thread that waits for it. Nests. Safe in exception handlers and from any
// thread: no lock, no allocation. When every record is taken by a reporting
// thread the mark is left out.
class TThreadReportMark {
public:
    explicit TThreadReportMark(std::uint32_t threadID) noexcept;
    ~TThreadReportMark();
    TThreadReportMark(const TThreadReportMark&) = delete;
    TThreadReportMark& operator=(const TThreadReportMark&) = delete;

private:
    std::uint32_t FThreadID;
    bool FMarked;
};

// Whether ThreadID makes a report now, as any thread sees it (no lock, no
// allocation).
bool ThreadReports(std::uint32_t threadID) noexcept;

// One report of the calling thread while it lives (the manager's Handle of
// the information object Subject). Taken before the report switches
// reporting off: it remembers whether the thread was reporting, which its
// dialogs' loops give back.
class TReportScope {
public:
    explicit TReportScope(const void* subject) noexcept;
    ~TReportScope();
    TReportScope(const TReportScope&) = delete;
    TReportScope& operator=(const TReportScope&) = delete;

    // Number of reports running on the calling thread.
    static std::size_t Depth() noexcept;
    // Whether a report of the calling thread is running for Subject.
    static bool Reports(const void* subject) noexcept;
    // Whether the program's own message pump may run for the calling
    // thread's reports: not inside a nested report, which goes to the log
    // without a dialog. Its pumping would dispatch the program's timers and
    // windows once more, and a repeating fault would nest report in report.
    static bool MayPumpProgram() noexcept { return Depth() <= 1; }

private:
    friend class TReportLoopScope;
    TThreadReportMark FMark;
    const void* FSubject;
    TReportScope* FOuter;
    std::size_t FDepth;
    bool FThreadWasReporting;
};

// Around a modal message loop that a report runs (its dialog, a message box):
// the calling thread reports again while the loop dispatches, when the
// innermost report switched that off, and the loop level rises by one.
class TReportLoopScope {
public:
    TReportLoopScope() noexcept;
    ~TReportLoopScope();
    TReportLoopScope(const TReportLoopScope&) = delete;
    TReportLoopScope& operator=(const TReportLoopScope&) = delete;

    // How many report loops the calling thread is inside (0 outside any);
    // safe in exception handlers (no allocation, no lock).
    static std::uintptr_t Level() noexcept;

private:
    bool FSwitchedOn = false;
};

}  // namespace tolvane::errorreport
