// The Itanium demangler: the forms it accepts, what each writes, how the
// result is judged, and the bounds on its work.
#include <gtest/gtest.h>

#include <string>

#include "DemangleItanium.h"

using namespace tolvane::environment;

namespace {

struct TItaniumCase {
    const char16_t* mangled;
    bool accepted;
    const char16_t* output;
};

void CheckItanium(const TItaniumCase& c) {
    std::u16string result = u"stale";
    const bool accepted = DemangleItanium(c.mangled, result);
    EXPECT_EQ(accepted, c.accepted) << std::string(std::u16string_view(c.mangled).begin(), std::u16string_view(c.mangled).end());
    EXPECT_EQ(result, c.output) << std::string(std::u16string_view(c.mangled).begin(), std::u16string_view(c.mangled).end());
}

TEST(DemangleItanium, EveryAcceptedFormWritesItsQualifiedName) {
    const TItaniumCase cases[] = {
        // A function: its name is written, the parameter types stop the parse.
        {u"_Z3foov", false, u"foo"},
        {u"_ZN3foo3barE", true, u"foo::bar"},
        {u"_ZN3fooE", true, u"foo"},
        {u"_ZNrVK3foo3barE", true, u"foo::bar"},
        {u"_ZN3fooC1Ev", false, u"foo::foo"},
        {u"_ZN3fooC3Ev", false, u"foo::foo"},
        {u"_ZN3fooD2Ev", false, u"foo::~foo"},
        {u"_ZN3fooD0Ev", false, u"foo::~foo"},
        {u"_ZN12_GLOBAL__N_13barE", true, u"(anonymous namespace)::bar"},
        {u"_ZN11_GLOBAL__N_3barE", true, u"_GLOBAL__N_::bar"},  // 11 characters: a plain name
        {u"_ZSt4swap", true, u"std::swap"},
        {u"_ZL3foo", true, u"foo"},
        {u"_ZL3foo_12", true, u"foo"},
        {u"_ZN1Av13abcE", true, u"A::abc"},  // a vendor operator writes its name only
        // Substitutions and template parameters stand as "?".
        {u"_ZNS_3fooE", true, u"?::foo"},
        {u"_ZNS0_3fooE", true, u"?::foo"},
        {u"_ZNSZ9_3fooE", true, u"?::foo"},
        {u"_ZNT_3fooE", true, u"?::foo"},
        {u"_ZNT1_3fooE", true, u"?::foo"},
        // Standard substitutions write "std", "::" and their text.
        {u"_ZNSt3fooE", true, u"std::foo"},
        {u"_ZNSsC1Ev", false, u"std::string::string"},
        {u"_ZNSaIXadL_Z1bEEEC2Ev", false, u"std::allocator<>::allocator"},
        {u"_ZNSbD1Ev", false, u"std::basic_string::~basic_string"},
        {u"_ZNSi3getEv", false, u"std::istream::get"},
        {u"_ZNSo5flushEv", false, u"std::ostream::flush"},
        {u"_ZNSdD0Ev", false, u"std::iostream::~iostream"},
        {u"_ZNKSt9exception4whatEv", false, u"std::exception::what"},
        {u"_ZNSt6locale5facetD1Ev", false, u"std::locale::facet::~facet"},
        // Template arguments: only expressions and mangled names are read;
        // a type fails the whole name.
        {u"_ZN3fooIiE3barE", false, u""},
        {u"_ZN1aIXadL_Z1bEEE1cEv", false, u"a<>::c"},
        {u"_ZN3fooIXadL_Z1bEEEE", true, u"foo<>"},  // the "::" before the failed component is taken back
        {u"_ZN3fooIXadL_Z1bEEE3barE", true, u"foo<>::bar"},
        {u"_ZN3fooIJEE", false, u""},                       // no argument at all
        {u"_ZN3fooIIXadL_Z1bEEEE3barE", true, u"foo<>::bar"},  // an argument pack
        {u"_ZN3fooILZ1bEEE", true, u"foo<>"},
        {u"_ZN3fooIXT_EEE", true, u"foo<>"},
        {u"_ZN3fooIXngT_EEE", true, u"foo<>"},
        {u"_ZN3fooIXplT_T0_EEE", true, u"foo<>"},
        {u"_ZN3fooIXquT_T0_T1_EEE", true, u"foo<>"},
        {u"_ZN1AltIXadL_Z1bEEEEv", false, u"A::operator< <>"},  // a blank keeps "<" and "<>" apart
        {u"_ZN1AlsIXadL_Z1bEEEEv", false, u"A::operator<< <>"},
        {u"_Z3fooIXadL_Z1bEEEv", false, u"foo<>"},
        // Local names: the function, "::", the entity; "Es" a string literal.
        {u"_ZZN1a1bEE1c", true, u"a::b::c"},
        {u"_ZZN1a1bEE1c_0", true, u"a::b::c"},
        {u"_ZZN1a1bEEs", true, u"a::b"},
        {u"_ZZN1a1bEEs_3", true, u"a::b"},
        {u"_ZZ3foovE1a", false, u""},  // the function's parameters fail the local name
        // Special names give the inner name, without words.
        {u"_ZThn8_N3foo3barEv", false, u"foo::bar"},
        {u"_ZTv0_n24_N3foo3barEv", false, u"foo::bar"},
        {u"_ZTch8_v0_n12_N3foo3barEv", false, u"foo::bar"},
        {u"_ZThhn8_N3foo3barEv", false, u"foo::bar"},
        {u"_ZGVN3foo3barE", true, u"foo::bar"},
        {u"_ZGR3foo", true, u"foo"},
        {u"_ZGA3foo", true, u"foo"},
        {u"_ZTV3foo", false, u""},
        {u"_ZTI3foo", false, u""},
        {u"_ZTS3foo", false, u""},
        {u"_ZTT3foo", false, u""},
        {u"_ZTC3foo0_3bar", false, u""},
        {u"_ZTF3foo", false, u""},
        {u"_ZN3foocvPcEv", false, u""},  // a conversion operator needs a type
        // What may follow the name.
        {u"_ZN3foo3barE.isra.0", true, u"foo::bar"},
        {u"_ZN3foo3barE.constprop.0.isra.12", true, u"foo::bar"},
        {u"_ZN3foo3barE.cold", false, u"foo::bar"},
        {u"_ZN3foo3barE.lto_priv.0", false, u"foo::bar"},
        {u"_ZN3foo3barE.isra.", false, u"foo::bar"},
        {u"_ZN3foo3barE@@VER", true, u"foo::bar@@VER"},
        {u"_ZN3foo3barE@plt", true, u"foo::bar@plt"},
        {u"_ZN3foo3barEv@@GLIBCXX_3.4", false, u"foo::bar"},
        // Broken names.
        {u"", false, u""},
        {u"_Z", false, u""},
        {u"_X3foo", false, u""},
        {u"_ZN3foo", false, u""},
        {u"_ZN10abcE", false, u""},  // the length runs past the end
        {u"_ZN99999999999999999999999999999999abcE", false, u""},
        {u"_ZN3fooC4Ev", false, u""},
        {u"_ZNT3fooE", false, u""},
        {u"_ZNS3fooE", false, u""},
        {u"_ZN1AxyE", false, u""},  // not an operator code
    };
    for (const TItaniumCase& c : cases) CheckItanium(c);
}

TEST(DemangleItanium, EveryOperatorCodeHasItsText) {
    // The two-letter codes of the Itanium C++ ABI; words take a blank.
    const struct {
        const char16_t* code;
        const char16_t* text;
    } operators[] = {
        {u"nw", u"operator new"}, {u"na", u"operator new[]"}, {u"dl", u"operator delete"},
        {u"da", u"operator delete[]"}, {u"ps", u"operator+"}, {u"ng", u"operator-"}, {u"ad", u"operator&"},
        {u"de", u"operator*"}, {u"co", u"operator~"}, {u"pl", u"operator+"}, {u"mi", u"operator-"},
        {u"ml", u"operator*"}, {u"dv", u"operator/"}, {u"rm", u"operator%"}, {u"an", u"operator&"},
        {u"or", u"operator|"}, {u"eo", u"operator^"}, {u"aS", u"operator="}, {u"pL", u"operator+="},
        {u"mI", u"operator-="}, {u"mL", u"operator*="}, {u"dV", u"operator/="}, {u"rM", u"operator%="},
        {u"aN", u"operator&="}, {u"oR", u"operator|="}, {u"eO", u"operator^="}, {u"ls", u"operator<<"},
        {u"rs", u"operator>>"}, {u"lS", u"operator<<="}, {u"rS", u"operator>>="}, {u"eq", u"operator=="},
        {u"ne", u"operator!="}, {u"lt", u"operator<"}, {u"gt", u"operator>"}, {u"le", u"operator<="},
        {u"ge", u"operator>="}, {u"nt", u"operator!"}, {u"aa", u"operator&&"}, {u"oo", u"operator||"},
        {u"pp", u"operator++"}, {u"mm", u"operator--"}, {u"cm", u"operator,"}, {u"pm", u"operator->*"},
        {u"pt", u"operator->"}, {u"cl", u"operator()"}, {u"ix", u"operator[]"}, {u"qu", u"operator?"},
        {u"st", u"operator sizeof"}, {u"sz", u"operator sizeof"},
    };
    EXPECT_EQ(std::size(operators), 49u);
    for (const auto& op : operators) {
        const std::u16string mangled = std::u16string(u"_ZN3foo") + op.code + u"ERKS_";
        std::u16string result;
        EXPECT_FALSE(DemangleItanium(mangled, result));
        EXPECT_EQ(result, u"foo::" + std::u16string(op.text)) << std::string(mangled.begin(), mangled.end());
    }
}

TEST(DemangleItanium, TheNameEndsAtItsFirstZeroCharacter) {
    std::u16string result;
    EXPECT_TRUE(DemangleItanium(std::u16string(u"_ZN3foo3barE\0junk", 17), result));
    EXPECT_EQ(result, u"foo::bar");
    EXPECT_FALSE(DemangleItanium(std::u16string(u"_ZN3foo\0" u"3barE", 13), result));
    EXPECT_EQ(result, u"");
}

TEST(DemangleItanium, NestedLocalNamesEndWithinTheBudget) {
    // 20 local names of functions with parameters: every one fails, and the
    // parse must not try the alternatives of each level again for each of
    // the levels around it.
    std::u16string mangled = u"_Z";
    mangled += std::u16string(20, u'Z') + u"1av";
    for (int i = 0; i < 20; ++i) mangled += u"E1b";
    std::u16string result = u"stale";
    EXPECT_FALSE(DemangleItanium(mangled, result));
    EXPECT_EQ(result, u"");
}

TEST(DemangleItanium, AParseOverTheBudgetGivesNothing) {
    // Nested binary operators on one operand each: every level tries three,
    // two and one operands, so the rule entries grow as 3 to the depth.
    const auto name = [](int depth) {
        std::u16string s = u"_ZN1aIX";
        for (int i = 0; i < depth; ++i) s += u"pl";
        return s + u"L_Z1bEEE1cE";
    };
    std::u16string result;
    EXPECT_TRUE(DemangleItanium(name(3), result));
    EXPECT_EQ(result, u"a<>::c");
    result = u"stale";
    EXPECT_FALSE(DemangleItanium(name(14), result));
    EXPECT_EQ(result, u"");
}

TEST(DemangleItanium, DeepNestingGivesNothingAndLeavesTheStackAlone) {
    // Local names, template argument packs and operator expressions, each
    // nested far deeper than the depth limit.
    const struct {
        const char16_t* lead;
        const char16_t* level;
        const char16_t* tail;
    } nestings[] = {{u"_Z", u"Z", u"1a"}, {u"_ZN1aI", u"I", u""}, {u"_ZN1aIX", u"ng", u"T_"}};
    for (const auto& n : nestings) {
        std::u16string mangled = n.lead;
        for (int i = 0; i < 50000; ++i) mangled += n.level;
        mangled += n.tail;
        std::u16string result = u"stale";
        EXPECT_FALSE(DemangleItanium(mangled, result));
        EXPECT_EQ(result, u"");
    }
}

}  // namespace
