// A module loaded by a program that offers its exception manager, as a
// plug-in is: it knows nothing but the shared header, finds GetEmberLog by
// name in the program file of its process and asks the answer for the two
// interfaces. The test program calls the interfaces through what it found.
#include <windows.h>

#include "EHostInterface.h"

using namespace tolvane::errorreport;

namespace {
IHostUnknown* gFound = nullptr;
IStackInfoProvider* gProvider = nullptr;
IExceptionHandling* gHandling = nullptr;
}  // namespace

// 0: no export; 1: the export answered nil; 3: an interface reference that
// lacks one of the two; 7: both interfaces.
extern "C" __declspec(dllexport) int ProbeAttach() {
    gFound = nullptr;
    gProvider = nullptr;
    gHandling = nullptr;
    wchar_t program[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 0;
    const HMODULE exe = GetModuleHandleW(program);
    const auto getEmberLog = reinterpret_cast<TGetEmberLogProc>(
        reinterpret_cast<void*>(exe ? GetProcAddress(exe, kGetEmberLogName) : nullptr));
    if (!getEmberLog) return 0;
    if (getEmberLog(&gFound) != kHostOk || !gFound) return 1;
    void* provider = nullptr;
    void* handling = nullptr;
    if (gFound->QueryInterface(IID_IStackInfoProvider, &provider) == kHostOk)
        gProvider = static_cast<IStackInfoProvider*>(provider);
    if (gFound->QueryInterface(IID_IExceptionHandling, &handling) == kHostOk)
        gHandling = static_cast<IExceptionHandling*>(handling);
    return gProvider && gHandling ? 7 : 3;
}

extern "C" __declspec(dllexport) IHostUnknown* ProbeFound() { return gFound; }
extern "C" __declspec(dllexport) IStackInfoProvider* ProbeStackInfoProvider() { return gProvider; }
extern "C" __declspec(dllexport) IExceptionHandling* ProbeExceptionHandling() { return gHandling; }
