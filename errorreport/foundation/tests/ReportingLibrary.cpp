// A library with the foundation's units and a unit whose start step raises:
// ECore's unit error handler reports it (the box recorded on the standard
// output) and makes the library's load fail. With the environment variable
// REPORTING_LIBRARY_LOADS set the unit does not raise, and the exported
// ReportFromLibrary raises an internal error inside the library.
#include <windows.h>

#include "EAppType.h"
#include "EBaseInternalError.h"
#include "Format.h"
#include "FoundationUnits.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

int RecordBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags, HWND) {
    const std::string bytes = Utf16ToUtf8(Format(u"box %x %s\n%s\n", flags, caption, text));
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    return IDOK;
}
void InstallRecorder() { MessageBoxHook = &RecordBox; }
void Raise() {
    if (GetEnvironmentVariableW(L"REPORTING_LIBRARY_LOADS", nullptr, 0) == 0)
        throw EConvertError(u"the library unit failed");
}

constexpr TUnitEntry kFirst[] = {{"FixtureRecorder", &InstallRecorder}};
constexpr TUnitEntry kLast[] = {{"FixtureUnit", &Raise, nullptr, u"FixtureUnit.Init", u"FixtureUnit.Done"}};
constexpr auto kUnits = JoinUnitTables(kFirst, kFoundationUnits, kLast);
TLibraryUnits gUnits(kUnits, &SafeExec);

}  // namespace

extern "C" __declspec(dllexport) void ReportFromLibrary() {
    try {
        throw EConvertError(u"library failure");
    } catch (...) {
        SetLastError(5);
        ReportInternalError(u"library-stage", u"the library message");
    }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) return gUnits.Attach() ? TRUE : FALSE;
    if (reason == DLL_PROCESS_DETACH) gUnits.Detach();
    return TRUE;
}
