/*
 * Checks how symbol names are cut into class and method, and joined again. ParseClassName takes
 * the unit and the raw name, returns the method and writes the class to its last argument;
 * ExtractClassName and ExtractMethodName must give the same two parts but take the name first.
 * SplitClassAndMethod only splits and leaves the spelling alone. Whether a name equal to its unit
 * means the unit's initialization depends on the kind of source, which SourceHasUnitInitialization
 * tells from the file name.
 */
#include <gtest/gtest.h>

#include "ECallStackNames.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

TEST(CallStackNames, NamesSplitIntoClassAndMethod) {
    struct Case {
        const char16_t* Unit;
        const char16_t* Name;
        const char16_t* Class;
        const char16_t* Method;
    };
    // The unit prefix goes first, then "::" turns into dots and the last dot outside brackets
    // splits: "ns::Widget::Widget" gives class "ns.Widget", and the method, equal to the class's
    // last part, becomes "Create". A "~" before that name gives "Destroy". In "TFoo.o" the method
    // matches just the end of "TFoo", so it stays.
    const Case cases[] = {
        {u"Unit1", u"Unit1.TForm1.Button1Click", u"TForm1", u"Button1Click"},
        {u"unit1", u"UNIT1.TForm1.Button1Click", u"TForm1", u"Button1Click"},  // unit prefix ignores case
        {u"Unit1", u"Unit1.TForm1.~TForm1", u"TForm1", u"Destroy"},
        {u"", u"ns::Widget::Widget", u"ns.Widget", u"Create"},
        {u"", u"ns::C<a::b>::m", u"ns.C<a.b>", u"m"},                      // dots inside <> do not split
        {u"", u"Gen<x.y, z.w >.Run", u"Gen<x.y,z.w>", u"Run"},
        {u"", u"f(a.b)", u"", u"f(a.b)"},
        {u"", u"TFoo.o", u"TFoo", u"o"},                                     // a tail part is no constructor
        {u"Unit1", u"Unit1", u"", u"Initialization"},
        {u"Unit1", u"unit1", u"", u"Initialization"},
        {u"", u"", u"", u"?"},
        {u"", u".", u"", u"?"},
        {u"", u"..", u"", u"?"},
        {u"", u".TFoo", u"TFoo", u""},
        {u"", u"TFoo.", u"TFoo", u""},
        {u"", u"@Sys@Init", u"", u"_Sys_Init"},
        {u"", u"main", u"", u"main"},
        {u"Unit1", u"Unit1.  spaced ", u"", u"spaced"},
        // A namespace goes with the class: the split is at the last dot.
        {u"ClientServer", u"tolvane.converter.TClientServer.AcceptLoop", u"tolvane.converter.TClientServer",
         u"AcceptLoop"},
        {u"ClientServer", u"tolvane::converter::TClientServer::AcceptLoop", u"tolvane.converter.TClientServer",
         u"AcceptLoop"},
        {u"Classes", u"tolvane::TThread::Synchronize", u"tolvane.TThread", u"Synchronize"},
        {u"Classes", u"tolvane::CheckSynchronize", u"tolvane", u"CheckSynchronize"},
    };
    for (const Case& c : cases) {
        // A leftover value proves that the class is cleared for names that have none.
        std::u16string cls = u"stale";
        const std::u16string method = ParseClassName(c.Unit, c.Name, cls);
        EXPECT_EQ(Utf16ToUtf8(cls), Utf16ToUtf8(c.Class)) << Utf16ToUtf8(c.Name);
        EXPECT_EQ(Utf16ToUtf8(method), Utf16ToUtf8(c.Method)) << Utf16ToUtf8(c.Name);
        EXPECT_EQ(ExtractClassName(c.Name, c.Unit), cls);
        EXPECT_EQ(ExtractMethodName(c.Name, c.Unit), method);
    }
}

TEST(CallStackNames, TheClassEndsAtTheLastDotOutsideBrackets) {
    struct Case {
        const char16_t* Name;
        const char16_t* Class;
        const char16_t* Method;
    };
    // Round and curly brackets protect their dots just as angle ones do. Outer spaces go, those
    // inside the class stay. "ns.C." is returned whole here, whereas ParseClassName makes a class
    // and an empty method of "TFoo.".
    const Case cases[] = {
        {u"tolvane.converter.TClientServer.AcceptLoop", u"tolvane.converter.TClientServer", u"AcceptLoop"},
        {u"TForm1.Button1Click", u"TForm1", u"Button1Click"},
        {u" ns . C . m ", u"ns . C", u"m"},
        {u"ns.C<a.b>.m", u"ns.C<a.b>", u"m"},
        {u"ns.f(a.b)", u"ns", u"f(a.b)"},
        {u"ns.T{x.y}", u"ns", u"T{x.y}"},
        {u"main", u"", u"main"},
        {u"ns.C.", u"", u"ns.C."},  // nothing after the dot: no split
        {u"", u"", u""},
    };
    for (const Case& c : cases) {
        std::u16string cls = u"stale";
        const std::u16string method = SplitClassAndMethod(c.Name, cls);
        EXPECT_EQ(Utf16ToUtf8(cls), Utf16ToUtf8(c.Class)) << Utf16ToUtf8(c.Name);
        EXPECT_EQ(Utf16ToUtf8(method), Utf16ToUtf8(c.Method)) << Utf16ToUtf8(c.Name);
    }
}

// Only a unit that can have an initialization has one: a C function named
// like its file is that function.
TEST(CallStackNames, OnlyPascalUnitsHaveAnInitialization) {
    const struct {
        std::u16string_view source;
        bool initialization;
    } cases[] = {
        {u"Unit1.pas", true},      {u"C:\\src\\UNIT1.PAS", true}, {u"Midlark.dpr", true},
        {u"Tolvane.dpk", true},    {u"", true},                     {u"Unit1", true},
        {u"feclearexcept.c", false}, {u"/mingw/crt/_chsize_s.c", false}, {u"x.cpp", false},
        {u"x.h", false},           {u"dir.pas/x.c", false},         {u"x.S", false},
    };
    for (const auto& c : cases) {
        const std::string name(c.source.begin(), c.source.end());
        EXPECT_EQ(SourceHasUnitInitialization(c.source), c.initialization) << name;
        std::u16string className;
        // With false the name stays an ordinary method; the calls in the first test leave the
        // argument out and get "Initialization".
        EXPECT_EQ(ParseClassName(u"unit", u"unit", className, SourceHasUnitInitialization(c.source)),
                  c.initialization ? u"Initialization" : u"unit")
            << name;
    }
}

TEST(CallStackNames, ComposeJoinsClassAndMethod) {
    // Without a class there must be no leading dot.
    EXPECT_EQ(ComposeName(u"TForm1", u"Click"), u"TForm1.Click");
    EXPECT_EQ(ComposeName(u"", u"main"), u"main");
}

}  // namespace
}  // namespace tolvane::errorreport
