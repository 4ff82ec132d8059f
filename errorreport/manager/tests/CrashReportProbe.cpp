// The facility's last-resort crash report in a real process: a worker of the
// exception hooks fails (its stand-in manager target raises while a worker
// thread's access violation is being reported), the internal error ends in
// the crash report, and a box closer standing in for the user reads and
// closes its box. The thread had an earlier exception, which the report
// shows as the last one. ExceptionLog7WinTest checks the full exit code,
// check_crash_report.py the "<program>.log".
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "EExceptionHookWin.h"
#include "ExceptionLog7.h"
#include "ExceptionLog7Win.h"
#include "FoundationUnits.h"
#include "ManagerProbeUnits.h"
#include "RaisedException.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kUnits[] = {kEExceptionHookUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, probes::kManagerUnits, kUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    DWORD written = 0;
    const std::string line = std::string(text) + "\n";
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// Stands in for the exception manager's target: fails on the first fault
// (thrown objects pass unreported).
class TFailingTarget : public IExceptionHookTarget {
public:
    void* Info(const TRaisedException& raised, bool, bool) override {
        if (raised.Object == nullptr) throw EConvertError(u"probe target fails");
        return nullptr;
    }
    bool Processed(void*) override { return false; }
    void Handle(void*, bool, bool) override {}
    std::uint32_t ExceptionCode(void*) override { return 0; }
    void CutFrames(void*, std::uintptr_t, std::u16string_view) override {}
    void MarkExceptObjRef(void*) override {}
    std::u16string StackText(void*) override { return {}; }
    void CleanUp(void*) override {}
};
TFailingTarget gTarget;

// The crash report's box of this process: another process may show one
// with the same caption on the same desktop at the same time.
HWND OwnCrashReportBox() {
    const std::u16string caption(kCrashReportCaption);
    HWND box = nullptr;
    while ((box = FindWindowExW(nullptr, box, nullptr, reinterpret_cast<const wchar_t*>(caption.c_str())))) {
        DWORD process = 0;
        GetWindowThreadProcessId(box, &process);
        if (process == GetCurrentProcessId()) return box;
    }
    return nullptr;
}

// The user: waits for the crash report's box, reads it and presses OK.
DWORD WINAPI BoxCloser(LPVOID) {
    for (int tries = 0; tries < 3000; ++tries) {
        HWND box = OwnCrashReportBox();
        if (box) {
            wchar_t text[8192] = {};
            GetDlgItemTextW(box, 0xFFFF, text, 8192);
            std::string narrow;
            for (const wchar_t* c = text; *c; ++c) narrow += *c < 0x80 ? static_cast<char>(*c) : '?';
            const std::size_t end = narrow.find('\r');
            Line("BOX first=%s", narrow.substr(0, end).c_str());
            Line("BOX bug=%d", narrow.find("This is an internal EmberLog bug.") != std::string::npos ? 1 : 0);
            Line("BOX placeholder=%d", narrow.find(std::string("-= call stack is cut")) != std::string::npos ? 1 : 0);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(20);
    }
    Line("BOX none");
    return 0;
}

__attribute__((noinline)) void RaiseEarlier() { throw EConvertError(u"earlier failure"); }

DWORD WINAPI FaultingWorker(LPVOID) {
    // An earlier exception of this thread, caught and known to the manager.
    try {
        RaiseEarlier();
    } catch (const Exception&) {
        const TRaisedException caught = CaughtException();
        GetExceptionManager()->Info(caught.Object, caught.Address, false, true);
    }
    Line("FAULT");
    *static_cast<volatile int*>(nullptr) = 1;
    Line("AFTER FAULT");
    return 0;
}

}  // namespace

int main() {
    probes::UseProbeOptions(u"CrashReportProbe");
    InternalErrorHelpAddress = u"https://help.invalid/internal-errors";
    InternalErrorReportHook.store(&FullInternalErrorReport);
    Line("LOG %s", [] {
        std::string narrow;
        for (char16_t c : InternalCrashReportFileName()) narrow += c < 0x80 ? static_cast<char>(c) : '?';
        return narrow;
    }().c_str());
    SetExceptionHookTarget(&gTarget);
    InitExceptionHooks(TExceptionHookSettings{});
    HANDLE closer = CreateThread(nullptr, 0, &BoxCloser, nullptr, 0, nullptr);
    HANDLE worker = CreateThread(nullptr, 0, &FaultingWorker, nullptr, 0, nullptr);
    WaitForSingleObject(worker, 60000);
    WaitForSingleObject(closer, 60000);
    Line("NOT ENDED");
    return 0;
}
