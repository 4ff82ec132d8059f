// The four simplest dialogs of unit EDialog, chosen by name through option
// ExceptionDialogType: no user interface at all (TNullDialog), a Windows
// message box with the exception's message and the send question
// (TMessageBoxDialog), the same box with a short call stack under the
// message (TMessageBoxDetailedDialog), and a hand-back to the runtime's own
// exception event (TRTLHandlerDialog). The report run itself is inherited.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ECallStackFormat.h"
#include "EDialog.h"

namespace tolvane::errorreport {

class TNullDialog : public TBaseDialog {
    TOLVANE_CLASS(TNullDialog, TBaseDialog)

public:
    TNullDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report) : TBaseDialog(exceptionInfo, report) {}
    void ShowDialog(TResponse& response) override;
    void PlayErrorSound() override {}
    static bool ThreadSafe() { return true; }
};

class TMessageBoxDialog : public TBaseDialog {
    TOLVANE_CLASS(TMessageBoxDialog, TBaseDialog)

public:
    TMessageBoxDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report)
        : TBaseDialog(exceptionInfo, report) {}
    void ShowDialog(TResponse& response) override;
    void PlayErrorSound() override {}
    // The library's low-level box with edoUseNativeMessageBox, else the
    // system's box itself.
    std::int32_t MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags) override;
    static bool ThreadSafe() { return true; }
};

class TMessageBoxDetailedDialog : public TMessageBoxDialog {
    TOLVANE_CLASS(TMessageBoxDetailedDialog, TMessageBoxDialog)

public:
    TMessageBoxDetailedDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report)
        : TMessageBoxDialog(exceptionInfo, report) {}
    // The message, an empty line and the first 15 entries of the call stack
    // as TMessageBoxDetailedFormatter lines.
    std::u16string GetExceptionMessage() override;
};

class TRTLHandlerDialog : public TBaseDialog {
    TOLVANE_CLASS(TRTLHandlerDialog, TBaseDialog)

public:
    TRTLHandlerDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report)
        : TBaseDialog(exceptionInfo, report) {}
    void ShowDialog(TResponse& response) override;
    void PlayErrorSound() override {}
    // The chain ends with 0x8007006E, so the runtime's event runs too.
    bool GetCallRTLExceptionEvent() override { return true; }
};

// One line per entry of the first entry's thread that has a module and at
// least a unit ("module.unit.class.proc,line[offset]"); a line equal to the
// one before it is not repeated.
class TMessageBoxDetailedFormatter : public TEmberBaseStackFormatter {
    TOLVANE_CLASS(TMessageBoxDetailedFormatter, TEmberBaseStackFormatter)

public:
    std::unique_ptr<TEmberBaseStackFormatter> NewOfSameClass() const override {
        return std::make_unique<TMessageBoxDetailedFormatter>();
    }
    void GetItemText(std::int32_t index, std::u16string& text) override;
    void SetText(std::u16string_view value) override;  // "Unsuppported"
    TStringListLowLevel& GetAsStrings() override;
};

// The entries the detailed box lists at most.
inline constexpr std::int32_t kMessageBoxStackEntries = 15;

}  // namespace tolvane::errorreport
