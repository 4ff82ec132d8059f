// Prints the process's module table under the caption "Modules" (UTF-8),
// for the line-length check of the test command.
#include <cstdio>

#include "EModules.h"
#include "EStrConsts.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;

int main() {
    BuildMessageTable();
    std::u16string text;
    GetModulesListText(CurrentModulesList(), u"Modules", text);
    std::fputs(tolvane::Utf16ToUtf8(text).c_str(), stdout);
    return text.empty() ? 1 : 0;
}
