// The senders' door on Windows: current folder, debugger output, the mail
// client's registry association, CreateProcessW and the shell; and the
// ESend unit's stop step, which chains the registry into the leak check.
#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "EAppType.h"
#include "ECompatibilityWin.h"
#include "EConfigWin.h"
#include "EEncoding.h"
#include "ELowLevelStack.h"
#include "EMemLeaks.h"
#include "ESendUnits.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

class TWinSenderSystem final : public ISenderSystem {
public:
    std::u16string CurrentDirectory() override {
        const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
        if (size == 0) return {};
        std::wstring folder(size, L'\0');
        folder.resize(::GetCurrentDirectoryW(size, folder.data()));
        return FromWide(std::wstring_view(folder));
    }
    void SetCurrentDirectory(std::u16string_view folder) override {
        if (!folder.empty()) ::SetCurrentDirectoryW(ToWide<wchar_t>(folder).c_str());
    }
    bool DebuggerAttached() override { return errorreport::DebuggerAttached(); }
    void DebugOutput(std::u16string_view line) override { OutputDebugStringW(ToWide<wchar_t>(line).c_str()); }
    std::u16string ReadRegistryText(TRoot root, std::u16string_view path, std::u16string_view name) override {
        return ReadRegistryValue(root == TRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_CLASSES_ROOT, path, name, u"");
    }
    std::string TextToAnsi(std::u16string_view text) override { return errorreport::TextToAnsi(text); }
    TStartResult StartProcess(std::u16string_view commandLine) override {
        std::wstring line = ToWide<wchar_t>(commandLine);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
            const DWORD error = GetLastError();
            return {error, SysErrorMessage(error)};
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return {};
    }
    // The shell's own handling of the address, owned by the main window. No
    // item-list invocation (the library's ShellExecuteChecked asks for one):
    // Wine takes the missing item list for the desktop folder and opens that
    // instead of the address. No error box of the shell's either: a failure
    // comes back to the report run, which tells the user as its options say.
    void ShellOpen(std::u16string_view address) override {
        const std::wstring file = ToWide<wchar_t>(address);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_UNICODE | SEE_MASK_FLAG_NO_UI;
        info.hwnd = GetApplicationMainWindow();
        info.lpFile = file.c_str();
        info.lpParameters = L"";
        info.nShow = SW_SHOWDEFAULT;
        // The system's own text for the error, in its language, nothing else.
        if (!ShellExecuteExW(&info)) {
            const DWORD error = GetLastError();
            throw EOSError(SysErrorMessage(error), error);
        }
    }
    std::uint32_t LastError() override { return GetLastError(); }
    std::uintptr_t OwnerWindow(std::uintptr_t parentWnd) override {
        const HWND parent = reinterpret_cast<HWND>(parentWnd);
        if (parent && IsWindow(parent) && IsWindowVisible(parent)) return parentWnd;
        // The main window, when the calling thread is the one that owns it.
        const HWND main = GetApplicationMainWindow();
        if (main && IsWindowVisible(main) && GetWindowThreadProcessId(main, nullptr) == GetCurrentThreadId())
            return reinterpret_cast<std::uintptr_t>(main);
        return 0;
    }
    void SetBlockInfo(void* block, std::string_view info) override { errorreport::SetBlockInfo(block, info); }
    void RegisterExpectedLeak(void* block) override { errorreport::RegisterExpectedLeak(block); }
};

constinit std::atomic<TMemLeaksCheckProc> gPreviousBegin{nullptr};
constinit std::atomic<TMemLeaksCheckProc> gPreviousEnd{nullptr};

void SendersAtBeginCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousBegin.exchange(nullptr)) previous();
    SenderRegistryBeginCheck();
}

void SendersAtEndCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousEnd.exchange(nullptr)) previous();
    SenderRegistryEndCheck();
}

}  // namespace

ISenderSystem& DefaultSenderSystem() noexcept {
    static TWinSenderSystem system;
    return system;
}

void ESendStop() {
    LibraryShuttingDown = true;
    gPreviousBegin = MemLeaksBeginCheckHook.exchange(&SendersAtBeginCheck);
    gPreviousEnd = MemLeaksEndCheckHook.exchange(&SendersAtEndCheck);
}

}  // namespace tolvane::errorreport
