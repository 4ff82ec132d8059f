#include "BenchlyStart.h"

#include <atomic>

#include "EBase.h"
#include "EExceptionHook.h"

namespace tolvane::testhost {

namespace {

constinit std::atomic<bool> gStartFinished{false};

}  // namespace

void StartFinished() noexcept { gStartFinished.store(true); }

void TStartFreezeThread::ReportFrozen(HANDLE watched) {
    if (!errorreport::IsHandlingActiveInThread(FThreadID)) return;  // it reports something itself
    const bool starting = !gStartFinished.load();
    TDefaultFreezeThread::ReportFrozen(watched);
    // The report is of an EFrozenApplication object: the code of the
    // runtime's language exceptions. Nothing more may run in a process
    // whose main thread stands still, perhaps holding the loader's lock.
    if (starting && !gStartFinished.load()) TerminateProcess(GetCurrentProcess(), errorreport::kLanguageException);
}

void UseStartFreezeThread() {
    errorreport::FreezeThreadClass.store(&errorreport::MakeFreezeThread<TStartFreezeThread>);
}

}  // namespace tolvane::testhost
