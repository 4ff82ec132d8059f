// A host of the plug-in's test variant for the checks from outside
// (check_host_reporter.py): "host DLL [FOLDER]" loads the library, tells
// which hooks its link to the host set and how often its activation
// handlers ran, has it raise once for its stack text and once inside an
// export guard, and prints what the plug-in saw, one "name value" line each.
// Built twice: as a program without the export GetEmberLog and without a
// manager, and (FADREL_HOST_WITH_MANAGER) as one with the facility's units
// up to the exception manager, the export, and options that run the report
// without a window and save its log in FOLDER.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#ifdef FADREL_HOST_WITH_MANAGER
#include "EBase.h"
#include "EHostInterfaceWin.h"
#include "ManagerTestUnits.h"
#include "UnicodeText.h"
#endif

namespace {

#ifdef FADREL_HOST_WITH_MANAGER
using namespace tolvane;
using namespace tolvane::errorreport;

constexpr auto kTable = JoinUnitTables(kFoundationUnits, kManagerTestUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

TEmberModuleOptions* gOptions = nullptr;
TEmberModuleOptions* HostOptions(HMODULE module) { return module == ThisModuleHandle() ? gOptions : nullptr; }

void StartManager(const char* folder) {
    gOptions = CreateObject<TEmberModuleOptions>(u"FadrelReporterHost").release();
    // A dialog class that is not registered: the report runs without a window.
    gOptions->SetString(u"ExceptionDialogType", u"TFadrelHostNoDialog");
    gOptions->SetString(u"OutputPath", Utf8ToUtf16(folder));
    gOptions->SetBool(u"soExcModuleName", true);
    ModuleOptionsHook.store(&HostOptions);
    MarkHandlingStarted();
}
#endif

using TTestCommand = std::int32_t(WINAPI*)(std::uint32_t command, wchar_t* text, std::uint32_t size);
using TTestValue = std::uint32_t(WINAPI*)();

template <class F>
F Export(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The text as UTF-8, each line break written as " | ".
std::string OneLine(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; *p; ++p) {
        if (*p == L'\r') continue;
        if (*p == L'\n') {
            out += " | ";
        } else if (*p < 0x80) {
            out += static_cast<char>(*p);
        } else {
            out += '?';
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: host DLL [FOLDER]\n");
        return 2;
    }
#ifdef FADREL_HOST_WITH_MANAGER
    StartManager(argc > 2 ? argv[2] : ".");
#endif
    const HMODULE plugin = LoadLibraryA(argv[1]);
    if (!plugin) {
        std::printf("load failed %lu\n", static_cast<unsigned long>(GetLastError()));
        return 3;
    }
    const auto command = Export<TTestCommand>(plugin, "FadrelTestCommand");
    const auto hooks = Export<TTestValue>(plugin, "FadrelTestHooks");
    const auto activations = Export<TTestValue>(plugin, "FadrelTestActivations");
    if (!command || !hooks || !activations) {
        std::printf("not the test variant\n");
        return 4;
    }
    std::printf("hooks %03X\n", static_cast<unsigned>(hooks()));
    std::printf("activations %08X\n", static_cast<unsigned>(activations()));

    static wchar_t text[32768];
    command(1, text, static_cast<std::uint32_t>(std::size(text)));
    std::string stack = OneLine(text);
    const std::size_t cut = stack.find(" | ");
    std::printf("stack-raise %s\n", stack.substr(0, cut).c_str());
    std::printf("stack-text %s\n", cut == std::string::npos ? "" : stack.substr(cut + 3).c_str());

    text[0] = L'\0';
    const std::int32_t sendResult = command(2, text, static_cast<std::uint32_t>(std::size(text)));
    std::printf("send-raise %s\n", OneLine(text).c_str());
    std::printf("send-result %08X\n", static_cast<unsigned>(sendResult));
    std::fflush(stdout);

    FreeLibrary(plugin);
    std::printf("unloaded\n");
    std::fflush(stdout);
    return 0;
}
