// A program that shows one dialog-template window over a main window of its
// own, for check_dialog_winapi.py to drive from outside under Wine:
//   dialog-winapi-probe KIND [b:Option=0|1] [i:Option=N] [n:RuntimeValue=N]
// KIND: "request" (the steps-to-reproduce window), "base" (a probe window
// on template "el_request", its name in other letters than the resource's)
// or "missing" (a template that does not exist). Commands on stdin, one a
// line, answered on stdout:
//   state      "state dialog=H main=H mainenabled=E foreground=H exstyle=X"
//   focus      makes the dialog the foreground window
//   focusmain  makes the main window the foreground window
//   other      opens a window of another thread; "other=H"
//   focusother makes that window the foreground window
//   otherkeys  "otherkeys=N": Ctrl+C key presses the other window received
//   throw      the probe window's handler raises inside the window
//   next       the probe window asks for the next dialog (0x8007006E) and closes
//   close      posts WM_CLOSE to the dialog
// At start it prints "main=H", once the window is up "dialog=H", at the end
// "result send=X error=N box=X sendchecked=B mainenabled=E", "steps=S",
// then "message=M" and "system=M" (the system's own text of the error), or
// "raised=M" when ShowDialog raised.
#include <windows.h>
#undef MessageBox

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "DialogTestFixture.h"
#include "ECallStack.h"
#include "EClassesOptions.h"
#include "EClassesWin.h"
#include "EDialogWinAPIStepsToReproduce.h"
#include "EStrConsts.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr UINT kThrowMessage = WM_APP + 1;
constexpr UINT kNextMessage = WM_APP + 2;

std::atomic<HWND> gDialog{nullptr};
std::atomic<HWND> gOther{nullptr};
std::atomic<int> gOtherCopyKeys{0};
HWND gMain = nullptr;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Hex(std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::string H(HWND window) { return Hex(reinterpret_cast<std::uintptr_t>(window)); }

// One line: line breaks shown as "\n".
std::string OneLine(std::u16string_view text) {
    std::string out;
    for (const char c : Utf16ToUtf8(text)) {
        if (c == '\r') continue;
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

class TProbeWindow final : public TEmberLogBaseWinAPIDialog {
    TOLVANE_CLASS(TProbeWindow, TEmberLogBaseWinAPIDialog)

public:
    TProbeWindow(TEmberExceptionInfo* info, TBaseLogBuilder* report) : TEmberLogBaseWinAPIDialog(info, report) {}
    std::u16string TemplateName = u"el_request";

protected:
    std::u16string GetTemplateName() override { return TemplateName; }
    std::u16string GetDialogCaption() override { return u"Dialog probe"; }
    void InitControls() override {
        TEmberLogBaseWinAPIDialog::InitControls();
        SetWindowTextW(FDialog, L"Dialog probe");
        gDialog = FDialog;
    }
    INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        const INT_PTR answer = TEmberLogBaseWinAPIDialog::WndProc(msg, wParam, lParam);
        if (msg == kThrowMessage) throw Exception(u"The probe's handler failed.");
        if (msg == kNextMessage) {
            FResponse.SendResult = kSendNotHandled;
            CloseDialog();
        }
        if (msg == WM_COMMAND && LOWORD(wParam) == IDCANCEL) CloseDialog();
        return answer;
    }
};

class TProbeRequest final : public TRequestDetailsDialog {
    TOLVANE_CLASS(TProbeRequest, TRequestDetailsDialog)

public:
    using TRequestDetailsDialog::TRequestDetailsDialog;

protected:
    void InitControls() override {
        TRequestDetailsDialog::InitControls();
        gDialog = FDialog;
    }
};

LRESULT CALLBACK OtherProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_KEYDOWN && wParam == 'C' && (GetKeyState(VK_CONTROL) & 0x8000) != 0) ++gOtherCopyKeys;
    return DefWindowProcW(window, msg, wParam, lParam);
}

// A visible top-level window of a class of its own.
HWND MakeWindow(const wchar_t* className, WNDPROC proc, const wchar_t* caption, int x, int y, int cx, int cy) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = className;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassW(&wc);
    return CreateWindowExW(0, className, caption, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, cx, cy, nullptr, nullptr,
                           wc.hInstance, nullptr);
}

void RunOtherWindow() {
    gOther = MakeWindow(L"DialogProbeOther", OtherProc, L"Dialog probe other", 400, 300, 300, 200);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void Commands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        const HWND dialog = gDialog;
        if (line == "state") {
            Say("state dialog=" + H(IsWindow(dialog) ? dialog : nullptr) + " main=" + H(gMain) +
                " mainenabled=" + std::to_string(IsWindowEnabled(gMain) ? 1 : 0) +
                " foreground=" + H(GetForegroundWindow()) +
                " exstyle=" + Hex(static_cast<std::uint32_t>(GetWindowLongPtrW(dialog, GWL_EXSTYLE))));
        } else if (line == "focus" || line == "focusmain" || line == "focusother") {
            const HWND target = line == "focus" ? dialog : line == "focusmain" ? gMain : gOther.load();
            SetForegroundWindow(target);
            Say("focused=" + H(target));
        } else if (line == "other") {
            std::thread(RunOtherWindow).detach();
            while (gOther.load() == nullptr) Sleep(10);
            Say("other=" + H(gOther));
        } else if (line == "otherkeys") {
            Say("otherkeys=" + std::to_string(gOtherCopyKeys.load()));
        } else if (line == "throw") {
            PostMessageW(dialog, kThrowMessage, 0, 0);
            Say("posted");
        } else if (line == "next") {
            PostMessageW(dialog, kNextMessage, 0, 0);
            Say("posted");
        } else if (line == "close") {
            PostMessageW(dialog, WM_CLOSE, 0, 0);
            Say("posted");
        }
    }
}

// "b:Name=1", "i:Name=5", "n:Name=-2147023673".
void ApplyOption(TEmberModuleOptions& options, const std::string& arg) {
    const std::size_t eq = arg.find('=');
    if (arg.size() < 3 || arg[1] != ':' || eq == std::string::npos) return;
    const std::u16string name = Utf8ToUtf16(arg.substr(2, eq - 2));
    const long long value = std::stoll(arg.substr(eq + 1), nullptr, 0);
    if (arg[0] == 'b') options.SetBool(name, value != 0);
    if (arg[0] == 'i') options.SetInt(name, static_cast<std::int32_t>(value));
    if (arg[0] == 'n') options.SetNamedInt(name, static_cast<std::int32_t>(value));
}

std::u16string SystemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string result = n != 0 ? FromWide(std::wstring_view(text, n)) : std::u16string();
    LocalFree(text);
    while (!result.empty() && (result.back() == u'\n' || result.back() == u'\r' || result.back() == u' '))
        result.pop_back();
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    BuildMessageTable();
    InstallWin32OptionsEnvironment();
    if (argc < 2) return 2;
    const std::string kind = Utf16ToUtf8(FromWide(argv[1]));

    gMain = MakeWindow(L"DialogProbeMain", DefWindowProcW, L"Dialog probe main", 20, 20, 500, 400);
    SetForegroundWindow(gMain);
    Say("main=" + H(gMain));

    TOwnedStackList stack = NewDefaultStackList();
    TExceptionData data;
    data.ExceptionType = u"EAccessViolation";
    data.ExceptionMessage = u"Access violation.";
    TOwned<TEmberExceptionInfo> info = TEmberExceptionInfo::Create(data, false, stack.get());
    TCountingBuilder builder(info.get());
    TEmberModuleOptions& options = info->Options();
    for (int i = 2; i < argc; ++i) ApplyOption(options, Utf16ToUtf8(FromWide(argv[i])));

    std::unique_ptr<TWinAPIDialog> dialog;
    if (kind == "request") {
        dialog = TBaseDialog::Create<TProbeRequest>(info.get(), &builder);
    } else {
        auto window = TBaseDialog::Create<TProbeWindow>(info.get(), &builder);
        if (kind == "missing") window->TemplateName = u"EL_NO_SUCH_TEMPLATE";
        dialog = std::move(window);
    }
    std::thread(Commands).detach();

    TResponse response;
    std::string raised;
    try {
        dialog->ShowDialog(response);
    } catch (const Exception& e) {
        raised = OneLine(e.Message());
    }
    gDialog = nullptr;
    Say("result send=" + Hex(static_cast<std::uint32_t>(response.SendResult)) +
        " error=" + std::to_string(response.ErrorCode) +
        " box=" + Hex(static_cast<std::uint64_t>(static_cast<std::int64_t>(dialog->LastBoxResult()))) +
        " sendchecked=" + std::to_string(options.GetBool(u"edoSendErrorReportChecked") ? 1 : 0) +
        " mainenabled=" + std::to_string(IsWindowEnabled(gMain) ? 1 : 0));
    Say("steps=" + OneLine(info->ReproduceText()));
    if (!raised.empty()) {
        Say("raised=" + raised);
    } else {
        Say("message=" + OneLine(response.ErrorMessage.view()));
        Say("system=" + OneLine(SystemText(static_cast<DWORD>(response.ErrorCode))));
    }
    dialog.reset();
    DestroyWindow(gMain);
    std::fflush(stdout);
    // The command reader may still wait on stdin.
    ExitProcess(0);
}
