// The standard report dialog shown for a test exception, for a driver that
// works it from outside (check_emberlog_dialog.py). Arguments: option
// property=value pairs (booleans 0/1, integers, texts), run-time values as
// _Name=value, and the probe's own switches:
//   cansend=1       the report run found the report sendable (and a sender
//                   is configured when none is)
//   message=TEXT    the exception's message ("|" starts a new line)
//   longline=N      the exception's message is one line of N words
//   neighbour=1     a plain window of this program at (900, 700), 200 x 150,
//                   titled "neighbour", opened before the dialog; a click on
//                   the dialog's icon makes it the active window
//   registry=1      only start the dialog's unit and say what the dialog
//                   registry finds for "TEmberLogDialog":
//                   registered name=... threadsafe=0|1 made=CLASS appid=...
//   hold=MS         stay alive so long after the dialog closed (the
//                   clipboard is read meanwhile)
// Output, one line each, fields separated by tabs:
//   ready icon=X,Y caption=... window=L,T,R,B client=X,Y,W,H panel=P frame=CX,CY
//         support=L,T,R,B captionmetric=M appid=... style=HEX okstyle=HEX
//         shotenabled=0|1 cID=L,T,R,B ...
//         (screen pixels; controls with WS_VISIBLE only)
//   messagebox caption=... text=... flags=HEX   (every message box, answered OK)
//   done result=HEX dialogtype=... fallback=... terminate=N sendchecked=N
//        shotchecked=N
//   raised message=...   (ShowDialog raised)
#include <windows.h>
#undef MessageBox

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "DialogTestFixture.h"
#include "EAppType.h"
#include "EClassesWin.h"
#include "EConfigWin.h"
#include "ECore.h"
#include "EDialogChain.h"
#include "EDialogWinAPIEmberLog.h"
#include "EEvents.h"
#include "EStrConsts.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Works one dialog per process. wmain starts the units, points the settings at a private file,
// turns the arguments into exception data and options, and hands a TProbeDialog built from them to
// ShowDialog. The output comes from three places that all print through Say: the dialog's
// InitControls writes the ready line, RecordMessageBox writes one line per message box, and wmain
// writes the closing done or raised line. wmain reads the done line's values from the same options
// object it filled before the dialog opened.
std::string U8(std::u16string_view s) {
    std::string out = Utf16ToUtf8(s);
    // A line break inside a field would split the output line. CR and LF are replaced one by one,
    // so a CR LF pair comes out as "||", although a single "|" in the message argument produced
    // it.
    for (char& c : out)
        if (c == '\r' || c == '\n') c = '|';
    return out;
}

void Say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Stdout to a pipe is fully buffered; without the flush the driver would not see the ready
    // line while the dialog is still open.
    std::fflush(stdout);
}

// Pads with zeros to eight upper-case digits, so 1 becomes 00000001; the buffer holds these and
// the terminator.
std::string Hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(value));
    return buffer;
}

std::string Rect(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

constexpr int kControls[] = {idELMessage, idELTabs,  idELDivider, idELTerminate, idELCustom,
                             idELOK,      idELDetails, idELSend,  idELScreenshot, idELCopy};

class TProbeDialog final : public TEmberLogDialog {
    TOLVANE_CLASS(TProbeDialog, TEmberLogDialog)

public:
    using TEmberLogDialog::TEmberLogDialog;
    // Must be called before ShowDialog; it stands in for the outcome of a report run, which the
    // probe does not make.
    void SetCanSend(bool value) { FCanSend = value; }
    using TEmberLogDialog::GetOptions;

    // Null unless neighbour=1 was given, which switches the extra click handling off. wmain owns
    // the window and destroys it.
    HWND Neighbour = nullptr;

protected:
    INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        // The base class handles the message first and its answer is returned unchanged, so the
        // activation moves away only after the dialog has dealt with the click.
        const INT_PTR answer = TEmberLogDialog::WndProc(msg, wParam, lParam);
        const RECT icon{FMonitorLeft, FMonitorTop, FMonitorLeft + FMonitorWidth, FMonitorTop + FMonitorHeight};
        // The mouse position is two signed 16-bit words in client coordinates. The cast to short
        // keeps a point left of the client area negative: FFF6 is read as -10, not 65526. For
        // other messages the point means nothing, and it is used only after the message check
        // below.
        const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        if (msg == WM_LBUTTONUP && Neighbour != nullptr && PtInRect(&icon, at)) {
            SetForegroundWindow(Neighbour);
            SetActiveWindow(Neighbour);
        }
        return answer;
    }

    void InitControls() override {
        // The base class has to run first: everything below measures the window and controls as it
        // leaves them.
        TEmberLogDialog::InitControls();
        RECT window{}, client{};
        GetWindowRect(FDialog, &window);
        GetClientRect(FDialog, &client);
        // Client point (0,0) mapped to the screen is the offset that turns client coordinates into
        // screen pixels. With the origin at (300, 200), a support rectangle starting at (10, 20)
        // is reported from (310, 220).
        POINT origin{0, 0};
        ClientToScreen(FDialog, &origin);
        wchar_t caption[512] = {};
        GetWindowTextW(FDialog, caption, 512);
        RECT support = SupportRect();
        OffsetRect(&support, origin.x, origin.y);
        POINT iconCentre{FMonitorLeft + FMonitorWidth / 2, FMonitorTop + FMonitorHeight / 2};
        ClientToScreen(FDialog, &iconCentre);
        // The client rectangle starts at (0,0), so its right and bottom are printed as width and
        // height. FCaptionHeight is passed on as an index for GetSystemMetrics; it is not itself a
        // height in pixels.
        std::string line = "ready\ticon=" + std::to_string(iconCentre.x) + "," + std::to_string(iconCentre.y) +
                           "\tcaption=" + U8(FromWide(std::wstring_view(caption))) + "\twindow=" + Rect(window) +
                           "\tclient=" + std::to_string(origin.x) + "," + std::to_string(origin.y) + "," +
                           std::to_string(client.right) + "," + std::to_string(client.bottom) +
                           "\tpanel=" + std::to_string(DialogHeight()) + "\tsupport=" + Rect(support) + "\tframe=" +
                           std::to_string(GetSystemMetrics(SM_CXFRAME)) + "," +
                           std::to_string(GetSystemMetrics(SM_CYFRAME)) + "\tcaptionmetric=" +
                           std::to_string(GetSystemMetrics(static_cast<int>(FCaptionHeight))) + "\tappid=" +
                           U8(AppID()) + "\tstyle=" + Hex(static_cast<std::uint32_t>(GetWindowLongW(FDialog, GWL_STYLE))) +
                           "\tokstyle=" + Hex(static_cast<std::uint32_t>(GetWindowLongW(GetDlgItem(FDialog, idELOK), GWL_STYLE))) +
                           "\tshotenabled=" +
                           std::to_string(IsWindowEnabled(GetDlgItem(FDialog, idELScreenshot)) ? 1 : 0);
        for (const int id : kControls) {
            const HWND item = GetDlgItem(FDialog, id);
            // Tests the control's own style bit. IsWindowVisible would also demand a visible
            // parent and so leave out every control while the dialog itself is still hidden.
            if ((GetWindowLongW(item, GWL_STYLE) & WS_VISIBLE) == 0) continue;
            RECT r{};
            GetWindowRect(item, &r);
            line += "\tc" + std::to_string(id) + "=" + Rect(r);
        }
        Say(line);
    }
};

// Stands in for the real message box and returns at once, so no modal box waits for a click the
// driver would have to make.
int RecordMessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags, HWND) {
    Say("messagebox\tcaption=" + U8(caption) + "\ttext=" + U8(text) + "\tflags=" + Hex(flags));
    return IDOK;
}

HWND OpenNeighbour() {
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    cls.lpszClassName = L"EmberLogProbeNeighbour";
    RegisterClassW(&cls);
    // A popup without a caption takes position and size as given, so the window covers exactly 900
    // to 1100 by 700 to 850 in screen pixels.
    const HWND window = CreateWindowExW(0, cls.lpszClassName, L"neighbour", WS_POPUP | WS_VISIBLE | WS_BORDER, 900,
                                        700, 200, 150, nullptr, nullptr, cls.hInstance, nullptr);
    // Paints the window now, since no message loop of this program has run yet.
    UpdateWindow(window);
    return window;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    BuildMessageTable();
    InstallWin32OptionsEnvironment();
    ECoreStart();
    EEventsStart();
    MessageBoxHook.store(&RecordMessageBox);
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    // The process ID in the name keeps probes that run at the same time from sharing settings.
    const std::wstring settings =
        std::wstring(temp) + L"emberlog-probe-" + std::to_wstring(GetCurrentProcessId()) + L".ini";
    SetConfigStorage(false, FromWide(std::wstring_view(settings)));
    // Deletes the settings file on every return below, the early ones included. It holds a
    // reference, so it must stay declared after settings in order to be destroyed before it.
    struct TRemove {
        const std::wstring& File;
        ~TRemove() { DeleteFileW(File.c_str()); }
    } remove{settings};

    TExceptionData data;
    data.ExceptionType = u"EAccessViolation";
    data.ExceptionMessage = u"Access violation at address 0040A1B2.";
    bool canSend = false, neighbour = false, registry = false;
    int hold = 0;
    std::vector<std::pair<std::u16string, std::u16string>> options, named;
    for (int i = 1; i < argc; ++i) {
        const std::u16string arg = FromWide(std::wstring_view(argv[i]));
        // Only the first "=" separates: "_A=b=c" gives the name "_A" and the value "b=c".
        // Arguments without one are skipped.
        const std::size_t eq = arg.find(u'=');
        if (eq == std::u16string::npos) continue;
        const std::u16string name = arg.substr(0, eq), value = arg.substr(eq + 1);
        if (name == u"message") {
            data.ExceptionMessage.clear();
            for (const char16_t c : value)
                if (c == u'|')
                    data.ExceptionMessage += u"\r\n";
                else
                    data.ExceptionMessage += c;
        } else if (name == u"longline") {
            data.ExceptionMessage.clear();
            // longline=3 gives "overflow overflow overflow " with a trailing blank; 0 leaves the
            // message empty.
            for (int n = std::stoi(Utf16ToUtf8(value)); n > 0; --n) data.ExceptionMessage += u"overflow ";
        } else if (name == u"cansend") {
            canSend = value == u"1";
        } else if (name == u"neighbour") {
            neighbour = value == u"1";
        } else if (name == u"registry") {
            registry = value == u"1";
        } else if (name == u"hold") {
            hold = std::stoi(Utf16ToUtf8(value));
        } else if (name.starts_with(u"_")) {
            named.emplace_back(name, value);
        } else {
            options.emplace_back(name, value);
        }
    }

    // stack, info and builder are declared before the dialog that is built on them, so they are
    // destroyed after it.
    TOwnedStackList stack = NewDefaultStackList();
    TOwned<TEmberExceptionInfo> info = TEmberExceptionInfo::Create(data, false, stack.get());
    TCountingBuilder builder(info.get());
    if (registry) {
        EDialogWinAPIEmberLogStart();
        const TDialogClass* found = FindDialogClass(u"TEmberLogDialog");
        if (found == nullptr) {
            Say("registered\tname=");
            return 0;
        }
        const std::unique_ptr<TBaseDialog> made = found->Create(info.get(), &builder);
        // AppID belongs to TWinAPIDialog; for a dialog of another kind the field stays empty.
        const auto* window = dynamic_cast<TWinAPIDialog*>(made.get());
        Say("registered\tname=" + U8(found->Name) + "\tthreadsafe=" + std::to_string(found->ThreadSafe() ? 1 : 0) +
            "\tmade=" + U8(made->DialogClassName()) + "\tappid=" + (window != nullptr ? U8(window->AppID()) : ""));
        return 0;
    }
    auto dialog = TBaseDialog::Create<TProbeDialog>(info.get(), &builder);
    TEmberModuleOptions& o = dialog->GetOptions();
    for (const auto& [name, value] : options) {
        // A misspelt option ends the run with code 2 before any dialog opens. The descriptor's
        // type decides how the text is read; for a boolean, anything but "1" is False.
        const TOptionDescriptor* d = FindOptionProperty(name);
        if (d == nullptr) {
            Say("unknown option " + U8(name));
            return 2;
        }
        if (d->Type == otBoolean)
            o.SetBool(name, value == u"1");
        else if (d->Type == otString)
            o.SetString(name, value);
        else
            o.SetInt(name, std::stoi(Utf16ToUtf8(value)));
    }
    for (const auto& [name, value] : named) o.SetNamedString(name, value);
    dialog->SetCanSend(canSend);
    // Runs after the options are applied, so a SenderClasses given as an argument is kept.
    if (canSend && o.GetString(u"SenderClasses").empty()) o.SetString(u"SenderClasses", u"TEmberLogMAPISender");
    const HWND other = neighbour ? OpenNeighbour() : nullptr;
    dialog->Neighbour = other;

    TResponse response;
    try {
        dialog->ShowDialog(response);
    } catch (const Exception& e) {
        // The exit code is 0 here too; the driver tells this ending from a closed dialog by the
        // line alone.
        Say("raised\tmessage=" + U8(e.Message()));
        return 0;
    }
    Say("done\tresult=" + Hex(static_cast<std::uint32_t>(response.SendResult)) +
        "\tdialogtype=" + U8(o.GetString(u"ExceptionDialogType")) +
        "\tfallback=" + U8(o.GetNamedString(u"_DetailsFallbackClass")) +
        "\tterminate=" + std::to_string(o.GetNamedBool(u"_TerminateApplication") ? 1 : 0) +
        "\tsendchecked=" + std::to_string(o.GetBool(u"edoSendErrorReportChecked") ? 1 : 0) +
        "\tshotchecked=" + std::to_string(o.GetBool(u"edoAttachScreenshotChecked") ? 1 : 0));
    // The done line is already flushed, so the driver can react to it during the wait.
    if (hold > 0) Sleep(static_cast<DWORD>(hold));
    if (other != nullptr) DestroyWindow(other);
    return 0;
}
