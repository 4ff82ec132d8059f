// A program with the whole facility started in the release named by its
// first argument ("Benchly": the test host's, whose module list and
// debug-information list lock with critical sections of their own and whose
// module list refreshes after every new library; "Midlark": the
// converter's), for two probes that ModuleChurnWinTest runs:
//   locks LIBRARY...: one thread loads and frees libraries (system libraries
//     not loaded before, the named ones, among them one that loads another
//     library from its DllMain) while other threads look up modules and
//     their file names, build their own call stacks, ask for the options of
//     a library with library data (loaded from its data) and make
//     exception objects through the exception manager, which holds the
//     global critical section while it reads modules, options and call
//     stacks. Prints what each thread did and how often a lock was taken
//     against the facility's order.
//   churn LIBRARY: loads a hundred copies of a library under different
//     names, makes the report of a fault on a thread of its own through the
//     exception manager and appends it to a log file, frees the copies,
//     prints the lock-order count and returns 0: the units' stop runs after
//     that.
#include <windows.h>
// The system handle of a thread of the runtime's threads.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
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
#include "ELowLevel.h"
#include "EModules.h"
#include "EReleaseProfile.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "EnvironmentUnits.h"
#include "FoundationUnits.h"
#include "UnicodeText.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Before every unit of the facility: the release the command line names.
void SelectRelease() {
    const std::wstring line = GetCommandLineW();
    if (line.find(L" Benchly") != std::wstring::npos) SelectReleaseProfile(kTestHostRelease);
}

constexpr TUnitEntry kReleaseUnits[] = {{"Release", &SelectRelease}};
constexpr TUnitEntry kManagerUnits[] = {kEExceptionUnit, kELogBuilderUnit, kEExceptionManagerUnit};
constexpr auto kTable = JoinUnitTables(kReleaseUnits, kFoundationUnits, kEnvironmentUnits, kManagerUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

std::u16string Text(const wchar_t* text) { return FromWide<wchar_t>(text); }

// The facility as its bootstrap leaves it, without the bootstrap's hooks
// (whose dialogs would wait for a user): the process-wide module list with
// this module's options from its library data, thread tracking on.
bool StartFacility() {
    if (!CurrentModulesList() || !GetModuleOptions(ThisModuleHandle())) return false;
    MarkHandlingStarted();
    InitThreadsManager();
    if (TThreadsManager* threads = ThreadsManager.load()) threads->InstallThreadHooks(true);
    return GetExceptionManager() != nullptr;
}

// ---- locks ----

// Libraries of the system that the probe itself does not load before.
constexpr const wchar_t* kSystemLibraries[] = {L"msimg32.dll", L"mpr.dll", L"wtsapi32.dll", L"hid.dll",
                                               L"msacm32.dll"};

struct TCounts {
    std::atomic<int> Loads{0}, Lookups{0}, Stacks{0}, Options{0}, Exceptions{0};
    std::atomic<bool> LoaderDone{false};
    std::vector<std::string> Faults;
    CRITICAL_SECTION FaultsLock;
    TCounts() { InitializeCriticalSection(&FaultsLock); }
    ~TCounts() { DeleteCriticalSection(&FaultsLock); }
    void Fault(std::string text) {
        EnterCriticalSection(&FaultsLock);
        if (Faults.size() < 20) Faults.push_back(std::move(text));
        LeaveCriticalSection(&FaultsLock);
    }
};

__attribute__((noinline)) void LookUpModules(TCounts& counts) {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    while (!counts.LoaderDone.load()) {
        std::u16string name;
        ModuleFileNameByHandle(kernel, name);
        if (name.empty()) counts.Fault("kernel32 without a file name");
        if (FindModuleOfAddress(reinterpret_cast<const void*>(&LookUpModules)) != ThisModuleHandle())
            counts.Fault("this code outside this module");
        if (TEmberModulesListEx* list = CurrentModulesList()) {
            const TEmberModulesListEx::TScopeLock lock(*list);
            const PEmberModuleInfoEx entry = list->ModuleInfoByAddrEx(reinterpret_cast<const void*>(&LookUpModules));
            if (entry == nullptr || entry->BaseInfo.Name.empty()) counts.Fault("this module not listed");
        }
        std::u16string table;
        GetModulesListText(PeekCurrentModulesList(), u"Modules", table);
        if (table.empty()) counts.Fault("an empty modules table");
        counts.Lookups.fetch_add(1);
    }
}

__attribute__((noinline)) void BuildStacks(TCounts& counts) {
    while (!counts.LoaderDone.load()) {
        TOwnedStackList stack(new TGenericStackList(7));
        stack->AfterConstruction();
        BuildForThread(*stack, GetCurrentThread(), 0, 0, 0x1F, true, false, 1u << 7, nullptr);
        bool named = false;
        for (const auto& entry : stack->Entries())
            if (entry->Location.ProcedureName.find(u"BuildStacks") != std::u16string::npos) named = true;
        if (!named) counts.Fault("a call stack without BuildStacks");
        counts.Stacks.fetch_add(1);
    }
}

// The options of a library with library data, loaded from its data after
// every new load of the library (its entry is made anew each time).
void AskOptions(TCounts& counts, const std::wstring& library) {
    while (!counts.LoaderDone.load()) {
        const HMODULE module = LoadLibraryW(library.c_str());
        if (!module) {
            counts.Fault("cannot load the library with data");
            return;
        }
        TEmberModuleOptions* options = GetModuleOptions(module);
        if (options == nullptr) counts.Fault("no options of the library with data");
        else if (!options->Loaded()) counts.Fault("the library's options not loaded");
        double date = 0;
        GetModuleCompilationDate(module, false, date);
        if (GetModuleOptions(ThisModuleHandle()) == nullptr) counts.Fault("no options of this module");
        FreeLibrary(module);
        counts.Options.fetch_add(1);
    }
}

// Exception objects of a raise in the library with data: the manager makes
// each under the global critical section, its call stack included.
void MakeExceptions(TCounts& counts, const std::wstring& library) {
    TExceptionManager* manager = GetExceptionManager();
    if (!manager) {
        counts.Fault("no exception manager");
        return;
    }
    manager->SetDeferredCallStacks(false);
    while (!counts.LoaderDone.load()) {
        const HMODULE module = LoadLibraryW(library.c_str());
        if (!module) break;
        CONTEXT context{};
        RtlCaptureContext(&context);
        EXCEPTION_RECORD record{};
        record.ExceptionCode = 0xE0FAB10Eu;
        record.ExceptionAddress = reinterpret_cast<std::uint8_t*>(module) + 0x1000;
        if (TEmberExceptionInfo* info = manager->Info(record, &context, true, false)) {
            if (info->CallStack().Entries().empty()) counts.Fault("an exception without a call stack");
            manager->DeleteException(info);
        } else {
            counts.Fault("no exception object");
        }
        FreeLibrary(module);
        counts.Exceptions.fetch_add(1);
    }
}

// How often a lock was taken against the order, the first pair and where.
void PrintViolations() {
    std::printf("lock order violations: %u %s\n", LockOrderViolations(), Utf16ToUtf8(FirstLockOrderViolation()).c_str());
    void* frames[16];
    const std::size_t count = FirstLockOrderViolationStack(frames, 16);
    if (count > 0) {
        std::printf("first violation at:");
        for (std::size_t i = 0; i < count; ++i) std::printf(" %p", frames[i]);
        std::printf("\n");
    }
    std::fflush(stdout);
}

// The threads the watcher is given, in this order.
constexpr const char* kRoles[] = {"look-up", "stack", "options", "exceptions", "loading"};

// This program's image, taken before the threads start.
std::uintptr_t gImageStart = 0, gImageSize = 0;

// After Seconds without the loader's end: where each thread is (its
// instruction pointer and the return addresses on top of its stack, for
// addr2line), so that a deadlock the test ends shows its locks.
void WatchThreads(TCounts& counts, std::vector<HANDLE> threads, DWORD seconds) {
    for (DWORD waited = 0; waited < seconds * 10; ++waited) {
        if (counts.LoaderDone.load()) return;
        Sleep(100);
    }
    std::printf("still running after %lu s: loads %d, lookups %d, stacks %d, options %d, exceptions %d\n", seconds,
                counts.Loads.load(), counts.Lookups.load(), counts.Stacks.load(), counts.Options.load(),
                counts.Exceptions.load());
    for (std::size_t index = 0; index < threads.size() && index < std::size(kRoles); ++index) {
        const HANDLE thread = threads[index];
        if (SuspendThread(thread) == static_cast<DWORD>(-1)) continue;
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        if (GetThreadContext(thread, &context)) {
#if defined(__x86_64__)
            const std::uintptr_t ip = context.Rip, sp = context.Rsp;
#else
            const std::uintptr_t ip = context.Eip, sp = context.Esp;
#endif
            std::printf("%s thread at %p, stack:", kRoles[index], reinterpret_cast<void*>(ip));
            std::uintptr_t slots[512] = {};
            SIZE_T read = 0;
            ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(sp), slots, sizeof slots, &read);
            // Only what lies in this program's image: asking the module list
            // or the system could wait for the very locks in question.
            for (std::size_t i = 0; i < read / sizeof slots[0]; ++i)
                if (slots[i] - gImageStart < gImageSize) std::printf(" %p", reinterpret_cast<void*>(slots[i]));
            std::printf("\n");
        }
        ResumeThread(thread);
    }
    PrintViolations();
}

int ProbeLocks(const std::vector<std::wstring>& libraries) {
    if (libraries.empty()) return 2;
    const std::wstring& withData = libraries.front();
    if (!StartFacility()) return 2;
    TCounts counts;
    std::thread threads[] = {std::thread(LookUpModules, std::ref(counts)), std::thread(BuildStacks, std::ref(counts)),
                             std::thread(AskOptions, std::ref(counts), withData),
                             std::thread(MakeExceptions, std::ref(counts), withData)};
    std::vector<HANDLE> handles;
    for (std::thread& thread : threads) handles.push_back(pthread_gethandle(thread.native_handle()));
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    handles.push_back(self);
    gImageStart = reinterpret_cast<std::uintptr_t>(ThisModuleHandle());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(gImageStart);
    gImageSize = reinterpret_cast<const IMAGE_NT_HEADERS*>(gImageStart + dos->e_lfanew)->OptionalHeader.SizeOfImage;
    std::thread watcher(WatchThreads, std::ref(counts), handles, 60);
    // Ten rounds at least, and on until every other thread has done its work
    // once while the libraries come and go: a thread that starts late would
    // otherwise see none of them. One that gets no turn within 45 s of
    // loading is starved, which the test sees in its count.
    constexpr int kRounds = 10;
    const auto worked = [&counts] {
        return counts.Lookups.load() > 0 && counts.Stacks.load() > 0 && counts.Options.load() > 0 &&
               counts.Exceptions.load() > 0;
    };
    const ULONGLONG loadingEnds = GetTickCount64() + 45000;
    for (int round = 0; round < kRounds || (!worked() && GetTickCount64() < loadingEnds); ++round) {
        std::vector<const wchar_t*> names;
        for (const wchar_t* name : kSystemLibraries) names.push_back(name);
        for (const std::wstring& name : libraries) names.push_back(name.c_str());
        for (const wchar_t* name : names) {
            const HMODULE module = LoadLibraryW(name);
            if (!module) {
                counts.Fault("cannot load " + Utf16ToUtf8(Text(name)));
                continue;
            }
            FreeLibrary(module);
            counts.Loads.fetch_add(1);
        }
    }
    counts.LoaderDone = true;
    for (std::thread& thread : threads) thread.join();
    watcher.join();
    CloseHandle(self);
    std::printf("loads %d, lookups %d, stacks %d, options %d, exceptions %d\n", counts.Loads.load(),
                counts.Lookups.load(), counts.Stacks.load(), counts.Options.load(), counts.Exceptions.load());
    for (const std::string& fault : counts.Faults) std::printf("fault: %s\n", fault.c_str());
    PrintViolations();
    return counts.Faults.empty() ? 0 : 1;
}

// ---- churn ----

struct TChurnReport {
    std::u16string LogPath;
    std::atomic<DWORD> Thread{0};
    std::string Error;
    std::size_t Characters = 0;
    int Copies = 0;  // lines of the report that name a copy
};
TChurnReport gReport;
volatile int* volatile gNowhere = nullptr;

LONG CALLBACK ReportFault(EXCEPTION_POINTERS* pointers) {
    if (GetCurrentThreadId() != gReport.Thread.load() ||
        pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    try {
        TExceptionManager* manager = GetExceptionManager();
        if (!manager) throw std::runtime_error("no exception manager");
        TEmberExceptionInfo* info = manager->Info(*pointers, true, false);
        if (!info) throw std::runtime_error("no information object");
        const std::unique_ptr<TBaseLogBuilder> builder = NewLogBuilder(info);
        const std::u16string text = builder->Report();
        TLogFile log;
        OpenLogFile(log, gReport.LogPath, false);
        log.Append(text, -1);
        SaveLogFile(log);
        gReport.Characters = text.size();
        for (std::size_t at = text.find(u"churn_copy_"); at != std::u16string::npos; at = text.find(u"churn_copy_", at + 1))
            ++gReport.Copies;
    } catch (const std::exception& error) {
        gReport.Error = error.what();
    } catch (...) {
        gReport.Error = "unknown failure";
    }
    ExitThread(0);
}

__attribute__((noinline)) void Faulting() { *gNowhere = 1; }

DWORD WINAPI FaultingThread(LPVOID) {
    gReport.Thread = GetCurrentThreadId();
    Faulting();
    return 1;
}

int ProbeChurn(const std::wstring& library) {
    if (!StartFacility()) return 2;
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"tolvane-module-churn-" + std::to_wstring(GetCurrentProcessId());
    if (!CreateDirectoryW(folder.c_str(), nullptr)) return 2;
    std::vector<std::wstring> files;
    constexpr int kModules = 100;
    for (int i = 0; i < kModules; ++i) {
        wchar_t name[64];
        std::swprintf(name, 64, L"\\churn_copy_%03d.dll", i);
        files.push_back(folder + name);
        if (!CopyFileW(library.c_str(), files.back().c_str(), FALSE)) return 2;
    }
    std::vector<HMODULE> loaded;
    for (const std::wstring& file : files)
        if (const HMODULE module = LoadLibraryW(file.c_str())) loaded.push_back(module);

    // The report while the copies are loaded, as in the report benchmark.
    const std::wstring logPath = folder + L"\\churn.el";
    gReport.LogPath = Text(logPath.c_str());
    void* handler = AddVectoredExceptionHandler(1, &ReportFault);
    if (const HANDLE thread = CreateThread(nullptr, 0, &FaultingThread, nullptr, 0, nullptr)) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    RemoveVectoredExceptionHandler(handler);
    // Then they go, as a host's plug-ins go before it ends.
    for (const HMODULE module : loaded) FreeLibrary(module);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const bool logged = GetFileAttributesExW(logPath.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow > 0;
    for (const std::wstring& file : files) DeleteFileW(file.c_str());
    DeleteFileW(logPath.c_str());
    RemoveDirectoryW(folder.c_str());
    std::printf("copies loaded %zu of %d, named in the report %d, report %zu characters, log %s\n", loaded.size(),
                kModules, gReport.Copies, gReport.Characters, logged ? "written" : "missing");
    if (!gReport.Error.empty()) std::printf("report failed: %s\n", gReport.Error.c_str());
    PrintViolations();
    return loaded.size() == kModules && gReport.Error.empty() && gReport.Characters > 0 && logged ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: module-churn-probe Benchly|Midlark locks|churn LIBRARY...\n");
        return 2;
    }
    const std::wstring mode = argv[2];
    std::vector<std::wstring> libraries(argv + 3, argv + argc);
    if (mode == L"locks") return ProbeLocks(libraries);
    if (mode == L"churn") return ProbeChurn(libraries.front());
    return 2;
}
