// The send-progress window as the report run shows it while a slow sender
// works: an owner window, "_ParentWnd" pointing at it, then the classic
// send window that updates its status and progress every 20 ms. Commands
// on stdin, one a line, answers on stdout:
//   post-close  posts WM_CLOSE to the send window
//   focus       gives the send window the keyboard
//   state       "state visible=V exists=E closes=N" (N: WM_CLOSE messages seen)
//   close       the report run's Close (the private message)
//   end         frees the object and prints "after=H" ("_ParentWnd")
// At start it prints "before=H", then "window=H owner=H during=H ownerwindow=H".
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "EClassesOptions.h"
#include "EClassesWin.h"
#include "EDialogSendWinAPI.h"
#include "EStrConsts.h"

using namespace tolvane::errorreport;

namespace {

class TProbeDialog final : public TSendDialogMSClassic {
public:
    TProbeDialog(HWND owner, TEmberModuleOptions* options) : TSendDialogMSClassic(owner, options) {}
    std::atomic<int> Closes{0};

protected:
    INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_CLOSE) ++Closes;
        return TSendDialogMSClassic::WndProc(msg, wParam, lParam);
    }
};

std::mutex gLock;
std::deque<std::string> gCommands;

void ReadCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        std::lock_guard<std::mutex> lock(gLock);
        gCommands.push_back(line);
    }
    std::lock_guard<std::mutex> lock(gLock);
    gCommands.push_back("end");
}

bool NextCommand(std::string& command) {
    std::lock_guard<std::mutex> lock(gLock);
    if (gCommands.empty()) return false;
    command = gCommands.front();
    gCommands.pop_front();
    return true;
}

void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

unsigned long long H(std::uintptr_t value) { return value; }

}  // namespace

int wmain() {
    BuildMessageTable();
    InstallWin32OptionsEnvironment();
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);

    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"SendProbeOwner";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassW(&wc);
    const HWND owner = CreateWindowExW(0, wc.lpszClassName, L"Send probe owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20,
                                       20, 300, 200, nullptr, nullptr, wc.hInstance, nullptr);

    auto options = CreateObject<TEmberModuleOptions>(u"");
    options->SetParentWnd(reinterpret_cast<std::uintptr_t>(owner));
    Say("before=%llx", H(options->GetParentWnd()));

    auto dialog = TSendDialogWinAPI::Make<TProbeDialog>(nullptr, options.get());
    const HWND window = dialog->Window();
    Say("window=%llx owner=%llx during=%llx ownerwindow=%llx", H(reinterpret_cast<std::uintptr_t>(window)),
        H(reinterpret_cast<std::uintptr_t>(GetWindow(window, GW_OWNER))), H(options->GetParentWnd()),
        H(reinterpret_cast<std::uintptr_t>(owner)));

    std::thread reader(ReadCommands);
    reader.detach();
    int percent = 0;
    for (;;) {
        // The slow sender: a step of work, then the progress.
        Sleep(20);
        percent = (percent + 1) % 101;
        dialog->SetProgress(percent);
        dialog->SetDialogLabel(percent < 50 ? u"Connecting to server..." : u"Sending message...");
        std::string command;
        while (NextCommand(command)) {
            if (command == "post-close") {
                PostMessageW(window, WM_CLOSE, 0, 0);
                Say("posted");
            } else if (command == "focus") {
                SetForegroundWindow(window);
                SetFocus(window);
                Say("focused");
            } else if (command == "state") {
                dialog->ProcessMessages();
                Say("state visible=%d exists=%d closes=%d", IsWindowVisible(window) ? 1 : 0, IsWindow(window) ? 1 : 0,
                    dialog->Closes.load());
            } else if (command == "close") {
                dialog->Close();
                Say("closed");
            } else if (command == "end") {
                dialog.reset();
                Say("after=%llx exists=%d", H(options->GetParentWnd()), IsWindow(window) ? 1 : 0);
                DestroyWindow(owner);
                return 0;
            }
        }
    }
}
