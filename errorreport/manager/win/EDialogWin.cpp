// The dialogs' door on Windows.
#include "EDialogWin.h"

#include <windows.h>
#include <objbase.h>
// The door's own names, not the system's character-width macros.
#undef MessageBox
#undef SetCurrentDirectory

#include "EAppType.h"
#include "ECompatibilityWin.h"
#include "ECore.h"
#include "ELogManagerWin.h"
#include "ELowLevel.h"
#include "ELowLevelModules.h"
#include "EScreenShot.h"
#include "ESysInfo.h"
#include "EToolsWin.h"
#include "ETools.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

HWND AsWindow(std::uintptr_t window) noexcept { return reinterpret_cast<HWND>(window); }

class TWinDialogSystem final : public IDialogSystem {
public:
    // The current folder as the senders' door on Windows keeps it.
    std::u16string CurrentDirectory() override { return DefaultSenderSystem().CurrentDirectory(); }
    void SetCurrentDirectory(std::u16string_view folder) override { DefaultSenderSystem().SetCurrentDirectory(folder); }
    std::uintptr_t ForegroundWindow() override { return reinterpret_cast<std::uintptr_t>(::GetForegroundWindow()); }
    void SetForegroundWindow(std::uintptr_t window) override {
        if (window != 0) ::SetForegroundWindow(AsWindow(window));
    }
    bool IsVisibleWindow(std::uintptr_t window) override {
        return window != 0 && ::IsWindow(AsWindow(window)) && ::IsWindowVisible(AsWindow(window));
    }

    std::u16string TempFolder() override { return GetTempFolder(); }
    bool NewGUID(TGUID& guid) override {
        GUID made{};
        if (FAILED(::CoCreateGuid(&made))) return false;
        guid.D1 = made.Data1;
        guid.D2 = made.Data2;
        guid.D3 = made.Data3;
        for (int i = 0; i < 8; ++i) guid.D4[i] = made.Data4[i];
        return true;
    }
    double Now() override {
        SYSTEMTIME t{};
        ::GetLocalTime(&t);
        return EncodeDateTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    }
    std::uint32_t ProcessId() override { return ::GetCurrentProcessId(); }
    std::uintptr_t ModuleHandle() override { return reinterpret_cast<std::uintptr_t>(ThisModuleHandle()); }
    void DeleteTree(std::u16string_view folder) override {
        if (!folder.empty()) DelTree(folder, false);
    }

    std::int32_t ScreenPixelsPerInchX() override {
        const HDC dc = ::GetDC(nullptr);
        if (dc == nullptr) RaiseLastOSError();
        const int dpi = ::GetDeviceCaps(dc, LOGPIXELSX);
        ::ReleaseDC(nullptr, dc);
        return dpi;
    }
    bool WindowsVistaOrLater() override { return IsWindowsVistaOrLater(); }
    std::u16string MainModuleDescription() override { return GetMainModuleDescription(); }
    std::u16string MainModuleVersion() override { return GetApplicationVersion(); }
    std::u16string LoadUserEMail() override { return errorreport::LoadUserEMail(); }
    void SaveUserEMail(std::u16string_view value) override { errorreport::SaveUserEMail(value); }
    std::u16string DefaultVariable(std::u16string_view name) override { return DefaultGetEnvVariable(name); }

    std::int32_t MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags,
                            std::uintptr_t owner) override {
        return LowLevelMessageBox(text, caption, flags, AsWindow(owner));
    }
    void ShellOpen(std::u16string_view address) override { ShellExecuteChecked(address, u"", SW_SHOWDEFAULT); }
    void CopyToClipboard(std::u16string_view text) override { CopyTextToClipboard(text); }
    void ErrorBeep() override { ::MessageBeep(MB_ICONHAND); }
    void ProcessMessages() override {
        if (const TProcessMessagesProc hook = ProcessMessagesHook.load(); hook != nullptr) hook();
    }

    std::uintptr_t TakeScreenshot(std::uint8_t mode, std::uintptr_t window, std::int32_t cursorX,
                                  std::int32_t cursorY, std::uintptr_t cursor) override {
        RECT rect{};
        GetScreenshotRect(mode, rect);
        const POINT cursorPos{cursorX, cursorY};
        return reinterpret_cast<std::uintptr_t>(
            errorreport::TakeScreenshot(rect, AsWindow(window), cursorPos, reinterpret_cast<HCURSOR>(cursor)));
    }
    void FreeScreenshot(std::uintptr_t screenshot) override {
        errorreport::FreeScreenshot(reinterpret_cast<TScreeenshotHandle>(screenshot));
    }

    void EnterGlobalLock() override { errorreport::EnterGlobalLock(); }
    void LeaveGlobalLock() override { errorreport::LeaveGlobalLock(); }
    void OpenLogFileReadOnly(TLogFile& log, std::u16string_view fileName) override {
        OpenLogFile(log, fileName, true);
    }
};

}  // namespace

IDialogSystem& Win32DialogSystem() noexcept {
    static TWinDialogSystem system;
    return system;
}

IDialogSystem& DefaultDialogSystem() noexcept { return Win32DialogSystem(); }

}  // namespace tolvane::errorreport
