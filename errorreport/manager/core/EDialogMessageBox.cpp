// The message-box dialogs: their user interfaces (none, or one message box)
// and the short call stack the detailed box shows.
#include "EDialogMessageBox.h"

#include "ECallStack.h"
#include "ECallStackNames.h"
#include "EDialogChain.h"
#include "ESend.h"
#include "ETools.h"
#include "Exception.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

// Shows the simplest dialogs and fills in the response that tells the inherited run whether to
// send. Two of them answer at once without asking; the message box turns the user's button into a
// send result. It gets its text through the virtual GetExceptionMessage, so the detailed variant
// only has to append a shortened call stack and needs no ShowDialog of its own. The formatter
// builds that stack's lines and keeps them until FModified asks for new ones.
constexpr std::uint32_t kMB_OK = 0x0;
constexpr std::uint32_t kMB_YESNO = 0x4;
constexpr std::uint32_t kMB_ICONERROR = 0x10;
constexpr std::uint32_t kMB_DEFBUTTON2 = 0x100;
constexpr std::uint32_t kMB_TASKMODAL = 0x2000;
constexpr std::int32_t kIDYES = 6;
constexpr std::int32_t kIDNO = 7;

// The dialogs without a user interface: the report is saved and, when it
// can be, sent without asking.
void ShowNoDialog(TBaseDialog& dialog, TResponse& response) {
    // Once more through the setter, so that the reproduce-text handlers run.
    dialog.SetReproduceText(dialog.ReproduceText());
    // The same value a Yes in the message box gives, so the report goes on as if the user had
    // agreed.
    response.SendResult = 0;
    response.ErrorCode = 0;
    response.ErrorMessage = UnicodeString();
}

}  // namespace

void TNullDialog::ShowDialog(TResponse& response) { ShowNoDialog(*this, response); }

void TRTLHandlerDialog::ShowDialog(TResponse& response) { ShowNoDialog(*this, response); }

void TMessageBoxDialog::ShowDialog(TResponse& response) {
    const bool checked = GetSendErrorReportChecked();
    response.ErrorCode = 0;
    response.ErrorMessage = UnicodeString();
    // This start value stands when the box has only an OK button, whose answer matches none of the
    // branches below.
    response.SendResult = checked ? 0 : kSendCancelled;

    TEmberModuleOptions& options = GetOptions();
    std::u16string text = GetExceptionMessage();
    std::uint32_t buttons = kMB_OK;
    const bool ask = GetShowSendErrorControl();
    if (ask) {
        // Variables are expanded in the template only, before the message goes in, so a message
        // containing "%TEMP%" is shown unchanged.
        text = Format(ExpandEnvVars(options.GetCustomizedText(mtSend_AskSend)), text);
        buttons = kMB_YESNO;
    }
    std::uint32_t flags = MessageBoxFlags() | buttons | kMB_ICONERROR | kMB_TASKMODAL;
    // Makes No the default button, so that pressing Enter keeps the unchecked state.
    if (ask && !checked) flags |= kMB_DEFBUTTON2;

    const std::int32_t answer = MessageBox(text, options.GetCustomizedText(mtDialog_Caption), flags);
    // Zero means the box could not be shown. The error is read straight away, before another
    // system call can replace it.
    if (answer == 0)
        response.ErrorCode = static_cast<std::int32_t>(DialogChainSystem().LastError());
    else if (answer == kIDYES)
        response.SendResult = 0;
    else if (answer == kIDNO)
        response.SendResult = kSendCancelled;

    // A failed box overrides the earlier send result, and the reproduce text is then not set
    // again.
    if (response.ErrorCode != 0) {
        response.SendResult = kSendFailed;
        response.ErrorMessage = DialogChainSystem().ErrorText(static_cast<std::uint32_t>(response.ErrorCode));
    } else {
        SetReproduceText(ReproduceText());
    }
}

std::int32_t TMessageBoxDialog::MessageBox(std::u16string_view text, std::u16string_view caption,
                                           std::uint32_t flags) {
    // The qualified call names the base version; an unqualified one would come back here without
    // end.
    if (GetOptions().GetBool(u"edoUseNativeMessageBox")) return TBaseDialog::MessageBox(text, caption, flags);
    return DialogChainSystem().SystemMessageBox(text, caption, flags, GetParentWnd());
}

std::u16string TMessageBoxDetailedDialog::GetExceptionMessage() {
    TEmberBaseStackList& stack = CallStack();
    const TOwned<TMessageBoxDetailedFormatter> formatter = CreateObject<TMessageBoxDetailedFormatter>();
    formatter->Assign(&stack.Formatter());
    formatter->SetCaptionHeader(u"");
    const TOwned<TEmberStackListV7> shortened = CreateObject<TEmberStackListV7>();
    // Entries are deleted from this second list, so the dialog's own stack keeps its full length.
    // Cutting from the end keeps the first ones: of 40 entries, indexes 39 down to 15 go.
    shortened->Assign(&stack);
    while (shortened->Count() > kMessageBoxStackEntries) shortened->Delete(shortened->Count() - 1);
    return TMessageBoxDialog::GetExceptionMessage() + u"\r\n\r\n" +
           CallStackToStr(shortened.get(), {}, formatter.get());
}

void TMessageBoxDetailedFormatter::GetItemText(std::int32_t index, std::u16string& text) {
    const TELLocationInfo& l = FCallStack->GetItem(index)->Location;
    text = ExtractFileName(l.ModuleName);
    // Here text is still the bare file name, so unit "Shop" in "Shop.exe" is left out as a
    // repetition, while unit "Main" gives "Shop.exe.Main".
    if (l.UnitName != StripFileExt(text)) text += u"." + l.UnitName;
    if (const std::u16string name = ComposeName(l.ClassName, l.ProcedureName); !name.empty()) text += u"." + name;
    if (l.LineNumber > 0) text += Format(u",%d[%d]", l.LineNumber, l.ProcOffsetLine);
}

void TMessageBoxDetailedFormatter::SetText(std::u16string_view) {
    AssertionFailure(u"EDialog", __LINE__, u"Unsuppported");
}

TStringListLowLevel& TMessageBoxDetailedFormatter::GetAsStrings() {
    // A new list is marked modified so that the first call fills it.
    if (!FStr) {
        FStr = std::make_unique<TStringListLowLevel>();
        FModified = true;
    }
    if (!FModified) return *FStr;
    FStr->Clear();
    if (FCallStack != nullptr && FCallStack->Count() > 0) {
        // The first entry decides the thread; entries of other threads are skipped.
        const std::uint32_t thread = FCallStack->GetItem(0)->ThreadID;
        std::u16string text;
        for (std::int32_t i = 0; i < FCallStack->Count(); ++i) {
            const TEmberDebugInfo& e = *FCallStack->GetItem(i);
            const TEmberDebugDetail detail = e.Location.DebugDetail;
            if (e.Location.Module == 0 || e.ThreadID != thread ||
                (detail != ddUnit && detail != ddProcedure && detail != ddSourceCode))
                continue;
            GetItemText(i, text);
            // Compares with the last line added, not the last entry read: A, a skipped entry and A
            // give one line, but A, B, A give three.
            if (FStr->Count() > 0 && FStr->Get(FStr->Count() - 1).view() == text) continue;
            FStr->Add(text);
        }
    }
    // Also reached for a missing or empty stack, whose empty list is then kept as the result.
    FModified = false;
    return *FStr;
}

}  // namespace tolvane::errorreport
