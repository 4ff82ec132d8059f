// The symbol unmangling: classification of export names, the unit and
// routine each kind of name gives, the known-namespace table and its
// lookup, and exception reporting switched off around every call.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DemangleItanium.h"
#include "EUnmangling.h"
#include "EBase.h"
#include "HandlingOffScope.h"
#include "KnownNamespaces.h"
#include "UnicodeText.h"

using namespace tolvane::environment;
using tolvane::Utf16ToUtf8;

namespace {

// A stand-in for the platform's undecorator: a few known names.
std::u16string lastUndecoratedName;
// Like the name above it, this keeps the arguments of the latest call, for the test that checks
// what the undecorator is given.
std::uint32_t lastUndecorateFlags = 0;
bool FakeUndecorator(std::u16string_view name, std::u16string& result, std::uint32_t flags) {
    static const std::map<std::u16string, std::u16string> known = {
        {u"?method@Class@ns@@QEAAXXZ", u"ns::Class::method"},
        {u"?x@@3HA", u"x"},
        {u"?g@@YAXXZ", u"::g"},
        {u"?t@@YAXXZ", u" A::b "},
        {u"?o@@YAXXZ", u"A::operator<<"},
    };
    // Recorded before the lookup, so a call with an unknown name leaves its trace as well.
    lastUndecoratedName = name;
    lastUndecorateFlags = flags;
    const auto it = known.find(std::u16string(name));
    if (it == known.end()) {
        result.clear();
        return false;
    }
    result = it->second;
    return true;
}

// One row of the table test. A routine of nullptr stands for the mangled name with its blanks
// trimmed, which saves repeating a long input as its own result.
struct TCase {
    std::u16string mangled;
    const char16_t* unit;
    const char16_t* routine;
};

TEST(UnmangleName, EveryKindOfNameGivesItsUnitAndRoutine) {
    const TCase cases[] = {
        // Plain names come back trimmed.
        {u"GetProcAddress", u"", u"GetProcAddress"},
        {u"  \tPlain Name \r\n", u"", u"Plain Name"},
        {u"", u"", u""},
        {u"#x", u"", u"#x"},
        {u"1abc", u"", u"1abc"},
        // Itanium names: only "_Z" with a digit 1..9 third or fourth, longer
        // than four characters; the demangler's output keeps its "::".
        {u"_ZN3foo3barE", u"", u"foo::bar"},
        {u" _ZN3foo3barE ", u"", u"foo::bar"},
        {u"_Z3foov", u"", u"foo"},
        {u"_Z1ab", u"", u"a"},
        {u"_Z1a", u"", u"_Z1a"},
        {u"_ZN0a", u"", u"_ZN0a"},
        {u"_ZNK3foo3barEv", u"", u"_ZNK3foo3barEv"},
        {u"_ZSt4swap", u"", u"_ZSt4swap"},
        {u"_ZZ3foovE1a", u"", u"_ZZ3foovE1a"},  // accepted as Itanium, nothing demangled
        {u" _ZZ3foovE1a", u"", u" _ZZ3foovE1a"},
        {u"_ZN3foo3barE.isra.0", u"", u"foo::bar"},
        // Microsoft names through the undecorator; "::" become "." and the
        // first "." from the second character on splits off the unit.
        {u"?method@Class@ns@@QEAAXXZ", u"ns", u"Class.method"},
        {u"?x@@3HA", u"", u"x"},
        {u"?g@@YAXXZ", u"", u".g"},
        {u"?t@@YAXXZ", u"A", u"b"},
        {u"?o@@YAXXZ", u"A", u"operator<<"},
        {u" ?unknown@@YAXXZ", u"", u" ?unknown@@YAXXZ"},
        // C++Builder names: qualifier and last component, split at a known
        // namespace or after the qualifier's first or second component.
        {u"@Vcl@Forms@TCustomForm@Show$qqrv", u"Vcl.Forms", u"TCustomForm.Show"},
        {u"@A@B@C@m$qv", u"A.B", u"C.m"},
        {u"@A@B@m$qv", u"A", u"B.m"},
        {u"@Fmx@Platform@Mac@TPlatformCocoa@Run$qqrv", u"Fmx.Platform", u"Mac.TPlatformCocoa.Run"},
        {u"@Fmx@Context@Mac@Glsl@TShader@Bind$qqrv", u"Fmx.Context.Mac.Glsl", u"TShader.Bind"},
        {u"@System@Classes@TList@Add$qqrpv", u"System.Classes", u"TList.Add"},
        {u"@Classes@TList@Add$qqrpv", u"Classes", u"TList.Add"},
        {u"@Unit1@TFoo@$bctr$qqrp18Classes@TComponent", u"Unit1", u"TFoo.TFoo.Create"},
        {u"@Unit1@TFoo@$bdtr$qqrv", u"Unit1", u"TFoo.~TFoo.Destroy"},
        {u"@TFoo@$bctr$qqrv", u"TFoo", u"TFoo.Create"},
        {u"@Foo@Bar@%TList$i%@Add$qqri", u"Foo.Bar", u"TList<int>.Add"},
        {u"@foo$qi", u"", u"foo"},
        {u"@Foo@", u"", u"Foo."},
        {u"@Foo@12", u"", u"@Foo@12"},  // "@" name "@" digits is plain
        {u"@Foo@" + std::u16string(250, u'x'), u"", nullptr},  // 255 characters: not decoded
    };
    for (const TCase& c : cases) {
        // Both outputs start with text that no row expects, so a path that forgets to set one of
        // them fails.
        std::u16string unit = u"stale", routine = u"stale";
        UnmangleName(c.mangled, unit, routine, FakeUndecorator);
        EXPECT_EQ(unit, c.unit) << Utf16ToUtf8(c.mangled);
        // The message carries the name because the rows share this one line. The nullptr row has
        // "@Foo@" and 250 more characters, 255 in all, and must come back whole.
        EXPECT_EQ(routine, c.routine ? std::u16string(c.routine) : TrimBlanks(c.mangled)) << Utf16ToUtf8(c.mangled);
    }
}

// The blanks around the name must be gone before the callback sees it: two in front and one behind
// here. The flags are compared as a whole, so an additional option would fail too.
TEST(UnmangleName, TheUndecoratorGetsTheTrimmedNameWithTheNameOnlyOption) {
    std::u16string unit, routine;
    UnmangleName(u"  ?method@Class@ns@@QEAAXXZ ", unit, routine, FakeUndecorator);
    EXPECT_EQ(lastUndecoratedName, u"?method@Class@ns@@QEAAXXZ");
    EXPECT_EQ(lastUndecorateFlags, 0x1000u);
    EXPECT_EQ(unit, u"ns");
    EXPECT_EQ(routine, u"Class.method");
}

// A null undecorator is allowed. The name then returns with its blanks, unlike a plain name, which
// is trimmed: " ?x@@3HA\t" keeps both its space and its tab.
TEST(UnmangleName, WithoutAnUndecoratorMicrosoftNamesComeBackUnchanged) {
    for (const std::u16string name : {u"?method@Class@ns@@QEAAXXZ", u" ?x@@3HA\t"}) {
        std::u16string unit = u"stale", routine;
        UnmangleName(name, unit, routine, nullptr);
        EXPECT_EQ(unit, u"");
        EXPECT_EQ(routine, name);
    }
}

// Takes the table apart entry by entry, then compares totals. A new or removed namespace has to be
// carried into the counts below.
TEST(KnownNamespaces, TheTableHasTheCatalogueShape) {
    std::map<std::u16string_view, int> byFirst;
    std::set<std::u16string_view> distinct;
    int fourDeep = 0;
    for (const std::u16string_view entry : kKnownNamespaces) {
        SCOPED_TRACE(Utf16ToUtf8(entry));
        distinct.insert(entry);
        // An ASSERT, because the loop below needs the closing "::". Without it find would return
        // npos, npos + 2 would wrap round to 1, and the loop would start again without end.
        ASSERT_TRUE(entry.ends_with(u"::"));
        for (char16_t c : entry) EXPECT_TRUE((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u':' || c == u'_');
        std::vector<std::u16string_view> components;
        // For "vcl::forms::" the first pass finds "::" at 3 and goes on from 5, the second finds
        // it at 10 and goes on from 12, the length of the entry, which ends the loop.
        for (std::size_t from = 0; from < entry.size();) {
            const std::size_t to = entry.find(u"::", from);
            components.push_back(entry.substr(from, to - from));
            EXPECT_FALSE(components.back().empty());
            from = to + 2;
        }
        EXPECT_GE(components.size(), 2u);
        EXPECT_LE(components.size(), 4u);
        if (components.size() == 4) ++fourDeep;
        ++byFirst[components.front()];
    }
    // The counts by first component also add up to 681, but they include repeated entries while
    // the set does not. Both can hold together only if no entry occurs twice.
    EXPECT_EQ(distinct.size(), 681u);
    EXPECT_EQ(fourDeep, 1);
    const std::map<std::u16string_view, int> expected = {
        {u"data", 125}, {u"vcl", 110},     {u"winapi", 95}, {u"system", 82}, {u"fmx", 63},
        {u"datasnap", 50}, {u"posix", 47}, {u"soap", 42},   {u"xml", 23},    {u"web", 21},
        {u"macapi", 17}, {u"bde", 4},      {u"generics", 2},
    };
    // Comparing whole maps also catches a first component that is not listed, such as a misspelt
    // one.
    EXPECT_EQ(byFirst, expected);
    for (const std::u16string_view row :
         {u"system::classes::", u"system::sysutils::", u"system::generics::collections::", u"vcl::forms::",
          u"vcl::controls::", u"winapi::windows::", u"data::db::", u"fmx::context::mac::glsl::"})
        EXPECT_TRUE(distinct.contains(row)) << Utf16ToUtf8(row);

    // Eight longer paths stand after a shorter one they begin, and are never matched.
    std::vector<std::pair<std::u16string_view, std::u16string_view>> shadowed;
    // Each pair is tested in table order only, the earlier entry as the beginning of the later.
    // Because entries end in "::", such a match covers whole components: "fmx::platform::" begins
    // "fmx::platform::mac::".
    for (std::size_t i = 0; i < kKnownNamespaces.size(); ++i)
        for (std::size_t j = i + 1; j < kKnownNamespaces.size(); ++j)
            if (kKnownNamespaces[j].starts_with(kKnownNamespaces[i]))
                shadowed.emplace_back(kKnownNamespaces[i], kKnownNamespaces[j]);
    // Counts pairs, so a path standing after two shorter ones that begin it would count twice.
    EXPECT_EQ(shadowed.size(), 8u);
    const auto has = [&](std::u16string_view shorter, std::u16string_view longer) {
        return std::find(shadowed.begin(), shadowed.end(), std::pair{shorter, longer}) != shadowed.end();
    };
    EXPECT_TRUE(has(u"fmx::platform::", u"fmx::platform::mac::"));
    EXPECT_TRUE(has(u"fmx::platform::", u"fmx::platform::win::"));
}

// Letter case is ignored when matching, but the results keep the spelling of the text, and the
// namespace loses its closing "::". Order in the table matters: "Fmx::Context::Mac::Glsl::X" must
// split after Glsl although "fmx::context::mac::" fits it too, so the longer entry has to come
// first.
TEST(KnownNamespaces, TheFirstEntryThatFitsSplitsTheText) {
    const struct {
        const char16_t* text;
        const char16_t* nameSpace;  // nullptr: no entry fits
        const char16_t* rest;
    } cases[] = {
        {u"System::Classes::TList.Add", u"System::Classes", u"TList.Add"},
        {u"VCL::FORMS::TForm", u"VCL::FORMS", u"TForm"},
        {u"fmx::platform::mac::TCocoa", u"fmx::platform", u"mac::TCocoa"},
        {u"Fmx::Platform::Win::TWin", u"Fmx::Platform", u"Win::TWin"},
        {u"Fmx::Context::Mac::Glsl::X", u"Fmx::Context::Mac::Glsl", u"X"},
        {u"Fmx::Context::Mac::X", u"Fmx::Context::Mac", u"X"},
        {u"System::Generics::Collections::TList<int>", u"System::Generics::Collections", u"TList<int>"},
        {u"Generics::Defaults::x", u"Generics::Defaults", u"x"},
        {u"data::db::", nullptr, nullptr},  // the text must be longer than the entry
        {u"data::db:::", u"data::db", u":"},
        {u"System::ClassesX::TList", nullptr, nullptr},
        {u"System::Classes.TList", nullptr, nullptr},
        {u"System::TObject", nullptr, nullptr},  // no entry of one component
        {u"Vcl", nullptr, nullptr},
        {u"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // When no entry fits, the function must return false and leave both outputs alone; the
        // preset text shows whether it did.
        std::u16string nameSpace = u"untouched", rest = u"untouched";
        const bool split = SplitKnownNamespace(c.text, nameSpace, rest);
        EXPECT_EQ(split, c.nameSpace != nullptr) << Utf16ToUtf8(c.text);
        EXPECT_EQ(nameSpace, c.nameSpace ? c.nameSpace : u"untouched") << Utf16ToUtf8(c.text);
        EXPECT_EQ(rest, c.rest ? c.rest : u"untouched") << Utf16ToUtf8(c.text);
    }
}

// The foundation's per-thread handling state, with the thread tracking's
// two hooks played by a recording fake: the scopes reach it through the
// foundation's pair, always for the calling thread (ThreadID 0).
class HandlingGate : public ::testing::Test {
protected:
    // The hooks are plain functions without an object, so what they share is static. This flag
    // plays the reporting state of the one thread the tests use.
    static inline bool active = true;
    // Every write to the state in order, so a test can tell one off-and-on pair from several, or
    // from none.
    static inline std::vector<bool> sets;
    static inline std::vector<bool> seenByUndecorator;
    static inline std::vector<std::uint32_t> threadIds;

    static bool IsActive(std::uint32_t threadId) {
        threadIds.push_back(threadId);
        return active;
    }
    static void SetActive(std::uint32_t threadId, bool a) {
        threadIds.push_back(threadId);
        active = a;
        sets.push_back(a);
    }
    // Notes whether reporting was on at the moment of the call, which the state before and after
    // cannot show. It accepts any name.
    static bool Undecorator(std::u16string_view, std::u16string& result, std::uint32_t) {
        seenByUndecorator.push_back(active);
        result = u"A::b";
        return true;
    }

    // The static members outlive each test, so they are reset here, before the hooks can add to
    // them.
    void SetUp() override {
        active = true;
        sets.clear();
        seenByUndecorator.clear();
        threadIds.clear();
        tolvane::errorreport::IsActiveInThreadHook = IsActive;
        tolvane::errorreport::SetStateInThreadHook = SetActive;
    }
    // The hooks are global and are taken out again, so that tests outside this fixture do not run
    // through the fake.
    void TearDown() override {
        tolvane::errorreport::IsActiveInThreadHook = nullptr;
        tolvane::errorreport::SetStateInThreadHook = nullptr;
        // Compares with a list of as many zeros, so one call for another thread ID fails the test
        // that made it. A test without calls passes.
        EXPECT_EQ(threadIds, std::vector<std::uint32_t>(threadIds.size(), 0u));
    }
};

TEST_F(HandlingGate, ReportingIsOffAroundEveryCallAndBackAfterwards) {
    const std::u16string names[] = {
        u"?b@A@@YAXXZ",                         // the undecorator
        u"_ZN3foo3barE", u"_Z1a" + std::u16string(30000, u'Z'),  // the Itanium demangler, also failing
        u"@A@B@$bzzz$qv",                       // a C++Builder name that stops on a broken rule
        u"@" + std::u16string(300, u'x'),       // one the C++Builder unmangler refuses
        u"plain",
    };
    for (const std::u16string& name : names) {
        // Cleared for each name, so the expected pair belongs to this call alone. Plain and
        // refused names must give the pair as well.
        sets.clear();
        std::u16string unit, routine;
        UnmangleName(name, unit, routine, Undecorator);
        // Only the first 20 characters go into the message, since one of the names has 30,004.
        EXPECT_EQ(sets, (std::vector<bool>{false, true})) << Utf16ToUtf8(name.substr(0, 20));
        EXPECT_TRUE(active);
    }
    // Of all the names only the first, the Microsoft one, may reach the undecorator, and reporting
    // must be off while it runs.
    EXPECT_EQ(seenByUndecorator, std::vector<bool>{false});

    // DemangleItanium is also called directly and has to switch reporting off by itself, whether
    // the name can be decoded or not.
    for (const std::u16string name : {u"_ZN3foo3barE", u"_Zjunk"}) {
        sets.clear();
        std::u16string result;
        DemangleItanium(name, result);
        EXPECT_EQ(sets, (std::vector<bool>{false, true}));
    }
}

// A scope that finds reporting off must not write the state at all. If it switched it on at its
// end, an inner scope would undo the outer one while that is still open.
TEST_F(HandlingGate, ReportingAlreadyOffIsLeftOff) {
    active = false;
    std::u16string unit, routine;
    UnmangleName(u"?b@A@@YAXXZ", unit, routine, Undecorator);
    EXPECT_TRUE(sets.empty());
    EXPECT_FALSE(active);
}

// The restoring is left to the scope's destructor, which runs as the exception unwinds the block.
// The check inside the block shows that reporting really was off before the throw.
TEST_F(HandlingGate, AnExceptionLeavingTheScopeSwitchesReportingBackOn) {
    EXPECT_THROW(
        {
            const THandlingOffScope off;
            EXPECT_FALSE(active);
            throw std::runtime_error("inside a decoder");
        },
        std::runtime_error);
    EXPECT_TRUE(active);
    EXPECT_EQ(sets, (std::vector<bool>{false, true}));
}

}  // namespace
