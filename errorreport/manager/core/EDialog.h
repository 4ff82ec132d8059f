// The dialog base (unit EDialog): one TBaseDialog lives for one showing of
// one exception. It reads the switches the user interfaces show from the
// exception's options, keeps the run's own temporary folder (removed when the
// dialog ends), caches the report text of the exception's report builder and
// answers the report's %variables%. The dialog chain makes and frees it; the
// message-box and window dialogs derive from it and fill in ShowDialog.
// Everything it asks of the system goes through IDialogSystem, which the
// Win32 binding (win/EDialogWin.h) answers and tests replace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "EClassesOptions.h"
#include "EEvents.h"
#include "ELowLevelClasses.h"
#include "ESend.h"
#include "ETypes.h"
#include "TObject.h"

namespace tolvane::errorreport {

class TEmberExceptionInfo;
class TBaseLogBuilder;
class TBaseSendDialog;
class TEmberBaseStackList;
class TLogFile;

// The folder under the user's temporary folder that holds the run folders
// of every report; it stays when a run folder goes.
inline constexpr std::u16string_view kRunFoldersParent = u"855814E0A56449B389EF22CC37DAC8E6";

// The actions the report run passes to the exception-action handlers.
enum TDialogAction : std::uint8_t {
    daBeforeShow = 0,      // initial Execute: True
    daAfterShow = 1,       // SendResult is a success
    daBeforeSave = 2,      // SaveLogFile
    daAfterSave = 3,       // the report is in the log
    daBeforeSend = 4,      // True
    daAfterSend = 5,       // SendResult is a success; text: the dialog's class name
    daSendSkipped = 6,     // True
    daBeforeTerminate = 7, // True
    daBeforeRestart = 8,   // True
};

// What the dialogs ask of the system. Window, cursor and screenshot handles
// travel as integers; a screenshot handle is owned by whoever took it.
class IDialogSystem {
public:
    virtual ~IDialogSystem() = default;

    virtual std::u16string CurrentDirectory() = 0;
    // Failures are ignored (the folder may be gone).
    virtual void SetCurrentDirectory(std::u16string_view folder) = 0;
    virtual std::uintptr_t ForegroundWindow() = 0;
    virtual void SetForegroundWindow(std::uintptr_t window) = 0;
    // A window that exists and is visible.
    virtual bool IsVisibleWindow(std::uintptr_t window) = 0;

    // The user's temporary folder with a trailing "\"; empty when unknown.
    virtual std::u16string TempFolder() = 0;
    // A new GUID; False when none can be made.
    virtual bool NewGUID(TGUID& guid) = 0;
    // The start of this process's run-folder names, which tells whose a
    // folder is (what removes the folders of ended processes reads it); empty
    // where that cannot be told.
    virtual std::u16string RunFolderOwnerTag() { return {}; }
    // Local date-time now (days since 1899-12-30).
    virtual double Now() = 0;
    virtual std::uint32_t ProcessId() = 0;
    // The module that holds the library.
    virtual std::uintptr_t ModuleHandle() = 0;
    // Removes a folder with everything in it (attributes cleared first,
    // reparse points removed, never followed).
    virtual void DeleteTree(std::u16string_view folder) = 0;

    // LOGPIXELSX of the screen; raises the system's error when the screen's
    // device context cannot be had.
    virtual std::int32_t ScreenPixelsPerInchX() = 0;
    virtual bool WindowsVistaOrLater() = 0;
    // The main module's file description and version text.
    virtual std::u16string MainModuleDescription() = 0;
    virtual std::u16string MainModuleVersion() = 0;
    // The user's e-mail address remembered in the library's settings.
    virtual std::u16string LoadUserEMail() = 0;
    virtual void SaveUserEMail(std::u16string_view value) = 0;
    // The library's default variable resolver (empty when unknown).
    virtual std::u16string DefaultVariable(std::u16string_view name) = 0;

    // The library's low-level message box; the button the user chose.
    virtual std::int32_t MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags,
                                    std::uintptr_t owner) = 0;
    // Opens an address with the shell (no parameters, SW_SHOWDEFAULT);
    // raises the system's error when that fails.
    virtual void ShellOpen(std::u16string_view address) = 0;
    virtual void CopyToClipboard(std::u16string_view text) = 0;
    // MessageBeep(MB_ICONHAND).
    virtual void ErrorBeep() = 0;
    // The library's process-messages hook.
    virtual void ProcessMessages() = 0;

    // Captures the area that a sndScreenshot mode selects with the window
    // framed and the cursor drawn in; 0 when nothing could be captured.
    virtual std::uintptr_t TakeScreenshot(std::uint8_t mode, std::uintptr_t window, std::int32_t cursorX,
                                          std::int32_t cursorY, std::uintptr_t cursor) = 0;
    virtual void FreeScreenshot(std::uintptr_t screenshot) = 0;

    // The library's global critical section.
    virtual void EnterGlobalLock() = 0;
    virtual void LeaveGlobalLock() = 0;
    // Opens the report log read-only (a missing file gives an empty log).
    virtual void OpenLogFileReadOnly(TLogFile& log, std::u16string_view fileName) = 0;

    // ---- what the report run writes, sends and ends ----
    // Opens the report log for writing (a missing file gives an empty log)
    // and writes it back.
    virtual void OpenLogFileWritable(TLogFile& log, std::u16string_view fileName) = 0;
    virtual void SaveLogFile(const TLogFile& log) = 0;
    virtual bool FileExists(std::u16string_view fileName) = 0;
    // Clears the read-only, hidden and system attributes first; False when
    // the file could not be deleted.
    virtual bool RemoveFile(std::u16string_view fileName) = 0;
    // Creates the folder and its missing parents.
    virtual void ForceDirectories(std::u16string_view folder) = 0;
    // Creates or truncates the file with these bytes; raises on failure.
    virtual void WriteFile(std::u16string_view fileName, std::string_view bytes) = 0;
    // Moves a file; an existing target is not replaced.
    virtual bool RelocateFile(std::u16string_view from, std::u16string_view to) = 0;
    // The user's Documents folder with a trailing "\".
    virtual std::u16string DocumentsFolder() = 0;
    // A date and time in the user's locale; False when the text is none.
    virtual bool ParseDateTime(std::u16string_view text, double& value) = 0;
    // Writes a screenshot as PNG (BMP when the PNG writer fails).
    virtual void SaveScreenshot(std::uintptr_t screenshot, std::u16string_view fileName) = 0;
    // A minidump of this process for the exception; False (and no file)
    // when it cannot be written, with the reason in Failure.
    virtual bool WriteMiniDump(std::u16string_view fileName, std::uint32_t dumpType,
                               const TEmberExceptionInfo& exceptionInfo, std::u16string& failure) = 0;
    // The send-progress object: a window when asked for, else silent.
    virtual std::unique_ptr<TBaseSendDialog> CreateSendDialog(std::uintptr_t owner, TEmberModuleOptions* options,
                                                              bool showWindow) = 0;
    // Windows build number, name and bitness, platform name.
    virtual std::u16string OSBuild() = 0;
    virtual std::u16string OSType() = 0;
    virtual std::u16string PlatformName() = 0;
    // The program runs inside its development environment.
    virtual bool RunsInsideIDE() = 0;
    // Memory and resource leak tracking off, so no leak report follows.
    virtual void StopLeakTracking() = 0;
    // Starts the program again: its full path, this process's command line,
    // no inheritance, a new process group, Folder as current folder. A
    // failure is not reported.
    virtual void StartNewInstance(std::u16string_view folder) = 0;
    // What the running report's end would do, as far as it is chosen now:
    // start the program again in Folder (Restart), or only end it. Kept for
    // a report that another thread has to end before the report got there
    // (a stack overflow's, past its bound). Nothing by default.
    virtual void NoteReportEnd(bool restart, std::u16string_view folder) noexcept {
        (void)restart;
        (void)folder;
    }
    // Ends this process with the exit code (tests record it instead).
    virtual void TerminateProcess(std::uint32_t exitCode) = 0;
};
IDialogSystem& DialogSystem() noexcept;
// Replaces the system door (nil: the build's own); tests use it.
void SetDialogSystem(IDialogSystem* system) noexcept;
// The build's own door.
IDialogSystem& DefaultDialogSystem() noexcept;

// The current folder when the dialog unit started, with a trailing "\"
// (empty before the start and after the stop).
std::u16string DialogStartupFolder();
void SetDialogStartupFolder(std::u16string_view folder);

// An address the dialogs can open: "http://", "https://" or "<a href=" and
// a double quote at the start, case ignored.
bool IsURL(std::u16string_view aURL);
// The address inside such a text: a plain http(s) address as it is; from an
// anchor the part after the first "href=" and its double quote, cut before
// the first double quote, "&lt;" or "</".
std::u16string ExtractURL(std::u16string_view aURL);
// An address that is safe to hand to the shell: http or https only.
bool IsWebAddress(std::u16string_view address);

// The name of a run folder when no GUID can be made: local date and time,
// "_", process id, "_", module handle in pointer-width hexadecimal.
std::u16string FallbackRunName(double localTime, std::uint32_t processId, std::uintptr_t module);
// A GUID in its usual text form with braces (38 characters).
std::u16string GUIDToText(const TGUID& guid);

class TBaseDialog;

// A dialog class by name: whether it may run outside the main thread and
// its maker (the object is made and initialised).
struct TDialogClass {
    std::u16string_view Name;
    bool (*ThreadSafe)();
    std::unique_ptr<TBaseDialog> (*Create)(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report);
};

class TBaseDialog : public TObject {
    TOLVANE_CLASS(TBaseDialog, TObject)

public:
    // Makes a dialog of class T for the exception and its report builder
    // and runs Initialize. The exception must have a call stack and a
    // builder must be given (assertion failures otherwise).
    template <class T>
        requires std::is_base_of_v<TBaseDialog, T>
    static std::unique_ptr<T> Create(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report) {
        std::unique_ptr<T> dialog(new T(exceptionInfo, report));
        dialog->Initialize();
        return dialog;
    }
    ~TBaseDialog() override;
    TBaseDialog(const TBaseDialog&) = delete;
    TBaseDialog& operator=(const TBaseDialog&) = delete;

    // ---- virtual operations, in the order subclasses know them ----
    virtual void Initialize();
    virtual std::uintptr_t GetWindowHandle() { return 0; }
    virtual void ShowDialog(TResponse& response) = 0;
    virtual void SendBugReport(TResponse& response);
    virtual void CreateSendDialog();
    virtual bool CheckDuplicate(bool& canSend);
    virtual void InitFonts();
    virtual void PrepareFileNames();
    virtual void SetOptions(const TEmberModuleOptions& value);
    virtual void SetReproduceText(std::u16string_view value);
    virtual std::int32_t GetErrorCode();
    virtual void SaveToLogFile();
    virtual void RebuildBugReport();
    virtual void ShowSendResult(const TResponse& response);
    virtual void CopyReportToClipboard();
    virtual void TakeScreenshot();
    virtual bool WriteMiniDump(std::u16string_view fileName, std::uint32_t dumpType);
    virtual void PrepareFilesToSend();
    virtual void SaveCompressedCopy();
    virtual void RestartOrTerminate(std::u16string_view folder, bool restart);
    virtual void RestartApplication();
    virtual void TerminateApplication();
    virtual void DeleteLogOnVersionChange();
    virtual void DeleteLogFile();
    virtual void RequestCustomFields();
    virtual void SaveState();
    virtual void RestoreState();
    virtual void PlayErrorSound();
    virtual void SwitchToDetailedDialog();
    virtual void SwitchToReproduceDialog();
    virtual void HelpButtonClick();
    virtual void MarkReportSent(std::int32_t result);
    virtual std::u16string FormatAppName(std::u16string_view text);
    virtual void HandleTerminateRequest();
    virtual void ZipFiles(std::u16string_view zipFileName, std::u16string_view password, const TEventStrings& files);
    virtual void CollectFilesToPack(TEventStrings& files);
    virtual void CollectFilesToSend(TEventStrings& files);
    virtual std::u16string ComputeLogFileName();
    virtual std::uintptr_t GetParentWnd();
    virtual std::u16string GetStartupFolder();
    virtual std::u16string GetBugReportForSend();
    virtual std::int32_t GetErrorsNumberToSave();
    virtual bool GetSendEntireLog();
    virtual bool GetAppendReproduceText();
    virtual bool GetDeleteLogAtVersionChange();
    virtual bool GetCallRTLExceptionEvent();
    virtual std::u16string GetVersionNumber();
    virtual bool GetCopyLogInCaseOfError();
    virtual bool GetSaveCompressedCopyInCaseOfError();
    virtual bool GetPlaySound();
    virtual std::u16string GetBugReport();
    virtual bool GetCanSend();
    virtual bool GetSendErrorReportChecked();
    virtual bool GetShowSendErrorReportOption();
    virtual bool GetShowAttachScreenshotControl();
    virtual bool GetShowCopyControl();
    virtual bool GetShowSendErrorControl();
    virtual bool GetShowSupportControl();
    virtual bool GetShowTerminateControl();
    virtual bool GetSaveLogFile();
    virtual bool GetShowEmailControl();
    virtual bool GetShowDetailsControl();
    virtual bool GetShowAppendDetailsControl();
    virtual bool GetShowCustomButtonControl();
    virtual bool GetCanAttachScreenshot();
    virtual bool GetAttachScreenshotChecked();
    virtual std::u16string GetReproduceText();
    virtual bool GetPresaveReport();
    virtual bool GetRestarted();
    virtual bool GetShowFailureMsg();
    virtual bool GetShowSuccessMsg();
    virtual bool GetShowSuccessMsgNormal();
    virtual bool GetDeleteLogAfterSuccessfulSend();
    virtual bool GetShowHelpButtonControl();
    virtual std::u16string GetExceptionMessage();
    virtual TEmberBaseStackList& GetCallStack();
    virtual bool GetExpected();
    virtual void SendProgress(TSendState sendState, std::int32_t percent);
    virtual std::int32_t MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags);
    virtual std::u16string GetEnvVariable(std::u16string_view name);
    virtual std::u16string ExpandEnvVars(std::u16string_view text);
    virtual std::u16string GetUserEMail();
    virtual void SetUserEMail(std::u16string_view value);
    // The report run: never lets an Exception out (it becomes SendResult
    // 0x8000FFFF, ErrorCode 31 and its message).
    virtual TResponse Execute();
    // What the run could not make as its options asked (the minidump, the
    // screenshot, the package's copy in Documents), one text each: shown
    // after the outcome of the send when failures are to be shown, and noted
    // in the report's entry of the log (item 2.10) in any case.
    const std::vector<std::u16string>& Shortfalls() const noexcept { return FShortfalls; }
    virtual void ProcessMessages();
    // Whether the dialog may run outside the main thread.
    static bool ThreadSafe() { return false; }

    // ---- the dialog's class name as the registry and the options know it ----
    std::u16string DialogClassName() const;

    // ---- what the send step hands to the senders ----
    // Progress (SendProgress), message pump (ProcessMessages) and variables
    // (GetEnvVariable) of this dialog.
    TSendCallbacks SendCallbacks();

    // ---- addresses ----
    // Opens the address inside the text (http and https only); a failure is
    // shown in a message box captioned with the error's class name.
    void OpenURL(std::u16string_view aURL);

    // ---- fields ----
    std::int32_t FixedFontSize() const noexcept { return FFixedFontSize; }
    const std::u16string& CaptionFontName() const noexcept { return FCaptionFontName; }
    const std::u16string& FixedFontName1() const noexcept { return FFixedFontName1; }
    const std::u16string& FixedFontName2() const noexcept { return FFixedFontName2; }
    std::uint32_t MessageBoxFlags() const noexcept { return FMessageBoxFlags; }
    bool IsDuplicate() const noexcept { return FDuplicate; }
    const std::u16string& TempDir() const noexcept { return FTempDir; }
    TStringListLowLevel& FilesToSend() noexcept { return *FFilesToSend; }
    TEmberExceptionInfo* ExceptionInfo() const noexcept { return FExceptionInfo; }
    long double ScaleFactor() const noexcept { return FScaleFactor; }
    const TResponse& Response() const noexcept { return FResponse; }
    std::uintptr_t Screenshot() const noexcept { return FScreenshot.Handle; }
    // The dialog chain hands a screenshot from one dialog to the next: the
    // dialog gives up its own (the caller owns it then) ...
    std::uintptr_t ReleaseScreenshot() noexcept { return std::exchange(FScreenshot.Handle, 0); }
    // ... and the next frees its own and takes the carried one.
    void AdoptScreenshot(std::uintptr_t screenshot) noexcept {
        FScreenshot.Reset();
        FScreenshot.Handle = screenshot;
    }

    const std::u16string& LogFileName() const noexcept { return FLogFileName; }
    void SetLogFileName(std::u16string_view v) { FLogFileName = v; }
    const std::u16string& BugReportFileName() const noexcept { return FBugReportFileName; }
    void SetBugReportFileName(std::u16string_view v) { FBugReportFileName = v; }
    const std::u16string& ScreenshotFileName() const noexcept { return FScreenshotFileName; }
    void SetScreenshotFileName(std::u16string_view v) { FScreenshotFileName = v; }
    const std::u16string& XMLFileName() const noexcept { return FXMLFileName; }
    void SetXMLFileName(std::u16string_view v) { FXMLFileName = v; }
    const std::u16string& ZIPFileName() const noexcept { return FZIPFileName; }
    void SetZIPFileName(std::u16string_view v) { FZIPFileName = v; }
    const std::u16string& ZIPFileNameCopy() const noexcept { return FZIPFileNameCopy; }
    void SetZIPFileNameCopy(std::u16string_view v) { FZIPFileNameCopy = v; }
    const std::u16string& HTMLPageFileName() const noexcept { return FHTMLPageFileName; }
    void SetHTMLPageFileName(std::u16string_view v) { FHTMLPageFileName = v; }
    const std::u16string& MiniDumpFileName() const noexcept { return FMiniDumpFileName; }
    void SetMiniDumpFileName(std::u16string_view v) { FMiniDumpFileName = v; }

    // ---- properties ----
    TEmberModuleOptions& Options() { return GetOptions(); }
    std::uintptr_t ParentWnd() { return GetParentWnd(); }
    std::int32_t ErrorCode() { return GetErrorCode(); }
    bool Expected() { return GetExpected(); }
    bool CanSend() { return GetCanSend(); }
    bool SaveLogFile() { return GetSaveLogFile(); }
    bool Restarted() { return GetRestarted(); }
    std::u16string BugReport() { return GetBugReport(); }
    std::u16string ReproduceText() { return GetReproduceText(); }
    std::u16string UserEMail() { return GetUserEMail(); }
    TEmberBaseStackList& CallStack() { return GetCallStack(); }
    std::u16string StartupFolder() { return GetStartupFolder(); }
    // Whether the end of the run, as far as it is chosen now (the user's
    // answer, the automatic-crash rule), starts the program again.
    bool EndRestarts();

protected:
    TBaseDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report);

    // For subclasses.
    TEmberModuleOptions& GetOptions();
    // Value times the screen's scale factor, rounded half to even; outside
    // the 32-bit range a range error.
    std::int32_t Scale(std::int32_t value) const;
    void SetTerminateApplication(bool value);
    // The report builder the exception carries (the one given to Create).
    TBaseLogBuilder* ExceptionLogBuilder() const;
    // Raised by the steps of the report run that this build does not have.
    // The show step and the send step of the report run.
    void RunShowStep();
    // Settled runs once the send's result is final, before any pump runs the
    // program's code again (the send window's end, the result's boxes).
    void RunSendStep(const std::function<void()>& settled);
    // From a sender's end until its result is kept: no pump of the run.
    void HoldPumps(bool hold) noexcept;

    std::u16string FSavedCurDir;
    std::uintptr_t FOldForegroundWindow = 0;
    std::u16string FBugReport;
    std::unique_ptr<TStringListLowLevel> FFilesToSend;
    TEmberExceptionInfo* FExceptionInfo = nullptr;
    TBaseLogBuilder* FLogBuilder = nullptr;
    std::u16string FHTMLPageFileName;
    std::u16string FMiniDumpFileName;
    std::u16string FTempDir;
    std::u16string FBugReportFileName;
    long double FScaleFactor = 1;
    bool FSaved = false;
    std::u16string FLogFileName;
    std::u16string FScreenshotFileName;
    std::u16string FXMLFileName;
    std::u16string FZIPFileName;
    std::u16string FZIPFileNameCopy;
    std::uint32_t FMessageBoxFlags = 0;
    std::int32_t FFixedFontSize = 8;
    std::u16string FCaptionFontName;
    std::u16string FFixedFontName1;
    std::u16string FFixedFontName2;
    // The screenshot, freed through the system door.
    struct TScreenshotOwner {
        std::uintptr_t Handle = 0;
        void Reset() noexcept;
        ~TScreenshotOwner() { Reset(); }
    } FScreenshot;
    TResponse FResponse;
    std::unique_ptr<TBaseSendDialog> FSendDialog;
    bool FPumpsHeld = false;
    bool FDuplicate = false;
    bool FCanSend = false;
    // The log holds this run's own copy of the report (written by the
    // pre-save); only that copy is replaced by the final save.
    bool FOwnCopyInLog = false;
    // See Shortfalls.
    std::vector<std::u16string> FShortfalls;
    // Why the last WriteMiniDump wrote nothing.
    std::u16string FMiniDumpFailure;
    // The package was to be enciphered with a kept password that cannot be
    // read: PrepareFilesToSend wrote nothing, and nothing is sent.
    bool FPackageRefused = false;
    // Where SaveCompressedCopy kept the package of a failed send; empty when
    // it kept none.
    std::u16string FKeptPackage;

private:
    // Writes the report into the log under the global lock.
    void WriteReportToLog();
    // The action after a step: Execute starts as the step's success; the
    // result keeps a success or a failure value.
    void FlipResult(std::uint8_t action, std::u16string_view text);
    void CleanupTempFolder() noexcept;
    // The shortfalls in one box, when failures are to be shown.
    void ShowShortfalls();
    // Puts the run's shortfalls into the report's note (item 2.10) before
    // the report is written and sent.
    void NoteShortfallsInReport();
    // What a failed send tells the user and notes in the log.
    std::u16string FailureText(const TResponse& response);
    // What the report's log entry notes of this run: the failure of the send
    // (Result) and the shortfalls; empty when there is nothing to note.
    std::u16string RunNote(std::int32_t result);
};

// The descriptor of a dialog class T (Name: the class's own name).
template <class T>
    requires std::is_base_of_v<TBaseDialog, T>
TDialogClass DialogClassOf() {
    static const std::u16string name = [] {
        const std::string_view n = T::StaticClassInfo.ClassName();
        return std::u16string(n.begin(), n.end());
    }();
    return {name, &T::ThreadSafe,
            [](TEmberExceptionInfo* info, TBaseLogBuilder* report) -> std::unique_ptr<TBaseDialog> {
                return TBaseDialog::Create<T>(info, report);
            }};
}

}  // namespace tolvane::errorreport
