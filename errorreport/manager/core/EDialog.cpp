// The dialog base: the run folder, the switches read from the options, the
// cached report text, the variables and the small steps that the dialogs and
// the report run share.
#include "EDialog.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "ECallStack.h"
#include "EDialogSend.h"
#include "EException.h"
#include "ELogBuilder.h"
#include "EReleaseProfile.h"
#include "ELogManager.h"
#include "EZip.h"
#include "EZipEncryption.h"
#include "EStrConsts.h"
#include "ESysInfoTexts.h"
#include "ESysInfoVariables.h"
#include "ETools.h"
#include "Exception.h"
#include "Format.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Passed with __LINE__ to AssertionFailure, so a broken precondition can be traced to its place in
// this unit.
constexpr std::u16string_view kUnit = u"EDialog";

// MessageBox icons the base uses.
constexpr std::uint32_t kMB_ICONERROR = 0x10;
constexpr std::uint32_t kMB_ICONWARNING = 0x30;
constexpr std::uint32_t kMB_ICONINFORMATION = 0x40;

// What the report run tells when it cannot make something as asked. The
// password's text never holds the password or what is kept in its place.
constexpr std::u16string_view kPackagePasswordUnreadable =
    u"The bug report wasn't sent: the password kept for its package cannot be read (it is not sealed for this "
    u"user, or it is damaged), and the package is not made without it.";
// Here, as in the texts below that hold it, the %s is filled by Format. For the dump that is the
// reason of the failure, or "-" when no reason came back.
constexpr std::u16string_view kMiniDumpNotMade = u"The minidump could not be made: %s";
constexpr std::u16string_view kScreenshotNotTaken = u"The screenshot could not be taken.";
constexpr std::u16string_view kScreenshotNotSaved = u"The screenshot could not be saved: %s";
constexpr std::u16string_view kPackageNotKept = u"The package could not be kept in %s.";
constexpr std::u16string_view kReportNotSent = u"The bug report wasn't sent: %s";
constexpr std::u16string_view kPackageKeptAt = u"Its package was kept as %s.";

// Null stands for "use DefaultDialogSystem". The pointer is not owned: nothing here deletes it.
std::atomic<IDialogSystem*> gDialogSystem{nullptr};

// A function-local static is built on first use, so a call made while other units are still being
// initialised finds a working lock. The folder string below follows the same pattern and must be
// touched only with this lock held.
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
    // The bound is written as a sum, so no unsigned subtraction can wrap. For a five-letter sub in
    // a seven-letter text the positions 0, 1 and 2 are tried.
    for (std::size_t i = 0; i + sub.size() <= text.size(); ++i)
        if (SameTextIgnoringCase(sub, text.substr(i, sub.size()))) return i;
    return std::u16string_view::npos;
}

// Holds the library's global lock for a scope.
class TGlobalLockHold {
public:
    explicit TGlobalLockHold(IDialogSystem& system) : FSystem(system) { FSystem.EnterGlobalLock(); }
    ~TGlobalLockHold() { FSystem.LeaveGlobalLock(); }
    TGlobalLockHold(const TGlobalLockHold&) = delete;
    TGlobalLockHold& operator=(const TGlobalLockHold&) = delete;

private:
    // Kept as a reference so that the lock is left on the same system that entered it, even when
    // SetDialogSystem installs another one in between.
    IDialogSystem& FSystem;
};

// Each byte becomes one UTF-16 unit without decoding. That is right for ASCII, which is what the
// class names passed here are expected to be.
std::u16string Widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// ---- the system door ----

IDialogSystem& DialogSystem() noexcept {
    // The acquire pairs with the release in SetDialogSystem: a thread that sees the new pointer
    // also sees the object behind it fully built.
    IDialogSystem* system = gDialogSystem.load(std::memory_order_acquire);
    return system != nullptr ? *system : DefaultDialogSystem();
}

// Ownership stays with the caller, who must keep the object alive until a running dialog is done
// with it, because scope guards in this unit hold references to it. Null brings the default system
// back.
void SetDialogSystem(IDialogSystem* system) noexcept { gDialogSystem.store(system, std::memory_order_release); }

// Returns a copy made under the lock, so the caller never reads the shared string while
// SetDialogStartupFolder changes it.
std::u16string DialogStartupFolder() {
    std::lock_guard guard(StartupFolderLock());
    return StartupFolderValue();
}

void SetDialogStartupFolder(std::u16string_view folder) {
    std::lock_guard guard(StartupFolderLock());
    // An empty folder is stored as empty and not sent through AddTrailingBackslash, so "no folder
    // set" remains recognisable. Any other value is kept with its closing backslash.
    StartupFolderValue() = folder.empty() ? std::u16string() : AddTrailingBackslash(folder);
}

// ---- addresses ----

bool IsURL(std::u16string_view aURL) {
    // Wider than IsWebAddress: it also accepts an HTML anchor, whose target may be something other
    // than a web address. Callers that want to open the text therefore also test the result of
    // ExtractURL with IsWebAddress.
    return StartsTextIgnoringCase(u"http://", aURL) || StartsTextIgnoringCase(u"https://", aURL) ||
           StartsTextIgnoringCase(u"<a href=\"", aURL);
}

bool IsWebAddress(std::u16string_view address) {
    return StartsTextIgnoringCase(u"http://", address) || StartsTextIgnoringCase(u"https://", address);
}

// A bare web address comes back unchanged. From <a href="X">Y</a> the text up to and including the
// first quote after href= is dropped, and the rest is cut at the next quote, which leaves X. An
// href= with no quote after it gives an empty result.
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
        // A quote has no letter case, so the plain search is enough; the other two stops also
        // match in capitals. The earliest of the three positions wins, and with none found the
        // rest is taken whole.
        const std::size_t at = stop == u"\"" ? rest.find(stop) : FindTextIgnoringCase(stop, rest);
        if (at != std::u16string_view::npos && at < end) end = at;
    }
    return std::u16string(rest.substr(0, end));
}

// ---- run folder names ----

std::u16string GUIDToText(const TGUID& g) {
    // The precisions pad with zeros, so the result has a fixed length: 32 hex digits, 4 hyphens
    // and 2 braces make 38 characters.
    return Format(u"{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}", g.D1, g.D2, g.D3, g.D4[0], g.D4[1],
                  g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
}

// Names the run folder when the system cannot supply a GUID. The time part has 17 digits: 4 for
// the year, 2 each for month, day, hour, minute and second, and 3 for the milliseconds.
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
    // The process id and the module address keep names apart when two processes, or two modules of
    // one process, reach this in the same millisecond or both fall back to the zero digits.
    return Format(u"%s_%u_%p", time, processId, reinterpret_cast<const void*>(module));
}

// ---- the dialog ----

void TBaseDialog::TScreenshotOwner::Reset() noexcept {
    // Zero means that no screenshot is held. The handle is cleared even when freeing it throws, so
    // it is not freed a second time, and the exception stops here because the method is noexcept
    // and the destructor relies on it.
    if (Handle != 0) {
        try {
            DialogSystem().FreeScreenshot(Handle);
        } catch (...) {
        }
        Handle = 0;
    }
}

// Both arguments must be non-null and are borrowed: the destructor does not delete them. The
// exception info must outlive the dialog, since the destructor still uses it.
TBaseDialog::TBaseDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report) {
    if (exceptionInfo == nullptr) AssertionFailure(kUnit, __LINE__);
    // A stack that was left for later is built here; without a builder that
    // is the exception object's own assertion failure.
    if (!exceptionInfo->HasCallStack()) exceptionInfo->CallStack();
    if (!exceptionInfo->HasCallStack()) AssertionFailure(kUnit, __LINE__);
    if (report == nullptr) AssertionFailure(kUnit, __LINE__);

    // Comes early because the current folder recorded here is the one CleanupTempFolder returns
    // to. Execute calls SaveState again and replaces these values with those at the start of the
    // run.
    SaveState();
    FExceptionInfo = exceptionInfo;
    FLogBuilder = report;
    FFilesToSend = std::make_unique<TStringListLowLevel>();

    IDialogSystem& system = DialogSystem();
    TGUID guid{};
    const std::u16string runName = system.RunFolderOwnerTag() + (system.NewGUID(guid)
                                       ? GUIDToText(guid)
                                       : FallbackRunName(system.Now(), system.ProcessId(), system.ModuleHandle()));
    // The name is composed here but the folder is not created; the steps that write files call
    // ForceDirectories first. The closing backslash matters: file names are appended directly, and
    // InsideFolder compares against this prefix as it stands.
    FTempDir = system.TempFolder() + std::u16string(kRunFoldersParent) + u"\\" + runName + u"\\";
    // Last, so that a failed construction leaves no reference behind.
    FExceptionInfo->SetLogBuilder(report);
}

TBaseDialog::~TBaseDialog() {
    // The exception info may live on after the dialog, so the builder attached by the constructor
    // is taken off it again rather than left as a pointer that nobody maintains.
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
            // Windows does not remove a folder that is the current directory of a process, so the
            // process steps out of the run folder before the tree is deleted. The method runs from
            // the destructor and also from RestartOrTerminate, where the destructor is never
            // reached.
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
    // 96 pixels per inch is the unscaled Windows setting and gives a factor of 1. A screen at 144
    // gives 1.5, which Scale then applies to sizes.
    FScaleFactor = static_cast<long double>(system.ScreenPixelsPerInchX()) / 96.0L;
    if (system.WindowsVistaOrLater()) {
        FFixedFontSize = 9;
        FCaptionFontName = u"Segoe UI";
    } else {
        FFixedFontSize = 8;
        FCaptionFontName = u"Tahoma";
    }
    FFixedFontName1 = u"Courier New";
    // Must follow the branch above, because the second choice for the fixed font is the caption
    // font picked there.
    FFixedFontName2 = FCaptionFontName;
}

std::int32_t TBaseDialog::Scale(std::int32_t value) const {
    // Rounds by the current floating-point mode, which by default sends halves to the even
    // neighbour. At a factor of 1.5 a value of 3 gives 4.5 and so 4, while 5 gives 7.5 and so 8.
    const long double scaled = std::nearbyint(static_cast<long double>(value) * FScaleFactor);
    // Written as a negated "in range" test so that a NaN, which fails both comparisons, throws as
    // well. Casting a value outside the range would be undefined behaviour.
    if (!(scaled >= static_cast<long double>(std::numeric_limits<std::int32_t>::min()) &&
          scaled <= static_cast<long double>(std::numeric_limits<std::int32_t>::max())))
        throw ERangeError();
    return static_cast<std::int32_t>(scaled);
}

// The switches below read these options at the time of the call and keep no copy in the dialog. A
// value set during the run, such as the terminate request, therefore counts from the next read on.
TEmberModuleOptions& TBaseDialog::GetOptions() { return FExceptionInfo->Options(); }

void TBaseDialog::SetTerminateApplication(bool value) { GetOptions().SetNamedBool(u"_TerminateApplication", value); }

// The cast is unchecked: whatever is attached with SetLogBuilder must be a TBaseLogBuilder. The
// result is null when nothing is attached, and callers test for that.
TBaseLogBuilder* TBaseDialog::ExceptionLogBuilder() const {
    return static_cast<TBaseLogBuilder*>(FExceptionInfo->LogBuilder());
}

// ---- state ----

void TBaseDialog::SaveState() {
    // Called by the constructor and again by Execute. The later call wins, so RestoreState brings
    // back the folder and the foreground window of the moment when the run began.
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
    // A configured window that is not visible is replaced by 0, so message boxes and the send
    // dialog get no owner instead of one that cannot be seen.
    return window == 0 || DialogSystem().IsVisibleWindow(window) ? window : 0;
}

std::int32_t TBaseDialog::GetErrorCode() {
    const std::uint32_t code = FExceptionInfo->ExceptionRecord().ExceptionCode;
    // The result doubles as the exit code in RestartOrTerminate, so it is never 0. Codes above
    // 0x7FFFFFFF turn negative here, for instance 0xC0000005 becomes -1073741819, and the cast
    // back to unsigned there restores them.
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
    // With the "closed only" option set, an ordinary success stays silent. ShowSendResult uses the
    // wider GetShowSuccessMsg for a closed bug, so that message still appears.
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
    // A limit of 0 shows the control from the first exception on. Otherwise the exception number
    // must exceed the limit: with 3, exceptions 1 to 3 hide the control and the fourth shows it.
    return !(fromNumber != 0 && fromNumber >= FExceptionInfo->ExceptionNumber());
}

bool TBaseDialog::GetCanSend() {
    // FCanSend is filled by CheckDuplicate at the start of the run and is false for a duplicate
    // that the log already marks as sent. An empty sender list also means that nothing can be
    // sent.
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
    // The screenshot travels with the report, so its control is offered only where the control for
    // sending is offered too.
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
// A context of 0 passes the test: the exception is then expected because of its URL alone. A
// negative context hides the button.
bool TBaseDialog::GetShowHelpButtonControl() { return GetExpected() && FExceptionInfo->ExpectedContext() >= 0; }

std::u16string TBaseDialog::GetStartupFolder() { return DialogStartupFolder(); }

TEmberBaseStackList& TBaseDialog::GetCallStack() {
    // sekFirst takes the stack of the base exception, sekLast that of the exception being
    // reported. Any other setting is a programming error and ends in the assertion.
    switch (GetOptions().GetInt(u"NestedExceptionStack")) {
        case sekFirst:
            return FExceptionInfo->BaseException()->CallStack();
        case sekLast:
            return FExceptionInfo->CallStack();
        default:
            AssertionFailure(kUnit, __LINE__);
    }
}

// The sources are tried in a fixed order: the additional info when that option is on and the info
// is not empty, then an expected exception's own message, and last the setting for nested
// exceptions. An expected message is therefore never merged or replaced by the custom text.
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
            // Walks from the reported exception towards its inner ones, so the outermost message
            // comes first.
            for (TEmberExceptionInfo* info = FExceptionInfo; info != nullptr; info = info->InnerException()) {
                text += info->ExceptionMessage();
                text += u"\r\n";
            }
            // Drops the line break after the last message. The loop ran at least once, since
            // FExceptionInfo is not null, so there are always two characters to remove.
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
    // A text without the placeholder is returned as it is and not sent through Format, so a stray
    // percent sign in it cannot be read as a format code.
    if (at == std::u16string_view::npos) return std::u16string(text);
    TEmberModuleOptions& options = GetOptions();
    std::u16string name;
    if (options.GetBool(u"edoUseRealName")) name = TrimmedText(DialogSystem().MainModuleDescription());
    // Where the name stands picks its wording: for "%s has stopped" the position is 0 and
    // mtApplication1 is used, for "Error in %s" it is 9 and mtApplication2 is used. This also
    // catches a description that is blank or switched off.
    if (name.empty()) name = options.GetCustomizedText(at == 0 ? mtApplication1 : mtApplication2);
    return Format(text, name);
}

// ---- the report text ----

std::u16string TBaseDialog::GetBugReport() {
    // The text is built on the first call only. The builder pointer is then dropped, and later
    // calls return the cached text until RebuildBugReport or NoteShortfallsInReport replaces it.
    if (FLogBuilder != nullptr) {
        FBugReport = FLogBuilder->Report();
        FLogBuilder = nullptr;
    }
    return FBugReport;
}

// Call this after a change to anything the report contains. While FLogBuilder is set no text was
// taken yet, so marking it stale is enough; once the text is cached it has to be made anew at
// once, because GetBugReport would go on returning the old one.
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
        // With no builder attached to the exception, a temporary one is made from the exception
        // info and freed at the end of this block.
        const std::unique_ptr<TBaseLogBuilder> fresh = NewLogBuilder(FExceptionInfo);
        FBugReport = fresh->Report();
    }
}

std::u16string TBaseDialog::GetBugReportForSend() {
    if (!GetSendEntireLog()) return GetBugReport();
    // Taken before the lock, so that building the report does not run while the library's global
    // lock is held.
    const std::u16string report = GetBugReport();
    IDialogSystem& system = DialogSystem();
    TGlobalLockHold lock(system);
    TLogFile log;
    system.OpenLogFileReadOnly(log, FLogFileName);
    // The report is added in memory only. The log object is never saved here, so the file on disk
    // stays as it was.
    log.Append(report, -1);
    return log.Text();
}

std::u16string TBaseDialog::GetReproduceText() { return TrimmedText(FExceptionInfo->ReproduceText()); }

void TBaseDialog::SetReproduceText(std::u16string_view value) {
    std::u16string text = TrimmedText(value);
    // Runs before the comparison, so the text as the request leaves it is what gets compared and
    // stored. Execute relies on this by passing an empty text before the dialog is shown.
    DoReproduceTextRequest(FExceptionInfo, text);
    // An unchanged text skips the rebuild, which would otherwise make the whole report again.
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
    // When the options hold just the address the system has saved, the new address goes to that
    // saved place. When they differ, the options carry an address of their own, and that one is
    // replaced instead.
    if (options.GetString(u"OverrideUserEMail") == system.LoadUserEMail())
        system.SaveUserEMail(value);
    else
        options.SetString(u"OverrideUserEMail", value);
    if (options.GetBool(u"SendSMTPClientUseRealEMail")) options.SetString(u"SendSMTPClientFrom", value);
    if (options.GetBool(u"SendSMTPServerUseRealEMail")) options.SetString(u"SendSMTPServerFrom", value);
    RebuildBugReport();
}

// Looks in the most specific place available: the attached builder first, then the exception info,
// and the system's defaults when there is no exception at all.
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
    // The file names are derived from the options, so they are worked out again at once. The
    // handlers for custom file names are asked again as part of that.
    PrepareFileNames();
}

// ---- small steps ----

std::int32_t TBaseDialog::MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags) {
    return DialogSystem().MessageBox(text, caption, flags, GetParentWnd());
}

void TBaseDialog::OpenURL(std::u16string_view aURL) {
    // An anchor is reduced to its target first, so the address that is tested is exactly the one
    // handed to the shell.
    const std::u16string address = ExtractURL(aURL);
    if (!IsWebAddress(address)) {
        // Only web addresses go to the shell; anything else is shown as text.
        MessageBox(aURL, GetOptions().GetCustomizedText(mtInformationMsgCaption), kMB_ICONINFORMATION);
        return;
    }
    // A failed shell call is shown to the user and goes no further, so a broken link cannot end
    // the report run.
    try {
        DialogSystem().ShellOpen(address);
    } catch (const Exception& e) {
        MessageBox(e.Message(), Widen(e.ClassName()), kMB_ICONERROR);
    }
}

void TBaseDialog::TakeScreenshot() {
    // Frees an earlier picture first, so repeated calls do not leak handles. Execute takes the
    // picture before the show step, so the dialog itself does not cover what the user saw.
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
    // The request starts from the fields the builder already holds, so a handler can extend or
    // change them. Without a builder the handler is still asked, but its fields have no place to
    // go and are dropped.
    if (builder != nullptr) fields = builder->CustomFields();
    DoCustomFieldsRequest(FExceptionInfo, builder, fields);
    if (builder != nullptr) builder->SetCustomFields(fields);
}

void TBaseDialog::PlayErrorSound() {
    if (GetPlaySound()) DialogSystem().ErrorBeep();
}

namespace {

// Opens nothing itself. It leaves the next dialog's class and the fallback class in the options,
// and kSendNotHandled makes Execute return before it saves or sends, leaving both to the dialog
// that follows.
void SwitchDialog(TBaseDialog& dialog, TEmberModuleOptions& options, TResponse& response,
                  std::u16string_view dialogClass) {
    options.SetString(u"ExceptionDialogType", dialogClass);
    options.SetNamedString(u"_DetailsFallbackClass", dialog.DialogClassName());
    // Has to be stored before the next line overwrites it.
    options.SetNamedInt(u"_OldSendResult", response.SendResult);
    response.SendResult = kSendNotHandled;
}

}  // namespace

void TBaseDialog::SwitchToDetailedDialog() {
    SwitchDialog(*this, GetOptions(), FResponse, u"TEmberLogDetailedDialog");
}

void TBaseDialog::SwitchToReproduceDialog() { SwitchDialog(*this, GetOptions(), FResponse, u"TRequestDetailsDialog"); }

void TBaseDialog::HelpButtonClick() { DoHelpButtonClick(FExceptionInfo, this); }

// The lambdas capture this dialog by pointer, so the returned object must not be used after the
// dialog is gone.
TSendCallbacks TBaseDialog::SendCallbacks() {
    return {[this](TSendState state, int percent) { SendProgress(state, percent); },
            [this] { ProcessMessages(); },
            [this](std::u16string_view name) { return GetEnvVariable(name); }};
}

void TBaseDialog::ProcessMessages() {
    // Once a send attempt reports ssDone the pumps are held, and no window message is handled from
    // here until HoldPumps releases them.
    if (FPumpsHeld) return;
    DialogSystem().ProcessMessages();
    if (FSendDialog) FSendDialog->ProcessMessages();
}

// ---- the report run ----

namespace {

constexpr std::u16string_view kReportEnd = u"\r\n\r\n\r\n";

// A suffix of a file name: the characters a file name cannot hold, and the
// folder separators, become "_", so the name stays in its folder.
std::u16string FileNameSafe(std::u16string_view text) {
    std::u16string result(text);
    for (char16_t& c : result)
        if (c < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) c = u'_';
    // A name of dots alone would mean a folder, so ".." becomes "__". An empty text stays empty.
    if (result.find_first_not_of(u'.') == std::u16string::npos) result.assign(result.size(), u'_');
    return result;
}

// "yyyymmddhhnnss"; empty for a day number outside the calendar.
std::u16string DateStamp(double dateTime) {
    try {
        const TDateTimeParts t = DecodeDateTime(dateTime);
        return Format(u"%.4d%.2d%.2d%.2d%.2d%.2d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
    } catch (const Exception&) {
        return {};
    }
}

// A log item read as a Boolean: a number other than 0, or "True".
bool ItemAsBool(std::u16string_view value) {
    const std::u16string text = TrimmedText(value);
    if (text.empty()) return false;
    // The digits are looked at as text, so no length can overflow: "0", "-0" and "000" are false,
    // "10" is true. Anything but "True" that is not a number is false.
    if (text.find_first_not_of(u"-0123456789") == std::u16string::npos)
        return text.find_first_not_of(u"-0") != std::u16string::npos;
    return SameTextIgnoringCase(text, u"True");
}

// A log item read as a count: 1 when it is no number.
std::int32_t ItemAsCount(std::u16string_view value) {
    const std::u16string text = TrimmedText(value);
    // Nine digits are the limit because 999999999 still fits 32 bits. "12" gives 12, while an
    // empty, negative or ten-digit text gives 1.
    if (text.empty() || text.size() > 9 || text.find_first_not_of(u"0123456789") != std::u16string::npos) return 1;
    std::int32_t n = 0;
    for (const char16_t c : text) n = n * 10 + (c - u'0');
    return n;
}

// A file below the run folder (no step out of it through "..").
bool InsideFolder(std::u16string_view fileName, std::u16string_view folder) {
    // The folder has to come with its closing backslash, as FTempDir does. Without it, a folder
    // run1 would also match a neighbour run10, since this is a plain prefix comparison.
    if (folder.empty() || fileName.size() <= folder.size() ||
        !SameTextIgnoringCase(fileName.substr(0, folder.size()), folder))
        return false;
    const std::u16string_view rest = fileName.substr(folder.size());
    // Windows takes a forward slash as a separator too, but the split below knows only the
    // backslash, so such a name is refused outright.
    if (rest.find(u'/') != std::u16string_view::npos) return false;
    std::size_t start = 0;
    while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find(u'\\', start), rest.size());
        const std::u16string_view part = rest.substr(start, end - start);
        // Looks at one part between backslashes at a time: a\..\b fails at its second part. A
        // doubled or trailing backslash gives an empty part and is refused as well.
        if (part == u".." || part == u"." || part.empty()) return false;
        start = end + 1;
    }
    return true;
}

// Overwrites a secret when the scope ends, however it ends.
struct TWipedOnExit {
    std::u16string& Text;
    ~TWipedOnExit() { WipeSecret(Text); }
};

void RemoveMissingFiles(IDialogSystem& system, TEventStrings& files) {
    // Lets callers list the names that might exist and leave it to this step to keep those that
    // do. The order of the remaining names does not change.
    std::erase_if(files, [&system](const std::u16string& name) { return name.empty() || !system.FileExists(name); });
}

// Whether the automatic-crash rule ends the program after this report.
bool AutoCrashEnds(TEmberModuleOptions& options, IDialogSystem& system) {
    // Inside the IDE the rule never applies. With a number of 1 this very report ends the program;
    // with any other number it depends on whether the named value _AutoCrash has been filled.
    return !system.RunsInsideIDE() && options.GetInt(u"AutoCrashOperation") != tbNone &&
           (options.GetInt(u"AutoCrashNumber") == 1 || !options.GetNamedString(u"_AutoCrash").empty());
}

// The run's end as far as it is chosen, told to the dialog door for a
// thread that may have to end the process before the run gets there; taken
// back when the run ends without ending the process.
class TNotedReportEnd {
public:
    explicit TNotedReportEnd(IDialogSystem& system) noexcept : system_(system) {}
    ~TNotedReportEnd() { system_.NoteReportEnd(false, {}); }
    TNotedReportEnd(const TNotedReportEnd&) = delete;
    TNotedReportEnd& operator=(const TNotedReportEnd&) = delete;
    void Note(bool restart, std::u16string_view folder) noexcept { system_.NoteReportEnd(restart, folder); }

private:
    IDialogSystem& system_;
};

}  // namespace

// Runs one report from start to end: names, duplicate check, first copy, dialog, log, sending, and
// then the possible end of the program. An exception derived from Exception does not leave it but
// comes back as a kSendFailed response.
TResponse TBaseDialog::Execute() {
    // Tells the handler at the end whether RestoreState was already attempted. It is set before
    // the call, so a failure inside RestoreState does not lead to a second try.
    bool restored = false;
    // Stands outside the try block, so the note is taken back only after the failure handling is
    // over too.
    TNotedReportEnd notedEnd(DialogSystem());
    try {
        notedEnd.Note(EndRestarts(), StartupFolder());
        SaveState();
        // Must come before CheckDuplicate, which opens the log under the name worked out here.
        PrepareFileNames();
        FDuplicate = CheckDuplicate(FCanSend);
        if (Restarted()) {
            // The first dialog of the chain took the screenshot and pre-saved.
            FSaved = GetPresaveReport() && SaveLogFile();
            // Claims the log entry made by the earlier dialog of the chain, so that
            // WriteReportToLog replaces that copy instead of adding a second one.
            FOwnCopyInLog = FSaved;
        } else {
            TakeScreenshot();
            RequestCustomFields();
            // Has to precede the first save: the check reads the version of the last log entry,
            // and after saving that entry would be this run's own.
            if (GetDeleteLogAtVersionChange()) DeleteLogOnVersionChange();
            SetReproduceText(u"");
            // Saving before the dialog opens leaves a copy in the log even if the dialog fails. A
            // later save in the same run replaces it.
            if (GetPresaveReport() && SaveLogFile()) SaveToLogFile();
            PlayErrorSound();
        }

        RunShowStep();
        // Told a second time because the user may have asked in the dialog for the program to end
        // or restart.
        notedEnd.Note(EndRestarts(), StartupFolder());
        if (FResponse.SendResult == kSendNotHandled) {
            // Another dialog follows; it saves and sends.
            restored = true;
            RestoreState();
            return FResponse;
        }

        // A failed dialog with a pre-saved copy keeps that copy.
        const bool save = SaveLogFile() && (SendSucceeded(FResponse.SendResult) ||
                                            FResponse.SendResult == kSendCancelled || !GetPresaveReport());
        if (save) SaveToLogFile();

        if (SendSucceeded(FResponse.SendResult) && CanSend()) {
            PrepareFilesToSend();
            bool marked = false;
            if (FPackageRefused) {
                // Nothing leaves weaker than asked: not sent, and said so.
                FResponse.SendResult = kSendFailed;
                FResponse.ErrorCode = 31;
                FResponse.ErrorMessage = TranslatedText(kPackagePasswordUnreadable);
            } else {
                // A fault of the program's once the report was handed over
                // may end the program: the log already says it was sent. A
                // failure is marked below, with what its steps add.
                RunSendStep([&] {
                    // Leaves failures unmarked here: their note also names the kept package or the
                    // reason it could not be kept, which are known only after SaveCompressedCopy.
                    if (!save || !SendSucceeded(FResponse.SendResult)) return;
                    MarkReportSent(FResponse.SendResult);
                    marked = true;
                });
            }
            if (!SendSucceeded(FResponse.SendResult)) {
                if (GetCopyLogInCaseOfError()) CopyReportToClipboard();
                // Must run before ShowSendResult, because the failure text names the place where
                // the package was kept, and before ShowShortfalls, which tells when it could not
                // be kept.
                if (GetSaveCompressedCopyInCaseOfError()) SaveCompressedCopy();
            } else if (GetDeleteLogAfterSuccessfulSend()) {
                DeleteLogFile();
            }
            ShowSendResult(FResponse);
            ShowShortfalls();
            if (save && !marked) MarkReportSent(FResponse.SendResult);
        } else {
            // Reached when the user declined or the report cannot be sent. The handlers are told
            // so, and the log entry is marked as not sent, which leaves a later duplicate free to
            // go out.
            DoExceptionAction(FExceptionInfo, daSendSkipped, {}, true);
            if (save) MarkReportSent(kSendCancelled);
        }

        restored = true;
        RestoreState();
        // Comes after RestoreState because it may end the process. It returns when no end was
        // asked for or when a handler refused it.
        HandleTerminateRequest();
        // Its handlers vetoed the first attempt: the program ends instead.
        if (GetOptions().GetNamedBool(u"_TerminateApplication")) TerminateApplication();
    } catch (const Exception& e) {
        if (!restored) {
            try {
                RestoreState();
            } catch (const Exception&) {
                // The run's own failure is the one to answer.
            }
        }
        FResponse.SendResult = kSendFailed;
        FResponse.ErrorCode = 31;
        FResponse.ErrorMessage = e.Message();
    }
    return FResponse;
}

// Lets a handler overrule the outcome. If it agrees, the exact code is kept; if not, a success
// turns into kSendFailed and a failure or cancel into kSendOK.
void TBaseDialog::FlipResult(std::uint8_t action, std::u16string_view text) {
    const std::int32_t result = FResponse.SendResult;
    const bool success = SendSucceeded(result);
    const std::int32_t successValue = success ? result : kSendOK;
    const std::int32_t failureValue = success ? kSendFailed : result;
    FResponse.SendResult =
        DoExceptionAction(FExceptionInfo, action, std::u16string(text), success) ? successValue : failureValue;
}

void TBaseDialog::RunShowStep() {
    for (;;) {
        try {
            if (DoExceptionAction(FExceptionInfo, daBeforeShow, {}, true)) {
                ShowDialog(FResponse);
            } else {
                FResponse.ErrorCode = 0;
                FResponse.ErrorMessage = u"";
                // A handler that refuses the dialog does not stop the run: the answer is taken
                // from the option that presets the send box.
                FResponse.SendResult = GetSendErrorReportChecked() ? kSendOK : kSendCancelled;
            }
            FlipResult(daAfterShow, {});
        } catch (const Exception&) {
            // A handler that answers true gets the dialog shown again. Otherwise the exception
            // goes on to Execute, which turns it into a failed response.
            if (DoExceptionActionError(FExceptionInfo, daAfterShow, kSendFailed)) continue;
            throw;
        }
        // Covers a cancelled dialog as well, so a handler can also ask for another round when the
        // user declined.
        if (!SendSucceeded(FResponse.SendResult) &&
            DoExceptionActionError(FExceptionInfo, daAfterShow, FResponse.SendResult))
            continue;
        return;
    }
}

void TBaseDialog::HoldPumps(bool hold) noexcept {
    // Both flags change together: this one stops the dialog's own pumping, the other that of the
    // send dialog.
    FPumpsHeld = hold;
    if (FSendDialog) FSendDialog->HoldMessages(hold);
}

void TBaseDialog::RunSendStep(const std::function<void()>& settled) {
    CreateSendDialog();
    struct TSendDialogEnd {
        TBaseDialog& Owner;
        ~TSendDialogEnd() {
            // Runs also when the settled callback throws. The hold is lifted while the send dialog
            // still exists, and after that the dialog is closed.
            Owner.HoldPumps(false);
            Owner.FSendDialog.reset();
        }
    } sendDialogEnd{*this};
    for (;;) {
        try {
            // An earlier attempt may have reached ssDone and left the pumps held, so each attempt
            // starts by releasing them.
            HoldPumps(false);
            if (FSendDialog) {
                FSendDialog->SetProgress(0);
                FSendDialog->SetDialogLabel(u"");
            }
            if (DoExceptionAction(FExceptionInfo, daBeforeSend, {}, true)) {
                SendBugReport(FResponse);
            } else {
                FResponse.ErrorCode = 0;
                FResponse.ErrorMessage = u"";
                // A handler that refuses the built-in sending is taken to have dealt with the
                // report, so the result is a success unless the after-send handler overrules it.
                FResponse.SendResult = kSendOK;
            }
            FlipResult(daAfterSend, DialogClassName());
        } catch (const Exception& e) {
            // Unlike in the show step, an exception that is not retried ends as a failed response,
            // so Execute can still copy the report, keep the package and mark the log.
            if (DoExceptionActionError(FExceptionInfo, daAfterSend, kSendFailed)) continue;
            FResponse.SendResult = kSendFailed;
            FResponse.ErrorMessage = e.Message();
            FResponse.ErrorCode = 31;
            break;
        }
        if (!SendSucceeded(FResponse.SendResult) &&
            DoExceptionActionError(FExceptionInfo, daAfterSend, FResponse.SendResult))
            continue;
        break;
    }
    // Called once, after the last attempt and before the send dialog is closed. If that attempt
    // reached ssDone, no messages are pumped while the log is marked.
    settled();
}

void TBaseDialog::CreateSendDialog() {
    IDialogSystem& system = DialogSystem();
    const std::uintptr_t window = GetWindowHandle();
    // The dialog's own window is preferred as owner; once it is hidden or gone, the configured
    // parent window takes its place.
    const std::uintptr_t owner = system.IsVisibleWindow(window) ? window : GetParentWnd();
    FSendDialog = system.CreateSendDialog(owner, &GetOptions(), GetOptions().GetBool(u"sndShowSendDialog"));
}

void TBaseDialog::SendBugReport(TResponse& response) {
    // Called for its effect: a builder that is still pending is read out into the cached text
    // before the values below are set.
    GetBugReport();
    IDialogSystem& system = DialogSystem();
    TEmberModuleOptions& options = GetOptions();
    const std::u16string version = system.MainModuleVersion();
    options.SetNamedString(u"_BugAppVersion", version);
    options.SetNamedString(u"_BugID", FExceptionInfo->BugIDStr());
    if (ReleaseProfile().BugIDSourceMacro) options.SetNamedString(u"_BugIDSource", FExceptionInfo->BugIDSource());
    options.SetNamedString(u"_BugText", FExceptionInfo->ExceptionMessage());
    options.SetNamedString(u"_BugType", FExceptionInfo->ExceptionClass());
    options.SetNamedString(u"_EL_Build", version);
    options.SetNamedString(u"_EL_MachineID", options.GetString(u"OverrideComputerName"));
    // With sndSendEntireLog on, this is the text of the whole log with the report appended, not
    // the report alone.
    options.SetNamedString(u"_Message", GetBugReportForSend());
    options.SetNamedString(u"_EL_OSBuild", system.OSBuild());
    options.SetNamedString(u"_EL_OSType", system.OSType());
    options.SetNamedString(u"_EL_Platform", system.PlatformName());
    options.SetNamedString(u"_EL_EMail", options.GetString(u"OverrideUserEMail"));
    options.SetNamedString(u"_EL_StepsToReproduce", ReproduceText());
    SendBugReportWithSenders(options, FFilesToSend.get(), response, SendCallbacks());
}

void TBaseDialog::SendProgress(TSendState sendState, std::int32_t percent) {
    // Stands before the test for a send dialog, so the hold also takes effect when none was
    // created.
    if (sendState == ssDone) HoldPumps(true);
    if (!FSendDialog) return;
    // Indexed by the numeric value of TSendState, so the rows must stay in the order of that type.
    // A state beyond the table moves the progress but keeps the last label.
    static constexpr TMessageType kTexts[] = {
        mtSendDialog_Connecting,    // ssInit
        mtSendDialog_Resolving,     // ssResolvingDNS
        mtSendDialog_Connecting,    // ssConnecting
        mtSendDialog_Login,         // ssLogin
        mtSendDialog_SelectProject, // ssSelecting
        mtSendDialog_Searching,     // ssSearching
        mtSendDialog_SelectProject, // ssReading
        mtSendDialog_Sending,       // ssSending
        mtSendDialog_Modifying,     // ssModifying
        mtSendDialog_Disconnecting, // ssDisconnecting
        mtSendDialog_Disconnected,  // ssDone
    };
    FSendDialog->SetProgress(percent);
    if (static_cast<std::size_t>(sendState) < std::size(kTexts))
        FSendDialog->SetDialogLabel(ExpandEnvVars(GetOptions().GetCustomizedText(kTexts[sendState])));
}

void TBaseDialog::ShowSendResult(const TResponse& response) {
    const std::int32_t result = response.SendResult;
    // The user chose this outcome, so there is nothing to tell.
    if (result == kSendCancelled) return;
    TEmberModuleOptions& options = GetOptions();
    const std::u16string caption = options.GetCustomizedText(mtInformationMsgCaption);
    // A text that is a web address is opened; anything else is shown.
    const auto tell = [&](const std::u16string& text, std::uint32_t icon) {
        // IsURL also accepts an anchor with some other target, so the extracted address is tested
        // too. If it is no web address, the text appears in a message box.
        if (IsURL(text) && IsWebAddress(ExtractURL(text)))
            OpenURL(text);
        else
            MessageBox(text, caption, FMessageBoxFlags | icon);
    };
    // Tested ahead of the general success so that the closed bug gets its own text, or the one the
    // sender supplied.
    if (result == kSendOKBugClosed) {
        if (GetShowSuccessMsg())
            tell(response.SuccessMessage.empty() ? options.GetCustomizedText(mtSend_BugClosedMsg)
                                                 : std::u16string(response.SuccessMessage),
                 kMB_ICONINFORMATION);
    } else if (SendSucceeded(result)) {
        if (GetShowSuccessMsgNormal())
            MessageBox(options.GetCustomizedText(mtSend_SuccessMsg), caption, FMessageBoxFlags | kMB_ICONINFORMATION);
    } else if (GetShowFailureMsg()) {
        tell(FailureText(response), kMB_ICONERROR);
    }
}

std::u16string TBaseDialog::FailureText(const TResponse& response) {
    std::u16string text = response.ErrorMessage.empty() ? GetOptions().GetCustomizedText(mtSend_FailureMsg)
                                                        : std::u16string(response.ErrorMessage);
    // An address is returned bare, without a prefix or package line, so that ShowSendResult still
    // recognises and opens it.
    if (IsURL(text) && IsWebAddress(ExtractURL(text))) return text;
    // A sender's text says what failed: the user is told too that the report
    // did not leave, and where its package is.
    if (!response.ErrorMessage.empty() && !FPackageRefused)
        text = Format(TranslatedText(kReportNotSent), TrimmedText(text));
    // A sender's "Timeout" thus becomes "The bug report wasn't sent: Timeout", followed on a
    // second line by the place of the package if one was kept.
    if (!FKeptPackage.empty()) text += u"\r\n" + Format(TranslatedText(kPackageKeptAt), FKeptPackage);
    return text;
}

// ---- the log ----

std::u16string TBaseDialog::ComputeLogFileName() { return ExpandEnvVars(GetOptions().OutputLogFile(u"")); }

// Returns whether the log already holds this bug, and sets canSend apart from that: a duplicate
// that was never sent may still go. With the duplicate option off, no report counts as a
// duplicate.
bool TBaseDialog::CheckDuplicate(bool& canSend) {
    canSend = true;
    if (!GetOptions().GetBool(u"loNoDuplicateErrors")) return false;
    const std::u16string bugID = FExceptionInfo->BugIDStr();
    IDialogSystem& system = DialogSystem();
    TGlobalLockHold lock(system);
    TLogFile log;
    system.OpenLogFileReadOnly(log, FLogFileName);
    // Item 2.7 holds the bug ID. The newest match is used, the same one that WriteReportToLog
    // counts on and MarkReportSent marks; a negative index means no match.
    const std::int32_t found = log.FindLastItem({u"2.7"}, {bugID});
    if (found < 0) return false;
    // A duplicate that was sent already is not sent again.
    canSend = !ItemAsBool(log.GetItemValue(u"2.11", found));
    return true;
}

void TBaseDialog::SaveToLogFile() {
    // The copy saved before the dialog has already raised the duplicate's count, and saving again
    // would count the same occurrence twice.
    if (FDuplicate && FSaved) return;
    for (;;) {
        try {
            if (DoExceptionAction(FExceptionInfo, daBeforeSave, {}, SaveLogFile())) WriteReportToLog();
        } catch (const Exception&) {
            // The after-save handlers are told of the failure first. If none of them asks for
            // another try, the exception ends the run through Execute.
            FSaved = false;
            DoExceptionAction(FExceptionInfo, daAfterSave, {}, FSaved);
            if (DoExceptionActionError(FExceptionInfo, daAfterSave, kSendFailed)) continue;
            throw;
        }
        FSaved = true;
        // The handler's answer becomes the state: a false turns a completed write into a failed
        // one, which may then be tried again.
        FSaved = DoExceptionAction(FExceptionInfo, daAfterSave, {}, true);
        if (!FSaved && DoExceptionActionError(FExceptionInfo, daAfterSave, kSendFailed)) continue;
        return;
    }
}

void TBaseDialog::WriteReportToLog() {
    const std::u16string report = GetBugReport();
    const std::u16string bugID = FExceptionInfo->BugIDStr();
    IDialogSystem& system = DialogSystem();
    // Held from opening the log until it is saved, so no entry added by another thread in between
    // is lost.
    TGlobalLockHold lock(system);
    TLogFile log;
    system.OpenLogFileWritable(log, FLogFileName);
    // Other threads may have appended reports while the dialog was open:
    // the newest report of this bug is the one meant, never just the last.
    const std::int32_t found = log.FindLastItem({u"2.7"}, {bugID});
    if (FDuplicate) {
        // The earlier entry was there at the start of the run but has gone since, for instance
        // with a deleted log, so the report is written in full.
        if (found < 0) {
            log.Append(report, GetErrorsNumberToSave());
            FOwnCopyInLog = true;
        } else {
            // The count goes to the newest report of this bug, not the first:
            // that is the report whose sent mark CheckDuplicate read and the one
            // MarkReportSent marks, so one bug's count and sent state stay on
            // one report instead of being split over two.
            const std::int32_t count = ItemAsCount(log.GetItemValue(u"2.8", found)) + 1;
            log.SetItemValue(u"2.8", Format(u"%d", count),
                             ExpandEnvVars(GetOptions().GetCustomizedText(mtLog_ExcCount)), found);
        }
    } else {
        // Only the copy this run pre-saved is replaced.
        if (FSaved && FOwnCopyInLog && found >= 0) log.DeleteItem(found);
        log.Append(report, GetErrorsNumberToSave());
        FOwnCopyInLog = true;
    }
    system.SaveLogFile(log);
}

void TBaseDialog::DeleteLogOnVersionChange() {
    IDialogSystem& system = DialogSystem();
    {
        TGlobalLockHold lock(system);
        TLogFile log;
        system.OpenLogFileReadOnly(log, FLogFileName);
        if (log.Count() > 0) {
            // The newest entry decides for the whole log. An entry without a version proves
            // nothing, so the log is then kept.
            const std::u16string version = log.GetItemValue(u"1.3", log.Count() - 1);
            if (!version.empty() && version != GetVersionNumber())
                system.RemoveFile(log.FileName().empty() ? FLogFileName : log.FileName());
        }
    }
    // The log may be gone, so no copy of this run can be assumed in it; the next save appends.
    FSaved = false;
    FOwnCopyInLog = false;
}

void TBaseDialog::DeleteLogFile() {
    IDialogSystem& system = DialogSystem();
    {
        TGlobalLockHold lock(system);
        TLogFile log;
        system.OpenLogFileReadOnly(log, FLogFileName);
        system.RemoveFile(log.FileName().empty() ? FLogFileName : log.FileName());
    }
    // Unlike after a version change the report counts as saved, so SaveToLogFile leaves a
    // duplicate alone. No copy is claimed, because the file that held it was removed.
    FSaved = true;
    FOwnCopyInLog = false;
}

void TBaseDialog::MarkReportSent(std::int32_t result) {
    const std::u16string bugID = FExceptionInfo->BugIDStr();
    const std::u16string caption = ExpandEnvVars(GetOptions().GetCustomizedText(mtLog_ExcSend));
    const bool success = SendSucceeded(result);
    IDialogSystem& system = DialogSystem();
    TGlobalLockHold lock(system);
    TLogFile log;
    system.OpenLogFileWritable(log, FLogFileName);
    const std::u16string note = RunNote(result);
    const std::int32_t found = log.FindLastItem({u"2.7"}, {bugID});
    // When the whole log went out, each entry in it is marked as sent. In the other cases just the
    // newest entry of this bug is marked, with "1" or "0", and CheckDuplicate reads that mark on
    // the next occurrence.
    if (GetSendEntireLog() && success) {
        if (log.Count() == 0) return;
        for (std::int32_t i = 0; i < log.Count(); ++i) log.SetItemValue(u"2.11", u"1", caption, i);
    } else {
        if (found < 0) return;
        log.SetItemValue(u"2.11", success ? u"1" : u"0", caption, found);
    }
    // What went wrong stays with the report, whether or not it was shown.
    if (!note.empty() && found >= 0)
        log.SetItemValue(u"2.10", note, ExpandEnvVars(GetOptions().GetCustomizedText(mtLog_ExcNote)), found);
    system.SaveLogFile(log);
}

std::u16string TBaseDialog::RunNote(std::int32_t result) {
    std::vector<std::u16string> parts;
    // A cancelled run has no failure to tell, but its shortfalls, if there are any, are still
    // noted.
    if (!SendSucceeded(result) && result != kSendCancelled)
        parts.push_back(FailureText(FResponse));
    parts.insert(parts.end(), FShortfalls.begin(), FShortfalls.end());
    // One line: the log's continuation lines do not keep every text as it
    // was (a full stop at a line's end reads back as a blank).
    std::u16string note;
    for (const std::u16string& part : parts) {
        std::u16string line;
        for (const char16_t c : part) {
            // A run of line breaks becomes one blank, and none is added at the start or after an
            // existing blank: a text of two lines A and B gives "A B".
            const bool lineBreak = c == u'\r' || c == u'\n';
            if (!lineBreak) line += c;
            else if (!line.empty() && line.back() != u' ') line += u' ';
        }
        line = TrimmedText(line);
        if (line.empty()) continue;
        if (!note.empty()) note += u' ';
        note += line;
    }
    return note;
}

void TBaseDialog::ShowShortfalls() {
    // Governed by the option for failure messages, yet also shown after a successful send, because
    // the report then went out incomplete.
    if (FShortfalls.empty() || !GetShowFailureMsg()) return;
    std::u16string text;
    for (const std::u16string& shortfall : FShortfalls) {
        if (!text.empty()) text += u"\r\n";
        text += shortfall;
    }
    MessageBox(text, GetOptions().GetCustomizedText(mtInformationMsgCaption), FMessageBoxFlags | kMB_ICONWARNING);
}

// ---- the files of the run ----

void TBaseDialog::PrepareFileNames() {
    TEmberModuleOptions& options = GetOptions();
    IDialogSystem& system = DialogSystem();
    FLogFileName = ComputeLogFileName();

    // The suffixes are made of outside values (variables, the computer's
    // name, a date text): they are expanded first and then made safe, so
    // every name stays in the run folder.
    std::u16string suffix;
    if (options.GetBool(u"sndAddBugIDInFileName")) suffix += u"_" + FileNameSafe(ExpandEnvVars(u"%_BugID%"));
    if (options.GetBool(u"sndAddComputerNameInFileName"))
        suffix += u"_" + FileNameSafe(ExpandEnvVars(options.GetString(u"OverrideComputerName")));
    if (options.GetBool(u"sndAddDateInFileName")) {
        const std::u16string text = options.GetNamedString(u"_ExceptionTime");
        double when = 0;
        std::u16string stamp;
        // The time of the exception is preferred. If it is missing, unreadable or outside the
        // calendar, the current time is used, so a file name with this option always carries a
        // stamp attempt from a real clock.
        if (!text.empty() && system.ParseDateTime(text, when)) stamp = DateStamp(when);
        if (stamp.empty()) stamp = DateStamp(system.Now());
        suffix += u"_" + stamp;
    }

    const bool pack = options.GetBool(u"sndPack");
    const auto name = [&](std::u16string_view extension, bool withSuffix) {
        return FTempDir + u"BugReport" + (withSuffix ? suffix : std::u16string()) + std::u16string(extension);
    };
    // The suffix goes to files that travel by themselves. With packing on and the report packed,
    // the names are BugReport.el and BugReport_X.elp; with packing off they are BugReport_X.el and
    // BugReport.elp.
    const auto loose = [&](std::u16string_view packOption) { return !pack || !options.GetBool(packOption); };
    FBugReportFileName = name(u".el", loose(u"sndPackReport"));
    FZIPFileName = name(u".elp", pack);
    FXMLFileName = name(u".elx", loose(u"sndPackXML"));
    FScreenshotFileName = name(u".png", loose(u"sndPackScreenshot"));
    FHTMLPageFileName = name(u".html", loose(u"sndPackHTML"));
    FMiniDumpFileName = name(u".mdmp", loose(u"sndPackMiniDump"));
    const std::u16string documents = system.DocumentsFolder();
    // An empty name tells SaveCompressedCopy that there is no place to keep the package.
    FZIPFileNameCopy = documents.empty() ? std::u16string() : documents + u"BugReport.elp";

    // The position in this array, 0 to 7, is the kind number handed to the handlers, so the order
    // must not change. A name that ends up empty makes the later steps skip that file.
    std::u16string* const names[] = {&FLogFileName,       &FBugReportFileName,  &FZIPFileName,
                                     &FZIPFileNameCopy,   &FXMLFileName,        &FScreenshotFileName,
                                     &FHTMLPageFileName, &FMiniDumpFileName};
    for (std::uint8_t kind = 0; kind < std::size(names); ++kind) DoCustomFileName(FExceptionInfo, kind, *names[kind]);
}

// Makes the parts first, then the report text that mentions missing ones, then the package, and
// last the list for the senders. The results of an earlier call are cleared at the start.
void TBaseDialog::PrepareFilesToSend() {
    IDialogSystem& system = DialogSystem();
    TEmberModuleOptions& options = GetOptions();
    FFilesToSend->Clear();
    FShortfalls.clear();
    FPackageRefused = false;
    FKeptPackage.clear();
    const bool pack = options.GetBool(u"sndPack") && !FZIPFileName.empty();
    // The screenshot and the minidump are parts of the report: one that
    // cannot be made leaves the report to go without it, and says so.
    if (!FScreenshotFileName.empty() && options.GetBool(u"sndSendScreenshot")) {
        if (FScreenshot.Handle == 0) {
            FShortfalls.push_back(TranslatedText(kScreenshotNotTaken));
        } else {
            try {
                system.ForceDirectories(ExtractFilePath(FScreenshotFileName));
                system.SaveScreenshot(FScreenshot.Handle, FScreenshotFileName);
                // A save that returns without leaving a file counts as a failure too, with "-" in
                // place of a reason.
                if (!system.FileExists(FScreenshotFileName))
                    FShortfalls.push_back(Format(TranslatedText(kScreenshotNotSaved), u"-"));
            } catch (const Exception& e) {
                FShortfalls.push_back(Format(TranslatedText(kScreenshotNotSaved), e.Message()));
            }
        }
    }
    if (options.GetBool(u"MiniDumpCreate") && !FMiniDumpFileName.empty()) {
        FMiniDumpFailure.clear();
        bool written = false;
        try {
            system.ForceDirectories(ExtractFilePath(FMiniDumpFileName));
            written = WriteMiniDump(FMiniDumpFileName, options.GetUnsigned(u"MiniDumpOptions"));
        } catch (const Exception& e) {
            FMiniDumpFailure = e.Message();
        }
        if (!written) {
            // A dump cut off by its failure never travels.
            system.RemoveFile(FMiniDumpFileName);
            FShortfalls.push_back(Format(TranslatedText(kMiniDumpNotMade),
                                         FMiniDumpFailure.empty() ? std::u16string(u"-") : FMiniDumpFailure));
        }
    }

    // What could not be made goes with the report it is missing from.
    NoteShortfallsInReport();
    std::u16string text = GetBugReportForSend();
    // The text written below always ends with three line breaks, whichever source it came from.
    if (!text.ends_with(kReportEnd)) text += kReportEnd;

    // The XML form takes the place of the plain report file: one run writes one of the two, not
    // both.
    if (options.GetBool(u"sndSendXMLLogCopy") && !FXMLFileName.empty()) {
        system.ForceDirectories(ExtractFilePath(FXMLFileName));
        TGlobalLockHold lock(system);
        TLogFile copy;
        copy.Append(text, 1);
        system.WriteFile(FXMLFileName, copy.XMLFileBytes());
    } else if (!FBugReportFileName.empty()) {
        system.ForceDirectories(ExtractFilePath(FBugReportFileName));
        system.WriteFile(FBugReportFileName, "\xEF\xBB\xBF" + Utf16ToUtf8(text));
    }
    if (pack) {
        // The password is unsealed only for packing, after the minidump was
        // written, and overwritten as soon as the package is.
        std::u16string password = options.GetString(u"ZipPassword");
        // Declared after the password, so it is destroyed first and overwrites the text while the
        // string still exists. It also covers the early return and any exception.
        const TWipedOnExit wiped{password};
        if (password.empty() && options.KeptPasswordUnreadable(u"ZipPassword")) {
            // The package was to be enciphered: without its password it is not
            // made, and the files written for it do not stay in the clear.
            FPackageRefused = true;
            for (const std::u16string* fileName : {&FBugReportFileName, &FXMLFileName, &FScreenshotFileName,
                                                   &FHTMLPageFileName, &FMiniDumpFileName})
                if (InsideFolder(*fileName, FTempDir)) system.RemoveFile(*fileName);
            // The list of files was cleared at the start and stays empty. Execute sees
            // FPackageRefused and does not start the send step at all.
            return;
        }
        TEventStrings packed;
        CollectFilesToPack(packed);
        const std::pair<std::u16string_view, const std::u16string*> own[] = {
            {u"sndPackReport", &FBugReportFileName},         {u"sndPackXML", &FXMLFileName},
            {u"sndPackScreenshot", &FScreenshotFileName},    {u"sndPackHTML", &FHTMLPageFileName},
            {u"sndPackMiniDump", &FMiniDumpFileName}};
        for (const auto& [option, fileName] : own)
            if (options.GetBool(option)) packed.push_back(*fileName);
        // Handlers and options may name files that were never written; those are dropped here, so
        // packing works with existing files only.
        RemoveMissingFiles(system, packed);
        if (!packed.empty()) {
            system.ForceDirectories(ExtractFilePath(FZIPFileName));
            // The loose files are removed only after this returns, so a failed packing does not
            // cost them.
            ZipFiles(FZIPFileName, password, packed);
            // Only the package travels; files of the host outside the run
            // folder stay where they are.
            for (const std::u16string& fileName : packed)
                if (fileName != FZIPFileName && InsideFolder(fileName, FTempDir)) system.RemoveFile(fileName);
        }
    }

    // Lists the package and the possible parts alike. Parts that went into the package were
    // deleted from the run folder, so the check for missing files leaves the package and whatever
    // was not packed.
    TEventStrings files{FZIPFileName,        FBugReportFileName, FXMLFileName,
                        FScreenshotFileName, FHTMLPageFileName,  FMiniDumpFileName};
    CollectFilesToSend(files);
    RemoveMissingFiles(system, files);
    for (const std::u16string& fileName : files) FFilesToSend->Add(fileName);
}

void TBaseDialog::NoteShortfallsInReport() {
    if (FShortfalls.empty()) return;
    const std::u16string report = GetBugReport();
    TLogFile copy;
    copy.Append(report, 1);
    // The report is loaded as the single entry of a log object in memory, so the note can be set
    // as item 2.10. Passing kSendOK leaves out a failure text, since nothing has been sent yet.
    copy.SetItemValue(u"2.10", RunNote(kSendOK), ExpandEnvVars(GetOptions().GetCustomizedText(mtLog_ExcNote)), 0);
    std::u16string noted = copy.Entry(0);
    // The log object may have added the closing line breaks; they are taken off again if the
    // report did not have them.
    if (!report.ends_with(kReportEnd) && noted.ends_with(kReportEnd)) noted.resize(noted.size() - kReportEnd.size());
    // Changes the cached text only. A later RebuildBugReport replaces it and loses the note; the
    // log on disk gets its own through MarkReportSent.
    FBugReport = std::move(noted);
}

void TBaseDialog::CollectFilesToPack(TEventStrings& files) {
    const std::u16string attached = GetOptions().GetString(u"AttachedFiles");
    std::size_t start = 0;
    while (start <= attached.size()) {
        // Without a further semicolon the search gives npos, which min turns into the end of the
        // text. "a.txt; b.txt;" yields a.txt and b.txt, as blanks are trimmed and empty parts
        // skipped.
        const std::size_t end = std::min(attached.find(u';', start), attached.size());
        std::u16string part = TrimmedText(std::u16string_view(attached).substr(start, end - start));
        if (!part.empty()) files.push_back(std::move(part));
        start = end + 1;
    }
    DoZippedFilesRequest(FExceptionInfo, FTempDir, files);
}

void TBaseDialog::CollectFilesToSend(TEventStrings& files) { DoAttachedFilesRequest(FExceptionInfo, FTempDir, files); }

void TBaseDialog::ZipFiles(std::u16string_view zipFileName, std::u16string_view password, const TEventStrings& files) {
    if (files.empty()) return;
    TZipFile zip;
    // The password reaches only the cipher, and is overwritten there when
    // the package is written or given up.
    struct TPasswordWipe {
        TZipFile& Zip;
        ~TPasswordWipe() { Zip.WipePassword(); }
    } passwordWipe{zip};
    zip.SetPassword(std::u16string(password));
    zip.Open(std::u16string(zipFileName), zmWrite);
    for (std::size_t i = 0; i < files.size(); ++i) {
        zip.Add(files[i], {}, 8);
        // Comments in a ZIP file are not enciphered, so file paths, and the report text below, are
        // put there only when the package has no password.
        if (password.empty()) zip.SetFileComment(static_cast<std::int32_t>(i), files[i]);
    }
    // Takes at most 60000 characters, 60003 with the dots. The dots are added to a shorter report
    // as well.
    if (password.empty()) zip.SetComment(GetBugReport().substr(0, 60000) + u"...");
    zip.Close();
}

bool TBaseDialog::WriteMiniDump(std::u16string_view fileName, std::uint32_t dumpType) {
    FMiniDumpFailure.clear();
    return DialogSystem().WriteMiniDump(fileName, dumpType, *FExceptionInfo, FMiniDumpFailure);
}

void TBaseDialog::SaveCompressedCopy() {
    IDialogSystem& system = DialogSystem();
    FKeptPackage.clear();
    // Without a package in the run folder, because packing was off or refused, there is nothing to
    // keep and nothing to report.
    if (FZIPFileNameCopy.empty() || !system.FileExists(FZIPFileName)) return;
    if (system.RelocateFile(FZIPFileName, FZIPFileNameCopy)) {
        FKeptPackage = FZIPFileNameCopy;
        return;
    }
    // An earlier copy is not replaced, and this one is not lost with the run
    // folder either: it takes the first free numbered name beside it.
    const std::size_t dot = FZIPFileNameCopy.find_last_of(u".\\");
    // The dot counts only if no backslash follows it, so a dot in a folder name is not taken for
    // an extension. BugReport.elp splits into BugReport and .elp, and the first numbered name is
    // BugReport_2.elp.
    const std::size_t cut = dot != std::u16string::npos && FZIPFileNameCopy[dot] == u'.' ? dot : FZIPFileNameCopy.size();
    const std::u16string stem = FZIPFileNameCopy.substr(0, cut), extension = FZIPFileNameCopy.substr(cut);
    for (int n = 2; n < 100; ++n) {
        const std::u16string name = Format(u"%s_%d%s", stem, n, extension);
        if (system.FileExists(name)) continue;
        if (system.RelocateFile(FZIPFileName, name)) {
            FKeptPackage = name;
            return;
        }
        // The name was free and the move still failed, so further numbers are not tried and the
        // package is reported as not kept.
        break;
    }
    FShortfalls.push_back(Format(TranslatedText(kPackageNotKept), ExtractFilePath(FZIPFileNameCopy)));
}

// ---- the end of the program ----

void TBaseDialog::HandleTerminateRequest() {
    TEmberModuleOptions& options = GetOptions();
    // The automatic rule overrides the user's choice: it sets both the request and the kind of
    // ending, so the code below has a single path.
    if (AutoCrashEnds(options, DialogSystem())) {
        options.SetInt(u"TerminateBtnOperation", options.GetInt(u"AutoCrashOperation"));
        SetTerminateApplication(true);
    }
    if (!options.GetNamedBool(u"_TerminateApplication")) return;
    if (options.GetInt(u"TerminateBtnOperation") == tbTerminate)
        TerminateApplication();
    else
        RestartApplication();
}

// Foretells the choice that HandleTerminateRequest makes, without changing the options. The two
// have to be kept in step, or the noted ending differs from the real one.
bool TBaseDialog::EndRestarts() {
    TEmberModuleOptions& options = GetOptions();
    if (AutoCrashEnds(options, DialogSystem())) return options.GetInt(u"AutoCrashOperation") != tbTerminate;
    return options.GetNamedBool(u"_TerminateApplication") && options.GetInt(u"TerminateBtnOperation") != tbTerminate;
}

void TBaseDialog::TerminateApplication() {
    // A handler may refuse, in which case the method simply returns and the program goes on.
    if (DoExceptionAction(FExceptionInfo, daBeforeTerminate, {}, true)) RestartOrTerminate(StartupFolder(), false);
}

void TBaseDialog::RestartApplication() {
    if (DoExceptionAction(FExceptionInfo, daBeforeRestart, {}, true)) RestartOrTerminate(StartupFolder(), true);
}

void TBaseDialog::RestartOrTerminate(std::u16string_view folder, bool restart) {
    IDialogSystem& system = DialogSystem();
    system.StopLeakTracking();
    // The new instance is started while this process is still running, since nothing can be done
    // after the last line of this method.
    if (restart) system.StartNewInstance(folder);
    // The process ends here, before the dialog would remove its run folder:
    // no report file stays behind in the temporary folder.
    CleanupTempFolder();
    // Ends the process without unwinding the stack, so no destructor runs after it; whatever must
    // be tidied has to be done above.
    system.TerminateProcess(static_cast<std::uint32_t>(GetErrorCode()));
}

}  // namespace tolvane::errorreport
