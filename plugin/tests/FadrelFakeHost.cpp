// A host whose GetEmberLog misbehaves as the mode on its command line says,
// for the checks of the plug-in's link from outside (check_host_reporter.py):
//   fake_host DLL MODE, MODE one of
//     nil         the export answers S_OK and no manager
//     failing     the export fails (E_UNEXPECTED)
//     stack-only  a manager that answers only IStackInfoProvider; its handles
//                 count up from 0x1000 and its text is "host stack of <handle>"
//     all-fail    a manager with both interfaces whose every call fails
//                 (its out arguments filled before the failure)
//     late-fail   the same, but slot 3 succeeds
// It prints the plug-in's hooks, activations, stack text and guard result
// like the other hosts, then "calls S3 S4 S5 H" (the manager's calls of
// slots 3, 4, 5 and HandleModuleException) and "released H..." (the handles
// that came back through slot 5).
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "EHostInterface.h"

using namespace tolvane::errorreport;

namespace {

enum class TMode { Nil, Failing, StackOnly, AllFail, LateFail } gMode = TMode::Nil;
int gCalls[4] = {};
std::string gReleased;

// Whether the provider's slot 3, 4 or 5 fails; HandleModuleException always does.
bool Fails(int slot) { return gMode == TMode::AllFail || (gMode == TMode::LateFail && slot > 3); }

class TFakeHandling final : public IExceptionHandling {
public:
    THostResult TOLVANE_HOST_CALL QueryInterface(const THostInterfaceID& iid, void** object) override;
    std::int32_t TOLVANE_HOST_CALL _AddRef() override { return -1; }
    std::int32_t TOLVANE_HOST_CALL _Release() override { return -1; }
    THostResult TOLVANE_HOST_CALL HandleModuleException(const void*, const void*, THostBool, THostBool,
                                                        TManagerResponse* response) override {
        ++gCalls[3];
        // Texts the caller must free even though the call fails.
        response->SendResult = 0;
        response->ErrorMessage = reinterpret_cast<THostString>(SysAllocString(L"fake error text"));
        response->SuccessMessage = reinterpret_cast<THostString>(SysAllocString(L"fake success text"));
        return kHostUnexpected;
    }
};

class TFakeProvider final : public IStackInfoProvider {
public:
    THostResult TOLVANE_HOST_CALL QueryInterface(const THostInterfaceID& iid, void** object) override;
    std::int32_t TOLVANE_HOST_CALL _AddRef() override { return -1; }
    std::int32_t TOLVANE_HOST_CALL _Release() override { return -1; }
    THostResult TOLVANE_HOST_CALL GetExceptionStackInfo(const void*, void** info) override {
        *info = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + gCalls[0]++));
        return Fails(3) ? kHostUnexpected : kHostOk;
    }
    THostResult TOLVANE_HOST_CALL GetStackInfoString(void* info, THostString* text) override {
        ++gCalls[1];
        char line[64];
        std::snprintf(line, sizeof line, "host stack of %llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info)));
        const std::wstring wide(line, line + std::strlen(line));
        *text = reinterpret_cast<THostString>(SysAllocString(wide.c_str()));
        return Fails(4) ? kHostUnexpected : kHostOk;
    }
    THostResult TOLVANE_HOST_CALL CleanUpStackInfo(void* info) override {
        ++gCalls[2];
        char handle[32];
        std::snprintf(handle, sizeof handle, " %llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info)));
        gReleased += handle;
        return Fails(5) ? kHostUnexpected : kHostOk;
    }
};

TFakeProvider gProvider;
TFakeHandling gHandling;

THostResult TFakeProvider::QueryInterface(const THostInterfaceID& iid, void** object) {
    *object = nullptr;
    if (iid == IID_IStackInfoProvider || iid == IID_IHostUnknown)
        *object = static_cast<IStackInfoProvider*>(&gProvider);
    else if (iid == IID_IExceptionHandling && (gMode == TMode::AllFail || gMode == TMode::LateFail))
        *object = static_cast<IExceptionHandling*>(&gHandling);
    return *object ? kHostOk : kHostNoInterface;
}

THostResult TFakeHandling::QueryInterface(const THostInterfaceID& iid, void** object) {
    return gProvider.QueryInterface(iid, object);
}

using TTestCommand = std::int32_t(WINAPI*)(std::uint32_t command, wchar_t* text, std::uint32_t size);
using TTestValue = std::uint32_t(WINAPI*)();

template <class F>
F Export(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; *p; ++p) out += *p == L'\n' ? '|' : *p < 0x80 ? static_cast<char>(*p) : '?';
    return out;
}

}  // namespace

extern "C" __declspec(dllexport) THostResult TOLVANE_HOST_CALL GetEmberLog(IHostUnknown** result) {
    if (gMode == TMode::Failing) return kHostUnexpected;
    if (gMode != TMode::Nil) *result = &gProvider;
    return kHostOk;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::printf("usage: fake_host DLL nil|failing|stack-only|all-fail|late-fail\n");
        return 2;
    }
    const std::string mode = argv[2];
    gMode = mode == "failing" ? TMode::Failing
            : mode == "stack-only" ? TMode::StackOnly
            : mode == "all-fail" ? TMode::AllFail
            : mode == "late-fail" ? TMode::LateFail
                                  : TMode::Nil;
    const HMODULE plugin = LoadLibraryA(argv[1]);
    if (!plugin) {
        std::printf("load failed %lu\n", static_cast<unsigned long>(GetLastError()));
        return 3;
    }
    const auto command = Export<TTestCommand>(plugin, "FadrelTestCommand");
    const auto hooks = Export<TTestValue>(plugin, "FadrelTestHooks");
    const auto activations = Export<TTestValue>(plugin, "FadrelTestActivations");
    if (!command || !hooks || !activations) return 4;
    std::printf("hooks %03X\n", static_cast<unsigned>(hooks()));
    std::printf("activations %08X\n", static_cast<unsigned>(activations()));
    static wchar_t text[4096];
    command(1, text, static_cast<std::uint32_t>(std::size(text)));
    const std::string stack = Narrow(text);
    const std::size_t cut = stack.find('|');
    std::printf("stack-text %s\n", cut == std::string::npos ? "" : stack.substr(cut + 1).c_str());
    std::printf("send-result %08X\n", static_cast<unsigned>(command(2, text, static_cast<std::uint32_t>(std::size(text)))));
    std::printf("calls %d %d %d %d\n", gCalls[0], gCalls[1], gCalls[2], gCalls[3]);
    std::printf("released%s\n", gReleased.c_str());
    std::fflush(stdout);
    FreeLibrary(plugin);
    std::printf("unloaded\n");
    return 0;
}
