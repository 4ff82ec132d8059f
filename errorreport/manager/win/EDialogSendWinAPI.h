// The send-progress window (unit EDialogSendWinAPI): TSendDialogWinAPI is a
// modeless Win32 dialog made from a dialog-template resource, with its
// object in the window's user data and its messages dispatched to virtual
// operations; TSendDialogMSClassic is the window the report run shows while
// the senders work: template "EL_SERVER", the picture "EL_SEND", a status
// line and a progress bar, 540 x 100 pixels in the middle of the foreground
// window's work area, closed only by the report run (never by the user).
// While the window exists it is the run-time owner "_ParentWnd" of windows
// opened by the senders.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "EDialogSend.h"

namespace tolvane::errorreport {

static_assert(sizeof(NONCLIENTMETRICSW) == 504, "NONCLIENTMETRICSW is 504 bytes in both builds");
static_assert(offsetof(NONCLIENTMETRICSW, iPaddedBorderWidth) == 500, "500 bytes before Windows Vista");

// The private message that closes the classic send window.
inline constexpr UINT kSendDialogCloseMessage = WM_USER + 1234;
static_assert(kSendDialogCloseMessage == 0x8D2);
inline constexpr int kSendStatusId = 100;
inline constexpr int kSendProgressId = 101;

// Valid and visible (the owner check of every send-progress object).
bool IsVisibleOwnerWindow(std::uintptr_t window);

class TSendDialogWinAPI : public TBaseSendDialog {
public:
    ~TSendDialogWinAPI() override;

    std::u16string GetDialogLabel() override { return FLabel; }
    std::int32_t GetProgress() override { return FPosition; }
    void SetDialogLabel(std::u16string_view value) override;
    void SetProgress(std::int32_t value) override;
    void ProcessMessages() override;

    HWND Window() const noexcept { return reinterpret_cast<HWND>(FHandle); }
    const std::u16string& Caption() const noexcept { return FCaption; }

    // Makes a send-progress window of class T: constructs it, then creates
    // and shows its window (the virtual operations are in place by then).
    template <class T, class... A>
    static std::unique_ptr<T> Make(A&&... args) {
        std::unique_ptr<T> dialog(new T(std::forward<A>(args)...));
        dialog->CreateAndShow();
        return dialog;
    }

protected:
    TSendDialogWinAPI(HWND aParentWnd, TEmberModuleOptions* aOptions);

    virtual INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual std::u16string GetTemplateName() = 0;
    virtual std::u16string GetCaption();
    virtual void BeforeCreate() {}
    virtual void AfterDestroy() {}
    virtual void InitSize() {}
    virtual void InitControls();
    virtual void DoneControls();
    virtual void InitCaption();
    virtual void CreateFonts();
    virtual void FreeFonts();
    virtual INT_PTR Paint(HDC dc);

    // The end of the object while its overrides still apply: Close, the
    // remaining messages, AfterDestroy, the fonts, then the window itself.
    // Each class that overrides a step calls it from its destructor.
    void Destroy();

    HFONT FCaptionFont = nullptr;
    HFONT FVariableFont = nullptr;

private:
    void CreateAndShow();
    static INT_PTR CALLBACK DialogProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

    std::u16string FCaption;
    std::int32_t FPosition = 0;
    std::u16string FLabel;
    std::uintptr_t FWindowPrevParent = 0;  // "_ParentWnd" while the window is open
    bool FDestroyed = false;
};

class TSendDialogMSClassic : public TSendDialogWinAPI {
public:
    static constexpr int kWidth = 540;
    static constexpr int kHeight = 100;

    ~TSendDialogMSClassic() override;
    void SetDialogLabel(std::u16string_view value) override;
    void SetProgress(std::int32_t value) override;
    // Sends the window the private close message.
    void Close() override;

    static std::unique_ptr<TSendDialogMSClassic> Create(HWND aParentWnd, TEmberModuleOptions* aOptions) {
        return Make<TSendDialogMSClassic>(aParentWnd, aOptions);
    }

protected:
    friend class TSendDialogWinAPI;
    TSendDialogMSClassic(HWND aParentWnd, TEmberModuleOptions* aOptions) : TSendDialogWinAPI(aParentWnd, aOptions) {}

    INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    std::u16string GetTemplateName() override { return u"EL_Server"; }
    void InitSize() override;
    void InitControls() override;
    void DoneControls() override;
    INT_PTR Paint(HDC dc) override;

private:
    HBITMAP FSendBmp = nullptr;
};

// The send-progress object of the report run: the classic window when
// option sndShowSendDialog is set, else the silent one.
std::unique_ptr<TBaseSendDialog> CreateSendDialog(HWND owner, TEmberModuleOptions* options, bool showSendDialog);

}  // namespace tolvane::errorreport
