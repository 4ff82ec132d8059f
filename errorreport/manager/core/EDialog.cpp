// The dialog base: the run folder, the switches read from the options, the
// cached report text, the variables and the small steps that the dialogs and
// the report run share.
#include "EDialog.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "ECallStack.h"
#include "EDialogSend.h"
#include "EException.h"
#include "ELogBuilder.h"
#include "ELogManager.h"
#include "ESysInfoTexts.h"
#include "ESysInfoVariables.h"
#include "ETools.h"
#include "Exception.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

constexpr std::u16string_view kUnit = u"EDialog";

// MessageBox icons the base uses.
constexpr std::uint32_t kMB_ICONERROR = 0x10;
constexpr std::uint32_t kMB_ICONINFORMATION = 0x40;

std::atomic<IDialogSystem*> gDialogSystem{nullptr};

std::mutex& StartupFolderLock() {
    static std::mutex lock;
    return lock;
}
std::u16string& StartupFolderValue() {
    static std::u16string folder;
    return folder;
}

bool StartsTextIgnoringCase(std::u16string_view prefix, std::u16string_view text) {
    return text.size() >= prefix.size() && SameTextIgnoringCase(prefix, text.substr(0, prefix.size()));
}

// The position of Sub in Text with ASCII case ignored; npos when absent.
std::size_t FindTextIgnoringCase(std::u16string_view sub, std::u16string_view text) {
    if (sub.size() > text.size()) return std::u16string_view::npos;
    for (std::size_t i = 0; i + sub.size() <= text.size(); ++i)
        if (SameTextIgnoringCase(sub, text.substr(i, sub.size()))) return i;
    return std::u16string_view::npos;
}

std::u16string Widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// ---- the system door ----

IDialogSystem& DialogSystem() noexcept {
    IDialogSystem* system = gDialogSystem.load(std::memory_order_acquire);
    return system != nullptr ? *system : DefaultDialogSystem();
}

void SetDialogSystem(IDialogSystem* system) noexcept { gDialogSystem.store(system, std::memory_order_release); }

std::u16string DialogStartupFolder() {
    std::lock_guard guard(StartupFolderLock());
    return StartupFolderValue();
}

void SetDialogStartupFolder(std::u16string_view folder) {
    std::lock_guard guard(StartupFolderLock());
    StartupFolderValue() = folder.empty() ? std::u16string() : AddTrailingBackslash(folder);
}

// ---- addresses ----

bool IsURL(std::u16string_view aURL) {
    return StartsTextIgnoringCase(u"http://", aURL) || StartsTextIgnoringCase(u"https://", aURL) ||
           StartsTextIgnoringCase(u"<a href=\"", aURL);
}

bool IsWebAddress(std::u16string_view address) {
    return StartsTextIgnoringCase(u"http://", address) || StartsTextIgnoringCase(u"https://", address);
}

std::u16string ExtractURL(std::u16string_view aURL) {
    if (IsWebAddress(aURL)) return std::u16string(aURL);
    std::u16string_view rest = aURL;
    const std::size_t href = FindTextIgnoringCase(u"href=", rest);
    if (href != std::u16string_view::npos) {
        rest.remove_prefix(href + 5);
        const std::size_t quote = rest.find(u'"');
        rest.remove_prefix(quote == std::u16string_view::npos ? rest.size() : quote + 1);
    }
    std::size_t end = rest.size();
    for (const std::u16string_view stop : {std::u16string_view(u"\""), std::u16string_view(u"&lt;"),
                                          std::u16string_view(u"</")}) {
        const std::size_t at = stop == u"\"" ? rest.find(stop) : FindTextIgnoringCase(stop, rest);
        if (at != std::u16string_view::npos && at < end) end = at;
    }
    return std::u16string(rest.substr(0, end));
}

// ---- run folder names ----

std::u16string GUIDToText(const TGUID& g) {
    return Format(u"{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}", g.D1, g.D2, g.D3, g.D4[0], g.D4[1],
                  g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
}

std::u16string FallbackRunName(double localTime, std::uint32_t processId, std::uintptr_t module) {
    // Digits only, so the name is a valid folder name in any locale.
    std::u16string time = u"00000000000000000";
    try {
        const TDateTimeParts t = DecodeDateTime(localTime);
        time = Format(u"%.4d%.2d%.2d%.2d%.2d%.2d%.3d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second,
                      t.MilliSecond);
    } catch (const Exception&) {
        // A time outside the calendar keeps the zero digits.
    }
    return Format(u"%s_%u_%p", time, processId, reinterpret_cast<const void*>(module));
}

// ---- the dialog ----

void TBaseDialog::TScreenshotOwner::Reset() noexcept {
    if (Handle != 0) {
        try {
            DialogSystem().FreeScreenshot(Handle);
        } catch (...) {
        }
        Handle = 0;
    }
}

TBaseDialog::TBaseDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report) {
    if (exceptionInfo == nullptr) AssertionFailure(kUnit, __LINE__);
    // A stack that was left for later is built here; without a builder that
    // is the exception object's own assertion failure.
    if (!exceptionInfo->HasCallStack()) exceptionInfo->CallStack();
    if (!exceptionInfo->HasCallStack()) AssertionFailure(kUnit, __LINE__);
    if (report == nullptr) AssertionFailure(kUnit, __LINE__);

    SaveState();
    FExceptionInfo = exceptionInfo;
    FLogBuilder = report;
    FFilesToSend = std::make_unique<TStringListLowLevel>();

    IDialogSystem& system = DialogSystem();
    TGUID guid{};
    const std::u16string runName = system.NewGUID(guid)
                                       ? GUIDToText(guid)
                                       : FallbackRunName(system.Now(), system.ProcessId(), system.ModuleHandle());
    FTempDir = system.TempFolder() + std::u16string(kRunFoldersParent) + u"\\" + runName + u"\\";
    // Last, so that a failed construction leaves no reference behind.
    FExceptionInfo->SetLogBuilder(report);
}

TBaseDialog::~TBaseDialog() {
    if (FExceptionInfo != nullptr && FExceptionInfo->LogBuilder() != nullptr) FExceptionInfo->SetLogBuilder(nullptr);
    FLogBuilder = nullptr;
    FSendDialog.reset();
    FFilesToSend.reset();
    FScreenshot.Reset();
    CleanupTempFolder();
}

void TBaseDialog::CleanupTempFolder() noexcept {
    try {
        IDialogSystem& system = DialogSystem();
        if (!FTempDir.empty()) {
            system.SetCurrentDirectory(FSavedCurDir);
            system.DeleteTree(RemoveTrailingBackslash(FTempDir));
        }
        system.SetCurrentDirectory(FSavedCurDir);
    } catch (...) {
        // A folder that cannot go stays; the dialog still ends.
    }
}

std::u16string TBaseDialog::DialogClassName() const { return Widen(ClassName()); }

void TBaseDialog::Initialize() { InitFonts(); }

void TBaseDialog::InitFonts() {
    IDialogSystem& system = DialogSystem();
    FScaleFactor = static_cast<long double>(system.ScreenPixelsPerInchX()) / 96.0L;
    if (system.WindowsVistaOrLater()) {
        FFixedFontSize = 9;
        FCaptionFontName = u"Segoe UI";
    } else {
        FFixedFontSize = 8;
        FCaptionFontName = u"Tahoma";
    }
    FFixedFontName1 = u"Courier New";
    FFixedFontName2 = FCaptionFontName;
}

std::int32_t TBaseDialog::Scale(std::int32_t value) const {
    const long double scaled = std::nearbyint(static_cast<long double>(value) * FScaleFactor);
    if (!(scaled >= static_cast<long double>(std::numeric_limits<std::int32_t>::min()) &&
          scaled <= static_cast<long double>(std::numeric_limits<std::int32_t>::max())))
        throw ERangeError();
    return static_cast<std::int32_t>(scaled);
}

TEmberModuleOptions& TBaseDialog::GetOptions() { return FExceptionInfo->Options(); }

void TBaseDialog::SetTerminateApplication(bool value) { GetOptions().SetNamedBool(u"_TerminateApplication", value); }

TBaseLogBuilder* TBaseDialog::ExceptionLogBuilder() const {
    return static_cast<TBaseLogBuilder*>(FExceptionInfo->LogBuilder());
}

void TBaseDialog::ReportRunStepMissing(std::u16string_view step) const {
    throw Exception(Format(u"%s.%s: this step of the report run is not available in this build",
                           DialogClassName(), step));
}

// ---- state ----

void TBaseDialog::SaveState() {
    IDialogSystem& system = DialogSystem();
    FSavedCurDir = system.CurrentDirectory();
    FOldForegroundWindow = system.ForegroundWindow();
}

void TBaseDialog::RestoreState() {
    IDialogSystem& system = DialogSystem();
    system.SetForegroundWindow(FOldForegroundWindow);
    system.SetCurrentDirectory(FSavedCurDir);
}

// ---- switches ----

bool TBaseDialog::GetExpected() {
    return FExceptionInfo->ExpectedContext() != 0 || !FExceptionInfo->ExpectedURL().empty();
}

std::uintptr_t TBaseDialog::GetParentWnd() {
    const std::uintptr_t window = GetOptions().GetParentWnd();
    return window == 0 || DialogSystem().IsVisibleWindow(window) ? window : 0;
}

std::int32_t TBaseDialog::GetErrorCode() {
    const std::uint32_t code = FExceptionInfo->ExceptionRecord().ExceptionCode;
    return code == 0 ? 31 : static_cast<std::int32_t>(code);
}

bool TBaseDialog::GetPlaySound() { return GetOptions().GetNamedBool(u"_PlaySound"); }
std::int32_t TBaseDialog::GetErrorsNumberToSave() { return GetOptions().GetInt(u"ErrorsNumberToSave"); }
bool TBaseDialog::GetSendEntireLog() { return GetOptions().GetBool(u"sndSendEntireLog"); }
bool TBaseDialog::GetAppendReproduceText() { return GetOptions().GetBool(u"loAppendReproduceText"); }
bool TBaseDialog::GetDeleteLogAtVersionChange() { return GetOptions().GetBool(u"loDeleteLogAtVersionChange"); }
bool TBaseDialog::GetDeleteLogAfterSuccessfulSend() { return GetOptions().GetBool(u"sndDeleteFileAfterSend"); }
bool TBaseDialog::GetCallRTLExceptionEvent() { return GetOptions().GetBool(u"boCallRTLExceptionEvent"); }
bool TBaseDialog::GetShowSuccessMsg() { return GetOptions().GetBool(u"sndShowSuccessMsg"); }
bool TBaseDialog::GetShowSuccessMsgNormal() {
    return GetShowSuccessMsg() && !GetOptions().GetBool(u"sndShowSuccessBugClosedOnlyMsg");
}
bool TBaseDialog::GetShowFailureMsg() { return GetOptions().GetBool(u"sndShowFailureMsg"); }
bool TBaseDialog::GetCopyLogInCaseOfError() {
    return !GetExpected() && GetOptions().GetBool(u"boCopyLogInCaseOfError");
}
bool TBaseDialog::GetSaveCompressedCopyInCaseOfError() {
    return GetOptions().GetBool(u"boSaveCompressedCopyInCaseOfError");
}
std::u16string TBaseDialog::GetVersionNumber() { return DialogSystem().MainModuleVersion(); }
bool TBaseDialog::GetPresaveReport() { return GetOptions().GetBool(u"PresaveReport"); }
bool TBaseDialog::GetRestarted() { return GetOptions().GetNamedBool(u"_Restarted"); }
bool TBaseDialog::GetSaveLogFile() { return !GetExpected() && GetOptions().GetBool(u"SaveLogFile"); }

bool TBaseDialog::GetShowTerminateControl() {
    if (GetExpected() || GetOptions().GetInt(u"TerminateBtnOperation") == tbNone) return false;
    const std::int32_t fromNumber = GetOptions().GetInt(u"ErrorsNumberToShowTerminateBtn");
    return !(fromNumber != 0 && fromNumber >= FExceptionInfo->ExceptionNumber());
}

bool TBaseDialog::GetCanSend() {
    return FCanSend && !GetOptions().GetString(u"SenderClasses").empty() && !GetExpected();
}
bool TBaseDialog::GetCanAttachScreenshot() { return GetCanSend() && GetOptions().GetBool(u"sndSendScreenshot"); }
bool TBaseDialog::GetSendErrorReportChecked() {
    return !GetExpected() && GetOptions().GetBool(u"edoSendErrorReportChecked");
}
bool TBaseDialog::GetAttachScreenshotChecked() {
    return !GetExpected() && GetOptions().GetBool(u"edoAttachScreenshotChecked");
}
bool TBaseDialog::GetShowSendErrorReportOption() {
    return !GetExpected() && GetOptions().GetBool(u"edoShowSendErrorReportOption");
}
bool TBaseDialog::GetShowSendErrorControl() { return GetCanSend() && GetShowSendErrorReportOption(); }
bool TBaseDialog::GetShowAttachScreenshotControl() {
    return GetCanAttachScreenshot() && GetOptions().GetBool(u"edoShowAttachScreenshotOption") &&
           GetShowSendErrorControl();
}
bool TBaseDialog::GetShowCopyControl() { return !GetExpected() && GetOptions().GetBool(u"edoShowCopyToClipOption"); }
bool TBaseDialog::GetShowSupportControl() { return !TrimmedText(GetOptions().GetString(u"SupportURL")).empty(); }
bool TBaseDialog::GetShowEmailControl() { return !GetExpected() && GetOptions().GetBool(u"edoShowEMailControl"); }
bool TBaseDialog::GetShowDetailsControl() { return !GetExpected() && GetOptions().GetBool(u"edoShowDetailsButton"); }
bool TBaseDialog::GetShowAppendDetailsControl() {
    return !GetExpected() && GetOptions().GetBool(u"loAppendReproduceText");
}
bool TBaseDialog::GetShowCustomButtonControl() { return GetOptions().GetBool(u"edoShowCustomButton"); }
bool TBaseDialog::GetShowHelpButtonControl() { return GetExpected() && FExceptionInfo->ExpectedContext() >= 0; }

std::u16string TBaseDialog::GetStartupFolder() { return DialogStartupFolder(); }

TEmberBaseStackList& TBaseDialog::GetCallStack() {
    switch (GetOptions().GetInt(u"NestedExceptionStack")) {
        case sekFirst:
            return FExceptionInfo->BaseException()->CallStack();
        case sekLast:
            return FExceptionInfo->CallStack();
        default:
            AssertionFailure(kUnit, __LINE__);
    }
}

std::u16string TBaseDialog::GetExceptionMessage() {
    TEmberModuleOptions& options = GetOptions();
    if (options.GetBool(u"UseExceptionComments") && !FExceptionInfo->AdditionalInfo().empty())
        return FExceptionInfo->AdditionalInfo();
    if (GetExpected()) return FExceptionInfo->ExceptionMessage();
    switch (options.GetInt(u"NestedExceptionMessage")) {
        case sekCustom:
            return ExpandEnvVars(options.GetString(u"CustomExceptionMessage"));
        case sekMerge: {
            std::u16string text;
            for (TEmberExceptionInfo* info = FExceptionInfo; info != nullptr; info = info->InnerException()) {
                text += info->ExceptionMessage();
                text += u"\r\n";
            }
            text.resize(text.size() - 2);
            return text;
        }
        case sekFirst:
            return FExceptionInfo->BaseException()->ExceptionMessage();
        case sekLast:
            return FExceptionInfo->ExceptionMessage();
        default:
            AssertionFailure(kUnit, __LINE__);
    }
}

std::u16string TBaseDialog::FormatAppName(std::u16string_view text) {
    const std::size_t at = text.find(u"%s");
    if (at == std::u16string_view::npos) return std::u16string(text);
    TEmberModuleOptions& options = GetOptions();
    std::u16string name;
    if (options.GetBool(u"edoUseRealName")) name = TrimmedText(DialogSystem().MainModuleDescription());
    if (name.empty()) name = options.GetCustomizedText(at == 0 ? mtApplication1 : mtApplication2);
    return Format(text, name);
}

// ---- the report text ----

std::u16string TBaseDialog::GetBugReport() {
    if (FLogBuilder != nullptr) {
        FBugReport = FLogBuilder->Report();
        FLogBuilder = nullptr;
    }
    return FBugReport;
}

void TBaseDialog::RebuildBugReport() {
    if (FLogBuilder != nullptr) {
        // Still pending: its text is taken on next use.
        FLogBuilder->Invalidate();
        return;
    }
    if (TBaseLogBuilder* builder = ExceptionLogBuilder(); builder != nullptr) {
        builder->Invalidate();
        FBugReport = builder->Report();
    } else {
        const std::unique_ptr<TBaseLogBuilder> fresh = NewLogBuilder(FExceptionInfo);
        FBugReport = fresh->Report();
    }
}

std::u16string TBaseDialog::GetBugReportForSend() {
    if (!GetSendEntireLog()) return GetBugReport();
    const std::u16string report = GetBugReport();
    IDialogSystem& system = DialogSystem();
    system.EnterGlobalLock();
    struct TLeave {
        IDialogSystem& System;
        ~TLeave() { System.LeaveGlobalLock(); }
    } leave{system};
    TLogFile log;
    system.OpenLogFileReadOnly(log, FLogFileName);
    log.Append(report, -1);
    return log.Text();
}

std::u16string TBaseDialog::GetReproduceText() { return TrimmedText(FExceptionInfo->ReproduceText()); }

void TBaseDialog::SetReproduceText(std::u16string_view value) {
    std::u16string text = TrimmedText(value);
    DoReproduceTextRequest(FExceptionInfo, text);
    if (text != FExceptionInfo->ReproduceText()) {
        FExceptionInfo->SetReproduceText(text);
        RebuildBugReport();
    }
}

std::u16string TBaseDialog::GetUserEMail() { return GetOptions().GetString(u"OverrideUserEMail"); }

void TBaseDialog::SetUserEMail(std::u16string_view value) {
    if (value == GetUserEMail()) return;
    TEmberModuleOptions& options = GetOptions();
    IDialogSystem& system = DialogSystem();
    if (options.GetString(u"OverrideUserEMail") == system.LoadUserEMail())
        system.SaveUserEMail(value);
    else
        options.SetString(u"OverrideUserEMail", value);
    if (options.GetBool(u"SendSMTPClientUseRealEMail")) options.SetString(u"SendSMTPClientFrom", value);
    if (options.GetBool(u"SendSMTPServerUseRealEMail")) options.SetString(u"SendSMTPServerFrom", value);
    RebuildBugReport();
}

std::u16string TBaseDialog::GetEnvVariable(std::u16string_view name) {
    if (FExceptionInfo == nullptr) return DialogSystem().DefaultVariable(name);
    if (TBaseLogBuilder* builder = ExceptionLogBuilder(); builder != nullptr) return builder->GetVariable(name);
    return FExceptionInfo->GetVariable(name);
}

std::u16string TBaseDialog::ExpandEnvVars(std::u16string_view text) {
    return ExpandEnvVarsByMethod(text, [this](std::u16string_view name) { return GetEnvVariable(name); });
}

void TBaseDialog::SetOptions(const TEmberModuleOptions& value) {
    GetOptions().Assign(&value);
    PrepareFileNames();
}

// ---- small steps ----

std::int32_t TBaseDialog::MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags) {
    return DialogSystem().MessageBox(text, caption, flags, GetParentWnd());
}

void TBaseDialog::OpenURL(std::u16string_view aURL) {
    const std::u16string address = ExtractURL(aURL);
    if (!IsWebAddress(address)) {
        // Only web addresses go to the shell; anything else is shown as text.
        MessageBox(aURL, GetOptions().GetCustomizedText(mtInformationMsgCaption), kMB_ICONINFORMATION);
        return;
    }
    try {
        DialogSystem().ShellOpen(address);
    } catch (const Exception& e) {
        MessageBox(e.Message(), Widen(e.ClassName()), kMB_ICONERROR);
    }
}

void TBaseDialog::TakeScreenshot() {
    FScreenshot.Reset();
    const TCursorPoint cursorPos = FExceptionInfo->CursorPos();
    FScreenshot.Handle = DialogSystem().TakeScreenshot(static_cast<std::uint8_t>(GetOptions().GetInt(u"sndScreenshot")),
                                                       FExceptionInfo->ActiveControl(), cursorPos.X, cursorPos.Y,
                                                       FExceptionInfo->Cursor());
}

void TBaseDialog::CopyReportToClipboard() {
    const std::u16string report = GetBugReport();
    if (!report.empty()) DialogSystem().CopyToClipboard(report);
}

void TBaseDialog::RequestCustomFields() {
    TBaseLogBuilder* builder = ExceptionLogBuilder();
    TEventStrings fields;
    if (builder != nullptr) fields = builder->CustomFields();
    DoCustomFieldsRequest(FExceptionInfo, builder, fields);
    if (builder != nullptr) builder->SetCustomFields(fields);
}

void TBaseDialog::PlayErrorSound() {
    if (GetPlaySound()) DialogSystem().ErrorBeep();
}

namespace {

void SwitchDialog(TBaseDialog& dialog, TEmberModuleOptions& options, TResponse& response,
                  std::u16string_view dialogClass) {
    options.SetString(u"ExceptionDialogType", dialogClass);
    options.SetNamedString(u"_DetailsFallbackClass", dialog.DialogClassName());
    options.SetNamedInt(u"_OldSendResult", response.SendResult);
    response.SendResult = kSendNotHandled;
}

}  // namespace

void TBaseDialog::SwitchToDetailedDialog() {
    SwitchDialog(*this, GetOptions(), FResponse, u"TEmberLogDetailedDialog");
}

void TBaseDialog::SwitchToReproduceDialog() { SwitchDialog(*this, GetOptions(), FResponse, u"TRequestDetailsDialog"); }

void TBaseDialog::HelpButtonClick() { DoHelpButtonClick(FExceptionInfo, this); }

TSendCallbacks TBaseDialog::SendCallbacks() {
    return {[this](TSendState state, int percent) { SendProgress(state, percent); },
            [this] { ProcessMessages(); },
            [this](std::u16string_view name) { return GetEnvVariable(name); }};
}

void TBaseDialog::ProcessMessages() {
    DialogSystem().ProcessMessages();
    if (FSendDialog) FSendDialog->ProcessMessages();
}

// ---- the report run: its steps come with the run itself ----

TResponse TBaseDialog::Execute() {
    TResponse response;
    try {
        ReportRunStepMissing(u"Execute");
    } catch (const Exception& e) {
        response.SendResult = kSendFailed;
        response.ErrorCode = 31;
        response.ErrorMessage = e.Message();
    }
    return response;
}

void TBaseDialog::SendBugReport(TResponse&) { ReportRunStepMissing(u"SendBugReport"); }
void TBaseDialog::CreateSendDialog() { ReportRunStepMissing(u"CreateSendDialog"); }
bool TBaseDialog::CheckDuplicate(bool&) { ReportRunStepMissing(u"CheckDuplicate"); }
void TBaseDialog::PrepareFileNames() { ReportRunStepMissing(u"PrepareFileNames"); }
void TBaseDialog::SaveToLogFile() { ReportRunStepMissing(u"SaveToLogFile"); }
void TBaseDialog::ShowSendResult(const TResponse&) { ReportRunStepMissing(u"ShowSendResult"); }
bool TBaseDialog::WriteMiniDump(std::u16string_view, std::uint32_t) { ReportRunStepMissing(u"WriteMiniDump"); }
void TBaseDialog::PrepareFilesToSend() { ReportRunStepMissing(u"PrepareFilesToSend"); }
void TBaseDialog::SaveCompressedCopy() { ReportRunStepMissing(u"SaveCompressedCopy"); }
void TBaseDialog::RestartOrTerminate(std::u16string_view, bool) { ReportRunStepMissing(u"RestartOrTerminate"); }
void TBaseDialog::RestartApplication() { ReportRunStepMissing(u"RestartApplication"); }
void TBaseDialog::TerminateApplication() { ReportRunStepMissing(u"TerminateApplication"); }
void TBaseDialog::DeleteLogOnVersionChange() { ReportRunStepMissing(u"DeleteLogOnVersionChange"); }
void TBaseDialog::DeleteLogFile() { ReportRunStepMissing(u"DeleteLogFile"); }
void TBaseDialog::MarkReportSent(std::int32_t) { ReportRunStepMissing(u"MarkReportSent"); }
void TBaseDialog::HandleTerminateRequest() { ReportRunStepMissing(u"HandleTerminateRequest"); }
void TBaseDialog::ZipFiles(std::u16string_view, std::u16string_view, const TEventStrings&) {
    ReportRunStepMissing(u"ZipFiles");
}
void TBaseDialog::CollectFilesToPack(TEventStrings&) { ReportRunStepMissing(u"CollectFilesToPack"); }
void TBaseDialog::CollectFilesToSend(TEventStrings&) { ReportRunStepMissing(u"CollectFilesToSend"); }
std::u16string TBaseDialog::ComputeLogFileName() { ReportRunStepMissing(u"ComputeLogFileName"); }
void TBaseDialog::SendProgress(TSendState, std::int32_t) { ReportRunStepMissing(u"SendProgress"); }

}  // namespace tolvane::errorreport
