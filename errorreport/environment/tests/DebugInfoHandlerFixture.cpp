// A console program with the facility's units up to the debug-information
// registry and one more unit whose stop step raises, so that the registry's
// unit error handler reports it. Message boxes are recorded on the output
// ("box <flags> <caption>" and the text); the program's base address first
// ("base <address>").
#include <windows.h>

#include <array>
#include <string>

#include "EAppType.h"
#include "EClassesBase.h"
#include "EDebugInfoWin.h"
#include "EModules.h"
#include "FoundationUnits.h"
#include "Format.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

void Say(std::u16string_view line) {
    const std::string bytes = Utf16ToUtf8(line) + "\n";
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

int RecordBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags, HWND) {
    Say(Format(u"box %x %s", flags, caption));
    Say(text);
    return IDOK;
}
void InstallRecorder() { MessageBoxHook = &RecordBox; }
void Quiet() {}
void Raise() { throw EConvertError(u"the unit failed"); }

constexpr TUnitEntry kRecorder[] = {{"FixtureRecorder", &InstallRecorder}};
constexpr TUnitEntry kEnvironment[] = {kEClassesUnit, kEModulesUnit, kEDebugInfoUnit, kEDebugExportsUnit,
                                       {"FixtureUnit", &Quiet, &Raise, u"FixtureUnit.Init", u"FixtureUnit.Done"}};
constexpr auto kUnits = JoinUnitTables(kRecorder, kFoundationUnits, kEnvironment);

__attribute__((init_priority(101))) TProgramUnits gUnits(kUnits, &SafeExec);

}  // namespace

int main() {
    Say(Format(u"base %p", static_cast<const void*>(GetModuleHandleW(nullptr))));
    return 0;
}
