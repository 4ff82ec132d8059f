// The low-level text helpers: command lines split by the runtime's rules,
// the "--el_" switches, collapsed control characters, ASCII upper case and
// the data signature and version checks.
#include <gtest/gtest.h>

#include "ELowLevelText.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;
using tolvane::Utf16ToUtf8;

namespace {

// Each parameter gets its own brackets, so an empty one still shows and a blank inside one is no
// separator: "p", "" and "x" give "[p][][x]", and no parameters give "".
std::string Joined(const std::vector<std::u16string>& parts) {
    std::string text;
    for (const auto& p : parts) text += "[" + Utf16ToUtf8(p) + "]";
    return text;
}

TEST(SplitCommandLine, BlanksSeparateQuotesToggleAndVanishBackslashesStay) {
    const struct {
        const char16_t* Line;
        const char* Parameters;
    } cases[] = {
        {u"prog.exe a b", "[prog.exe][a][b]"},
        {u"  prog\t\ta \r\n b  ", "[prog][a][b]"},                       // every character up to #32 separates
        {u"\"C:\\Program Files\\p.exe\" x", "[C:\\Program Files\\p.exe][x]"},
        {u"p a\"b c\"d", "[p][ab cd]"},                                   // quotes inside a parameter
        {u"p \"a\\\"b c\"", "[p][a\\b][c]"},                             // a backslash escapes nothing
        {u"p \"unclosed rest", "[p][unclosed rest]"},
        {u"p \"\" x", "[p][][x]"},
        {u"p\x01q", "[p][q]"},
        {u"", ""},
        {u"   ", ""},
    };
    // Joined returns a std::string, so this compares contents although Parameters is a plain
    // pointer.
    for (const auto& c : cases) EXPECT_EQ(Joined(SplitCommandLine(c.Line)), c.Parameters) << Utf16ToUtf8(c.Line);
}

TEST(HasSwitch, ThePrefixIsExactAndTheNameIsComparedInAsciiUpperCase) {
    const struct {
        const char16_t* Line;
        bool Found;
    } cases[] = {
        {u"p --el_UnicodeOutput", true},
        {u"p --el_unicodeoutput", true},
        {u"p --el_UNICODEOUTPUT x", true},
        {u"p x \"--el_Unicode\"Output", true},     // quotes vanish
        {u"p --EL_unicodeoutput", false},          // the prefix in capitals
        {u"p --El_UnicodeOutput", false},
        {u"p -el_UnicodeOutput", false},
        {u"p --el_UnicodeOutputX", false},
        {u"p --el_Unicode", false},
        {u"p \"--el_Unicode Output\"", false},
        {u"--el_UnicodeOutput", false},             // the program itself is no parameter
        {u"p", false},
        {u"", false},
    };
    // Whole parameters are matched: "--el_Unicode"Output loses its quotes and becomes the switch,
    // while "--el_Unicode Output" keeps its blank and fails.
    for (const auto& c : cases) EXPECT_EQ(HasSwitchIn(c.Line, u"UnicodeOutput"), c.Found) << Utf16ToUtf8(c.Line);
    EXPECT_TRUE(HasSwitchIn(u"p --el_straße", u"STRAßE"));   // only a..z change
    // The ß is never expanded to SS, so STRASSE and STRAßE stay different.
    EXPECT_FALSE(HasSwitchIn(u"p --el_STRASSE", u"straße"));
}

TEST(TextHelpers, CollapseControlCharactersAndUpperCaseAscii) {
    // The literal is split after \x01 because a hex escape takes every hex digit that follows:
    // \x01c would be the single character 0x1C.
    EXPECT_EQ(CollapseControlChars(u"a\r\n\tb\x01" u"c\x1F\x1F"), u"a b c ");
    EXPECT_EQ(CollapseControlChars(u"\n\nx  y"), u" x  y");   // blanks themselves stay
    EXPECT_EQ(CollapseControlChars(u""), u"");
    // The characters { and ` stand right after z and right before a in ASCII, so a range one too
    // wide would change them.
    EXPECT_EQ(UpperCaseAscii(u"abz{`AZ09 äéß"), u"ABZ{`AZ09 äéß");
}

TEST(DataChecks, KnownSignaturesAndOldVersionWords) {
    EXPECT_TRUE(IsKnownDataMagic(0x000FAB10));
    EXPECT_TRUE(IsKnownDataMagic(0x100FAB10));
    EXPECT_TRUE(IsKnownDataMagic(0x700FAB10));
    // The top digit counts too: 0, 1 and 7 pass, 2 does not.
    EXPECT_FALSE(IsKnownDataMagic(0x200FAB10));
    EXPECT_FALSE(IsKnownDataMagic(0x000FAB11));
    // The rule is 6000 plus the last digit, not times ten: 601 gives 6001. 599 and 603 lie just
    // outside the range, and 6001 shows that a second pass changes nothing.
    const std::pair<std::uint16_t, std::uint16_t> versions[] = {
        {600, 6000}, {601, 6001}, {602, 6002}, {599, 599}, {603, 603}, {6001, 6001}, {700, 700}};
    for (auto [in, out] : versions) {
        // The call changes its argument in place; the copy keeps the input for the failure
        // message.
        std::uint16_t v = in;
        NormalizeVersionNumber(v);
        EXPECT_EQ(v, out) << in;
    }
}

}  // namespace
