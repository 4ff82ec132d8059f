// C++ exceptions of another module and forged raises of a C++ throw's code,
// through the whole facility (the converter's units, reporting on, no
// dialog, the report log beside the program), for check_cpp_exceptions.py.
// The other module is cpp_exception_plugin.dll beside the program, or
// cpp_exception_foreign_plugin.dll (built with g++ alone, without our throw
// wrapper). One case per run, named by the first argument:
//   caught-runtime-error      the plug-in's std::runtime_error, caught here
//                             and handed to the application's HandleException
//   caught-plain-type         the same with a type not derived from std::exception
//   caught-own-error          the probe's own std::runtime_error, thrown in a
//                             callee and caught and handed on as above
//   thread-caught-own-error   the same on a thread the system started
//   CASE-undeferred           CASE with the manager building each stack when
//                             its information object is made, as the option
//                             DeferredCallStacks=0 has it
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
//   foreign-runtime-error     the foreign plug-in's std::runtime_error (the
//                             same plug-in built without our throw wrapper)
//                             let out of the program's own call
//   foreign-thread-runtime-error
//                             the same on a thread started by the system's
//                             CreateThread directly
//   forged-random-header      on a thread the system started, the throw's
//                             code with its one parameter pointing at random bytes
//   forged-tag-TYPE-VTABLE    the throw's code with a readable header in
//                             writable data that carries the C++ class tag,
//                             its type information and the object's vtable
//                             at: low (0x10), random, released (a page that
//                             was released), code (the trap routine), data
//                             (writable data full of the trap's address),
//                             real (a std::runtime_error's); its other
//                             fields low or random alike
//   forged-dependent-tag      the same with the tag of an exception_ptr
//                             raised again and every field low
//   forged-noncontinuable-tag the real-real header raised non-continuable,
//                             as a module's terminate handler raises a throw
//                             it hands on
//   forged-code-header        the throw's code with its header in code
// Standard output also "trap" when the reporter called the trap routine.
// Standard output: "thread exit=XXXXXXXX" with a thread's exit code for the
// thread cases, and "after" when the program goes on after the case.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "ApplicationException.h"
#include "EAppVCL.h"
#include "EDialogChainWin.h"
#include "EExceptionHookWin.h"
#include "EExceptionManagerHooks.h"
#include "EExceptionManagerWin.h"
#include "ELogBuilderWin.h"
#include "ESendUnits.h"
#include "EnvironmentUnits.h"
#include "ExceptionLog7Bootstrap.h"
#include "FoundationUnits.h"
#include "ManagerTestUnits.h"
#include "RaisedException.h"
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
constexpr const wchar_t* kForeignPlugin = L"cpp_exception_foreign_plugin.dll";
constexpr DWORD kCppThrowCode = 0x20474343;

TEntry PluginEntry(const char* name, const wchar_t* file = L"cpp_exception_plugin.dll") {
    const HMODULE plugin = LoadLibraryW(file);
    const auto entry = plugin ? reinterpret_cast<TEntry>(reinterpret_cast<void*>(GetProcAddress(plugin, name))) : nullptr;
    if (entry == nullptr) {
        std::printf("no %s in %ls\n", name, file);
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

// The probe's own throw, through the same chain as the plug-in's.
[[gnu::noinline]] void ThrowInProbe() { throw std::runtime_error("Probe: runtime_error of its own"); }

DWORD WINAPI CaughtThreadEntry(void*) {
    RunCaught(&ThrowInProbe);
    return 0;
}

[[gnu::noinline]] void RaiseForged(const ULONG_PTR* parameters, DWORD count, DWORD flags = 0) {
    RaiseException(kCppThrowCode, flags, count, parameters);
}

// Where a forged header points: the reporter must never call it.
[[gnu::noinline]] void Trap() {
    std::printf("trap\n");
    ExitProcess(0x7A7);
}

// A page that was released: nothing may read it.
ULONG_PTR ReleasedAddress() {
    void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    VirtualFree(page, 0, MEM_RELEASE);
    return reinterpret_cast<ULONG_PTR>(page) + 0x40;
}

// A forged header in writable data: the C++ class tag, then its type
// information and the object's vtable as the case names them.
struct TForgedCase {
    std::string_view Name;
    std::uint64_t Class;
    std::string_view Type;    // low, random, released, code, data, real
    std::string_view Vtable;  // the same
    DWORD Flags = 0;          // of the raise
};
constexpr TForgedCase kForgedCases[] = {
    {"forged-tag-low-low", kPrimaryExceptionClass, "low", "low"},
    {"forged-tag-random-random", kPrimaryExceptionClass, "random", "random"},
    {"forged-tag-released-released", kPrimaryExceptionClass, "released", "released"},
    {"forged-tag-code-code", kPrimaryExceptionClass, "code", "code"},
    {"forged-tag-data-data", kPrimaryExceptionClass, "data", "data"},
    {"forged-tag-real-low", kPrimaryExceptionClass, "real", "low"},
    {"forged-tag-real-code", kPrimaryExceptionClass, "real", "code"},
    {"forged-tag-real-data", kPrimaryExceptionClass, "real", "data"},
    {"forged-tag-real-real", kPrimaryExceptionClass, "real", "real"},
    {"forged-dependent-tag", kDependentExceptionClass, "low", "low"},
    {"forged-noncontinuable-tag", kPrimaryExceptionClass, "real", "real", EXCEPTION_NONCONTINUABLE},
};

ULONG_PTR ForgedPointer(std::string_view kind, std::mt19937_64& random, bool type) {
    static void* trapTable[16];
    static unsigned char garbage[256];
    static const std::runtime_error real("forged");
    for (void*& entry : trapTable) entry = reinterpret_cast<void*>(&Trap);
    for (unsigned char& b : garbage) b = static_cast<unsigned char>(random());
    if (kind == "low") return 0x10;
    if (kind == "random") return static_cast<ULONG_PTR>(random());
    if (kind == "released") return ReleasedAddress();
    if (kind == "code") return reinterpret_cast<ULONG_PTR>(&Trap);
    if (kind == "data") return reinterpret_cast<ULONG_PTR>(type ? static_cast<void*>(garbage) : trapTable);
    if (type) return reinterpret_cast<ULONG_PTR>(&typeid(std::runtime_error));
    ULONG_PTR vtable = 0;
    std::memcpy(&vtable, &real, sizeof vtable);
    return vtable;
}

[[gnu::noinline]] void RaiseForgedHeader(const TForgedCase& c) {
    alignas(16) static unsigned char block[512];
    std::mt19937_64 random(20261216);
    const bool low = c.Type == "low";
    for (std::size_t i = 0; i < sizeof block; i += sizeof(ULONG_PTR)) {
        const ULONG_PTR word = low ? 0x10 : static_cast<ULONG_PTR>(random());
        std::memcpy(block + i, &word, sizeof word);
    }
    const auto header = reinterpret_cast<ULONG_PTR>(block) + 128;
    std::memcpy(reinterpret_cast<void*>(header), &c.Class, sizeof c.Class);
    const ULONG_PTR type = ForgedPointer(c.Type, random, true);
    std::memcpy(reinterpret_cast<void*>(TypeSlotOfThrownHeader(header)), &type, sizeof type);
    const ULONG_PTR vtable = ForgedPointer(c.Vtable, random, false);
    std::memcpy(const_cast<void*>(ObjectOfThrownHeader(header)), &vtable, sizeof vtable);
    const ULONG_PTR parameters[1] = {header};
    RaiseForged(parameters, 1, c.Flags);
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

// The forged headers' cases (and the header in code), apart from RunCase.
[[gnu::noinline]] void RunForgedCase(std::string_view name) {
    if (name == "forged-code-header") {
        const ULONG_PTR parameters[1] = {reinterpret_cast<ULONG_PTR>(&Trap)};
        RaiseForged(parameters, 1);
        return;
    }
    for (const TForgedCase& c : kForgedCases)
        if (name == c.Name) return RaiseForgedHeader(c);
    std::printf("unknown case %.*s\n", int(name.size()), name.data());
    std::exit(2);
}

[[gnu::noinline]] void RunCase(std::string_view name) {
    if (name == "caught-runtime-error") {
        RunCaught(PluginEntry("ProbeThrowRuntimeError"));
    } else if (name == "caught-plain-type") {
        RunCaught(PluginEntry("ProbeThrowPlainType"));
    } else if (name == "caught-own-error") {
        RunCaught(&ThrowInProbe);
    } else if (name == "thread-caught-own-error") {
        RunOnThread(&CaughtThreadEntry, nullptr, true);
    } else if (name == "thread-runtime-error") {
        RunOnThread(&ThreadEntry, reinterpret_cast<void*>(PluginEntry("ProbeThrowRuntimeError")), false);
    } else if (name == "system-thread-runtime-error") {
        RunOnThread(&ThreadEntry, reinterpret_cast<void*>(PluginEntry("ProbeThrowRuntimeError")), true);
    } else if (name == "foreign-runtime-error") {
        CallPluginEntry(PluginEntry("ProbeThrowRuntimeError", kForeignPlugin));
    } else if (name == "foreign-thread-runtime-error") {
        RunOnThread(&ThreadEntry, reinterpret_cast<void*>(PluginEntry("ProbeThrowRuntimeError", kForeignPlugin)), true);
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
        RunForgedCase(name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: cpp_exception_probe CASE\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::string_view name = argv[1];
    constexpr std::string_view kUndeferred = "-undeferred";
    if (name.ends_with(kUndeferred)) {
        TExceptionManager* const manager = GetExceptionManager();
        if (manager == nullptr) {
            std::printf("no exception manager\n");
            return 2;
        }
        manager->SetDeferredCallStacks(false);
        name.remove_suffix(kUndeferred.size());
    }
    RunCase(name);
    std::printf("after\n");
    return 0;
}
