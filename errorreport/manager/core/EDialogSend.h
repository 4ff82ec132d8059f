// The send-progress objects (unit EDialogSend): while the senders work the
// report run keeps one, which shows a status text and a percentage.
// TBaseSendDialog is the abstract base and keeps the options' run-time value
// "_ParentWnd" pointing at the send step's owner window (put back when the
// object ends); TSendDialogSilent only keeps the values. The window variant
// is TSendDialogMSClassic (EDialogSendWinAPI.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::errorreport {

class TEmberModuleOptions;

// True for a window that exists and is visible (the Win32 binding asks
// IsWindow and IsWindowVisible; tests answer for windows of their own).
using TOwnerWindowCheck = bool (*)(std::uintptr_t window);

class TBaseSendDialog {
public:
    // AParentWnd 0 takes "_ParentWnd"; an owner that is not a valid,
    // visible window counts as none and leaves "_ParentWnd" as it was.
    TBaseSendDialog(std::uintptr_t aParentWnd, TEmberModuleOptions* aOptions, TOwnerWindowCheck ownerCheck);
    // "_ParentWnd" := the value it had before this object.
    virtual ~TBaseSendDialog();
    TBaseSendDialog(const TBaseSendDialog&) = delete;
    TBaseSendDialog& operator=(const TBaseSendDialog&) = delete;

    virtual std::u16string GetDialogLabel() = 0;
    virtual std::int32_t GetProgress() = 0;
    virtual void SetDialogLabel(std::u16string_view value) = 0;
    virtual void SetProgress(std::int32_t value) = 0;
    // The owner when it is 0 or a valid, visible window, else 0.
    virtual std::uintptr_t GetParentWindow();
    virtual void Close() = 0;
    virtual void ProcessMessages() {}

    void IncProgress(std::int32_t incValue) { SetProgress(GetProgress() + incValue); }
    // While held, the window's pump dispatches nothing: the sender is done
    // and the report's result is not in the log yet, and the program's code
    // a pump runs may end the program first.
    void HoldMessages(bool hold) noexcept { FMessagesHeld = hold; }
    bool MessagesHeld() const noexcept { return FMessagesHeld; }
    TEmberModuleOptions* Options() const noexcept { return FOptions; }
    std::uintptr_t Handle() const noexcept { return FHandle; }

protected:
    bool IsOwnerWindow(std::uintptr_t window) const { return FOwnerCheck != nullptr && FOwnerCheck(window); }

    std::uintptr_t FParentWnd = 0;
    std::uintptr_t FPrevParent = 0;
    TEmberModuleOptions* FOptions = nullptr;
    std::uintptr_t FHandle = 0;

private:
    TOwnerWindowCheck FOwnerCheck;
    bool FMessagesHeld = false;
};

// The send-progress object without a window (option sndShowSendDialog off).
class TSendDialogSilent final : public TBaseSendDialog {
public:
    using TBaseSendDialog::TBaseSendDialog;
    std::u16string GetDialogLabel() override { return FLabel; }
    std::int32_t GetProgress() override { return FPosition; }
    void SetDialogLabel(std::u16string_view value) override { FLabel = value; }
    void SetProgress(std::int32_t value) override { FPosition = value; }
    void Close() override {}

private:
    std::int32_t FPosition = 0;
    std::u16string FLabel;
};

}  // namespace tolvane::errorreport
