// Benchly's start as its hang detection sees it (the test host's own watcher
// class, which the facility's bootstrap starts): a main thread that stops
// answering before the program's message loop runs has hung in the start,
// which Benchly cannot get over, so after the hang's report the program ends
// with the report's code instead of staying without a window for ever. A
// main thread that is making a report of its own is not taken for frozen:
// that report ends what it reports.
#pragma once

#include <windows.h>

#include "EFreeze.h"
#include "UnitTable.h"

namespace tolvane::testhost {

// The program's message loop runs from now on: the start is over.
void StartFinished() noexcept;

class TStartFreezeThread : public errorreport::TDefaultFreezeThread {
    TOLVANE_CLASS(TStartFreezeThread, errorreport::TDefaultFreezeThread)

protected:
    void ReportFrozen(HANDLE watched) override;
};

// Puts the watcher class in place: after the hang detection's own start
// step, before the bootstrap starts the watcher.
void UseStartFreezeThread();
inline constexpr TUnitEntry kBenchlyStartUnit{"BenchlyStart", &UseStartFreezeThread};

}  // namespace tolvane::testhost
