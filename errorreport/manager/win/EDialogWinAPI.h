// The base of the report windows made from dialog-template resources (unit
// EDialogWinAPI): TWinAPIDialog runs one modal dialog box per ShowDialog and
// dispatches its messages to virtual operations; it owns what every such
// window shares (fonts from the system's metrics, the modal phase over the
// thread's other windows, taskbar and topmost style, the auto-close and
// keep-in-front timers, the Ctrl+C copy key and the taskbar identifier).
// TEmberLogBaseWinAPIDialog adds the list view rows and loads the rich-edit
// and common-control classes the library's own windows use.
#pragma once

#include <windows.h>
#include <commctrl.h>
#undef MessageBox

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EDialog.h"
#include "EDialogWinAPILayout.h"
#include "EListViewWin.h"

namespace tolvane::errorreport {

static_assert(sizeof(WINDOWPLACEMENT) == 44, "WINDOWPLACEMENT is 44 bytes in both builds");
static_assert(sizeof(INITCOMMONCONTROLSEX) == 8, "INITCOMMONCONTROLSEX is 8 bytes in both builds");
static_assert(sizeof(NONCLIENTMETRICSW) == kNonClientMetricsSize, "NONCLIENTMETRICSW is 504 bytes in both builds");
static_assert(offsetof(NONCLIENTMETRICSW, iPaddedBorderWidth) == kNonClientMetricsSizeBeforeVista,
              "500 bytes before Windows Vista");

// Timer and hot-key ids of the window.
inline constexpr UINT_PTR kAutoCloseTimerId = 2;
inline constexpr UINT_PTR kKeepInFrontTimerId = 3;
inline constexpr int kCopyHotKeyId = 0xFAB10;

class TWinAPIDialog : public TBaseDialog {
    TOLVANE_CLASS(TWinAPIDialog, TBaseDialog)

public:
    ~TWinAPIDialog() override;

    // ---- TBaseDialog ----
    std::uintptr_t GetWindowHandle() override { return reinterpret_cast<std::uintptr_t>(FDialog); }
    // One modal run. An exception raised inside the window's procedure ends
    // the box and is raised again here, after the box is gone.
    void ShowDialog(TResponse& response) override;
    void InitFonts() override;
    std::int32_t MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags) override;
    static bool ThreadSafe() { return true; }

    // ---- for the concrete dialogs (on the thread that runs the window) ----
    // One modal run of the template (names matched without regard to case);
    // a box that cannot be made leaves the system's error in the response.
    void RunDialog(std::u16string_view caption, std::u16string_view templateName);
    // Stores the taskbar identifier and applies it to the window at once.
    void SetAppID(std::u16string_view id);
    // Height of Text wrapped to Width pixels in Font, on the window's DC.
    std::int32_t TextHeight(HFONT font, std::u16string_view text, std::int32_t width);
    // Width of Text on one line in Font.
    std::int32_t TextWidth(HFONT font, std::u16string_view text);
    // Width and height of Text on one line in Font.
    SIZE TextSize(HFONT font, std::u16string_view text);
    std::u16string GetItemText(int id);
    // Moves the window to Rect (z-order kept); a ShowCmd other than 0 is
    // applied through the window placement.
    void SetBounds(const RECT& rect, UINT showCmd);
    void SetShowCmd(UINT showCmd);
    void ResetAutoClose() noexcept { FAutoCloseTimer = 0; }
    bool IsEscapePressed();

    HWND Window() const noexcept { return FDialog; }
    const std::u16string& Caption() const noexcept { return FCaption; }
    const std::u16string& AppID() const noexcept { return FAppID; }
    bool Active() const noexcept { return FActive; }
    bool ModalStarted() const noexcept { return FModalStarted; }
    bool CopyKeyRegistered() const noexcept { return FHotKeySet; }
    // What the last dialog box ended with (DialogBoxParamW's answer).
    INT_PTR LastBoxResult() const noexcept { return FLastBoxResult; }

protected:
    TWinAPIDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report);

    // ---- virtual operations, in the order the concrete dialogs know them ----
    virtual std::u16string GetTemplateName() = 0;
    // The customised error caption with its variables expanded.
    virtual std::u16string GetDialogCaption();
    // The window's messages; descendants call it first, then handle theirs.
    virtual INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual INT_PTR NCPaint(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual INT_PTR NCCalcSize(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual INT_PTR Paint(HDC dc);
    virtual void BeforeShow() {}
    virtual void AfterShow() {}
    virtual void SetInitialSize() {}
    // The base begins the modal phase and, while the window is the active
    // one, holds the copy key.
    virtual void InitControls();
    // The base lets the copy key go and ends the modal phase.
    virtual void DoneControls();
    // Reads the results out of the controls; False keeps the window open.
    // The base stores the send and screenshot choices and answers True.
    virtual bool CanClose();
    virtual void CloseDialog();
    virtual void BeginModal();
    virtual void EndModal();
    virtual void SetupWindow();
    virtual void FreeFonts();
    virtual bool UseOwnFrame() { return false; }

    // Sets or clears the window's taskbar identifier (FAppID; empty clears).
    void ApplyAppID();
    // ShowDialog's run with the send result it starts from.
    void RunShow(TResponse& response, std::int32_t startingSendResult);
    // Keeps the first exception of the run and ends the box (also for the
    // procedures of child dialogs).
    void KeepException(std::exception_ptr error) noexcept;

    HWND FDialog = nullptr;
    // Owned fonts, made at WM_INITDIALOG and freed by FreeFonts.
    TGdiHandle<HFONT> FCaptionFont, FVariableFont, FFixedFont1, FFixedFont2, FLinkFont, FLinkFont2, FBigFont;
    std::int32_t FAutoCloseTimer = 0;
    std::uint32_t FCaptionHeight = SM_CYCAPTION;  // the GetSystemMetrics index in use
    std::vector<HWND> FWindowsList;
    std::u16string FCaption;
    std::u16string FAppID;
    HWND FActiveWindow = nullptr;
    std::vector<HWND> FTaskWindows;  // disabled by the modal phase, latest first
    bool FModalStarted = false;
    bool FTimer2Set = false;
    bool FTimer3Set = false;
    bool FActive = false;

private:
    static INT_PTR CALLBACK StaticDialogProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
    // WM_DESTROY: controls, timers, fonts, identifier and the object's link.
    void DestroyWindowState();
    void StartTimers();
    void StopTimers();
    void KeepInFront();
    // The copy key belongs to the window only while it is the active one.
    void HoldCopyKey(bool hold);

    bool FHotKeySet = false;
    INT_PTR FLastBoxResult = 0;
    // The first exception raised inside the window's procedure this run.
    std::exception_ptr FPendingException;
};

class TEmberLogBaseWinAPIDialog : public TWinAPIDialog {
    TOLVANE_CLASS(TEmberLogBaseWinAPIDialog, TWinAPIDialog)

public:
    ~TEmberLogBaseWinAPIDialog() override;

    // The row callback of the call-stack page: forwards to the list rows.
    void AddListRow(const std::vector<std::u16string>& cells, std::u16string_view header, bool isParent,
                    std::uintptr_t param, std::int32_t bmp);

protected:
    using TWinAPIDialog::TWinAPIDialog;

    // Loads the rich-edit library and the tab and list-view classes.
    void BeforeShow() override;

    std::unique_ptr<TListViewItems> FListViewItems;
};

}  // namespace tolvane::errorreport
