// The dialog tests' small parts: a report builder that counts its builds and
// a dialog whose user interface answers at once (or as a test says).
#pragma once

#include <functional>
#include <string>

#include "EDialog.h"
#include "EException.h"
#include "ELogBuilder.h"

namespace tolvane::errorreport {

// A builder whose report says how often it was built.
class TCountingBuilder final : public TBaseLogBuilder {
public:
    using TBaseLogBuilder::TBaseLogBuilder;
    int Builds = 0;
    std::u16string BuildReport() override {
        ++Builds;
        return u"Report " + std::u16string(1, char16_t(u'0' + Builds)) + u" of " +
               GetExceptionInfo()->ExceptionMessage() + u" steps=" + GetExceptionInfo()->ReproduceText();
    }
};

class TTestDialog final : public TBaseDialog {
    TOLVANE_CLASS(TTestDialog, TBaseDialog)

public:
    TTestDialog(TEmberExceptionInfo* info, TBaseLogBuilder* report) : TBaseDialog(info, report) {}
    // The user's answer: success, or what OnShow makes of it.
    std::function<void(TTestDialog&, TResponse&)> OnShow;
    void ShowDialog(TResponse& response) override {
        response.SendResult = 0;
        if (OnShow) OnShow(*this, response);
    }
    using TBaseDialog::GetOptions;
    using TBaseDialog::Scale;
    using TBaseDialog::SetTerminateApplication;
    TResponse& MutableResponse() { return FResponse; }
    void SetCanSendForTest(bool value) { FCanSend = value; }
};

}  // namespace tolvane::errorreport
