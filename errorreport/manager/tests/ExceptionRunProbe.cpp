// One caught exception through the whole facility, for a driver that works
// its windows from outside (check_exception_run.py): the program starts the
// facility's units as a program does, catches an exception of its own,
// hands it to the exception manager's Handle and prints the response. The
// dialogs are the registered ones: the option ExceptionDialogType chooses
// them, and TChainProbeDialog, registered here, stands in for a dialog that
// asks for the steps-to-reproduce window next.
// Arguments: b:NAME=0|1, i:NAME=N, s:NAME=TEXT (options of this module) and
//   next=NAME      TChainProbeDialog asks for this class next (default
//                  "TRequestDetailsDialog")
//   old=HEX        the send result TChainProbeDialog leaves for its successor
//   customthrows=1 a custom-button handler that raises
// Output, one line each, fields separated by tabs:
//   window caption=... ready=0|1 cID=L,T,R,B ...
//                                        a dialog window came up and its
//                                        thread took a message after the
//                                        show (ready=1); the controls in
//                                        screen pixels, visible ones only
//   actions list=N N:TEXT ...            the report run's actions in order
//   response result=HEX code=N message=...
//   after                                the program goes on after Handle
#include <windows.h>
// The dialogs' own names, not the system's character-width macro.
#undef MessageBox

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "EDialogChainWin.h"
#include "EDialogWinAPIMSClassic.h"
#include "EDialogWinAPIStepsToReproduce.h"
#include "EEvents.h"
#include "ELogBuilderWin.h"
#include "ESendUnits.h"
#include "FoundationUnits.h"
#include "ManagerProbeUnits.h"
#include "RaisedException.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// After the manager's units: the report builder, the dialog chain, the
// senders and the two dialog-template windows, each registering itself.
constexpr TUnitEntry kDialogUnits[] = {kELogBuilderUnit,    kEDialogUnit,
                                       kESendUnit,          kESendMailShellUnit,
                                       kEDialogWinAPIMSClassicUnit, kEDialogWinAPIStepsToReproduceUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, probes::kManagerUnits, kDialogUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

std::mutex gSayLock;
void Say(const std::string& line) {
    std::lock_guard guard(gSayLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string OneLine(std::u16string_view s) {
    std::string out = Utf16ToUtf8(s);
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\t') c = '|';
    return out;
}

std::string Hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(value));
    return buffer;
}

// ---- the dialog that asks for a successor ----

std::u16string gNext = u"TRequestDetailsDialog";
std::int32_t gOldResult = 0;

class TChainProbeDialog final : public TBaseDialog {
    TOLVANE_CLASS(TChainProbeDialog, TBaseDialog)

public:
    TChainProbeDialog(TEmberExceptionInfo* info, TBaseLogBuilder* report) : TBaseDialog(info, report) {}
    // Leaves gOldResult as its send decision and asks for gNext.
    void ShowDialog(TResponse& response) override {
        FResponse.SendResult = gOldResult;
        SwitchToReproduceDialog();
        GetOptions().SetString(u"ExceptionDialogType", gNext);
        response = FResponse;
    }
    static bool ThreadSafe() { return true; }
};

// ---- what the run tells ----

std::string gActions;
void RecordAction(void*, TEmberExceptionInfo*, std::uint8_t action, const std::u16string& text, bool&, bool&) {
    gActions += " " + std::to_string(action);
    if (!text.empty()) gActions += ":" + OneLine(text);
}

void ThrowingCustomButton(void*, TEmberExceptionInfo*, TBaseDialog*, bool&, bool&) {
    throw Exception(u"the custom button's handler failed");
}

// Reports every dialog window of this process once it stands on the screen.
class TWindowWatcher {
public:
    TWindowWatcher() : FThread([this] { Run(); }) {}
    ~TWindowWatcher() {
        FStop = true;
        FThread.join();
    }

private:
    struct TSearch {
        std::set<HWND>* Seen;
        HWND Found = nullptr;
    };
    static BOOL CALLBACK FindNew(HWND window, LPARAM parameter) {
        auto* search = reinterpret_cast<TSearch*>(parameter);
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        wchar_t className[64] = {};
        GetClassNameW(window, className, 64);
        if (process == GetCurrentProcessId() && IsWindowVisible(window) && std::wstring(className) == L"#32770" &&
            !search->Seen->contains(window)) {
            search->Found = window;
            return FALSE;
        }
        return TRUE;
    }
    static BOOL CALLBACK AddControl(HWND control, LPARAM parameter) {
        if (!IsWindowVisible(control)) return TRUE;
        RECT r{};
        GetWindowRect(control, &r);
        *reinterpret_cast<std::string*>(parameter) += "\tc" + std::to_string(GetDlgCtrlID(control)) + "=" +
                                                      std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                                                      std::to_string(r.right) + "," + std::to_string(r.bottom);
        return TRUE;
    }
    // The window's thread has finished showing it and takes messages again:
    // WS_VISIBLE is set in the middle of the show, before the window is
    // placed on the screen and activated; a message sent from here is
    // handled only once that thread asks for messages (its dialog loop).
    // False when it gave no answer within a minute or the window went.
    static bool TakesMessages(HWND window) {
        DWORD_PTR answer = 0;
        return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer) != 0;
    }
    void Run() {
        std::set<HWND> seen;
        while (!FStop) {
            TSearch search{&seen};
            EnumWindows(&FindNew, reinterpret_cast<LPARAM>(&search));
            if (search.Found == nullptr) {
                Sleep(100);
                continue;
            }
            seen.insert(search.Found);
            const bool ready = TakesMessages(search.Found);
            wchar_t caption[256] = {};
            GetWindowTextW(search.Found, caption, 256);
            std::string line = "window\tcaption=" + OneLine(FromWide(std::wstring_view(caption))) +
                               "\tready=" + (ready ? "1" : "0");
            EnumChildWindows(search.Found, &AddControl, reinterpret_cast<LPARAM>(&line));
            Say(line);
        }
    }
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

}  // namespace

int main(int argc, char** argv) {
    probes::UseProbeOptions(u"ExceptionRunProbe");
    TEmberModuleOptions& options = *probes::gOptions;
    RegisterDialogClass(RegisteredDialogClass<TChainProbeDialog>());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            Say("bad argument " + arg);
            return 2;
        }
        const std::string key = arg.substr(0, eq), text = arg.substr(eq + 1);
        const std::u16string value = Utf8ToUtf16(text);
        if (key == "next") {
            gNext = value;
        } else if (key == "old") {
            gOldResult = static_cast<std::int32_t>(std::strtoul(text.c_str(), nullptr, 16));
        } else if (key == "customthrows") {
            RegisterEventHandler(TEventList::CustomButton,
                                 TEventHandler<TELCustomButtonProc>{&ThrowingCustomButton, nullptr}.AsMethod(), false);
        } else if (key.size() > 2 && key[1] == ':') {
            const std::u16string name = Utf8ToUtf16(key.substr(2));
            if (key[0] == 'b') options.SetBool(name, value == u"1");
            else if (key[0] == 'i') options.SetInt(name, std::atoi(text.c_str()));
            else options.SetString(name, value);
        } else {
            Say("bad argument " + arg);
            return 2;
        }
    }
    RegisterEventHandler(TEventList::ExceptionAction,
                         TEventHandler<TELExceptionActionProc>{&RecordAction, nullptr}.AsMethod(), false);

    TResponse response;
    {
        TWindowWatcher watcher;
        try {
            throw EConvertError(u"The probe's own error.");
        } catch (const Exception&) {
            const TRaisedException caught = CaughtException();
            response = GetExceptionManager()->Handle(caught.Object, caught.Address, false, true);
        }
    }
    Say("actions\tlist=" + (gActions.empty() ? gActions : gActions.substr(1)));
    Say("response\tresult=" + Hex(static_cast<std::uint32_t>(response.SendResult)) + "\tcode=" +
        std::to_string(response.ErrorCode) + "\tmessage=" + OneLine(response.ErrorMessage));
    Say("after");
    return 0;
}
