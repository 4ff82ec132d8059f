// A stand-in plug-in for the test host's own tests: copied as "Fadrel.dll"
// beside Benchly.exe, it does in FxInit what the environment variable
// BENCHLY_PROBE names and writes what it saw as lines into the file that
// BENCHLY_PROBE_OUT names:
//   interfaces  GetEmberLog of the program and the answers of QueryInterface
//   raise2      raises exception E0424E43 with two parameters (7, 0xBEEF)
//               and continues after it from a handler of its own
//   plugin:N    loads the plug-in's test variant from "plugin\Fadrel.dll"
//               below its own folder and runs its FadrelTestCommand(N)
// Every other command of the host is answered and does nothing.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "EHostInterface.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

using namespace tolvane::errorreport;

constexpr DWORD kProbeCode = 0xE0424E43;

std::wstring Variable(const wchar_t* name) {
    wchar_t value[1024] = {};
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

void WriteLine(const std::string& line) {
    const std::wstring name = Variable(L"BENCHLY_PROBE_OUT");
    if (name.empty()) return;
    FILE* out = _wfopen(name.c_str(), L"ab");
    if (!out) return;
    std::fputs((line + "\n").c_str(), out);
    std::fclose(out);
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

void ProbeInterfaces() {
    const auto getEmberLog = reinterpret_cast<TGetEmberLogProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), kGetEmberLogName)));
    if (!getEmberLog) {
        WriteLine("GetEmberLog missing");
        return;
    }
    IHostUnknown* manager = nullptr;
    WriteLine("GetEmberLog=" + Hex(static_cast<std::uint32_t>(getEmberLog(&manager))));
    WriteLine(std::string("manager=") + (manager ? "yes" : "no"));
    if (!manager) return;
    void* handling = reinterpret_cast<void*>(1);
    const THostResult handlingResult = manager->QueryInterface(IID_IExceptionHandling, &handling);
    WriteLine("IExceptionHandling=" + Hex(static_cast<std::uint32_t>(handlingResult)) +
              (handling ? " pointer" : " nil"));
    void* stackInfo = nullptr;
    const THostResult stackInfoResult = manager->QueryInterface(IID_IStackInfoProvider, &stackInfo);
    WriteLine("IStackInfoProvider=" + Hex(static_cast<std::uint32_t>(stackInfoResult)) +
              (stackInfo == manager ? " same" : " other"));
}

LONG WINAPI ContinueAfterProbe(EXCEPTION_POINTERS* pointers) {
    return pointers->ExceptionRecord->ExceptionCode == kProbeCode ? EXCEPTION_CONTINUE_EXECUTION
                                                                   : EXCEPTION_CONTINUE_SEARCH;
}

void ProbeRaise() {
    // Last in the chain: the program's own handlers see the exception first.
    void* handler = AddVectoredExceptionHandler(0, &ContinueAfterProbe);
    const ULONG_PTR parameters[2] = {7, 0xBEEF};
    RaiseException(kProbeCode, 0, 2, parameters);
    RemoveVectoredExceptionHandler(handler);
    WriteLine("raised");
}

void ProbePlugin(std::uint32_t command) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    std::wstring name(path, n);
    name.erase(name.find_last_of(L'\\') + 1);
    name += L"plugin\\Fadrel.dll";
    const HMODULE plugin = LoadLibraryW(name.c_str());
    using TCommand = std::int32_t(WINAPI*)(std::uint32_t, wchar_t*, std::uint32_t);
    const auto run = plugin ? reinterpret_cast<TCommand>(
                                  reinterpret_cast<void*>(GetProcAddress(plugin, "FadrelTestCommand")))
                            : nullptr;
    if (!run) {
        WriteLine("FadrelTestCommand missing");
        return;
    }
    using THooks = std::uint32_t(WINAPI*)();
    if (const auto hooks = reinterpret_cast<THooks>(reinterpret_cast<void*>(GetProcAddress(plugin, "FadrelTestHooks"))))
        WriteLine("hooks=" + Hex(hooks()));
    wchar_t text[2048] = {};
    WriteLine("result=" + Hex(static_cast<std::uint32_t>(run(command, text, 2048))));
}

}  // namespace

extern "C" {

__declspec(dllexport) std::int32_t WINAPI FxInit(void*) {
    const std::wstring probe = Variable(L"BENCHLY_PROBE");
    if (probe == L"interfaces") ProbeInterfaces();
    else if (probe == L"raise2") ProbeRaise();
    else if (probe.starts_with(L"plugin:")) ProbePlugin(static_cast<std::uint32_t>(std::stoul(probe.substr(7))));
    WriteLine("done");
    return 0;
}

__declspec(dllexport) void WINAPI FxMainHandler(std::uint32_t) {}

}  // extern "C"
