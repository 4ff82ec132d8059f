// The C++Builder unmangler: classification of every name, the C++ text of
// each code, the split into qualifier and name, and its fixed limits.
#include <gtest/gtest.h>

#include <string>

#include "UnicodeText.h"
#include "UnmangleBorland.h"

using namespace tolvane::environment;
using tolvane::Utf16ToUtf8;

namespace {

struct TResult {
    int code;
    std::u16string fullText, qualifier, name;
    TUnmangleInfo info;
};

// Runs the unmangler on texts filled with "stale", so that an expected empty text proves it was
// cleared and not merely left alone.
TResult Unmangle(std::u16string_view mangled, bool wantArguments = true) {
    TResult r;
    r.fullText = r.qualifier = r.name = u"stale";
    r.code = UnmangleBorland(mangled, r.fullText, r.qualifier, r.name, wantArguments, r.info);
    return r;
}

// The table fixes the borders between the classes. "_Z01a" counts as an Itanium name but "_Z1a" as
// a plain one, and a leading blank, digit or accented letter gives urNotUnmangled.
TEST(UnmangleBorland, EveryNameIsClassifiedByItsFirstCharacters) {
    const struct {
        const char16_t* name;
        int code;
    } cases[] = {
        {u"", urPlainName},          {u"GetTickCount", urPlainName}, {u"_start", urPlainName},
        {u"?f@@YAXXZ", urMicrosoftName}, {u"@f$qv", urUnmangled},   {u"_Z3foov", urItaniumName},
        {u"_ZN3fooE", urItaniumName}, {u"_Z01a", urItaniumName},      {u"_Z1a", urPlainName},
        {u"_ZNK3fooE", urPlainName},  {u"_Z0a1b", urPlainName},       {u"_ZN0fooE", urPlainName},
        {u"ZZ3foov", urPlainName},    {u"1abc", urNotUnmangled},      {u"#x", urNotUnmangled},
        {u"\u00e9t\u00e9", urNotUnmangled}, {u" _Z3foov", urNotUnmangled},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassifyMangledName(c.name), c.code) << Utf16ToUtf8(c.name);
    // Names that are not "@" names come back with empty texts.
    const TResult r = Unmangle(u"?f@@YAXXZ");
    EXPECT_EQ(r.code, urMicrosoftName);
    // The joined string is empty only if the three texts are, so one check covers them.
    EXPECT_EQ(r.fullText + r.qualifier + r.name, u"");
}

// One mangled name with the result expected for it. The code tells how the decoding ended and the
// kind what sort of symbol was found, so a name can be urUnmangled and still be ukNothingSpecial
// when a rule breaks halfway.
struct TBorlandCase {
    const char16_t* mangled;
    int code;
    const char16_t* fullText;
    const char16_t* qualifier;
    const char16_t* name;
    int kind;
};

void CheckBorland(const TBorlandCase& c) {
    const TResult r = Unmangle(c.mangled);
    // Puts the mangled name into the failure messages below, since the rows of a table share the
    // same lines of code.
    SCOPED_TRACE(Utf16ToUtf8(c.mangled));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.fullText, c.fullText);
    EXPECT_EQ(r.qualifier, c.qualifier);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.info.kind, c.kind);
}

// Besides the text, the rows fix where it is split. TFoo::Get gives TFoo and Get, while a longer
// path keeps the class with the name: A::B::C::m gives A::B and C::m. Calling convention, result
// type, arguments and const stay in the full text and out of the two parts.
TEST(UnmangleBorland, NamesGiveTheirTextQualifierAndName) {
    const TBorlandCase cases[] = {
        {u"@Vcl@Forms@TCustomForm@Show$qqrv", urUnmangled, u"__fastcall Vcl::Forms::TCustomForm::Show()",
         u"Vcl::Forms", u"TCustomForm.Show", ukFunction},
        {u"@A@B@C@m$qv", urUnmangled, u"A::B::C::m()", u"A::B", u"C::m", ukFunction},
        {u"@foo$qi", urUnmangled, u"foo(int)", u"", u"foo", ukFunction},
        {u"@foo$qv$i", urUnmangled, u"int foo()", u"", u"foo", ukFunction},
        {u"@TFoo@Get$xqqrv", urUnmangled, u"__fastcall TFoo::Get() const", u"TFoo", u"Get", ukFunction},
        {u"@Unit1@Counter", urUnmangled, u"Unit1::Counter", u"Unit1", u"Counter", ukData},
        {u"@Foo@", urUnmangled, u"Foo::", u"", u"Foo::", ukData},
        // Constructors and destructors end in the class name.
        {u"@TFoo@$bctr$qqrv", urUnmangled, u"__fastcall TFoo::TFoo()", u"TFoo", u"TFoo", ukConstructor},
        {u"@TFoo@$bdtr$qqrv", urUnmangled, u"__fastcall TFoo::~TFoo()", u"TFoo", u"~TFoo", ukDestructor},
        {u"@Unit1@TFoo@$bctr$qqrp18Classes@TComponent", urUnmangled,
         u"__fastcall Unit1::TFoo::TFoo(Classes::TComponent *)", u"Unit1", u"TFoo::TFoo", ukConstructor},
        {u"@$bctr$qqrv", urUnmangled, u"__fastcall unknown()", u"", u"unknown", ukConstructor},
        // Operators.
        {u"@TFoo@$oi$qqrv", urUnmangled, u"__fastcall TFoo::operator int()", u"TFoo", u"operator int",
         ukConversionOperator},
        {u"@TFoo@$o4TBar$qqrv", urUnmangled, u"__fastcall TFoo::operator TBar()", u"TFoo", u"operator TBar",
         ukConversionOperator},
        // Templates.
        {u"@%TList$i%@Add$qqri", urUnmangled, u"__fastcall TList<int>::Add(int)", u"TList<int>", u"Add", ukFunction},
        {u"@Foo@%T$v%@f", urUnmangled, u"Foo::T<void>::f", u"Foo", u"T<void>::f", ukData},
        {u"@%T$ipc%@f", urUnmangled, u"T<int, char *>::f", u"T<int, char *>", u"f", ukData},
        {u"@%T$$ii$5$%@f", urUnmangled, u"T<5>::f", u"T<5>", u"f", ukData},
        {u"@%T$$io$0$$io$1$%@f", urUnmangled, u"T<false, true>::f", u"T<false, true>", u"f", ukData},
        {u"@%T$i$Ti$%@f", urUnmangled, u"T<int, <type int>>::f", u"T<int, <type int>>", u"f", ukData},
        {u"@%T$$e1.5$$g2.5$$j3$%@f", urUnmangled, u"T<1.5, 2.5, 3>::f", u"T<1.5, 2.5, 3>", u"f", ukData},
        // The split takes a qualifier's first "::", inside template arguments too.
        {u"@%T$$mTBar$x$%@f", urUnmangled, u"T<TBar::*x>::f", u"T<TBar", u"*x>::f", ukData},
        {u"@%Set$iuc$0$iuc$255$%@f", urUnmangled, u"Set<0, 255>::f", u"Set<0, 255>", u"f", ukData},
        {u"@%DynamicArray$c%@f", urUnmangled, u"DynamicArray<...", u"", u"DynamicArray<", ukNothingSpecial},
        // Special names: the name part starts after the leading word.
        {u"@@Foo@Init$qqrv", urUnmangled, u"__linkproc__ __fastcall Foo::Init()", u"Foo", u"Init", ukFunction},
        {u"@#$cf$@Foo", urUnmangled, u"__vdflg__ Foo", u"", u"Foo", ukData},
        {u"@@$cf$@Foo", urUnmangled, u"__vdflg__ Foo", u"", u"Foo", ukData},
        {u"@$xp$4TFoo", urUnmangled, u"__tpdsc__ TFoo", u"", u"TFoo", ukTypeDescriptor},
        {u"@$xt$p4TFoo", urUnmangled, u"__tpdsc__ TFoo *", u"", u"TFoo *", ukTypeDescriptor},
        {u"@_$ECTFoo$@Bar$qv", urUnmangled, u"__ectbl__ Bar()", u"", u"Bar", ukFunction},
        {u"@_$CHX$@Bar", urUnmangled, u"__chtbl__ Bar", u"", u"Bar", ukData},
        {u"@_$DCX$@Bar", urUnmangled, u"__odtbl__ Bar", u"", u"Bar", ukData},
        {u"@_$FLX$@Bar", urUnmangled, u"__frndl__ Bar", u"", u"Bar", ukData},
        {u"@_$TLX$@Bar", urUnmangled, u"__thrwl__ Bar", u"", u"Bar", ukData},
        {u"@_$QQX$@Bar", urUnmangled, u"____ Bar", u"", u"Bar", ukData},
        {u"@$vc1$A1$2$3$", urUnmangled, u"__thunk__ [A,1,2,3]", u"", u"__thunk__ [A,1,2,3]", ukThunk},
        {u"@$dc1$B10$20$30$", urUnmangled, u"__thunk__ [B,10,20,30]", u"", u"__thunk__ [B,10,20,30]", ukDataThunk},
        {u"@$vsf", urUnmangled, u"__vdthk__", u"", u"__vdthk__", ukVirtualDestructorThunk},
        // "@" name "@" digits is a plain name; a lone "@" after the first is not.
        {u"@foo@12", urPlainName, u"", u"", u"", ukNothingSpecial},
        {u"@Foo@Bar@8", urPlainName, u"", u"", u"", ukNothingSpecial},
        {u"@@Foo", urUnmangled, u"__linkproc__ Foo", u"", u"Foo", ukData},
        // A broken rule ends the decoding; "..." marks input left unread.
        {u"@TFoo@$bzzz$qqrv", urUnmangled, u"TFoo::...", u"", u"TFoo", ukNothingSpecial},
        {u"@f$qiQ", urUnmangled, u"f(int, ...", u"", u"f", ukNothingSpecial},
        {u"@f$qi", urUnmangled, u"f(int)", u"", u"f", ukFunction},
        {u"@f$z", urUnmangled, u"f...", u"", u"f", ukNothingSpecial},
        {u"@f$q", urUnmangled, u"f()", u"", u"f", ukFunction},
        {u"@%T$i", urUnmangled, u"T<int", u"", u"T<int", ukNothingSpecial},
        {u"@%T$ii%", urUnmangled, u"T<int, int>", u"", u"T<int, int>", ukData},
    };
    for (const TBorlandCase& c : cases) CheckBorland(c);
}

// Builds a member operator of TFoo from a code and compares the whole result: "add" becomes
// "@TFoo@$badd$qqrv" and must give "__fastcall TFoo::operator +()". Some codes begin with another
// one, as "subs" does with "sub", so a match on the beginning alone would pick the wrong text.
TEST(UnmangleBorland, EveryOperatorCodeHasItsText) {
    const struct {
        const char16_t* code;
        const char16_t* text;
    } operators[] = {
        {u"add", u"+"},   {u"adr", u"&"},   {u"and", u"&"},    {u"asg", u"="},    {u"land", u"&&"}, {u"lor", u"||"},
        {u"call", u"()"}, {u"cmp", u"~"},   {u"fnc", u"()"},   {u"dec", u"--"},   {u"dele", u"delete"},
        {u"div", u"/"},   {u"eql", u"=="},  {u"geq", u">="},   {u"gtr", u">"},    {u"inc", u"++"},  {u"ind", u"*"},
        {u"leq", u"<="},  {u"lsh", u"<<"},  {u"lss", u"<"},    {u"mod", u"%"},    {u"mul", u"*"},   {u"neq", u"!="},
        {u"new", u"new"}, {u"not", u"!"},   {u"or", u"|"},     {u"rand", u"&="},  {u"rdiv", u"/="}, {u"rlsh", u"<<="},
        {u"rmin", u"-="}, {u"rmod", u"%="}, {u"rmul", u"*="},  {u"ror", u"|="},   {u"rplu", u"+="}, {u"rrsh", u">>="},
        {u"rsh", u">>"},  {u"rxor", u"^="}, {u"subs", u"[]"},  {u"sub", u"-"},    {u"xor", u"^"},   {u"arow", u"->"},
        {u"nwa", u"new[]"}, {u"dla", u"delete[]"},
    };
    // Guards the table itself: a row lost or added in an edit shows up here. Change the number
    // together with the rows.
    EXPECT_EQ(std::size(operators), 43u);
    for (const auto& op : operators) {
        const std::u16string mangled = u"@TFoo@$b" + std::u16string(op.code) + u"$qqrv";
        const std::u16string name = u"operator " + std::u16string(op.text);
        // The pointers in the case refer to strings that live until this call returns. Storing the
        // case in a variable first would leave the pointer to the joined full text dangling.
        CheckBorland({mangled.c_str(), urUnmangled, (u"__fastcall TFoo::" + name + u"()").c_str(), u"TFoo", name.c_str(),
               ukOperator});
    }
}

// Decodes the codes as the arguments of a function f. Prefixes stack from the outside in: "pxc" is
// a pointer to const char, while in "pxpc" the const belongs to the inner pointer. "q" opens a
// function type, whose result follows its "$". "t" repeats an earlier argument by its number, so
// "ict2" repeats the char; "a" after nine ints and a char means the tenth, the char again.
TEST(UnmangleBorland, ArgumentTypesHaveTheirCText) {
    const struct {
        const char16_t* arguments;
        const char16_t* text;
    } cases[] = {
        {u"v", u""}, {u"c", u"char"}, {u"b", u"wchar_t"}, {u"s", u"short"}, {u"o", u"bool"}, {u"e", u"..."},
        {u"i", u"int"}, {u"l", u"long"}, {u"j", u"long long"}, {u"f", u"float"}, {u"d", u"double"},
        {u"g", u"long double"}, {u"Cs", u"char16_t"}, {u"Ci", u"char32_t"},
        {u"uc", u"unsigned char"}, {u"zc", u"signed char"}, {u"ui", u"unsigned int"}, {u"wi", u"volatile int"},
        {u"pv", u"void *"}, {u"pxc", u"const char *"}, {u"xpc", u"const char *"}, {u"pxpc", u"char * const *"},
        {u"pwpi", u"int * volatile *"}, {u"rxi", u"const int &"}, {u"hi", u"int &&"}, {u"ppi", u"int * *"},
        {u"p14System@TObject", u"System::TObject *"}, {u"r4TFoo", u"TFoo &"}, {u"rx4TFoo", u"TFoo const &"},
        {u"M4TFooi", u"int TFoo::*"}, {u"M4TFoopc", u"char * TFoo::*"},
        {u"a10$i", u"int[10]"}, {u"a010$a3$c", u"char[10][3]"}, {u"a0$i", u"int[]"},
        {u"pqv$i", u"int () *"}, {u"pqqsi$v", u"void __stdcall (int) *"},
        {u"ynpqqrp14System@TObject$v", u"__closure void __fastcall (System::TObject *) *"},
        {u"M4TFooqqrv$v", u"void __fastcall () TFoo::*"},
        {u"ii", u"int, int"}, {u"iiict3", u"int, int, int, char, int"}, {u"ict2", u"int, char, char"},
        {u"iiiiiiiiicta", u"int, int, int, int, int, int, int, int, int, char, char"},
        {u"p14System@TObjectt1", u"System::TObject *, System::TObject *"},
        {u"xit1", u"const int, const int"},
    };
    for (const auto& c : cases) {
        // Nothing follows the arguments, so the name also shows that a list may end with the
        // input.
        const TResult r = Unmangle(u"@f$q" + std::u16string(c.arguments));
        EXPECT_EQ(r.code, urUnmangled) << Utf16ToUtf8(c.arguments);
        EXPECT_EQ(r.fullText, u"f(" + std::u16string(c.text) + u")") << Utf16ToUtf8(c.arguments);
        EXPECT_EQ(r.name, u"f");
    }
    // A "v" template argument is written.
    EXPECT_EQ(Unmangle(u"@%T$v%@f").fullText, u"T<void>::f");
}

// The five lists break the reference in different ways: number 0, the reference's own position, a
// first argument "v" that has no text, a capital A where ten is the small letter, and a character
// that is no number. The "i" behind it stays unread, which is what brings the "..." out.
TEST(UnmangleBorland, BackReferencesNeedAWrittenArgument) {
    // Counted from 1; the argument must exist and have text.
    for (const char16_t* arguments : {u"it0i", u"it2i", u"vt1i", u"itAi", u"it!i"}) {
        const TResult r = Unmangle(u"@f$q" + std::u16string(arguments));
        EXPECT_EQ(r.code, urUnmangled);
        EXPECT_TRUE(r.fullText.ends_with(u"...")) << Utf16ToUtf8(arguments) << " " << Utf16ToUtf8(r.fullText);
    }
}

// Bits are counted from 0. For '6', code 54, the code is even and 54 - 47 = 7 has bits 1 and 2
// set: "huge, fastthis, rtti". For '7', code 55, the code is odd and the difference 8 has neither
// bit, so no modifier is left.
TEST(UnmangleBorland, TheVirtualTableDigitCarriesItsFlags) {
    // The digit's character code: "huge" when even; (code - 47) bit 1
    // "fastthis", bit 2 "rtti".
    const char16_t* modifiers[10] = {u"huge",       u"fastthis", u"huge, fastthis", u"rtti", u"huge, rtti",
                                     u"fastthis, rtti", u"huge, fastthis, rtti", u"", u"huge", u"fastthis"};
    for (char16_t d = u'0'; d <= u'9'; ++d) {
        const std::u16string mangled = std::u16string(u"@X@") + d + u"$qv";
        const std::u16string modifier = modifiers[d - u'0'];
        const TResult r = Unmangle(mangled);
        EXPECT_EQ(r.code, urUnmangled);
        EXPECT_EQ(r.info.kind, ukVirtualTable);
        // Without modifiers the second pair of parentheses is missing altogether: "X::()" and not
        // "X::() ()".
        EXPECT_EQ(r.fullText, modifier.empty() ? u"X::()" : u"X::() (" + modifier + u")") << Utf16ToUtf8(mangled);
    }
    EXPECT_EQ(Unmangle(u"@X@3a").fullText, u"X::...");  // the digit must end the component
}

TEST(UnmangleBorland, LongNamesAreCutAtTheirLimits) {
    // The length includes the leading "@", so name(255) has 254 letters. This is why the expected
    // texts are one shorter than the number of characters read.
    const auto name = [](std::size_t length) { return u"@" + std::u16string(length - 1, u'A'); };
    TResult r = Unmangle(name(255));
    EXPECT_EQ(r.code, urNotUnmangled);
    EXPECT_EQ(r.fullText + r.qualifier + r.name, u"");
    // 254 characters: only the first 250 are read.
    r = Unmangle(name(254));
    // Of the 250 characters read one is the "@", which leaves 249 letters. The "..." goes into the
    // full text but not into the name.
    EXPECT_EQ(r.code, urPartlyUnmangled);
    EXPECT_EQ(r.fullText, std::u16string(249, u'A') + u"...");
    EXPECT_EQ(r.name, std::u16string(249, u'A'));
    // 253 characters: the first 231.
    r = Unmangle(name(253));
    EXPECT_EQ(r.code, urPartlyUnmangled);
    EXPECT_EQ(r.fullText, std::u16string(230, u'A') + u"...");
    // The longest name that is read whole; one character more already falls under the cut to 231.
    r = Unmangle(name(252));
    EXPECT_EQ(r.code, urUnmangled);
    EXPECT_EQ(r.fullText, std::u16string(251, u'A'));
    // A decoding that ends before the limit is complete.
    r = Unmangle(u"@f$qv$i" + std::u16string(247, u'!'));
    EXPECT_EQ(r.code, urUnmangled);
    EXPECT_EQ(r.fullText, u"int f()");
}

TEST(UnmangleBorland, TheOutputBufferBoundsTheText) {
    // The arguments: a 50-character class A (text 50); a pointer to a
    // function of ten back-references to it, which records ten arguments
    // and then itself as the 12th ("void (" 10 x 50 + 9 x ", " ") *": 527);
    // then copies of the 12th (", " + 527 each), of the 1st (", " + 50),
    // ints (", int") and a char (", char"); then a character that is no
    // type, with input left after it.
    const std::u16string a(50, u'A');
    // The numbers after "t" go on with letters, a for 10 and b for 11, so "tc" is the 12th
    // argument and two characters of input add 529 of text. That keeps the input near 125
    // characters, far from the limit on its length, so that the buffer is the limit being tested.
    const auto mangled = [&](int copies12, int copies1, int ints, int chars) {
        std::u16string s = u"@f$q50" + a + u"pq";
        for (int i = 0; i < 10; ++i) s += u"t1";
        s += u"$v";
        for (int i = 0; i < copies12; ++i) s += u"tc";
        for (int i = 0; i < copies1; ++i) s += u"t1";
        s += std::u16string(std::size_t(ints), u'i') + std::u16string(std::size_t(chars), u'c');
        return s + u"!xx";
    };
    // "f(" 2 + 50 + 529 + 14 x 529 + 3 x 52 = 8143, then ints (", int" 5)
    // and chars (", char" 6); the ", " before the broken argument comes
    // after them. Three characters of room or more: "..." is added; fewer:
    // the last three characters become dots.
    const struct {
        // An int adds 5 characters and a char 6, so the mix sets the final length to the exact
        // character. Changing the class name or the number of copies shifts the sums, and these
        // rows have to be worked out again.
        int ints, chars;
        std::size_t length;
        const char16_t* end;
    } fills[] = {
        {5, 3, 8191, u"char, char, ..."},  // 8186 + 2: room for three
        {4, 4, 8189, u"char, char, cha..."},  // 8187 + 2: room for two
        {8, 1, 8191, u"int, int, cha..."},  // 8189 + 2: no room
    };
    for (const auto& f : fills) {
        const TResult r = Unmangle(mangled(14, 3, f.ints, f.chars));
        EXPECT_EQ(r.code, urUnmangled);
        EXPECT_EQ(r.fullText.size(), f.length);
        EXPECT_TRUE(r.fullText.starts_with(u"f(" + a + u", void (" + a + u", " + a));
        EXPECT_TRUE(r.fullText.ends_with(f.end)) << Utf16ToUtf8(r.fullText.substr(r.fullText.size() - 20));
        EXPECT_EQ(r.name, u"f");
    }
    // Past the end of the buffer: not decoded, and all texts empty.
    const TResult r = Unmangle(mangled(16, 0, 0, 0));
    EXPECT_EQ(r.code, urNotUnmangled);
    EXPECT_EQ(r.fullText + r.qualifier + r.name, u"");
}

TEST(UnmangleBorland, LongPartsRunToTheEndOfTheText) {
    // A last component of more than 1024 characters: the name runs to the
    // end of the text; a qualifier of more than 1024 is its last word.
    std::u16string big = u"%T$pq20" + std::u16string(20, u'B');
    for (int i = 0; i < 60; ++i) big += u"t1";
    big += u"$v%";
    TResult r = Unmangle(u"@X@" + big + u"$qv");
    // Stops the test if the decoding failed, because the checks below would then say nothing about
    // the split.
    ASSERT_EQ(r.code, urUnmangled);
    EXPECT_GT(r.name.size(), 1024u);
    EXPECT_TRUE(r.fullText.ends_with(r.name));
    EXPECT_TRUE(r.name.starts_with(u"T<void (")) << Utf16ToUtf8(r.name.substr(0, 20));
    // Since the name runs to the end of the full text, it takes in the "()" of the function's own
    // argument list, which shorter names leave out.
    EXPECT_TRUE(r.name.ends_with(u") *>()"));
    EXPECT_EQ(r.qualifier, u"X");

    // Now the long template stands before the last component. Its text ends in ") *>", and what
    // follows the last blank is "*>", the whole qualifier that remains.
    r = Unmangle(u"@" + big + u"@f$qv");
    ASSERT_EQ(r.code, urUnmangled);
    EXPECT_EQ(r.qualifier, u"*>");
    EXPECT_EQ(r.name, u"f");
}

// With wantArguments false the decoding stops at the name. The skipped argument list counts
// neither as unread input, so there is no "...", nor as a sign of a function, so the kind is
// ukData.
TEST(UnmangleBorland, WithoutArgumentsTheNameIsData) {
    const TResult r = Unmangle(u"@f$qi", false);
    EXPECT_EQ(r.code, urUnmangled);
    EXPECT_EQ(r.fullText, u"f");
    EXPECT_EQ(r.info.kind, ukData);
}

TEST(UnmangleBorland, TheNameEndsAtItsFirstZeroCharacter) {
    // The length 10 is given because the literal holds a zero: 5 characters, the zero and 4 more.
    // Without it the string would end at the zero before the unmangler saw it. The text behind the
    // zero adds no "..." either.
    const TResult r = Unmangle(std::u16string(u"@f$qi\0junk", 10));
    EXPECT_EQ(r.code, urUnmangled);
    EXPECT_EQ(r.fullText, u"f(int)");
}

}  // namespace
