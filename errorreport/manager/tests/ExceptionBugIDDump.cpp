// Prints the bug identifier of a table of exceptions with the text it was
// hashed from: one line per exception, the text's UTF-8 bytes in
// hexadecimal, a blank, and the identifier's 8 digits. The checker hashes
// the bytes itself and compares.
#include <cstdio>
#include <string>
#include <vector>

#include "EException.h"
#include "EExceptionTestFixture.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;
using namespace tolvane::errorreport::testing;

// Builds one exception information object per table row, under a fixed fake environment, and
// prints what that object reports as hash source and as identifier. Both values come from the same
// object, so a line's two halves belong together. The rows share one frame table and pick from it
// by index.
int main() {
    TFakeInfoEnvironment env;
    env.Application = u"M\u00efdlark \u00dcbung \u0394";
    SetExceptionInfoEnvironment(&env);
    // The rows below refer to these frames by position, so a new frame belongs at the end;
    // inserted earlier, it would shift their stacks.
    const TEmberDebugInfo frames[] = {
        SourceFrame(7, u"Unit1", u"TForm1", u"Button1Click", 3),
        SourceFrame(7, u"Controls", u"TControl", u"Click", -1),
        ModuleFrame(7, u"C:\\Windows\\System32\\KERNEL32.DLL", 0x7FF00000, 0x7FF0BEEF),
        SourceFrame(8, u"\u00c4rger", u"T\u00d6l", u"\u00cfnit", 12),
        SourceFrame(7, u"Forms", u"TApplication", u"Run", 0),
    };
    struct TCase {
        const char16_t* Type;
        const char16_t* Message;
        std::vector<int> Frames;
        const char16_t* Module;
    };
    const TCase cases[] = {
        {u"EAccessViolation", u"Access violation at address 0", {0, 1}, u"C:\\Midlark\\midlark.exe"},
        {u"EAccessViolation", u"Other message", {0, 1, 4}, u"C:\\Midlark\\midlark.exe"},
        {u"EConvertError", u"x", {2, 0}, u"D:\\Fadrel\\FADREL.DLL"},
        {u"EAbort", u"", {}, u""},
        {u"EAbort", u"x", {3, 2, 0}, u"C:\\midlark.exe"},
        {u"EMemoryLeak", u"3 Bl\u00f6cke verloren", {0, 3, 1, 2}, u"C:\\Midlark\\midlark.exe"},
        {u"EResourceLeak", u"Handles", {4}, u"C:\\Midlark\\midlark.exe"},
        {u"\u00c9chec", u"m", {1}, u"C:\\\u00dcber\\\u00e9t\u00e9.exe"},
    };
    for (const TCase& c : cases) {
        TExceptionData data = ExceptionData(c.Type, c.Message, c.Module);
        // A fresh list for each row, filled in the row's order: {2, 0} puts the module frame above
        // Button1Click.
        TOwnedStackList stack = NewDefaultStackList();
        for (int f : c.Frames) stack->Add(frames[f]);
        auto info = TEmberExceptionInfo::Create(data, false, stack.get());
        const std::string source = tolvane::Utf16ToUtf8(info->BugIDSource());
        // The bytes must be unsigned: U+00C4 is C3 84 in UTF-8 and prints as "c384", while a
        // signed char would be widened to "ffffffc3".
        for (unsigned char b : source) std::printf("%02x", b);
        std::printf(" %s\n", tolvane::Utf16ToUtf8(info->BugIDStr()).c_str());
    }
    // env is a local object, so its pointer is withdrawn before main ends.
    SetExceptionInfoEnvironment(nullptr);
    return 0;
}
