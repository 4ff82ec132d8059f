// Exception filters: matching, attribute filters and the text forms.
#include <gtest/gtest.h>

#include <string>

#include "EClassesFilters.h"
#include "EClassesNameValues.h"
#include "Format.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// The parent and child pair serves the tests of inheritance; the other classes stand alone.
// Filters name them as text, so the strings in the tests have to follow these names.
TOLVANE_EXCEPTION(EFilterParent, Exception);
TOLVANE_EXCEPTION(EFilterChild, EFilterParent);
TOLVANE_EXCEPTION(EWithProps, Exception);
TOLVANE_EXCEPTION(EWithAttrs, Exception);
TOLVANE_EXCEPTION(EPlain, Exception);

// Leaves the other fields at their defaults, so a filter made here asks for nothing but the class
// name until a test adds a criterion.
TEmberExceptionFilter ClassFilter(std::u16string_view name, TFilterHandlerType handler = fhtEmberLog) {
    TEmberExceptionFilter f;
    f.ExceptionClassName = name;
    f.HandlerType = handler;
    return f;
}

// The data carries no exception object, so a filter has just the class name to go by and can't see
// the ancestors.
TExceptionData DataOf(std::u16string_view className, bool handled = false) {
    TExceptionData d;
    d.ExceptionType = className;
    d.ExceptionHandled = handled;
    d.ExceptionAddress = 0x401234;
    return d;
}

// Stands in for the lookup of source positions: it gives the same place for any address. The
// module has a full path and the unit an extension, which the source criteria have to cope with.
bool LocateInMidlark(std::uintptr_t, TELLocationInfo& location) {
    location.ModuleName = u"C:\\Apps\\Midlark.exe";
    location.UnitName = u"RequestHandler.pas";
    location.ClassName = u"TRequestHandler";
    location.ProcedureName = u"Handle";
    return true;
}

// Twelve distinct filters that use every field, one of them with a bug
// identifier above 2^31.
std::vector<TEmberExceptionFilter> TwelveFilters() {
    // The remainders walk the flags and enumerations through their values, while indexes 4 to 10
    // each put one awkward value into one field: quotes, line breaks, a backslash, a lone blank,
    // -1, a URL with "=" and "&", and a large number. A field that is lost or changed on the way
    // then shows up in a filter that can be named.
    std::vector<TEmberExceptionFilter> filters;
    for (int i = 0; i < 12; ++i) {
        TEmberExceptionFilter f;
        f.Active = i % 3 != 0;
        f.ExceptionClassName = u"EError" + Format(u"%d", i);
        f.ExceptionType = static_cast<TFilterExceptionType>(i % 3);
        f.SourceModule = i % 2 ? u"Mod\\x.dll" : u"";
        f.SourceUnit = u"Unit" + Format(u"%d", i);
        f.SourceClass = i == 4 ? u"TClass \"quoted\"" : u"";
        f.SourceProcedure = u"Proc--" + Format(u"%d", i);
        f.Properties = i == 5 ? u"Code=5\r\nText=\"a b\"" : u"";
        f.ExceptionMessage = i == 6 ? u"line 1\r\nline 2 \\ %Var%" : u"";
        // A single blank is a value of its own and must not be trimmed to an empty text when it is
        // stored.
        f.DialogType = i == 7 ? u" " : u"TEmberLogDialog";
        f.HandlerType = static_cast<TFilterHandlerType>(i % 3);
        f.ActionType = static_cast<TFilterActionType>(i % 4);
        f.ExpectedContext = i == 8 ? -1 : i * 100;
        f.ExpectedURL = i == 9 ? u"https://example.org/?a=1&b=2" : u"";
        f.ExpectedBugID = i == 10 ? 0xDEADBEEFu : static_cast<std::uint32_t>(i);
        filters.push_back(f);
    }
    return filters;
}

}  // namespace

TEST(ExceptionFilters, FirstActiveMatchWinsAndDescendantsMatch) {
    auto filters = CreateObject<TEmberExceptionsFilters>(nullptr);
    auto inactive = ClassFilter(u"EFilterChild", fhtNone);
    // This filter stands first and names the child class, so it would win every search for that
    // class if the active flag were ignored.
    inactive.Active = false;
    filters->Add(inactive);
    filters->Add(ClassFilter(u"EFilterParent", fhtRTL));
    filters->Add(ClassFilter(u"EFilterChild", fhtNone));
    // Without an object the parent filter at 1 can't know that the class descends from it, so the
    // search goes on to the exact name at 2.
    EXPECT_EQ(filters->FindException(DataOf(u"efilterchild"), nullptr), 2);  // name only, ignoring case
    EFilterChild object(u"boom");
    // With the object its ancestors are known. The parent filter matches now, and standing earlier
    // in the list it wins over the exact name.
    EXPECT_EQ(filters->FindException(u"EFilterChild", false, 0, &object, nullptr), 1);  // the parent filter first
    EXPECT_EQ(filters->FindException(DataOf(u"EOther"), nullptr), -1);
}

TEST(ExceptionFilters, HandledStateAndSourceCriteria) {
    auto filters = CreateObject<TEmberExceptionsFilters>(nullptr);
    auto handledOnly = ClassFilter(u"E1");
    // The same class name is looked up twice, and just the handled state decides: no match for
    // unhandled, index 0 for handled.
    handledOnly.ExceptionType = fetHandled;
    filters->Add(handledOnly);
    EXPECT_EQ(filters->FindException(DataOf(u"E1", false), nullptr), -1);
    EXPECT_EQ(filters->FindException(DataOf(u"E1", true), nullptr), 0);

    // The module is compared by its file name, whatever folder either side has. The unit is
    // compared without its extension, so "RequestHandler.cpp" matches the located
    // "RequestHandler.pas". Case plays no part, and an empty criterion asks for nothing.
    struct {
        const char16_t* module;
        const char16_t* unit;
        const char16_t* procedure;
        bool matches;
    } cases[] = {
        {u"midlark.EXE", u"", u"", true},
        {u"D:\\Other\\Midlark.exe", u"", u"", true},
        {u"Fadrel.dll", u"", u"", false},
        {u"", u"requesthandler", u"", true},
        {u"", u"RequestHandler.cpp", u"", true},
        {u"", u"Other", u"", false},
        {u"", u"", u"HANDLE", true},
        {u"", u"", u"Run", false},
    };
    for (auto& c : cases) {
        auto f = ClassFilter(u"E2");
        f.SourceModule = c.module;
        f.SourceUnit = c.unit;
        f.SourceProcedure = c.procedure;
        EXPECT_EQ(TEmberExceptionsFilters::FilterMatches(DataOf(u"E2"), f, &LocateInMidlark), c.matches)
            << std::string(f.SourceModule.begin(), f.SourceModule.end());
        // Without a location every source criterion fails.
        EXPECT_FALSE(TEmberExceptionsFilters::FilterMatches(DataOf(u"E2"), f, nullptr));
    }
}

namespace {
// Plays the reader for an exception's properties: it ignores the object and answers by name. False
// means that there is no such property, which has to make the filter fail.
bool CodeProperty(const void*, std::u16string_view name, std::u16string& value) {
    if (name == u"Code") {
        value = u"42";
        return true;
    }
    if (name == u"Text") {
        value = u"a b";
        return true;
    }
    return false;
}
// One row sets the handler, the other the expected URL, help context 5 and bug identifier 7; the
// test below finds these values in the filter made from them.
constexpr TEmberLogAttribute kExpectedAttributes[] = {
    {TEmberLogAttribute::Handler, fhtRTL, u"", 0, 0},
    {TEmberLogAttribute::Expected, 0, u"https://example.org/help", 5, 7},
};
// Registered by address, so the descriptors are static and outlive each registration.
const TExceptionClassDescriptor kWithProperties{u"EWithProps", {}, &CodeProperty};
const TExceptionClassDescriptor kWithAttributes{u"EWithAttrs", kExpectedAttributes, nullptr};
}  // namespace

TEST(ExceptionFilters, PropertyLinesNeedEveryPropertyWithItsValue) {
    // The registration reaches beyond this test, so it is taken back at the end; otherwise later
    // tests would find the descriptor too.
    RegisterExceptionClassDescriptor(&kWithProperties);
    EWithProps object(u"with properties");
    TExceptionData data = DataOf(u"EWithProps");
    data.ExceptionObject = &object;
    data.ExceptionNative = true;
    // "0042" matches 42, so numbers are compared by value and not as text. Quotes around a value
    // are removed, and blank lines and lines without a name are skipped. One wrong or missing
    // property is enough to fail the filter.
    struct {
        const char16_t* properties;
        bool matches;
    } cases[] = {
        {u"Code=42", true},          {u"Code=0042", true},   {u"Code=41", false},
        {u"Text=\"a b\"\nCode=42", true}, {u"Missing=1", false}, {u"=skipped\r\n\r\nCode=42", true},
    };
    for (auto& c : cases) {
        auto f = ClassFilter(u"EWithProps");
        f.Properties = c.properties;
        EXPECT_EQ(TEmberExceptionsFilters::FilterMatches(data, f, nullptr), c.matches)
            << std::string(f.Properties.begin(), f.Properties.end());
    }
    // A foreign object without a reader that calls it native never matches.
    data.ExceptionNative = false;
    auto f = ClassFilter(u"EWithProps");
    // The same line matched above, so the failure here comes from the native flag alone.
    f.Properties = u"Code=42";
    EXPECT_FALSE(TEmberExceptionsFilters::FilterMatches(data, f, nullptr));
    UnregisterExceptionClassDescriptor(&kWithProperties);
}

TEST(ExceptionFilters, AttributesMakeAFilterOnceAndItsIndexIsReturned) {
    RegisterExceptionClassDescriptor(&kWithAttributes);
    auto filters = CreateObject<TEmberExceptionsFilters>(nullptr);
    // Takes index 0, so that the 1 returned below is clearly the place of the new filter.
    filters->Add(ClassFilter(u"EUnrelated"));
    EWithAttrs object(u"with attributes");
    // No filter in the list fits, so FindException builds one from the class's attributes, appends
    // it and returns its index. The search changes the list, which the count below confirms.
    EXPECT_EQ(filters->FindException(u"EWithAttrs", false, 0, &object, nullptr), 1);
    ASSERT_EQ(filters->Count(), 2);
    const auto& made = filters->Item(1);
    EXPECT_EQ(made.ExpectedContext, 5);
    EXPECT_EQ(made.ExpectedURL, u"https://example.org/help");
    EXPECT_EQ(made.ExpectedBugID, 7u);
    EXPECT_EQ(made.HandlerType, fhtRTL);
    // Fields that the attributes don't mention get a lone blank as dialog and the unchanged
    // action.
    EXPECT_EQ(made.DialogType, u" ");
    EXPECT_EQ(made.ActionType, fatUnchanged);

    // The same filter in another place of a list: the equal one's index.
    auto other = CreateObject<TEmberExceptionsFilters>(nullptr);
    auto copy = made;
    copy.Active = false;  // never matches by itself
    other->Add(copy);
    other->Add(made);
    // Removing the inactive copy and putting an unrelated filter in its place leaves the made
    // filter at 1. A count that stays at 2 shows that the search did not append a second one.
    other->Delete(0);
    other->Insert(0, ClassFilter(u"EUnrelated"));
    EXPECT_EQ(other->FindException(u"EWithAttrs", false, 0, &object, nullptr), 1);
    EXPECT_EQ(other->Count(), 2);

    // Without attributes no filter is made.
    EPlain plain(u"plain");
    // No descriptor is registered for this class, so there is nothing to make a filter from and
    // the search ends with -1.
    EXPECT_EQ(filters->FindException(u"EPlain", false, 0, &plain, nullptr), -1);
    EXPECT_EQ(filters->Count(), 2);
    UnregisterExceptionClassDescriptor(&kWithAttributes);
}

TEST(ExceptionFilters, AddingTheSameFilterTwiceKeepsOneAndHelpersFillTheirFields) {
    auto filters = CreateObject<TEmberExceptionsFilters>(nullptr);
    filters->AddExpectedException(u"EA");
    // Equal to the filter before it in its fields, so it is dropped: four calls leave three
    // filters.
    filters->AddExpectedException(u"EA");
    filters->AddIgnoredException(u"EB");
    filters->AddFullyIgnoredException(u"EC");
    ASSERT_EQ(filters->Count(), 3);
    EXPECT_EQ(filters->Item(0).HandlerType, fhtEmberLog);
    EXPECT_EQ(filters->Item(0).ExpectedContext, -1);
    EXPECT_EQ(filters->Item(1).HandlerType, fhtRTL);
    EXPECT_EQ(filters->Item(2).HandlerType, fhtNone);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(filters->Item(i).ExceptionType, fetAll);
        EXPECT_EQ(filters->Item(i).DialogType, u" ");
        EXPECT_EQ(filters->Item(i).ActionType, fatUnchanged);
    }
}

// The filters take two ways out and back, through the name and value store and through a plain
// string list, and both results are compared with the originals filter by filter.
TEST(ExceptionFilters, TwelveFiltersRoundTripThroughStoreAndStringList) {
    auto filters = CreateObject<TEmberExceptionsFilters>(nullptr);
    for (const auto& f : TwelveFilters()) filters->Add(f);
    ASSERT_EQ(filters->Count(), 12);

    auto store = CreateObject<TNameValueStorage>();
    store->Assign(filters.get());
    EXPECT_EQ(store->GetValueByName(u"FiltersCount"), u"12");
    // 0xDEADBEEF in decimal. It lies above the signed 32-bit range, so writing it as a signed
    // number would give a negative text here.
    EXPECT_EQ(store->GetValueByName(u"Filters_10_BugID"), u"3735928559");
    auto fromStore = CreateObject<TEmberExceptionsFilters>(nullptr);
    fromStore->Assign(store.get());

    TStringListLowLevel lines;
    CallAssignTo(*filters, lines);
    // The count is written after the filters, as the last line of the list.
    EXPECT_EQ(lines.Get(lines.Count() - 1).view(), u"FiltersCount=12");
    auto fromList = CreateObject<TEmberExceptionsFilters>(nullptr);
    fromList->Assign(&lines);

    for (auto* read : {fromStore.get(), fromList.get()}) {
        ASSERT_EQ(read->Count(), 12);
        // Relies on the filter's own comparison, so a new field is covered here once that
        // comparison includes it.
        for (int i = 0; i < 12; ++i) EXPECT_TRUE(read->Item(i) == filters->Item(i)) << "filter " << i;
    }
}

TEST(ExceptionFilters, WritingAShorterListLeavesNoOldKey) {
    auto store = CreateObject<TNameValueStorage>();
    auto longer = CreateObject<TEmberExceptionsFilters>(nullptr);
    for (const auto& f : TwelveFilters()) longer->Add(f);
    // One key that merely starts like an old filter key and one that really is one. Assign has to
    // keep the first and remove the second.
    store->SetValue(u"Activate", u"1");
    store->SetValue(u"T3", u"old form");
    store->Assign(longer.get());
    auto shorter = CreateObject<TEmberExceptionsFilters>(nullptr);
    shorter->Add(ClassFilter(u"EOnly"));
    store->Assign(shorter.get());
    for (std::int32_t i = 0; i < store->Count(); ++i) {
        const std::u16string& name = store->GetName(i);
        if (name == u"Activate") continue;
        EXPECT_TRUE(name.starts_with(u"Filters_0_") || name == u"FiltersCount")
            << std::string(name.begin(), name.end());
    }
    // The unrelated "Activate", fifteen fields of the one filter and "FiltersCount" make 17. A
    // field added to the stored form changes the number in the middle.
    EXPECT_EQ(store->Count(), 1 + 15 + 1);
}

// Which keys an index has decides how it is read. With "Act" the newer of the two forms applies,
// and its message is put together from numbered lines; without it the oldest form applies, with
// its message in one line. The two forms also differ in the defaults for missing keys.
TEST(ExceptionFilters, OlderFormsAreRead) {
    TStringListLowLevel lines;
    lines.SetTextValue(
        u"Count=3\r\n"
        // the form with "Act": message lines under M<i><k> in hexadecimal
        u"Act0=0\r\nT0=EFirst\r\nNM0=2\r\nM0000=\"one\"\r\nM0001=\"two\"\r\nZ0=1\r\nD0=130\r\nH0=1\r\nA0=2\r\n"
        // the same form with its defaults
        u"Act1=1\r\nT1=ESecond\r\n"
        // the oldest form: a one-line message
        u"T2=EThird\r\nM2=\"hello\"\r\n");
    auto filters = CreateObject<TEmberExceptionsFilters>(nullptr);
    filters->Assign(&lines);
    ASSERT_EQ(filters->Count(), 3);
    const auto& a = filters->Item(0);
    EXPECT_FALSE(a.Active);
    EXPECT_EQ(a.ExceptionClassName, u"EFirst");
    // The two numbered lines are joined by a line break, with none after the last, and lose their
    // quotes.
    EXPECT_EQ(a.ExceptionMessage, u"one\r\ntwo");
    EXPECT_EQ(a.ExceptionType, fetHandled);
    EXPECT_EQ(a.DialogType, u"TMessageBoxDialog");  // 130 & 0x7F = 2
    EXPECT_EQ(a.HandlerType, fhtRTL);
    EXPECT_EQ(a.ActionType, fatRestart);
    // Nothing but the active flag and the class name is given, so the other values checked here
    // are the defaults of the form with "Act".
    const auto& b = filters->Item(1);
    EXPECT_TRUE(b.Active);
    EXPECT_EQ(b.ExceptionType, fetUnhandled);
    EXPECT_EQ(b.DialogType, u"TEmberLogDialog");
    EXPECT_EQ(b.HandlerType, fhtEmberLog);
    EXPECT_EQ(b.ActionType, fatNone);
    // There is no "Act2", so the defaults of the oldest form apply: a message box as dialog and no
    // handler, where the second filter got the EmberLog ones.
    const auto& c = filters->Item(2);
    EXPECT_EQ(c.ExceptionMessage, u"hello");
    EXPECT_EQ(c.DialogType, u"TMessageBoxDialog");
    EXPECT_EQ(c.ExceptionType, fetUnhandled);
    EXPECT_EQ(c.HandlerType, fhtNone);
    EXPECT_EQ(c.ActionType, fatNone);
}

TEST(ExceptionFilters, BadCountsOrdinalsAndNumbersGiveDefaults) {
    auto store = CreateObject<TNameValueStorage>();
    store->SetText(
        u"FiltersCount=2147483647\r\n"
        u"Filters_0_Type=EOne\r\nFilters_0_Handled=7\r\nFilters_0_Handler=300\r\nFilters_0_Action=-1\r\n"
        u"Filters_0_Context=x\r\nFilters_0_BugID=99999999999\r\n"
        u"Filters_1_Type=ETwo\r\nFilters_1_Properties=\"  Code=1  \"\r\n");
    auto filters = CreateObject<TEmberExceptionsFilters>(nullptr);
    filters->Assign(store.get());
    // The stored count is not trusted for the size of the list: it claims 2147483647 filters, but
    // keys exist for the indexes 0 and 1 alone.
    ASSERT_EQ(filters->Count(), 2);  // up to the highest index present
    const auto& f = filters->Item(0);
    // Ordinals outside their enumeration (7, 300 and -1), a context that is no number and an
    // identifier too large for 32 bits fall back to the field's default instead of raising an
    // error.
    EXPECT_EQ(f.ExceptionType, fetAll);
    EXPECT_EQ(f.HandlerType, fhtEmberLog);
    EXPECT_EQ(f.ActionType, fatUnchanged);
    EXPECT_EQ(f.ExpectedContext, -1);
    EXPECT_EQ(f.ExpectedBugID, 0u);
    // The quotes go first and then the blanks inside them, on both sides.
    EXPECT_EQ(filters->Item(1).Properties, u"Code=1");

    // A huge index: only the indexes present are read, and one filter of
    // defaults stands for the gap before it.
    store->SetText(u"FiltersCount=2147483647\r\nFilters_2147483646_Type=EFar\r\n");
    filters->Assign(store.get());
    // Assign replaces the two filters from before. The new two are the filter of defaults for the
    // gap and the one at index 2147483646, the last that the count allows.
    ASSERT_EQ(filters->Count(), 2);
    EXPECT_EQ(filters->Item(0).ExceptionClassName, u"");
    EXPECT_EQ(filters->Item(1).ExceptionClassName, u"EFar");

    store->SetText(u"FiltersCount=1\r\nFilters_0_BugID=-5\r\n");
    // Unlike the number that was too large, a negative one is not replaced by the default: it
    // raises a range error out of Assign.
    EXPECT_THROW(filters->Assign(store.get()), ERangeError);
}

TEST(ExceptionFilters, FilterKeys) {
    // An old key is a known prefix followed by digits, hexadecimal ones for the message lines, in
    // either case and even with "=x" still attached. Ordinary option names that merely begin with
    // the same letters, such as "Activate" or "DebugDLL", must be turned down, or clearing old
    // filters would remove them from the store.
    struct {
        const char16_t* key;
        bool isFilterKey;
    } cases[] = {{u"FiltersCount", true}, {u"filters_3_Type", true}, {u"Act12", true}, {u"T0", true},
                 {u"nm1F", true},         {u"M0A01", true},        {u"D4=x", true},   {u"Activate", false},
                 {u"TextsCollection", false}, {u"DebugDLL", false}, {u"HTMLLayout", false}, {u"Count", false},
                 {u"AutoCrashNumber", false}, {u"mtDialog_Caption", false}};
    for (auto& c : cases) EXPECT_EQ(IsFilterKey(c.key), c.isFilterKey) << std::u16string_view(c.key).size();
}
