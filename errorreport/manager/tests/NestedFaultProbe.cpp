// A second fault while a report dialog is open: "nested-fault-probe <kind>
// <log file>". The program starts the facility as a program does (manager,
// hooks, the classic dialog), reports a harmless exception of its own, and
// while that report's dialog is on the screen a watcher thread posts a
// message to the program's window, which the dialog's loop dispatches. The
// window then faults as a host's plug-in call does:
//   throw  a C++ exception the window procedure hands to the application's
//          handler; the watcher closes the first dialog once it returned
//   av     an access violation inside a call whose faults are unhandled
//   timer  starts a timer whose callback faults on every tick
// "thread-<kind>": the report's dialog runs in a worker of its own while the
// program's thread pumps its messages through the program's pump (as a
// framework's application object does), which dispatches the same faults.
// "send-<kind>": the watcher answers the first dialog with Send; the report
// goes to the mail client, and when its sending starts the fault comes from
// the send-progress window's pump: the message to a window of the program's
// inside the send window (as a plug-in's control would be), or the program's
// timer on the send window itself. "send-done": the message to the window
// inside the send window is posted only once the mail client was started,
// so the first pump after the hand-over dispatches the fault.
// Output, one line each: "dialog up", "send window up", "nested returned",
// "first result=HEX", "after". check_nested_fault.py reads them, the exit
// code, the log and what the mail client was handed.
#include <windows.h>
// The dialogs' own names, not the system's character-width macro.
#undef MessageBox

#include <cstdio>
#include <string>
#include <utility>

#include "ApplicationException.h"
#include "EAppType.h"
#include "EDialogChainWin.h"
#include "EDialog.h"
#include "EDialogWinAPIMSClassic.h"
#include "EEvents.h"
#include "EExceptionHookWin.h"
#include "EExceptionManagerHooks.h"
#include "ELogBuilderWin.h"
#include "ELowLevelOSFrame.h"
#include "ESend.h"
#include "ESendUnits.h"
#include "EThreadsManager.h"
#include "FoundationUnits.h"
#include "ManagerProbeUnits.h"
#include "RaisedException.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kReportUnits[] = {kELogBuilderUnit,    kEDialogUnit,
                                       kESendUnit,          kESendMailShellUnit,
                                       kEDialogWinAPIMSClassicUnit, kEExceptionHookUnit,
                                       kEExceptionManagerHooksUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, probes::kManagerUnits, kReportUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

constexpr UINT kFaultNow = WM_APP + 1;
// The classic dialog's Send button.
constexpr WORD kSendButton = 1000;

void Say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string gKind;
bool gInSendWindow = false;
HWND gWindow = nullptr;
// The window inside the send window that "send-done" posts to.
HWND gInside = nullptr;
HANDLE gReturned = nullptr;
TProcessMessagesProc gPreviousPump = nullptr;

// The program's own pump, run by the facility while a report's worker shows
// its dialog.
void ProgramPump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (gPreviousPump != nullptr) gPreviousPump();
}

// A write to a page that allows no access.
[[gnu::noinline]] void Fault() {
    static void* const page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(page) = 1;
}

void FaultInCall(void*) noexcept { Fault(); }

VOID CALLBACK FaultingTimerProc(HWND, UINT, UINT_PTR, DWORD) { Fault(); }

// Where the calling code lies in this program, as the system's own walk
// finds its return addresses: "dispatched by RVA..." (hex).
void SayCallers() {
    void* frames[64];
    const USHORT count = RtlCaptureStackBackTrace(0, 64, frames, nullptr);
    const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    std::string line = "dispatched by";
    for (USHORT i = 0; i < count; ++i) {
        HMODULE module = nullptr;
        if (frames[i] == nullptr) continue;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &module);
        if (module != GetModuleHandleW(nullptr)) continue;
        char rva[24];
        std::snprintf(rva, sizeof rva, " %llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) - base));
        line += rva;
    }
    Say(line);
}

LRESULT CALLBACK ProbeWindowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != kFaultNow) return DefWindowProcW(window, msg, wp, lp);
    if (gInSendWindow) SayCallers();
    if (gKind == "throw") {
        try {
            throw EConvertError(u"The nested fault.");
        } catch (...) {
            tolvane::HandleException();
        }
        Say("nested returned");
        SetEvent(gReturned);
    } else if (gKind == "av" || gKind == "done") {
        CallWithFaultsUnhandled(&FaultInCall, nullptr);
        Say("nested returned");
    } else if (gKind == "timer") {
        SetTimer(window, 1, 10, &FaultingTimerProc);
    }
    return 0;
}

// The first report's dialog of this process, once it stands on the screen.
BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (process != GetCurrentProcessId() || !IsWindowVisible(window) || std::wstring(className) != L"#32770")
        return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

// The send-progress window of this thread.
BOOL CALLBACK FindSendWindow(HWND window, LPARAM found) {
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (!IsWindowVisible(window) || std::wstring(className) != L"#32770") return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

// When the first report's sending starts (the nested report's sending comes
// later and is left alone), the send window's pump gets the faulting code:
// the message to a window of the program's inside the send window, or the
// program's timer on the send window, whose callback the pump calls.
void ArmInSendWindow(void*, TEmberExceptionInfo*, std::uint8_t action, const std::u16string&, bool&, bool&) {
    static bool armed = false;
    if (action != daBeforeSend || armed) return;
    armed = true;
    HWND send = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), &FindSendWindow, reinterpret_cast<LPARAM>(&send));
    if (send == nullptr) return;
    if (gKind == "timer") {
        if (SetTimer(send, 1, USER_TIMER_MINIMUM, &FaultingTimerProc) == 0) return;
        Say("send window up");
        // The first tick is due when the send window's pump runs next: a wait
        // for any timer of the thread may end on another one's, leaving the
        // tick to a pump after the report was handed over.
        MSG due;
        while (!PeekMessageW(&due, send, WM_TIMER, WM_TIMER, PM_NOREMOVE | PM_NOYIELD)) Sleep(1);
        return;
    }
    const HWND inside = CreateWindowW(L"NestedFaultProbe", L"", WS_CHILD, 0, 0, 1, 1, send, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
    if (inside == nullptr) return;
    Say("send window up");
    if (gKind == "done") gInside = inside;
    else PostMessageW(inside, kFaultNow, 0, 0);
}

// The mail sender's line once the mail client was started.
void PostWhenHandedOver(std::u16string_view line) {
    if (line == u"Done" && gInside != nullptr) PostMessageW(std::exchange(gInside, nullptr), kFaultNow, 0, 0);
}

// Stands in for the user and for the plug-in's click: the click comes while
// the first dialog is up; for a fault the program survives, the user then
// closes the dialog.
DWORD WINAPI Watcher(void*) {
    HWND dialog = nullptr;
    while (dialog == nullptr) {
        EnumWindows(&FindDialog, reinterpret_cast<LPARAM>(&dialog));
        if (dialog == nullptr) Sleep(50);
    }
    // Handled only once the dialog's loop takes messages.
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer);
    Say("dialog up");
    if (gInSendWindow) {
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(kSendButton, BN_CLICKED), 0);
        return 0;
    }
    PostMessageW(gWindow, kFaultNow, 0, 0);
    if (gKind == "throw" && WaitForSingleObject(gReturned, INFINITE) == WAIT_OBJECT_0)
        PostMessageW(dialog, WM_CLOSE, 0, 0);
    return 0;
}

std::string Hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(value));
    return buffer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        Say("usage: nested-fault-probe [thread-|send-]throw|av|timer|send-done LOGFILE");
        return 2;
    }
    gKind = argv[1];
    const bool inWorker = gKind.starts_with("thread-");
    if (inWorker) gKind.erase(0, 7);
    gInSendWindow = gKind.starts_with("send-");
    if (gInSendWindow) gKind.erase(0, 5);
    probes::UseProbeOptions(u"NestedFaultProbe");
    TEmberModuleOptions& options = *probes::gOptions;
    options.SetString(u"OutputPath", Utf8ToUtf16(argv[2]));
    options.SetString(u"ExceptionDialogType", u"TMSClassicDialog");
    options.SetString(u"SenderClasses", u"");
    options.SetBool(u"SaveLogFile", true);
    options.SetBool(u"PresaveReport", true);
    options.SetInt(u"ErrorsNumberToSave", 32);
    options.SetBool(u"loDeleteLogAtVersionChange", false);
    options.SetBool(u"csoCaptureOnlyModuleExceptions", false);
    options.SetInt(u"TerminateBtnOperation", 0);
    if (gInSendWindow) {
        // To the mail client the test registered; nothing leaves the machine.
        options.SetString(u"SenderClasses", u"TELMailShellSender");
        options.SetString(u"SendShellTarget", u"dev@example.org");
        options.SetString(u"SendShellSubject", u"Crash");
        options.SetString(u"SendShellMessage", u"See the report");
        options.SetBool(u"sndShowSendDialog", true);
        options.SetBool(u"sndShowSuccessMsg", false);
        options.SetBool(u"sndShowFailureMsg", false);
        options.SetBool(u"sndSendXMLLogCopy", false);
        // Kept after the first report's send, for the check to read. Where the
        // fault ends the program before the first report is sent, the log is
        // deleted after a successful send as it comes: the nested report's
        // send must not take the first report's only copy with it.
        if (gKind == "throw") options.SetBool(u"sndDeleteFileAfterSend", false);
        if (gKind == "done") SetSendersLogProc(&PostWhenHandedOver);
        RegisterEventHandler(TEventList::ExceptionAction,
                             TEventHandler<TELExceptionActionProc>{&ArmInSendWindow, nullptr}.AsMethod(), false);
    }
    if (inWorker) {
        options.SetNamedBool(u"_CanUseThread", true);
        gPreviousPump = ProcessMessagesHook.exchange(&ProgramPump);
    }

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &ProbeWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"NestedFaultProbe";
    RegisterClassW(&windowClass);
    gWindow = CreateWindowW(L"NestedFaultProbe", L"", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, windowClass.hInstance,
                            nullptr);
    gReturned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Started before the thread registry: the report takes and suspends the
    // registered threads' stacks, and the watcher's are not wanted.
    CloseHandle(CreateThread(nullptr, 0, &Watcher, nullptr, 0, nullptr));
    ThreadsManager.load()->InstallThreadHooks(true);
    InitExceptionHooks(TExceptionHookSettings{});

    TResponse response;
    try {
        throw EConvertError(u"The first, harmless error.");
    } catch (const Exception&) {
        const TRaisedException caught = CaughtException();
        response = GetExceptionManager()->Handle(caught.Object, caught.Address, false, true);
    }
    Say("first result=" + Hex(static_cast<std::uint32_t>(response.SendResult)));
    Say("after");
    return 0;
}
