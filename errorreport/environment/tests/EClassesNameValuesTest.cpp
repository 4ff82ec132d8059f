// The name/value store: hash, look-up, text forms, copies and notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EClassesNameValues.h"
#include "Format.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Exercises a store that keeps its pairs in hash order, from single look-ups to whole-text writes
// and copies between stores and string lists. TUpdateCounter is hooked to a store's OnUpdate by
// NewStore and records both the number of calls and the pair count at the time of the call, so a
// test can tell a notification sent after the work from one sent halfway. The last test needs no
// store: it checks the text comparison for lists on its own.
struct TUpdateCounter {
    int Calls = 0;
    // No store can hold -1 pairs, so this value marks a counter that was never called.
    std::int32_t CountSeen = -1;
    void Updated(TObject* sender) {
        ++Calls;
        // The cast is unchecked, so the counter may only be hooked to a TNameValueStorage.
        CountSeen = static_cast<TNameValueStorage*>(sender)->Count();
    }
};

// The event keeps a plain pointer to the counter, so the counter has to outlive the store. The
// tests ensure this by declaring it before the store.
TOwned<TNameValueStorage> NewStore(TUpdateCounter* counter = nullptr) {
    auto s = CreateObject<TNameValueStorage>();
    if (counter) s->OnUpdate = TNotifyEvent::Of<&TUpdateCounter::Updated>(counter);
    return s;
}

}  // namespace

TEST(NameValues, HashVectors) {
    struct {
        std::u16string_view name;
        std::uint32_t hash;
    } cases[] = {{u"", 0},
                 {u"a", 6363103},
                 {u"abc", 919591514},
                 {u"ExceptionsFilters", 179662533},
                 {u"Filters_6_Context", 13228238},
                 {u"Gr\u00F6\u00DFe \u20AC", 2661432737u}};
    // The message narrows each UTF-16 unit to one char, which garbles names outside ASCII; only
    // the failure text is affected, not the comparison.
    for (auto& c : cases) EXPECT_EQ(TNameValues::Hash(c.name), c.hash) << std::string(c.name.begin(), c.name.end());
    EXPECT_NE(TNameValues::Hash(u"Activate"), TNameValues::Hash(u"activate"));
    // Two different names with one hash. The next test stores this pair to prove that look-up does
    // not stop at the hash.
    EXPECT_EQ(TNameValues::Hash(u"tHCxKQHv"), TNameValues::Hash(u"iwhjntlQ"));
}

TEST(NameValues, EqualHashesAreEachFoundByTheirOwnName) {
    auto s = NewStore();
    s->SetValue(u"Activate", u"1");
    s->SetValue(u"tHCxKQHv", u"first");
    s->SetValue(u"zzz", u"3");
    // This name shares its hash with the one stored as "first". Were the hash alone taken as the
    // key, this call would overwrite that value instead of adding a fourth pair.
    s->SetValue(u"iwhjntlQ", u"second");
    EXPECT_EQ(s->GetValueByName(u"tHCxKQHv"), u"first");
    EXPECT_EQ(s->GetValueByName(u"iwhjntlQ"), u"second");
    EXPECT_GE(s->IndexOfName(u"Activate"), 0);
    EXPECT_EQ(s->IndexOfName(u"activate"), -1);
    EXPECT_EQ(s->IndexOfName(u"missing"), -1);
    // The array is sorted by hash.
    for (std::int32_t i = 1; i < s->Count(); ++i)
        EXPECT_LE(s->Data().GetItem(i - 1).NameHash, s->Data().GetItem(i).NameHash);
    // Binary search: the last smaller hash when absent, -1 below all.
    EXPECT_EQ(s->Data().BinarySearch(0), -1);
    // No 32-bit hash lies above this value, so the search ends on the last of the four pairs,
    // index 3.
    EXPECT_EQ(s->Data().BinarySearch(0xFFFFFFFFu), s->Count() - 1);
}

TEST(NameValues, EveryNameIsFoundAfterInsertionsAndDeletionsAllOverTheHashRange) {
    auto s = NewStore();
    std::vector<std::u16string> names;
    // Names run from Option_0 over Option_7919 to Option_4743481.
    for (int i = 0; i < 600; ++i) names.push_back(u"Option_" + Format(u"%d", i * 7919));
    for (const auto& name : names) s->SetValue(name, name);
    // Removes 200 of the 600 names, those at indexes 0, 3, 6 and so on, which leaves gaps across
    // the sorted array.
    for (std::size_t i = 0; i < names.size(); i += 3) s->DeleteName(names[i]);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::int32_t at = s->IndexOfName(names[i]);
        if (i % 3 == 0) {
            EXPECT_EQ(at, -1) << "deleted: " << std::string(names[i].begin(), names[i].end());
        } else {
            // Stops the test here on a miss, because the next line uses the index to read a name.
            ASSERT_GE(at, 0) << std::string(names[i].begin(), names[i].end());
            EXPECT_EQ(s->GetName(at), names[i]);
        }
    }
    s->Clear();
    // names[1] survived the deletions above, so its absence now is the work of Clear alone.
    EXPECT_EQ(s->IndexOfName(names[1]), -1);
    s->SetValue(names[1], u"again");
    EXPECT_EQ(s->GetValueByName(names[1]), u"again");
}

TEST(NameValues, TextIsEscapedAndSortedWithoutCase) {
    auto s = NewStore();
    s->SetValue(u"Mode", u"");
    s->SetValue(u"Count", u"5");
    s->SetValue(u"path", u"C:\\a \"b\" --x");
    // Plain values such as 5 stay bare, while an empty one is written as a pair of quotes. Inside
    // quotes a backslash is doubled, a quote becomes \q and each of the two dashes becomes \d, so
    // " --x" ends up as " \d\dx".
    EXPECT_EQ(s->Text(), u"Count=5\r\nMode=\"\"\r\npath=\"C:\\\\a \\qb\\q \\d\\dx\"\r\n");
}

TEST(NameValues, WritingTextNotifiesOnceAndKeepsTheLastOfTwins) {
    TUpdateCounter counter;
    auto s = NewStore(&counter);
    // Mixes the three line ends CRLF, LF and CR in one text. The lines are a=1, b=2, one without
    // an equals sign, one with an empty name, and a second a whose \n escape stands for a line
    // feed.
    s->SetText(u"a=1\r\nb=2\nno equals here\r=empty\ra=\"x\\ny\"\r\n");
    EXPECT_EQ(counter.Calls, 1);
    // The pairs are a, b and the empty name: the second a replaced the first, and the line without
    // an equals sign left no pair of its own.
    EXPECT_EQ(s->Count(), 3);
    EXPECT_EQ(s->GetValueByName(u"a"), u"x\ny");
    EXPECT_GE(s->IndexOfName(u""), 0);
    EXPECT_EQ(s->GetValueByName(u""), u"empty");

    // SetValue alone never notifies; Changed does.
    s->SetValue(u"c", u"3");
    EXPECT_EQ(counter.Calls, 1);
    s->Changed();
    EXPECT_EQ(counter.Calls, 2);
}

TEST(NameValues, StringListKeepsTwinsAndSetValueChangesEveryTwin) {
    TStringListLowLevel lines;
    lines.Add(u"a=1");
    lines.Add(u"a=1");
    lines.Add(u"b=\"two\"");
    auto s = NewStore();
    // Unlike SetText, assigning a string list does not fold equal names, so both a lines survive
    // and the count is 3.
    s->Assign(&lines);
    EXPECT_EQ(s->Count(), 3);
    EXPECT_EQ(s->GetValueByName(u"b"), u"two");
    s->SetValue(u"a", u"9");
    EXPECT_EQ(s->Text(), u"a=9\r\na=9\r\nb=\"two\"\r\n");
    // One call with one index removes both twins, taking the count from 3 to 1.
    s->Delete(s->IndexOfName(u"a"));
    EXPECT_EQ(s->IndexOfName(u"a"), -1);
    EXPECT_EQ(s->Count(), 1);
}

TEST(NameValues, CopyIntoAStoreNotifiesItsOwnerOnceAfterTheCopy) {
    auto source = NewStore();
    source->SetText(u"x=1\r\ny=2\r\nz=3\r\n");
    TUpdateCounter counter;
    auto dest = NewStore(&counter);
    // SetValue does not notify, so the counter is still at 0 when Assign starts and the single
    // call seen below comes from the copy.
    dest->SetValue(u"old", u"1");
    dest->Assign(source.get());  // through the source's AssignTo
    EXPECT_EQ(counter.Calls, 1);
    // Three pairs, not four and not one: the handler ran when "old" was gone and the copy
    // complete.
    EXPECT_EQ(counter.CountSeen, 3);
    EXPECT_EQ(dest->Text(), source->Text());
    for (std::int32_t i = 0; i < source->Count(); ++i) EXPECT_EQ(dest->GetName(i), source->GetName(i));
}

TEST(NameValues, CopyIntoAStringListKeepsOneLinePerNameIgnoringCase) {
    auto s = NewStore();
    s->SetValue(u"Key", u"1");
    s->SetValue(u"KEY", u"2");
    s->SetValue(u"b", u"");
    TStringListLowLevel lines;
    lines.Add(u"stale=1");
    CallAssignTo(*s, lines);
    ASSERT_EQ(lines.Count(), 2);
    EXPECT_EQ(lines.Get(0).view(), u"b=\"\"");
    // The pair later in array order wins, with its own spelling.
    const std::int32_t later = std::max(s->IndexOfName(u"Key"), s->IndexOfName(u"KEY"));
    // The values 1 and 2 need no quotes, so the expected line can be put together from the raw
    // name and value.
    EXPECT_EQ(lines.Get(1).view(), s->GetName(later) + u"=" + s->GetValue(later));
}

TEST(NameValues, AssignRefusesOtherClasses) {
    auto s = NewStore();
    TEmberFunctionsList other;
    // A source of an unrelated class raises an error instead of being ignored.
    EXPECT_THROW(s->Assign(&other), EConvertError);
    s->SetValue(u"a", u"1");
    // Assigning null is not an error; it empties the store.
    s->Assign(nullptr);
    EXPECT_EQ(s->Count(), 0);
}

TEST(ListComparator, OrdersAsTheSystemsStringLists) {
    // Each line sorts before the next.
    const std::vector<std::vector<std::u16string_view>> sequences = {
        {u"", u" ", u"!", u"_", u"~", u"+", u"<", u"=", u">", u"0", u"9", u"a", u"B", u"z"},
        {u"Count mtX", u"Count=1", u"Filters_1_Active", u"Filters_10_Active", u"FiltersCount"},
        {u"ab", u"a-b", u"a'c", u"a-c"},
    };
    for (const auto& ordered : sequences) {
        // Only neighbours are compared, once in each direction. Writing the bound as i + 1 < size
        // keeps it from wrapping below zero for an empty sequence.
        for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
            EXPECT_LT(CompareListText(ordered[i], ordered[i + 1]), 0)
                << std::string(ordered[i].begin(), ordered[i].end()) << " < "
                << std::string(ordered[i + 1].begin(), ordered[i + 1].end());
            EXPECT_GT(CompareListText(ordered[i + 1], ordered[i]), 0);
        }
    }
    // Hyphens and apostrophes count only when the rest is equal: "a-c" sorts after "ab" because c
    // follows b, yet "a-b" sorts just after "ab". With one hyphen on each side, the earlier one
    // sorts later, so "ab-" comes before "a-b". The result is exactly -1, 0 or 1, not just a sign.
    struct {
        std::u16string_view a, b;
        int result;
    } pairs[] = {{u"A", u"a", 0},         {u"a-b", u"ab", 1},   {u"ab-", u"a-b", -1}, {u"a-b", u"a'b", 1},
                 {u"a-b-c", u"ab-c", 1},  {u"x--y", u"x-y", 1}, {u"a b", u"ab", -1},  {u"a_b", u"ab", -1},
                 {u"a=1", u"a 1", 1},     {u"a1", u"a_1", 1},   {u"-", u"", 1}};
    for (auto& p : pairs)
        EXPECT_EQ(CompareListText(p.a, p.b), p.result)
            << std::string(p.a.begin(), p.a.end()) << " vs " << std::string(p.b.begin(), p.b.end());
}
