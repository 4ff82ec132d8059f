// The dialogs' door in the native build: the process's own current folder;
// no windows, no GUIDs (run folders get their fallback names), no temporary
// folder, no message boxes, shell, clipboard or screenshots, and a log file
// that is always empty; the report run writes no files there.
#include <cstdlib>

#include "EDialog.h"
#include "EDialogSend.h"
#include "ELogManager.h"
#include "Exception.h"

namespace tolvane::errorreport {

namespace {

class TStdDialogSystem final : public IDialogSystem {
public:
    // The current folder as the senders' native door keeps it.
    std::u16string CurrentDirectory() override { return DefaultSenderSystem().CurrentDirectory(); }
    void SetCurrentDirectory(std::u16string_view folder) override { DefaultSenderSystem().SetCurrentDirectory(folder); }
    std::uintptr_t ForegroundWindow() override { return 0; }
    void SetForegroundWindow(std::uintptr_t) override {}
    bool IsVisibleWindow(std::uintptr_t) override { return false; }
    std::u16string TempFolder() override { return {}; }
    bool NewGUID(TGUID&) override { return false; }
    double Now() override { return 0; }
    std::uint32_t ProcessId() override { return 0; }
    std::uintptr_t ModuleHandle() override { return 0; }
    // Run folders are never written natively, so there is nothing to remove.
    void DeleteTree(std::u16string_view) override {}
    std::int32_t ScreenPixelsPerInchX() override { return 96; }
    bool WindowsVistaOrLater() override { return true; }
    std::u16string MainModuleDescription() override { return {}; }
    std::u16string MainModuleVersion() override { return {}; }
    std::u16string LoadUserEMail() override { return {}; }
    void SaveUserEMail(std::u16string_view) override {}
    std::u16string DefaultVariable(std::u16string_view) override { return {}; }
    // No box can be shown: the answer of a box that failed.
    std::int32_t MessageBox(std::u16string_view, std::u16string_view, std::uint32_t, std::uintptr_t) override {
        return 0;
    }
    void ShellOpen(std::u16string_view) override { throw EOSError(u"The system cannot find the file specified.", 2); }
    void CopyToClipboard(std::u16string_view) override {}
    void ErrorBeep() override {}
    void ProcessMessages() override {}
    std::uintptr_t TakeScreenshot(std::uint8_t, std::uintptr_t, std::int32_t, std::int32_t, std::uintptr_t) override {
        return 0;
    }
    void FreeScreenshot(std::uintptr_t) override {}
    void EnterGlobalLock() override {}
    void LeaveGlobalLock() override {}
    void OpenLogFileReadOnly(TLogFile& log, std::u16string_view fileName) override {
        log.Clear();
        log.SetFileName(std::u16string(fileName));
        log.SetReadOnly(true);
    }
    // The report run's files: nothing is written natively.
    void OpenLogFileWritable(TLogFile& log, std::u16string_view fileName) override {
        log.Clear();
        log.SetFileName(std::u16string(fileName));
    }
    void SaveLogFile(const TLogFile&) override { throw EFCreateError(u"The native build keeps no report log."); }
    bool FileExists(std::u16string_view) override { return false; }
    bool RemoveFile(std::u16string_view) override { return false; }
    void ForceDirectories(std::u16string_view) override {}
    void WriteFile(std::u16string_view, std::string_view) override {
        throw EFCreateError(u"The native build writes no report files.");
    }
    bool RelocateFile(std::u16string_view, std::u16string_view) override { return false; }
    std::u16string DocumentsFolder() override { return {}; }
    bool ParseDateTime(std::u16string_view, double&) override { return false; }
    void SaveScreenshot(std::uintptr_t, std::u16string_view) override {}
    bool WriteMiniDump(std::u16string_view, std::uint32_t, const TEmberExceptionInfo&,
                       std::u16string& failure) override {
        failure = u"no minidumps in this build";
        return false;
    }
    std::unique_ptr<TBaseSendDialog> CreateSendDialog(std::uintptr_t owner, TEmberModuleOptions* options,
                                                      bool) override {
        return std::make_unique<TSendDialogSilent>(owner, options, nullptr);
    }
    std::u16string OSBuild() override { return {}; }
    std::u16string OSType() override { return {}; }
    std::u16string PlatformName() override { return {}; }
    bool RunsInsideIDE() override { return false; }
    void StopLeakTracking() override {}
    void StartNewInstance(std::u16string_view) override {}
    void TerminateProcess(std::uint32_t exitCode) override { std::exit(static_cast<int>(exitCode)); }
};

}  // namespace

IDialogSystem& DefaultDialogSystem() noexcept {
    static TStdDialogSystem system;
    return system;
}

}  // namespace tolvane::errorreport
