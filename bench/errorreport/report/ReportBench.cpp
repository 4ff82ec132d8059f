// Where a fault report's time goes, under Wine: 20 threads blocked in known
// functions, 100 copies of a small DLL loaded under different names, then a
// forced access violation on a thread of its own. Its vectored handler runs
// the steps of a report run one after the other, each timed: the process's
// module list, the program's debug data, the information object with the
// stacks of all threads, the screenshot, the six sections of the report
// text, the log file, the XML report, the screenshot's PNG, the minidump
// (with --minidump: Wine's MiniDumpWriteDump reads every thread and module
// through the server and takes a minute or more) and the package of the
// run's files. Then it does every step once more with warm caches. A step
// that the report would do inside a later one when cold (the module list
// and the debug data, first met while the stacks are named) is done first
// on its own, so that its time shows under its own name.
//
// A benchmark, not a test: it has no goal and ctest does not run it. No
// other program makes this report, so there is no other side to compare
// with: the report is checked on its own (every worker with its blocking
// function, every DLL copy by name, every step done in both rounds, the files
// written), and a report that falls short ends the program with status 1.
// Usage:
//   report_bench.exe [--minidump] [module.dll [first-report.txt]]
// (default: report_bench_module.dll beside the program; the first report is
// kept as UTF-8 in the second file when one is named).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "EBase.h"
#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfo.h"
#include "EDebugInfoWin.h"
#include "EDialog.h"
#include "EDialogWin.h"
#include "EEventsWin.h"
#include "EException.h"
#include "EExceptionInfoWin.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "ELogBuilder.h"
#include "ELogBuilderWin.h"
#include "ELogManager.h"
#include "ELogManagerWin.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "EZip.h"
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

// ---- the steps of a report run, timed ----

// The steps in the order a report run meets them.
enum TStep {
    stModules,      // the process's module list
    stDebugData,    // the program's debug data: read, inflated, its table built
    stInfo,         // the information object: the stacks of all threads, named
    stInfoModules,  // the information object's own module list (read when first asked)
    stScreenshot,   // the screen captured
    stGeneral,      // report text: general section (system, application, user)
    stCallStack,    // report text: call stack section
    stModulesText,  // report text: modules section (the module list with versions)
    stProcesses,    // report text: processes section
    stAssembler,    // report text: assembler section
    stCPU,          // report text: CPU section
    stLog,          // the report appended to the log file
    stXML,          // the XML report written
    stPNG,          // the screenshot written as PNG
    stMiniDump,     // the minidump (Wine's MiniDumpWriteDump)
    stPackage,      // the run's files packed
    stCount
};
constexpr const char* kStepNames[stCount] = {
    "module list", "debug data of the program", "call stacks (information object)",
    "the report's module list", "screenshot taken",
    "text: general section", "text: call stack section", "text: modules section", "text: processes section",
    "text: assembler section", "text: CPU section", "log file append", "XML report", "screenshot as PNG",
    "minidump", "package"};

double Seconds() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

struct TFigures {
    double Step[2][stCount] = {};
    double Whole[2] = {};  // the whole run, steps and what lies between them
    bool Done[2][stCount] = {};
    std::size_t ReportChars = 0;
    int ThreadsPresent = 0;
    int ThreadsShown = 0;
    int ModulesShown = 0;
    std::uint64_t Files[2] = {};  // bytes of the log, the package
    std::string Shortfalls;
    std::string Error;
    std::string FirstReport;
};
TFigures gFigures;
int gRound = 0;
bool gMiniDump = false;

// Times Work as Step of the current round.
template <class TWork>
auto Timed(TStep step, TWork&& work) {
    struct TMark {
        TStep Step;
        double Start = Seconds();
        ~TMark() {
            gFigures.Step[gRound][Step] += Seconds() - Start;
            gFigures.Done[gRound][Step] = true;
        }
    } mark{step};
    return work();
}

// The report builder of the run with each section timed.
class TTimedLogBuilder final : public TLogBuilder {
public:
    using TLogBuilder::TLogBuilder;
    std::u16string CreateGeneralText() override {
        return Timed(stGeneral, [this] { return TLogBuilder::CreateGeneralText(); });
    }
    std::u16string CreateCallStackText() override {
        return Timed(stCallStack, [this] { return TLogBuilder::CreateCallStackText(); });
    }
    std::u16string CreateModulesText() override {
        return Timed(stModulesText, [this] { return TLogBuilder::CreateModulesText(); });
    }
    std::u16string CreateProcessesText() override {
        return Timed(stProcesses, [this] { return TLogBuilder::CreateProcessesText(); });
    }
    std::u16string CreateAssemblerText() override {
        return Timed(stAssembler, [this] { return TLogBuilder::CreateAssemblerText(); });
    }
    std::u16string CreateCPUText() override {
        return Timed(stCPU, [this] { return TLogBuilder::CreateCPUText(); });
    }
};

std::u16string gFolder;  // the run's folder, with a trailing backslash
std::u16string gLogPath;
std::vector<TWorker>* gWorkers = nullptr;
std::atomic<DWORD> gFaultThread{0};
volatile int* volatile gNowhere = nullptr;

__attribute__((noinline)) void Faulting();

std::uint64_t FileBytes(const std::u16string& fileName) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(ToWide<wchar_t>(fileName).c_str(), GetFileExInfoStandard, &data)) return 0;
    return (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// One report run's steps; the information object made.
TEmberExceptionInfo* ReportRun(EXCEPTION_POINTERS& pointers) {
    TExceptionManager* manager = GetExceptionManager();
    if (!manager) throw std::runtime_error("no exception manager");
    IDialogSystem& system = Win32DialogSystem();

    Timed(stModules, [] { return CurrentModulesList(); });
    Timed(stDebugData, [] {
        TELLocationInfo location;
        return FindLocationInfo(reinterpret_cast<std::uintptr_t>(&Faulting), location);
    });
    TEmberExceptionInfo* info = Timed(stInfo, [&] { return manager->Info(pointers, true, false); });
    if (!info) throw std::runtime_error("no information object");
    TEmberModuleOptions& options = info->Options();
    Timed(stInfoModules, [&] { return info->Modules(); });

    const TCursorPoint cursor = info->CursorPos();
    const std::uintptr_t screenshot = Timed(stScreenshot, [&] {
        return system.TakeScreenshot(std::uint8_t(options.GetInt(u"sndScreenshot")), info->ActiveControl(), cursor.X,
                                     cursor.Y, info->Cursor());
    });
    struct TScreenshot {
        IDialogSystem& System;
        std::uintptr_t Handle;
        ~TScreenshot() {
            if (Handle) System.FreeScreenshot(Handle);
        }
    } owned{system, screenshot};

    TTimedLogBuilder builder(info);
    const std::u16string text = builder.Report();

    Timed(stLog, [&] {
        TLogFile log;
        OpenLogFile(log, gLogPath, false);
        log.Append(text, -1);
        SaveLogFile(log);
        return 0;
    });
    const std::u16string xml = gFolder + u"BugReport.elx";
    Timed(stXML, [&] {
        TLogFile copy;
        copy.Append(text, 1);
        system.WriteFile(xml, copy.XMLFileBytes());
        return 0;
    });
    std::vector<std::u16string> files{xml};
    const std::u16string png = gFolder + u"BugReport.png";
    if (screenshot) {
        system.RemoveFile(png);
        Timed(stPNG, [&] {
            system.SaveScreenshot(screenshot, png);
            return 0;
        });
        files.push_back(png);
    } else if (gRound == 0) {
        gFigures.Shortfalls += "no screenshot (no display?); ";
    }
    const std::u16string dump = gFolder + u"BugReport.mdmp";
    if (gMiniDump && gRound == 0) {
        std::u16string failure;
        if (Timed(stMiniDump,
                  [&] { return system.WriteMiniDump(dump, options.GetUnsigned(u"MiniDumpOptions"), *info, failure); }))
            files.push_back(dump);
        else
            gFigures.Shortfalls += "minidump not written: " + Utf16ToUtf8(failure) + "; ";
    } else if (system.FileExists(dump)) {
        files.push_back(dump);  // the first round's, packed again
    }
    const std::u16string package = gFolder + u"BugReport.elp";
    Timed(stPackage, [&] {
        TZipFile zip;
        zip.Open(package, zmWrite);
        for (std::size_t i = 0; i < files.size(); ++i) {
            zip.Add(files[i], {}, 8);
            zip.SetFileComment(std::int32_t(i), files[i]);
        }
        zip.SetComment(text.substr(0, 60000) + u"...");
        zip.Close();
        return 0;
    });
    gFigures.Files[0] = FileBytes(gLogPath);
    gFigures.Files[1] = FileBytes(package);

    if (gRound == 0) {
        gFigures.FirstReport = Utf16ToUtf8(text);
        gFigures.ReportChars = text.size();
        // Each copy by its own name.
        for (int i = 0; i < kModules; ++i) {
            char name[40];
            std::snprintf(name, sizeof name, "report_bench_copy_%03d.dll", i);
            if (text.find(std::u16string(name, name + std::strlen(name))) != std::u16string::npos)
                ++gFigures.ModulesShown;
        }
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
    return info;
}

LONG CALLBACK OnFault(EXCEPTION_POINTERS* pointers) {
    if (GetCurrentThreadId() != gFaultThread.load() ||
        pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    try {
        for (gRound = 0; gRound < 2; ++gRound) {
            const double start = Seconds();
            ReportRun(*pointers);
            gFigures.Whole[gRound] = Seconds() - start;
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
    std::vector<std::wstring> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments.front() == L"--minidump") {
        gMiniDump = true;
        arguments.erase(arguments.begin());
    }
    const std::wstring source =
        !arguments.empty() ? arguments[0] : ProgramFolder() + L"report_bench_module.dll";

    // This module's options for the facility, which keeps them as its own
    // until its units have stopped, after every static object: never freed.
    gOptions = CreateObject<TEmberModuleOptions>(u"ReportBench").release();
    gOptions->SetToDefaultOptions();
    gOptions->SetBool(u"csoShowRTLThreads", true);
    gOptions->SetBool(u"csoShowWindowsThreads", true);
    // Every call site on the stacks too, so that the blocked threads' own
    // frames are named, not only their system waits.
    gOptions->SetUnsigned(u"csoAllowedRenderMethods", gOptions->GetUnsigned(u"csoAllowedRenderMethods") | (1u << 7));
    // A screenshot of the primary monitor (the default, the faulting
    // thread's active window, is none here) and the processes section too,
    // so that every step of the report has its figure.
    gOptions->SetInt(u"sndScreenshot", ssPrimary);
    gOptions->SetBool(u"loSaveProcessesSection", true);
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
    gFolder = FromWide<wchar_t>((folder.Path + L"\\").c_str());
    for (const wchar_t* name : {L"BugReport.elx", L"BugReport.png", L"BugReport.mdmp", L"BugReport.elp"})
        folder.Files.push_back(folder.Path + L"\\" + name);
    folder.Files.push_back(logPath);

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

    gReleased = true;
    SetEvent(gRelease);
    for (const TWorker& worker : workers) {
        QueueUserAPC(&WakeUp, worker.Thread, 0);
        PostThreadMessageW(worker.ID, WM_QUIT, 0, 0);
    }
    for (const TWorker& worker : workers) WaitForSingleObject(worker.Thread, INFINITE);

    if (arguments.size() > 1) {
        if (FILE* kept = _wfopen(arguments[1].c_str(), L"wb")) {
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
    std::printf("report: %zu characters; log file %llu bytes; package %llu bytes\n", gFigures.ReportChars,
                static_cast<unsigned long long>(gFigures.Files[0]), static_cast<unsigned long long>(gFigures.Files[1]));
    if (!gFigures.Shortfalls.empty()) std::printf("%s\n", gFigures.Shortfalls.c_str());
    std::printf("\n%-34s %10s %10s\n", "step", "cold ms", "warm ms");
    double total[2] = {};
    for (int step = 0; step < stCount; ++step) {
        if (!gFigures.Done[0][step] && !gFigures.Done[1][step]) continue;
        std::printf("%-34s", kStepNames[step]);
        for (int round = 0; round < 2; ++round) {
            if (gFigures.Done[round][step])
                std::printf(" %10.1f", gFigures.Step[round][step] * 1e3);
            else
                std::printf(" %10s", "-");
            total[round] += gFigures.Step[round][step];
        }
        std::printf("\n");
    }
    std::printf("%-34s %10.1f %10.1f\n", "sum of the steps", total[0] * 1e3, total[1] * 1e3);
    std::printf("%-34s %10.1f %10.1f\n", "whole run", gFigures.Whole[0] * 1e3, gFigures.Whole[1] * 1e3);

    // No other side to compare with (no other program makes this report):
    // the report is judged on its own, and every step must have run.
    std::string failures;
    if (gFigures.ThreadsPresent != kThreads || gFigures.ThreadsShown != kThreads)
        failures += "not every blocked thread is in the report with its function; ";
    if (gFigures.ModulesShown != kModules) failures += "not every DLL copy is named in the report; ";
    for (int round = 0; round < 2; ++round)
        for (int step = 0; step < stCount; ++step)
            if (!gFigures.Done[round][step] && step != stMiniDump)
                failures += std::string(round == 0 ? "cold" : "warm") + " round: no " + kStepNames[step] + "; ";
    if (gMiniDump && !gFigures.Done[0][stMiniDump]) failures += "no minidump; ";
    if (gFigures.Files[0] == 0 || gFigures.Files[1] == 0) failures += "the log file or the package is empty; ";
    if (!gFigures.Shortfalls.empty()) failures += gFigures.Shortfalls;
    std::printf("\nno other side to compare with: the report is checked on its own (threads, modules, steps, "
                "files)\n");
    if (!failures.empty()) {
        std::printf("FAILED: %s\n", failures.c_str());
        return 1;
    }
    std::printf("results: every thread and DLL copy in the report, every step done in both rounds\n");
    return 0;
}
