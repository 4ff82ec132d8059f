// Runs the report run of one exception for the Wine tests (check_report_run.py).
//   report_run_tool run CODE OPTION...     makes an exception with the code
//       (hex) and the context of this thread, runs a dialog that answers at
//       once, and prints "result XXXXXXXX", "thread N", "folder PATH",
//       "copy PATH", "log PATH", "actions N..." and, after the dialog ended, "folder-gone 0|1".
//       OPTION is b:NAME=0|1, i:NAME=N, u:NAME=N, s:NAME=TEXT (option properties),
//       _NAME=TEXT (run-time values), keep=PATH (the package is copied there
//       before the run folder goes), hold=N (seconds to stay alive at the
//       end), terminate (the dialog asks to end the program), veto8 (the
//       restart is refused by the action handlers), nodbghelp (no
//       debug-help library named: the minidump comes from the system's),
//       stall (the run stops for good when its files are written, before
//       they are sent: for a test that kills it there; "run-folder PATH" is
//       printed before the run). Like a program that starts the facility,
//       the tool first removes the run folders of ended processes.
//   report_run_tool runner ARG...          starts this program with the
//       arguments, waits for it and prints "exit XXXXXXXX".
//   report_run_tool keep-password NAME TEXT  keeps TEXT as the user's password
//       of the secret option NAME, sealed as the facility reads it; an empty
//       TEXT removes it.
// A program started with TOLVANE_RUN_CHILD set writes its command line to
// the file that variable names and ends at once (the restarted instance).
#include <windows.h>
// The dialog door's own names, not the system's character-width macros.
#undef MessageBox
#undef SetCurrentDirectory

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ChildProcesses.h"
#include "DialogTestFixture.h"
#include "ECallStack.h"
#include "EDLLs.h"
#include "EDialog.h"
#include "EDialogWin.h"
#include "EEvents.h"
#include "EException.h"
#include "EInternalDebug.h"
#include "EReleaseProfile.h"
#include "ELogManagerWin.h"
#include "ESendMailShell.h"
#include "EClassesWin.h"
#include "EConfigWin.h"
#include "EStrConsts.h"
#include "ReportFixture.h"
#include "SealedPassword.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// The report in the log's own layout with the exception's bug id.
class TToolBuilder final : public TBaseLogBuilder {
public:
    using TBaseLogBuilder::TBaseLogBuilder;
    std::u16string BuildReport() override {
        testing::TReportFixture f;
        f.BugID = GetExceptionInfo()->BugIDStr();
        return testing::FixtureReport(f);
    }
};

void VetoRestart(void*, TEmberExceptionInfo*, std::uint8_t action, const std::u16string&, bool& execute, bool&) {
    if (action == 8) execute = false;
}

// The actions the run told its handlers, in order.
std::string gActions;
bool gStall = false;

void RecordAction(void*, TEmberExceptionInfo*, std::uint8_t action, const std::u16string&, bool&, bool&) {
    gActions += " " + std::to_string(action);
    if (gStall && action == daBeforeSend) {
        std::printf("stalled\n");
        std::fflush(stdout);
        Sleep(INFINITE);
    }
}

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

int KeepPassword(const char* name, const char* text) {
    EConfigStart();
    const std::u16string option = Utf8ToUtf16(name), password = Utf8ToUtf16(text);
    if (password.empty()) {
        const std::wstring key = ToWide(ConfigStoragePath().substr(1) + u"\\" + std::u16string(kPasswordsSection));
        RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), ToWide(option).c_str());
        return 0;
    }
    const std::u16string sealed = testing::SealForUser(password);
    if (sealed.empty()) return 3;
    WriteConfigString(kPasswordsSection, option, sealed);
    return 0;
}

int Run(int argc, char** argv) {
    // "--el_debug": the facility's own log, as the test host's release keeps
    // it, in el_debug.log beside this program.
    if (std::find(argv + 3, argv + argc, std::string_view("--el_debug")) != argv + argc) {
        SelectReleaseProfile(kTestHostRelease);
        EInternalDebugStart();
    }
    BuildMessageTable();
    RemoveAbandonedRunFolders();
    EConfigStart();
    InstallWin32OptionsEnvironment();
    ESendMailShellStart();
    // "nodbghelp": no debug-help library named, as in a program whose
    // options name none.
    if (std::find(argv + 3, argv + argc, std::string_view("nodbghelp")) == argv + argc) SetDbgHelpPath(u"dbghelp.dll");
    wchar_t current[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH + 1, current);
    SetDialogStartupFolder(FromWide(std::wstring_view(current)));

    EXCEPTION_RECORD record{};
    record.ExceptionCode = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 16));
    record.ExceptionAddress = reinterpret_cast<void*>(&Run);
    CONTEXT context{};
    RtlCaptureContext(&context);
    TExceptionData data;
    data.ExceptionType = u"EExternalException";
    data.ExceptionMessage = u"External exception.";
    data.ExceptionRecord = &record;
    data.ExceptionContext = &context;
    data.ExceptionAddress = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    data.ExceptionThreadID = GetCurrentThreadId();
    TOwnedStackList stack = NewDefaultStackList();
    TOwned<TEmberExceptionInfo> info = TEmberExceptionInfo::Create(data, false, stack.get());
    TEmberModuleOptions& options = info->Options();

    std::string keep;
    int hold = 0;
    bool terminate = false;
    const TMethod veto{reinterpret_cast<void*>(&VetoRestart), nullptr};
    const TMethod recorder{reinterpret_cast<void*>(&RecordAction), nullptr};
    RegisterEventHandler(TEventList::ExceptionAction, recorder, true);
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        const std::string key = arg.substr(0, eq);
        const std::u16string value = eq == std::string::npos ? u"" : Utf8ToUtf16(arg.substr(eq + 1));
        if (key == "nodbghelp" || key == "--el_debug") {
        } else if (key == "stall") {
            gStall = true;
        } else if (key == "terminate") {
            terminate = true;
        } else if (key == "veto8") {
            RegisterEventHandler(TEventList::ExceptionAction, veto, true);
        } else if (key == "keep") {
            keep = arg.substr(eq + 1);
        } else if (key == "hold") {
            hold = std::atoi(arg.substr(eq + 1).c_str());
        } else if (key.starts_with("_")) {
            options.SetNamedString(Utf8ToUtf16(key), value);
        } else if (key.size() > 2 && key[1] == ':') {
            const std::u16string name = Utf8ToUtf16(key.substr(2));
            if (key[0] == 'b') options.SetBool(name, value == u"1");
            else if (key[0] == 'i') options.SetInt(name, std::atoi(arg.substr(eq + 1).c_str()));
            else if (key[0] == 'u') options.SetUnsigned(name, std::strtoul(arg.substr(eq + 1).c_str(), nullptr, 10));
            else options.SetString(name, value);
        } else {
            std::printf("bad option %s\n", arg.c_str());
            return 2;
        }
    }

    TToolBuilder builder(info.get());
    auto dialog = TBaseDialog::Create<TTestDialog>(info.get(), &builder);
    if (terminate) dialog->OnShow = [](TTestDialog& d, TResponse&) { d.SetTerminateApplication(true); };
    std::printf("run-folder %s\n", U8(dialog->TempDir()).c_str());
    std::fflush(stdout);
    SetEnvironmentVariableW(L"TOLVANE_RUN_CHILD", (std::wstring(current) + L"\\child.txt").c_str());
    const TResponse response = dialog->Execute();
    SetEnvironmentVariableW(L"TOLVANE_RUN_CHILD", nullptr);
    std::printf("result %08X\n", static_cast<unsigned>(response.SendResult));
    std::printf("actions%s\n", gActions.c_str());
    std::printf("thread %lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
    std::printf("folder %s\n", U8(dialog->TempDir()).c_str());
    std::printf("copy %s\n", U8(dialog->ZIPFileNameCopy()).c_str());
    TLogFile log;
    OpenLogFile(log, dialog->LogFileName(), true);
    std::printf("log %s\n", U8(log.FileName()).c_str());
    if (!keep.empty())
        CopyFileW(ToWide<wchar_t>(dialog->ZIPFileName()).c_str(), ToWide<wchar_t>(Utf8ToUtf16(keep)).c_str(), FALSE);
    const std::wstring folder = ToWide<wchar_t>(dialog->TempDir());
    dialog.reset();
    std::printf("folder-gone %d\n", GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES ? 1 : 0);
    std::fflush(stdout);
    fixtures::WaitForChildren();
    if (hold > 0) Sleep(static_cast<DWORD>(hold) * 1000);
    UnregisterEventHandler(TEventList::ExceptionAction, veto);
    UnregisterEventHandler(TEventList::ExceptionAction, recorder);
    return 0;
}

int Runner() {
    // This program again with everything after "runner".
    std::wstring line = GetCommandLineW();
    const std::size_t at = line.find(L" runner ");
    if (at == std::wstring::npos) return 2;
    wchar_t self[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    std::wstring child = L"\"" + std::wstring(self) + L"\"" + line.substr(at + 7);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(self, child.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return 3;
    WaitForSingleObject(process.hProcess, 300000);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::printf("exit %08lX\n", static_cast<unsigned long>(code));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    wchar_t childLog[MAX_PATH + 1] = {};
    if (GetEnvironmentVariableW(L"TOLVANE_RUN_CHILD", childLog, MAX_PATH + 1) > 0) {
        // The restarted instance: it tells its command line and folder, nothing more.
        wchar_t folder[MAX_PATH + 1] = {};
        GetCurrentDirectoryW(MAX_PATH + 1, folder);
        const std::string text = Utf16ToUtf8(FromWide(std::wstring_view(GetCommandLineW()))) + "\n" +
                                 Utf16ToUtf8(FromWide(std::wstring_view(folder))) + "\n";
        const HANDLE file = CreateFileW(childLog, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 4;
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(file);
        return 0;
    }
    try {
        if (argc >= 3 && std::string(argv[1]) == "run") return Run(argc, argv);
        if (argc >= 2 && std::string(argv[1]) == "runner") return Runner();
        if (argc == 4 && std::string(argv[1]) == "keep-password") return KeepPassword(argv[2], argv[3]);
    } catch (const Exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    std::printf("usage: report_run_tool run CODE OPTION... | runner ARG... | keep-password NAME TEXT\n");
    return 2;
}
