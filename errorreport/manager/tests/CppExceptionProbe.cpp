// C++ exceptions of another module and forged raises of a C++ throw's code,
// through the whole facility (the converter's units, reporting on, no
// dialog, the report log beside the program), for check_cpp_exceptions.py.
// The other module is cpp_exception_plugin.dll beside the program (built
// with g++ alone). One case per run, named by the first argument:
//   caught-runtime-error      the plug-in's std::runtime_error, caught here
//                             and handed to the application's HandleException
//   caught-plain-type         the same with a type not derived from std::exception
//   thread-runtime-error      the plug-in's std::runtime_error let out of the
//                             routine of a thread started through the thread
//                             registry (CreateThread as the program imports it)
//   system-thread-runtime-error
//                             the same on a thread started by the system's
//                             CreateThread directly, which nothing wraps
//   forged-unreadable-header  the throw's code with its one parameter on a
//                             page that was released
//   forged-random-parameters  the throw's code with fifteen random
//                             parameters, the first pointing at random bytes
//   forged-random-header      on a thread the system started, the throw's
//                             code with its one parameter pointing at random bytes
// Standard output: "thread exit=XXXXXXXX" with a thread's exit code for the
// thread cases, and "after" when the program goes on after the case.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>

#include "ApplicationException.h"
#include "EAppVCL.h"
#include "EDialogChainWin.h"
#include "EExceptionHookWin.h"
#include "EExceptionManagerHooks.h"
#include "ELogBuilderWin.h"
#include "ESendUnits.h"
#include "EnvironmentUnits.h"
#include "ExceptionLog7Bootstrap.h"
#include "FoundationUnits.h"
#include "ManagerTestUnits.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kManagerUnits[] = {kEExceptionUnit,     kELogBuilderUnit,          kESendUnit,
                                        kESendMailShellUnit, kEExceptionManagerUnit,    kEDialogUnit,
                                        kEAppVCLUnit,        kEExceptionHookUnit,       kEExceptionManagerHooksUnit,
                                        kExceptionLog7Unit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kEnvironmentUnits, kManagerUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

using TEntry = void (*)();
constexpr DWORD kCppThrowCode = 0x20474343;

TEntry PluginEntry(const char* name) {
    const HMODULE plugin = LoadLibraryW(L"cpp_exception_plugin.dll");
    const auto entry = plugin ? reinterpret_cast<TEntry>(reinterpret_cast<void*>(GetProcAddress(plugin, name))) : nullptr;
    if (entry == nullptr) {
        std::printf("no %s in cpp_exception_plugin.dll\n", name);
        std::exit(2);
    }
    return entry;
}

// The chain of calls the report must show, below the plug-in's frames.
[[gnu::noinline]] void CallPluginEntry(TEntry entry) { entry(); }

[[gnu::noinline]] void RunCaught(TEntry entry) {
    try {
        CallPluginEntry(entry);
    } catch (...) {
        HandleException();
    }
}

[[gnu::noinline]] void RaiseForged(const ULONG_PTR* parameters, DWORD count) {
    RaiseException(kCppThrowCode, 0, count, parameters);
}

// Random bytes where a forged raise points.
const ULONG_PTR* RandomParameters(std::mt19937_64& random) {
    static unsigned char bytes[256];
    static ULONG_PTR parameters[EXCEPTION_MAXIMUM_PARAMETERS];
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    for (ULONG_PTR& p : parameters) p = static_cast<ULONG_PTR>(random());
    parameters[0] = reinterpret_cast<ULONG_PTR>(bytes + 64);
    return parameters;
}

DWORD WINAPI ThreadEntry(void* entry) {
    CallPluginEntry(reinterpret_cast<TEntry>(entry));
    return 0;
}

DWORD WINAPI ThreadForged(void*) {
    std::mt19937_64 random(20261215);
    RaiseForged(RandomParameters(random), 1);
    return 0;
}

// Runs Routine on a thread of its own, started through the program's
// import of CreateThread (which the thread registry hooks) or the system's
// own, and prints the thread's exit code.
[[gnu::noinline]] void RunOnThread(LPTHREAD_START_ROUTINE routine, void* parameter, bool system) {
    using TCreate = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
    const TCreate create =
        system ? reinterpret_cast<TCreate>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateThread")))
               : &CreateThread;
    const HANDLE thread = create(nullptr, 0, routine, parameter, 0, nullptr);
    if (thread == nullptr) {
        std::printf("no thread\n");
        std::exit(2);
    }
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    std::printf("thread exit=%08lX\n", code);
}

[[gnu::noinline]] void RunCase(std::string_view name) {
    if (name == "caught-runtime-error") {
        RunCaught(PluginEntry("ProbeThrowRuntimeError"));
    } else if (name == "caught-plain-type") {
        RunCaught(PluginEntry("ProbeThrowPlainType"));
    } else if (name == "thread-runtime-error") {
        RunOnThread(&ThreadEntry, reinterpret_cast<void*>(PluginEntry("ProbeThrowRuntimeError")), false);
    } else if (name == "system-thread-runtime-error") {
        RunOnThread(&ThreadEntry, reinterpret_cast<void*>(PluginEntry("ProbeThrowRuntimeError")), true);
    } else if (name == "forged-random-header") {
        RunOnThread(&ThreadForged, nullptr, true);
    } else if (name == "forged-unreadable-header") {
        void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        VirtualFree(page, 0, MEM_RELEASE);
        const ULONG_PTR parameters[1] = {reinterpret_cast<ULONG_PTR>(page) + 0x40};
        RaiseForged(parameters, 1);
    } else if (name == "forged-random-parameters") {
        std::mt19937_64 random(20261214);
        RaiseForged(RandomParameters(random), EXCEPTION_MAXIMUM_PARAMETERS);
    } else {
        std::printf("unknown case %.*s\n", int(name.size()), name.data());
        std::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: cpp_exception_probe CASE\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    RunCase(argv[1]);
    std::printf("after\n");
    return 0;
}
