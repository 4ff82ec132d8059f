// The classic error dialog shown for a test exception, for a driver that
// works it from outside (check_msclassic_dialog.py). Arguments: option
// property=value pairs (booleans 0/1, integers, texts) and the probe's own
// switches:
//   class=NAME      the exception's class (default EAccessViolation)
//   cansend=1       the report run found the report sendable (and a sender
//                   is configured when none is)
//   customthrows=1  a custom-button handler that raises
//   longmessage=N   the exception's message is N words long
// Output, one line each, fields separated by tabs:
//   ready caption=... band=H default=ID restart=C link=L,T,R,B client=X,Y
//   clientwidth=W cID=L,T,R,B ...
//         (screen pixels; visible controls only)
//   messagebox caption=... text=... flags=HEX   (every message box, answered
//   OK) done result=HEX email=... stored=... steps=... terminate=N operation=N
//   dialogtype=... oldresult=HEX raised message=... (ShowDialog raised)
#include <windows.h>
#undef MessageBox

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "DialogTestFixture.h"
#include "EAppType.h"
#include "ECallStack.h"
#include "EClassesWin.h"
#include "EConfigWin.h"
#include "ECore.h"
#include "EDialogWinAPIMSClassic.h"
#include "EEvents.h"
#include "EStrConsts.h"
#include "ESysInfo.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Line breaks inside a field would split the one-line record, so each CR and each LF turns into a
// bar: "a\r\nb" comes out as "a||b". The replacement runs on the UTF-8 bytes, which is sound
// because the bytes of a multi-byte sequence are all 0x80 or above.
std::string U8(std::u16string_view s) {
    std::string out = Utf16ToUtf8(s);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = '|';
    return out;
}

// Flushes after each line, since stdout into a pipe is buffered and the driver has to see the
// ready line while the dialog is still open.
void Say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Always eight upper-case digits, so 1 gives 00000001; with the terminator that takes 9 of the 16
// bytes.
std::string Hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(value));
    return buffer;
}

std::string Rect(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// Derives from the real dialog only to reach its protected state: it sets the sendable flag,
// exposes the options and reports the layout once the controls are set up.
class TProbeDialog final : public TMSClassicDialog {
    TOLVANE_CLASS(TProbeDialog, TMSClassicDialog)

public:
    using TMSClassicDialog::TMSClassicDialog;
    // Must be called before ShowDialog, as main does, for the flag to be there when the dialog is
    // built.
    void SetCanSend(bool value) { FCanSend = value; }
    using TMSClassicDialog::GetOptions;

protected:
    // The inherited step has to come first: the line written here measures the controls, caption
    // and link that it leaves behind.
    void InitControls() override {
        TMSClassicDialog::InitControls();
        POINT origin{0, 0};
        // Client point 0,0 becomes the client area's screen position. It shifts the link's
        // rectangle into the screen pixels that GetWindowRect already gives for the controls.
        ClientToScreen(FDialog, &origin);
        RECT link = ClickLinkRect();
        OffsetRect(&link, origin.x, origin.y);
        std::string line =
            "ready\tcaption=" + U8(FromWide(std::wstring_view(WindowText(FDialog)))) +
            "\tband=" + std::to_string(HeaderHeight()) + "\tdefault=" + std::to_string(Layout().DefaultButton) +
            "\trestart=" + std::to_string(IsDlgButtonChecked(FDialog, idMSRestart)) + "\tlink=" + Rect(link) +
            "\tclient=" + std::to_string(origin.x) + "," + std::to_string(origin.y) +
            "\tclientwidth=" + std::to_string(FWndClientWidth) + "\tappid=" + U8(AppID());
        for (const std::int32_t id : kMSClassicControls) {
            // Tests the control's own style bit because IsWindowVisible also asks for visible
            // parents and would reject every control at this point.
            const HWND item = GetDlgItem(FDialog, id);
            // The window itself shows only after this step.
            if ((GetWindowLongW(item, GWL_STYLE) & WS_VISIBLE) == 0) continue;
            RECT r{};
            GetWindowRect(item, &r);
            line += "\tc" + std::to_string(id) + "=" + Rect(r);
        }
        Say(line);
    }

private:
    static std::wstring WindowText(HWND window) {
        wchar_t buffer[512] = {};
        GetWindowTextW(window, buffer, 512);
        return buffer;
    }
};

// Stands in for the real message box and answers at once, so no second modal window waits for the
// driver.
int RecordMessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags, HWND) {
    Say("messagebox\tcaption=" + U8(caption) + "\ttext=" + U8(text) + "\tflags=" + Hex(flags));
    return IDOK;
}

void ThrowingCustomButton(void*, TEmberExceptionInfo*, TBaseDialog*, bool&, bool&) {
    throw Exception(u"the custom button's handler failed");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    BuildMessageTable();
    InstallWin32OptionsEnvironment();
    ECoreStart();
    EEventsStart();
    MessageBoxHook.store(&RecordMessageBox);
    // The library's settings (the remembered address) in a file of this run.
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    // The process id in the name keeps probes running at the same time from sharing a settings
    // file.
    const std::wstring settings =
        std::wstring(temp) + L"msclassic-probe-" + std::to_wstring(GetCurrentProcessId()) + L".ini";
    SetConfigStorage(false, FromWide(std::wstring_view(settings)));
    // Declared before the dialog and its data, so it is destroyed after them and also covers the
    // early returns. It refers to the path string, which is declared earlier and so outlives it.
    struct TRemove {
        const std::wstring& File;
        ~TRemove() { DeleteFileW(File.c_str()); }
    } remove{settings};

    TExceptionData data;
    data.ExceptionType = u"EAccessViolation";
    data.ExceptionMessage = u"Access violation at address 0040A1B2. Read of address 00000000.";
    bool canSend = false;
    std::vector<std::pair<std::u16string, std::u16string>> options;
    for (int i = 1; i < argc; ++i) {
        const std::u16string arg = FromWide(std::wstring_view(argv[i]));
        // Splits at the first equals sign, so "a=b=c" is property a with value "b=c"; an argument
        // without one is skipped.
        const std::size_t eq = arg.find(u'=');
        if (eq == std::u16string::npos) continue;
        const std::u16string name = arg.substr(0, eq), value = arg.substr(eq + 1);
        if (name == u"class") {
            data.ExceptionType = value;
        } else if (name == u"longmessage") {
            data.ExceptionMessage.clear();
            // Each round adds nine characters: longmessage=3 gives 27, including the trailing
            // blank. Zero or less leaves the message empty.
            for (int n = std::stoi(Utf16ToUtf8(value)); n > 0; --n) data.ExceptionMessage += u"overflow ";
        } else if (name == u"cansend") {
            canSend = value == u"1";
        } else if (name == u"customthrows") {
            RegisterEventHandler(TEventList::CustomButton,
                                 TEventHandler<TELCustomButtonProc>{&ThrowingCustomButton, nullptr}.AsMethod(), false);
        } else {
            // Kept for later, because the options object is reached through the dialog, which
            // needs the finished exception data first.
            options.emplace_back(name, value);
        }
    }

    // Each object is handed to later ones by raw pointer. Destruction runs in reverse order, so
    // the dialog goes before the builder and the information object.
    TOwnedStackList stack = NewDefaultStackList();
    TOwned<TEmberExceptionInfo> info = TEmberExceptionInfo::Create(data, false, stack.get());
    TCountingBuilder builder(info.get());
    auto dialog = TBaseDialog::Create<TProbeDialog>(info.get(), &builder);
    TEmberModuleOptions& o = dialog->GetOptions();
    for (const auto& [name, value] : options) {
        // The descriptor supplies the type that picks the setter below; an unknown name ends the
        // run with 2 before a dialog appears.
        const TOptionDescriptor* d = FindOptionProperty(name);
        if (d == nullptr) {
            Say("unknown option " + U8(name));
            return 2;
        }
        // Only the text "1" means true here. Whatever is neither boolean nor string must be a
        // decimal number, as std::stoi throws on other text.
        if (d->Type == otBoolean)
            o.SetBool(name, value == u"1");
        else if (d->Type == otString)
            o.SetString(name, value);
        else
            o.SetInt(name, std::stoi(Utf16ToUtf8(value)));
    }
    dialog->SetCanSend(canSend);
    // Runs after the pairs are applied, so a SenderClasses value from the command line wins over
    // this default.
    if (canSend && o.GetString(u"SenderClasses").empty()) o.SetString(u"SenderClasses", u"TEmberLogMAPISender");

    TResponse response;
    try {
        // Blocks until the dialog is finished; the ready line is written from InitControls during
        // this call. A raised exception still exits with 0, so the output line, not the exit code,
        // tells the two endings apart.
        dialog->ShowDialog(response);
    } catch (const Exception& e) {
        Say("raised\tmessage=" + U8(e.Message()));
        return 0;
    }
    // Gathered while the dialog and the settings file still exist. The email field is what the
    // dialog holds, the stored field what the library's settings return, so the two can differ.
    Say("done\tresult=" + Hex(static_cast<std::uint32_t>(response.SendResult)) + "\temail=" + U8(dialog->UserEMail()) +
        "\tstored=" + U8(LoadUserEMail()) + "\tsteps=" + U8(dialog->ReproduceText()) +
        "\tterminate=" + std::to_string(o.GetNamedBool(u"_TerminateApplication") ? 1 : 0) + "\toperation=" +
        std::to_string(o.GetInt(u"TerminateBtnOperation")) + "\tdialogtype=" + U8(o.GetString(u"ExceptionDialogType")) +
        "\toldresult=" + Hex(static_cast<std::uint32_t>(o.GetNamedInt(u"_OldSendResult"))));
    return 0;
}
