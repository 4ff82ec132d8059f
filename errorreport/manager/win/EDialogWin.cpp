// The dialogs' door on Windows, the report run's files, minidump, restart
// and end of the process included.
#include "EDialogWin.h"

#include <windows.h>
#include <dbghelp.h>
#include <objbase.h>
#include <oleauto.h>
// The door's own names, not the system's character-width macros.
#undef MessageBox
#undef SetCurrentDirectory

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <memory>
#include <mutex>
#include <vector>

#include "EAppType.h"
#include "ECompatibilityWin.h"
#include "EDLLs.h"
#include "EDialogSendWinAPI.h"
#include "EInternalDebug.h"
#include "EException.h"
#include "EMemLeaks.h"
#include "EMemLeaksFilter.h"
#include "EResLeaks.h"
#include "EResLeaksLists.h"
#include "EReportNesting.h"
#include "ECore.h"
#include "ELogManagerWin.h"
#include "ELowLevel.h"
#include "ELowLevelModules.h"
#include "EScreenShot.h"
#include "ESysInfo.h"
#include "EToolsWin.h"
#include "ETools.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

HWND AsWindow(std::uintptr_t window) noexcept { return reinterpret_cast<HWND>(window); }

// A run folder's name starts with its owner: "R", the process ID (8 hex
// digits), "-", the process's creation time (FILETIME, 16 hex digits), "-".
constexpr std::size_t kOwnerTagLength = 1 + 8 + 1 + 16 + 1;

std::uint64_t ProcessStartTime(HANDLE process) noexcept {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

std::u16string OwnerTag(std::uint32_t processId, std::uint64_t startTime) {
    char text[kOwnerTagLength + 1];
    std::snprintf(text, sizeof text, "R%08X-%016llX-", static_cast<unsigned>(processId),
                  static_cast<unsigned long long>(startTime));
    return Utf8ToUtf16(text);
}

// The owner a run folder's name gives; False when the name is not one of ours.
bool ParseOwnerTag(std::u16string_view name, std::uint32_t& processId, std::uint64_t& startTime) {
    if (name.size() <= kOwnerTagLength || name[0] != u'R' || name[9] != u'-' || name[26] != u'-') return false;
    const auto hex = [](std::u16string_view digits, std::uint64_t& value) {
        value = 0;
        for (const char16_t c : digits) {
            int d = -1;
            if (c >= u'0' && c <= u'9') d = c - u'0';
            else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
            if (d < 0) return false;
            value = value << 4 | static_cast<std::uint64_t>(d);
        }
        return true;
    };
    std::uint64_t id = 0;
    if (!hex(name.substr(1, 8), id) || !hex(name.substr(10, 16), startTime)) return false;
    processId = static_cast<std::uint32_t>(id);
    return true;
}

// Whether the process a run folder names still runs. Whatever cannot be told
// for sure (no right to ask, a failed query) counts as running.
bool OwnerRuns(std::uint32_t processId, std::uint64_t startTime) noexcept {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    const std::unique_ptr<void, decltype(&::CloseHandle)> owned(process, &::CloseHandle);
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(process, &exitCode)) return true;
    const std::uint64_t started = ProcessStartTime(process);
    if (started == 0) return true;
    // Another process that got the ID later is not the owner.
    return exitCode == STILL_ACTIVE && started == startTime;
}
std::wstring W(std::u16string_view text) { return ToWide<wchar_t>(text); }

using TMiniDumpWriteDump = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                         PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

TMiniDumpWriteDump MiniDumpWriteDumpOf(HMODULE library) {
    return library ? reinterpret_cast<TMiniDumpWriteDump>(
                         reinterpret_cast<void*>(LoaderProcAddress(library, "MiniDumpWriteDump")))
                   : nullptr;
}

// The minidump writer of the configured debug-help library; without one,
// that of the system's own dbghelp.dll, loaded from the system folder only
// (never through the search path, where a planted copy could lie).
TMiniDumpWriteDump MiniDumpWriter() {
    if (const TMiniDumpWriteDump configured = MiniDumpWriteDumpOf(DbgHelpHandle())) return configured;
    static const HMODULE system = LoaderLoadLibrary(L"dbghelp.dll", LOAD_LIBRARY_SEARCH_SYSTEM32);
    return MiniDumpWriteDumpOf(system);
}

// A start of the program again, made ready while a report runs: a thread
// that has to end the process before the report's own end starts it with
// nothing that takes the loader lock (the executable's name, the startup
// information) and nothing that needs much stack.
struct TPreparedRestart {
    std::wstring Application;
    std::vector<wchar_t> CommandLine;  // writable, as CreateProcessW wants it
    std::wstring Folder;
    STARTUPINFOW Startup{};
};

// Every restart made ready stays until the process ends (a reader may hold
// one); the same one serves again. The slot holds the one the running
// report's end would make, nil, or kRestartTaken once one thread started
// the program again or ends the process: no other does it a second time.
std::mutex gPreparedLock;
std::forward_list<TPreparedRestart> gPrepared;
TPreparedRestart* const kRestartTaken = reinterpret_cast<TPreparedRestart*>(std::uintptr_t{1});
constinit std::atomic<TPreparedRestart*> gPreparedRestart{nullptr};

// The program's own executable, command line and startup information, for
// a start in Folder. The process-query reading of the executable's name
// takes no loader lock, which another thread may keep while a report runs.
TPreparedRestart MakeRestart(std::u16string_view folder) {
    TPreparedRestart restart;
    std::u16string application = ProcessModuleFileName(::GetModuleHandleW(nullptr));
    if (application.empty()) application = ModuleFileOf(nullptr);
    restart.Application = W(application);
    const std::wstring_view commandLine = ::GetCommandLineW();
    restart.CommandLine.assign(commandLine.begin(), commandLine.end());
    restart.CommandLine.push_back(L'\0');
    restart.Folder = W(folder);
    ::GetStartupInfoW(&restart.Startup);
    return restart;
}

bool StartInstance(TPreparedRestart& restart) noexcept {
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(restart.Application.c_str(), restart.CommandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_NEW_PROCESS_GROUP, nullptr, restart.Folder.empty() ? nullptr : restart.Folder.c_str(),
                          &restart.Startup, &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

// Puts Prepared into the slot unless a restart was taken already.
void SetPreparedRestart(TPreparedRestart* prepared) noexcept {
    TPreparedRestart* current = gPreparedRestart.load(std::memory_order_acquire);
    while (current != kRestartTaken &&
           !gPreparedRestart.compare_exchange_weak(current, prepared, std::memory_order_acq_rel)) {
    }
}

TPreparedRestart* PrepareRestart(std::u16string_view folder) {
    const std::wstring directory = W(folder);
    const std::lock_guard lock(gPreparedLock);
    for (TPreparedRestart& prepared : gPrepared)
        if (prepared.Folder == directory) return &prepared;
    return &gPrepared.emplace_front(MakeRestart(folder));
}

class TWinDialogSystem final : public IDialogSystem {
public:
    // The current folder as the senders' door on Windows keeps it.
    std::u16string CurrentDirectory() override { return DefaultSenderSystem().CurrentDirectory(); }
    void SetCurrentDirectory(std::u16string_view folder) override { DefaultSenderSystem().SetCurrentDirectory(folder); }
    std::uintptr_t ForegroundWindow() override { return reinterpret_cast<std::uintptr_t>(::GetForegroundWindow()); }
    void SetForegroundWindow(std::uintptr_t window) override {
        if (window != 0) ::SetForegroundWindow(AsWindow(window));
    }
    bool IsVisibleWindow(std::uintptr_t window) override {
        return window != 0 && ::IsWindow(AsWindow(window)) && ::IsWindowVisible(AsWindow(window));
    }

    std::u16string TempFolder() override { return GetTempFolder(); }
    bool NewGUID(TGUID& guid) override {
        // The system's GUID routines may take the loader lock: without it
        // the run folder is named the other way.
        const TLoaderLockCall call;
        if (!call.Allowed()) return false;
        GUID made{};
        if (FAILED(::CoCreateGuid(&made))) return false;
        guid.D1 = made.Data1;
        guid.D2 = made.Data2;
        guid.D3 = made.Data3;
        for (int i = 0; i < 8; ++i) guid.D4[i] = made.Data4[i];
        return true;
    }
    double Now() override {
        SYSTEMTIME t{};
        ::GetLocalTime(&t);
        return EncodeDateTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    }
    std::uint32_t ProcessId() override { return ::GetCurrentProcessId(); }
    std::u16string RunFolderOwnerTag() override {
        return OwnerTag(::GetCurrentProcessId(), ProcessStartTime(::GetCurrentProcess()));
    }
    std::uintptr_t ModuleHandle() override { return reinterpret_cast<std::uintptr_t>(ThisModuleHandle()); }
    void DeleteTree(std::u16string_view folder) override {
        if (!folder.empty()) DelTree(folder, false);
    }

    std::int32_t ScreenPixelsPerInchX() override {
        const HDC dc = ::GetDC(nullptr);
        if (dc == nullptr) RaiseLastOSError();
        const int dpi = ::GetDeviceCaps(dc, LOGPIXELSX);
        ::ReleaseDC(nullptr, dc);
        return dpi;
    }
    bool WindowsVistaOrLater() override { return IsWindowsVistaOrLater(); }
    std::u16string MainModuleDescription() override { return GetMainModuleDescription(); }
    std::u16string MainModuleVersion() override { return GetApplicationVersion(); }
    std::u16string LoadUserEMail() override { return errorreport::LoadUserEMail(); }
    void SaveUserEMail(std::u16string_view value) override { errorreport::SaveUserEMail(value); }
    std::u16string DefaultVariable(std::u16string_view name) override { return DefaultGetEnvVariable(name); }

    std::int32_t MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags,
                            std::uintptr_t owner) override {
        return LowLevelMessageBox(text, caption, flags, AsWindow(owner));
    }
    void ShellOpen(std::u16string_view address) override { ShellExecuteChecked(address, u"", SW_SHOWDEFAULT); }
    void CopyToClipboard(std::u16string_view text) override { CopyTextToClipboard(text); }
    void ErrorBeep() override { ::MessageBeep(MB_ICONHAND); }
    void ProcessMessages() override {
        // The program's pump runs the program's code: reported, as in a
        // dialog's loop. A nested report leaves it to the report around it.
        if (!TReportScope::MayPumpProgram()) return;
        const TReportLoopScope loop;
        if (const TProcessMessagesProc hook = ProcessMessagesHook.load(); hook != nullptr) hook();
    }

    std::uintptr_t TakeScreenshot(std::uint8_t mode, std::uintptr_t window, std::int32_t cursorX,
                                  std::int32_t cursorY, std::uintptr_t cursor) override {
        RECT rect{};
        GetScreenshotRect(mode, rect);
        const POINT cursorPos{cursorX, cursorY};
        return reinterpret_cast<std::uintptr_t>(
            errorreport::TakeScreenshot(rect, AsWindow(window), cursorPos, reinterpret_cast<HCURSOR>(cursor)));
    }
    void FreeScreenshot(std::uintptr_t screenshot) override {
        errorreport::FreeScreenshot(reinterpret_cast<TScreeenshotHandle>(screenshot));
    }

    void EnterGlobalLock() override { errorreport::EnterGlobalLock(); }
    void LeaveGlobalLock() override { errorreport::LeaveGlobalLock(); }
    void OpenLogFileReadOnly(TLogFile& log, std::u16string_view fileName) override {
        OpenLogFile(log, fileName, true);
    }

    void OpenLogFileWritable(TLogFile& log, std::u16string_view fileName) override {
        OpenLogFile(log, fileName, false);
    }
    void SaveLogFile(const TLogFile& log) override { errorreport::SaveLogFile(log); }
    bool FileExists(std::u16string_view fileName) override {
        const DWORD attributes = ::GetFileAttributesW(W(fileName).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    bool RemoveFile(std::u16string_view fileName) override {
        const std::wstring name = W(fileName);
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return false;
        constexpr DWORD kLocks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        if ((attributes & kLocks) != 0) ::SetFileAttributesW(name.c_str(), attributes & ~kLocks);
        return ::DeleteFileW(name.c_str()) != FALSE;
    }
    void ForceDirectories(std::u16string_view folder) override { ForceDirectoriesEx(folder); }
    void WriteFile(std::u16string_view fileName, std::string_view bytes) override {
        SaveAnsiStringToFile(fileName, bytes, false);
    }
    bool RelocateFile(std::u16string_view from, std::u16string_view to) override {
        return ::MoveFileW(W(from).c_str(), W(to).c_str()) != FALSE;
    }
    std::u16string DocumentsFolder() override { return GetDocumentsFolder(); }
    bool ParseDateTime(std::u16string_view text, double& value) override {
        std::wstring wide = W(text);
        DATE date = 0;
        if (FAILED(::VarDateFromStr(wide.data(), LOCALE_USER_DEFAULT, 0, &date))) return false;
        value = date;
        return true;
    }
    void SaveScreenshot(std::uintptr_t screenshot, std::u16string_view fileName) override {
        errorreport::SaveScreenshot(reinterpret_cast<TScreeenshotHandle>(screenshot), std::u16string(fileName), true);
    }
    bool WriteMiniDump(std::u16string_view fileName, std::uint32_t dumpType, const TEmberExceptionInfo& exceptionInfo,
                       std::u16string& failure) override {
        // The debug-help library's load and the writer itself take the
        // loader lock: a report that may wait for it only a bounded time
        // (another thread keeps it, and may wait for this one) goes without
        // the minidump, and says why.
        const TLoaderLockCall call;
        if (!call.Allowed()) {
            failure = u"left out: another thread kept the system's loader lock";
            return false;
        }
        const TMiniDumpWriteDump writeDump = MiniDumpWriter();
        if (writeDump == nullptr) {
            // Asked for and not written: the report run tells the user, and
            // the facility's log (with --el_debug) and the debugger output
            // say it too.
            failure = u"no debug-help library (dbghelp.dll) with MiniDumpWriteDump";
            const std::u16string line = u"Minidump " + std::u16string(fileName) + u" not written: " + failure;
            TraceDebug(line);
            ::OutputDebugStringW((W(line) + L"\r\n").c_str());
            return false;
        }

        // The system gets copies of the record and the context in its own
        // layout, never the exception's storage.
        static_assert(sizeof(EXCEPTION_RECORD) == sizeof(TExceptionRecordCopy));
        static_assert(sizeof(CONTEXT) >= TExceptionContextCopy::kSize);
        EXCEPTION_RECORD record{};
        std::memcpy(&record, &exceptionInfo.ExceptionRecord(), sizeof record);
        CONTEXT context{};
        std::memcpy(&context, exceptionInfo.Context().Bytes, TExceptionContextCopy::kSize);
        EXCEPTION_POINTERS pointers{&record, &context};
        MINIDUMP_EXCEPTION_INFORMATION information{};
        information.ThreadId = exceptionInfo.ThreadID();
        information.ExceptionPointers = &pointers;
        information.ClientPointers = FALSE;

        const std::wstring name = W(fileName);
        const HANDLE file =
            ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            failure = SysErrorMessage(::GetLastError());
            return false;
        }
        const BOOL written = writeDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file,
                                       static_cast<MINIDUMP_TYPE>(dumpType), &information, nullptr, nullptr);
        // MiniDumpWriteDump's error is an HRESULT that the system's text may know.
        if (!written) failure = SysErrorMessage(::GetLastError());
        ::CloseHandle(file);
        if (!written) ::DeleteFileW(name.c_str());
        return written != FALSE;
    }
    std::unique_ptr<TBaseSendDialog> CreateSendDialog(std::uintptr_t owner, TEmberModuleOptions* options,
                                                      bool showWindow) override {
        return errorreport::CreateSendDialog(AsWindow(owner), options, showWindow);
    }
    std::u16string OSBuild() override { return GetOSBuildNumber(); }
    std::u16string OSType() override { return GetOSType(); }
    std::u16string PlatformName() override { return GetPlatformName(); }
    bool RunsInsideIDE() override { return errorreport::RunsInsideIDE(); }
    void StopLeakTracking() override {
        DisableMemoryLeakTracking();
        DisableResourceLeakTracking();
        ActivateMemoryLeakCheck(TLeakOptions{});
        ActivateResourceLeakCheck(TLeakOptions{});
    }
    void StartNewInstance(std::u16string_view folder) override {
        // The process ends right after this: a thread that ended it first
        // (and started the program again when asked) has taken the restart.
        if (gPreparedRestart.exchange(kRestartTaken, std::memory_order_acq_rel) == kRestartTaken) return;
        TPreparedRestart restart = MakeRestart(folder);
        StartInstance(restart);
    }
    void NoteReportEnd(bool restart, std::u16string_view folder) noexcept override {
        TPreparedRestart* prepared = nullptr;
        if (restart) {
            try {
                prepared = PrepareRestart(folder);
            } catch (...) {
                // Without it, a process ended before the report's end is not started again.
            }
        }
        SetPreparedRestart(prepared);
    }
    void TerminateProcess(std::uint32_t exitCode) override { ::TerminateProcess(::GetCurrentProcess(), exitCode); }
};

}  // namespace

IDialogSystem& Win32DialogSystem() noexcept {
    static TWinDialogSystem system;
    return system;
}

IDialogSystem& DefaultDialogSystem() noexcept { return Win32DialogSystem(); }

bool StartNotedRestart() noexcept {
    TPreparedRestart* const prepared = gPreparedRestart.exchange(kRestartTaken, std::memory_order_acq_rel);
    if (prepared == nullptr || prepared == kRestartTaken) return false;
    // The start takes the loader lock on some systems: when another thread
    // keeps it (and may wait for this one), the program is not started again.
    const TBoundedLoaderLockScope bounded;
    const TLoaderLockCall call;
    if (!call.Allowed()) return false;
    return StartInstance(*prepared);
}

void RemoveAbandonedRunFolders() noexcept {
    try {
        const std::u16string temp = GetTempFolder();
        if (temp.empty()) return;
        const std::u16string parent = temp + std::u16string(kRunFoldersParent) + u"\\";
        WIN32_FIND_DATAW found{};
        const HANDLE search = ::FindFirstFileExW(W(parent + u"*").c_str(), FindExInfoBasic, &found,
                                                 FindExSearchLimitToDirectories, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE) return;
        const std::unique_ptr<void, decltype(&::FindClose)> owned(search, &::FindClose);
        std::vector<std::u16string> abandoned;
        do {
            const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            const std::u16string name = FromWide(std::wstring_view(found.cFileName));
            std::uint32_t processId = 0;
            std::uint64_t startTime = 0;
            if (folder && ParseOwnerTag(name, processId, startTime) && !OwnerRuns(processId, startTime))
                abandoned.push_back(parent + name);
        } while (::FindNextFileW(search, &found));
        for (const std::u16string& folder : abandoned) DelTree(folder, false);
    } catch (...) {
        // What cannot be removed now is tried again at the next start.
    }
}

}  // namespace tolvane::errorreport
