// Time of a fault report against a minidump of the same process, under
// Wine: 20 threads blocked in known functions, 100 copies of a small DLL
// loaded under different names, then a forced access violation on a thread
// of its own. Its vectored handler, as the hooks do, makes the information
// object through the exception manager (the stacks of all threads
// included), builds the full report and appends it to a log file; then
// writes a MiniDumpWriteDump (MiniDumpNormal) of the process; then repeats
// the report with warm caches and the minidump once more.
//
// Goals: the first report at most the minidump's time (ratio <= 1), the
// second at most half of it (ratio <= 0.5). A benchmark, not a test:
// nothing fails when a goal is missed. Usage:
//   report_bench.exe [module.dll [first-report.txt]]
// (default: report_bench_module.dll beside the program; the first report is
// kept as UTF-8 in the second file when one is named).
#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "EBase.h"
#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EEventsWin.h"
#include "EException.h"
#include "EExceptionInfoWin.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "ELogBuilderWin.h"
#include "ELogManager.h"
#include "ELogManagerWin.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "FoundationUnits.h"
#include "UnicodeText.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kUnits[] = {kEClassesUnit,        kEModulesUnit,    kEExceptionInfoUnit, kESysInfoUnit,
                                 kEDebugInfoUnit,      kEDebugELUnit,    kEDebugExportsUnit,  kEDebugJCLUnit,
                                 kEThreadsManagerUnit, kEEventsUnit,     kECallStackUnit,     kEExceptionUnit,
                                 kELogBuilderUnit,     kEExceptionManagerUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

constexpr int kThreads = 20;
constexpr int kModules = 100;

TEmberModuleOptions* gOptions = nullptr;
TEmberModuleOptions* BenchModuleOptions(HMODULE module) { return module == ThisModuleHandle() ? gOptions : nullptr; }

// ---- the blocked threads ----

HANDLE gRelease = nullptr;
HANDLE gNever = nullptr;
std::atomic<bool> gReleased{false};
volatile LONG gSink = 0;

// Not leaves: each keeps its frame while it waits.
__attribute__((noinline)) void BlockedInEventWait() {
    WaitForSingleObject(gRelease, INFINITE);
    gSink = gSink + 1;
}
__attribute__((noinline)) void BlockedInMultipleWait() {
    const HANDLE handles[] = {gNever, gRelease};
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    gSink = gSink + 1;
}
__attribute__((noinline)) void BlockedInAlertableSleep() {
    while (!gReleased.load()) SleepEx(INFINITE, TRUE);
    gSink = gSink + 1;
}
__attribute__((noinline)) void BlockedInMessageWait() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    }
    gSink = gSink + 1;
}

struct TKind {
    const char16_t* Name;
    void (*Routine)();
};
constexpr TKind kKinds[] = {{u"BlockedInEventWait", &BlockedInEventWait},
                            {u"BlockedInMultipleWait", &BlockedInMultipleWait},
                            {u"BlockedInAlertableSleep", &BlockedInAlertableSleep},
                            {u"BlockedInMessageWait", &BlockedInMessageWait}};

struct TWorker {
    const TKind* Kind = nullptr;
    HANDLE Ready = nullptr;
    HANDLE Thread = nullptr;
    DWORD ID = 0;
};

DWORD WINAPI Worker(LPVOID parameter) {
    auto* worker = static_cast<TWorker*>(parameter);
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the thread's message queue exists
    SetEvent(worker->Ready);
    worker->Kind->Routine();
    return 0;
}

void CALLBACK WakeUp(ULONG_PTR) {}

// ---- the fault and its handler ----

struct TFigures {
    double Report[2] = {};
    double Dump[2] = {};
    std::size_t ReportChars = 0;
    int ThreadsPresent = 0;
    int ThreadsShown = 0;
    int ModulesShown = 0;
    bool DumpWritten[2] = {};
    std::string Error;
    std::string FirstReport;
};
TFigures gFigures;
std::u16string gLogPath;
std::wstring gDumpPath;
std::vector<TWorker>* gWorkers = nullptr;
std::atomic<DWORD> gFaultThread{0};
volatile int* volatile gNowhere = nullptr;

double Seconds() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

int CountOf(const std::u16string& text, std::u16string_view what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// One report: the object, the full text, appended to the log file.
std::u16string ReportOnce(EXCEPTION_POINTERS& pointers, TEmberExceptionInfo*& info) {
    TExceptionManager* manager = GetExceptionManager();
    if (!manager) throw std::runtime_error("no exception manager");
    info = manager->Info(pointers, true, false);
    if (!info) throw std::runtime_error("no information object");
    std::unique_ptr<TBaseLogBuilder> builder = NewLogBuilder(info);
    std::u16string text = builder->Report();
    TLogFile log;
    OpenLogFile(log, gLogPath, false);
    log.Append(text, -1);
    SaveLogFile(log);
    return text;
}

bool DumpOnce(EXCEPTION_POINTERS* pointers) {
    HANDLE file = CreateFileW(gDumpPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), pointers, FALSE};
    const bool ok = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &exception,
                                      nullptr, nullptr) != FALSE;
    CloseHandle(file);
    return ok;
}

LONG CALLBACK OnFault(EXCEPTION_POINTERS* pointers) {
    if (GetCurrentThreadId() != gFaultThread.load() ||
        pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    try {
        for (int round = 0; round < 2; ++round) {
            TEmberExceptionInfo* info = nullptr;
            const double start = Seconds();
            const std::u16string text = ReportOnce(*pointers, info);
            const double reported = Seconds();
            gFigures.DumpWritten[round] = DumpOnce(pointers);
            const double dumped = Seconds();
            gFigures.Report[round] = reported - start;
            gFigures.Dump[round] = dumped - reported;
            if (round == 0) {
                gFigures.FirstReport = Utf16ToUtf8(text);
                gFigures.ReportChars = text.size();
                gFigures.ModulesShown = CountOf(text, u"report_bench_copy_");
                for (const TWorker& worker : *gWorkers) {
                    bool present = false, shown = false;
                    const std::u16string_view name = worker.Kind->Name;
                    for (const auto& entry : info->CallStack().Entries()) {
                        if (entry->ThreadID != worker.ID) continue;
                        present = true;
                        // The name may carry its namespace.
                        const std::u16string& procedure = entry->Location.ProcedureName;
                        if (procedure.size() >= name.size() &&
                            procedure.compare(procedure.size() - name.size(), name.size(), name) == 0)
                            shown = true;
                    }
                    gFigures.ThreadsPresent += present ? 1 : 0;
                    gFigures.ThreadsShown += shown ? 1 : 0;
                }
            }
        }
    } catch (const std::exception& error) {
        gFigures.Error = error.what();
    } catch (...) {
        gFigures.Error = "unknown error";
    }
    ExitThread(0);
}

// Not a leaf: its frame is set up before the fault.
__attribute__((noinline)) void Faulting() {
    *gNowhere = 1;
    gSink = gSink + 1;
}
DWORD WINAPI FaultingThread(LPVOID) {
    gFaultThread = GetCurrentThreadId();
    Faulting();
    return 1;
}

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    const std::size_t slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

struct TFolder {
    std::wstring Path;
    std::vector<std::wstring> Files;
    ~TFolder() {
        for (const std::wstring& file : Files) DeleteFileW(file.c_str());
        if (!Path.empty()) RemoveDirectoryW(Path.c_str());
    }
};

struct TLibraries {
    std::vector<HMODULE> Handles;
    ~TLibraries() {
        for (HMODULE module : Handles) FreeLibrary(module);
    }
};

struct THandle {
    HANDLE Value = nullptr;
    ~THandle() {
        if (Value) CloseHandle(Value);
    }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring source = argc > 1 ? std::wstring(argv[1]) : ProgramFolder() + L"report_bench_module.dll";

    // This module's options for the facility, which keeps them as its own
    // until its units have stopped, after every static object: never freed.
    gOptions = CreateObject<TEmberModuleOptions>(u"ReportBench").release();
    gOptions->SetToDefaultOptions();
    gOptions->SetBool(u"csoShowRTLThreads", true);
    gOptions->SetBool(u"csoShowWindowsThreads", true);
    // Every call site on the stacks too, so that the blocked threads' own
    // frames are named, not only their system waits.
    gOptions->SetUnsigned(u"csoAllowedRenderMethods", gOptions->GetUnsigned(u"csoAllowedRenderMethods") | (1u << 7));
    ModuleOptionsHook.store(&BenchModuleOptions);
    MarkHandlingStarted();
    InitThreadsManager();
    ThreadsManager.load()->InstallThreadHooks(true);
    if (TExceptionManager* manager = GetExceptionManager()) manager->SetDeferredCallStacks(false);

    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    TFolder folder;
    folder.Path = std::wstring(temp) + L"tolvane-report-bench-" + std::to_wstring(GetCurrentProcessId());
    if (!CreateDirectoryW(folder.Path.c_str(), nullptr)) {
        std::fprintf(stderr, "cannot make %ls\n", folder.Path.c_str());
        return 2;
    }
    const std::wstring logPath = folder.Path + L"\\report_bench.el";
    gLogPath = FromWide<wchar_t>(logPath.c_str());
    gDumpPath = folder.Path + L"\\report_bench.dmp";
    folder.Files = {logPath, gDumpPath};

    TLibraries libraries;
    for (int i = 0; i < kModules; ++i) {
        wchar_t name[64];
        std::swprintf(name, 64, L"\\report_bench_copy_%03d.dll", i);
        const std::wstring copy = folder.Path + name;
        if (!CopyFileW(source.c_str(), copy.c_str(), FALSE)) {
            std::fprintf(stderr, "cannot copy %ls (error %lu)\n", source.c_str(), GetLastError());
            return 2;
        }
        folder.Files.push_back(copy);
        HMODULE module = LoadLibraryW(copy.c_str());
        if (!module) {
            std::fprintf(stderr, "cannot load %ls (error %lu)\n", copy.c_str(), GetLastError());
            return 2;
        }
        libraries.Handles.push_back(module);
    }

    THandle release, never;
    release.Value = gRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    never.Value = gNever = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<TWorker> workers(kThreads);
    std::vector<THandle> owned(2 * kThreads);
    std::vector<HANDLE> ready;
    gWorkers = &workers;
    for (int i = 0; i < kThreads; ++i) {
        TWorker& worker = workers[std::size_t(i)];
        worker.Kind = &kKinds[std::size_t(i) % std::size(kKinds)];
        owned[2 * std::size_t(i)].Value = worker.Ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        owned[2 * std::size_t(i) + 1].Value = worker.Thread =
            CreateThread(nullptr, 0, &Worker, &worker, 0, &worker.ID);
        if (!worker.Ready || !worker.Thread) {
            std::fprintf(stderr, "cannot start thread %d\n", i);
            return 2;
        }
        ready.push_back(worker.Ready);
    }
    WaitForMultipleObjects(DWORD(ready.size()), ready.data(), TRUE, INFINITE);
    Sleep(200);  // every worker inside its wait

    void* handler = AddVectoredExceptionHandler(1, &OnFault);
    THandle faulting;
    faulting.Value = CreateThread(nullptr, 0, &FaultingThread, nullptr, 0, nullptr);
    if (faulting.Value) WaitForSingleObject(faulting.Value, INFINITE);
    RemoveVectoredExceptionHandler(handler);

    WIN32_FILE_ATTRIBUTE_DATA logData{}, dumpData{};
    GetFileAttributesExW(logPath.c_str(), GetFileExInfoStandard, &logData);
    GetFileAttributesExW(gDumpPath.c_str(), GetFileExInfoStandard, &dumpData);

    gReleased = true;
    SetEvent(gRelease);
    for (const TWorker& worker : workers) {
        QueueUserAPC(&WakeUp, worker.Thread, 0);
        PostThreadMessageW(worker.ID, WM_QUIT, 0, 0);
    }
    for (const TWorker& worker : workers) WaitForSingleObject(worker.Thread, INFINITE);

    if (argc > 2) {
        if (FILE* kept = _wfopen(argv[2], L"wb")) {
            std::fwrite(gFigures.FirstReport.data(), 1, gFigures.FirstReport.size(), kept);
            std::fclose(kept);
        }
    }
    if (!gFigures.Error.empty()) {
        std::fprintf(stderr, "report failed: %s\n", gFigures.Error.c_str());
        return 1;
    }
    std::printf("threads blocked in known functions: %d, in the report: %d, with their function: %d\n", kThreads,
                gFigures.ThreadsPresent, gFigures.ThreadsShown);
    std::printf("DLL copies loaded: %d, named in the report: %d\n", kModules, gFigures.ModulesShown);
    std::printf("report: %zu characters; log file %lu bytes; minidump %lu bytes%s\n", gFigures.ReportChars,
                logData.nFileSizeLow, dumpData.nFileSizeLow,
                gFigures.DumpWritten[0] && gFigures.DumpWritten[1] ? "" : " (MiniDumpWriteDump failed)");
    std::printf("report 1 (cold):  %8.1f ms\n", gFigures.Report[0] * 1e3);
    std::printf("minidump 1:       %8.1f ms\n", gFigures.Dump[0] * 1e3);
    std::printf("report 2 (warm):  %8.1f ms\n", gFigures.Report[1] * 1e3);
    std::printf("minidump 2:       %8.1f ms\n", gFigures.Dump[1] * 1e3);
    std::printf("ratio report 1 / minidump 1: %.2f (goal <= 1)\n", gFigures.Report[0] / gFigures.Dump[0]);
    std::printf("ratio report 2 / minidump 1: %.2f (goal <= 0.5)\n", gFigures.Report[1] / gFigures.Dump[0]);
    return 0;
}
