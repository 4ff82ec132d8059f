/*
 * Pins down the exact behaviour of the pointer list and the string lists: exit codes on misuse,
 * capacity steps, the order of equal items after a sort, notifications, text forms and change
 * events. The positional and set operations of the pointer list are also run against std::vector
 * models on pseudo-random input; the seeds are fixed, so a failure repeats. Most pointer items are
 * small numbers cast to pointers, compared but not dereferenced. Small helpers turn a list into a
 * vector or a string that the test macros can compare and print.
 */
#include "ELowLevelClasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "EPChars.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

// Makes a recognisable item out of a number. The result points at nothing usable, so it may be
// compared but not dereferenced; P(0) is nil.
void* P(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

// Copies the items, so the result stays valid when the list later changes or reallocates. An empty
// list gives an empty vector, since both ends of the range coincide.
std::vector<void*> Items(const TListLowLevel& list) {
    return std::vector<void*>(list.List(), list.List() + list.Count());
}

// Puts a bar between items, so empty ones remain visible: "a||b|" stands for a, empty, b, empty. A
// list with one empty string and a list with none both give "", so tell those apart by Count.
std::string Joined(TStringsLowLevel& list) {
    std::string out;
    for (std::int32_t i = 0; i < list.Count(); ++i) out += (i ? "|" : "") + Utf16ToUtf8(list.Get(i).view());
    return out;
}

// ---- misuse ends the process ----

TEST(ELowLevelClassesDeathTest, MisuseEndsWithTheRunTimeErrorOfItsKind) {
    struct TCase {
        const char* Name;
        std::function<void()> Misuse;
        int Code;
    };
    // The exit code names the kind of misuse: 201 for an index, count or capacity out of range,
    // 207 for a refused duplicate or a positional write in a sorted list, 210 for a call that the
    // abstract base does not implement.
    const TCase cases[] = {
        {"First of an empty list", [] { TListLowLevel().First(); }, 201},
        {"Last of an empty list", [] { TListLowLevel().Last(); }, 201},
        {"Delete(Count)", [] { TListLowLevel l; l.Add(P(1)); l.Delete(1); }, 201},
        {"Insert(Count + 1)", [] { TListLowLevel l; l.Insert(1, P(1)); }, 201},
        {"Move to Count", [] { TListLowLevel l; l.Add(P(1)); l.Add(P(2)); l.Move(0, 2); }, 201},
        {"Get(-1)", [] { TListLowLevel l; l.Add(P(1)); l.Get(-1); }, 201},
        {"Exchange out of range", [] { TListLowLevel l; l.Add(P(1)); l.Exchange(0, 1); }, 201},
        {"Capacity below Count", [] { TListLowLevel l; l.Add(P(1)); l.SetCapacity(0); }, 201},
        {"Capacity above the limit", [] { TListLowLevel().SetCapacity(MaxListSize + 1); }, 201},
        {"Negative Count", [] { TListLowLevel().SetCount(-1); }, 201},
        {"string Get out of range", [] { TStringListLowLevel().Get(0); }, 201},
        {"string Exchange out of range", [] { TStringListLowLevel s; s.Add(u"a"); s.Exchange(0, 1); }, 201},
        {"string InsertObject past Count",
         [] { TStringListLowLevel s; s.InsertObject(1, u"a", nullptr); }, 201},
        {"equal string in a dupError list",
         [] {
             TStringListLowLevel s;
             s.SetSorted(true);
             s.SetDuplicates(dupError);
             s.Add(u"a");
             // A new list compares without regard to case, so this is a duplicate of "a" and the
             // Add that ends the process.
             s.Add(u"A");
         },
         207},
        {"Insert into a sorted list", [] { TStringListLowLevel s; s.SetSorted(true); s.Insert(0, u"a"); }, 207},
        {"Put into a sorted list",
         [] {
             TStringListLowLevel s;
             s.Add(u"a");
             // Sorting is switched on after the Add so that index 0 exists; the exit must come
             // from the sorted state (207), not from the range check (201).
             s.SetSorted(true);
             s.Put(0, u"b");
         },
         207},
        {"abstract Get", [] { TStringsLowLevel().Get(0); }, 210},
        {"abstract Count", [] { TStringsLowLevel().Count(); }, 210},
        {"abstract Clear through SetTextStr", [] { TStringsLowLevel().SetTextValue(u"a"); }, 210},
    };
    // Each misuse runs in a child process, so the loop survives it and goes on to the next row.
    // The empty pattern accepts any error output; only the exit code counts.
    for (const TCase& c : cases) EXPECT_EXIT(c.Misuse(), testing::ExitedWithCode(c.Code), "") << c.Name;
}

// ---- TListLowLevel ----

TEST(TListLowLevel, EdgeCasesOfThePositionalOperations) {
    TListLowLevel l;
    l.Move(2, 2);  // equal indexes: nothing, even on an empty list
    l.Insert(0, P(1));
    l.Insert(1, P(2));  // Insert(Count) appends
    EXPECT_EQ(Items(l), (std::vector<void*>{P(1), P(2)}));

    TListLowLevel packed;
    for (void* p : {P(0), P(10), P(0), P(20)}) packed.Add(p);
    // Taken before Pack, which closes the gaps left by nil items and keeps the order of the rest
    // but gives no memory back.
    const std::int32_t capacity = packed.Capacity();
    packed.Pack();
    EXPECT_EQ(Items(packed), (std::vector<void*>{P(10), P(20)}));
    EXPECT_EQ(packed.Capacity(), capacity);
}

TEST(TListLowLevel, GrowsBy4Then16ThenAQuarter) {
    TListLowLevel l;
    // Each capacity is noted once, when it first appears. The step is 4 up to a capacity of 8, 16
    // up to 64, and then a quarter rounded down: 76 grows by 19 to 95, 95 by 23 to 118. 150 items
    // no longer fit in 147, so the last value is 183.
    std::vector<std::int32_t> capacities;
    for (int i = 0; i < 150; ++i) {
        l.Add(P(i + 1));
        if (capacities.empty() || capacities.back() != l.Capacity()) capacities.push_back(l.Capacity());
    }
    // A capacity of exactly 8 or 64 still takes the smaller step.
    EXPECT_EQ(capacities, (std::vector<std::int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147, 183}));
}

TEST(TListLowLevel, DestUniqueCollectsTheSourceFromItsEnd) {
    TListLowLevel d, s;
    d.Add(P(1));
    for (int i : {1, 2, 3}) s.Add(P(i));
    // Only source items missing from the destination remain, and the destination's own are
    // dropped. Read from the end, 1, 2, 3 gives 3, then 2; 1 is skipped because d held it.
    d.Assign(s, laDestUnique);
    EXPECT_EQ(Items(d), (std::vector<void*>{P(3), P(2)}));
}

TEST(TListLowLevel, TheQuicksortOrdersEqualItemsAsSpecified) {
    struct TItem {
        int Key;
        char Tag;
    };
    // The tags tell apart items whose keys are equal. The comparison does not look at them, so the
    // final order shows how the algorithm itself places equal items.
    TItem items[] = {{2, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}};
    TListLowLevel l;
    for (TItem& i : items) l.Add(&i);
    // The difference of the keys serves as the sign of the comparison, which holds for keys this
    // small because the subtraction cannot overflow.
    l.Sort([](void* a, void* b) { return static_cast<TItem*>(a)->Key - static_cast<TItem*>(b)->Key; });
    std::string order;
    for (void* p : Items(l)) order += static_cast<TItem*>(p)->Tag;
    EXPECT_EQ(order, "dbac");  // not stable: a stable sort gives "bdac"
}

// A list that writes down its notifications.
class TNotifiedList : public TListLowLevel {
    TOLVANE_CLASS(TNotifiedList, TListLowLevel)
public:
    std::string Log;

protected:
    void Notify(void* ptr, TListNotification action) override {
        // The enumerator's value indexes the letters, so this depends on the order of
        // TListNotification: 0 for added, 1 for extracted, 2 for deleted.
        Log += "aed"[action];
        Log += std::to_string(reinterpret_cast<std::uintptr_t>(ptr));
    }
};

TEST(TListLowLevel, ADescendantHearsOfEveryNonNilItemAddedOrRemoved) {
    TNotifiedList l;
    l.Add(P(1));
    l.Add(nullptr);
    l.Insert(0, P(2));
    // Replacing an item reports the old one as deleted before the new one as added: d2, then a3.
    l.Put(0, P(3));
    l.Put(0, P(3));  // unchanged: nothing
    EXPECT_EQ(l.Extract(P(1)), P(1));
    l.Add(P(4));
    l.Add(P(5));
    l.SetCount(2);  // shrinking: the cut items, last first
    l.Clear();
    // Before SetCount the list holds 3, nil, 4, 5. The cut reports 5 and 4, and Clear reports just
    // 3, because nil items are passed over in silence.
    EXPECT_EQ(l.Log, "a1a2d2a3e1a4a5d5d4d3");
}

// The set operations against a model written from their rules, in every
// combination of small overlapping lists, with the list itself as source.
std::vector<void*> Model(std::vector<void*> d, const std::vector<void*>& s, TListAssignOp op) {
    const auto in = [](const std::vector<void*>& v, void* p) { return std::find(v.begin(), v.end(), p) != v.end(); };
    std::vector<void*> out;
    switch (op) {
    case laCopy:
        return s;
    case laAnd:
        for (void* p : d)
            if (in(s, p)) out.push_back(p);
        return out;
    case laOr:
        out = d;
        // The search is in the growing result, so a repeated source item is added once, while
        // repeats already in d stay: 1, 1 with 2, 2 gives 1, 1, 2.
        for (void* p : s)
            if (!in(out, p)) out.push_back(p);
        return out;
    case laXor:
        for (void* p : d)
            if (!in(s, p)) out.push_back(p);
        // Here the search is in d, not in the result, so repeats within the source are kept: 1
        // with 2, 2 gives 1, 2, 2.
        for (void* p : s)
            if (!in(d, p)) out.push_back(p);
        return out;
    case laSrcUnique:
        for (void* p : d)
            if (!in(s, p)) out.push_back(p);
        return out;
    case laDestUnique:
        for (auto it = s.rbegin(); it != s.rend(); ++it)
            if (!in(d, *it)) out.push_back(*it);
        return out;
    }
    return out;
}

TEST(TListLowLevel, AssignOperatorsAgreeWithTheModelAndASelfSourceIsASnapshot) {
    std::mt19937 random(5);
    for (int round = 0; round < 400; ++round) {
        std::vector<void*> a, b;
        // Up to five items drawn from only five values make empty lists, repeats and overlaps
        // frequent, which is where the operators differ.
        for (int i = random() % 6; i > 0; --i) a.push_back(P(1 + random() % 5));
        for (int i = random() % 6; i > 0; --i) b.push_back(P(1 + random() % 5));
        // Walks the operators by number, so laCopy must stay the first enumerator and laDestUnique
        // the last, with no gaps between them.
        for (int op = laCopy; op <= laDestUnique; ++op) {
            const auto o = static_cast<TListAssignOp>(op);
            TListLowLevel d, s;
            for (void* p : a) d.Add(p);
            for (void* p : b) s.Add(p);
            d.Assign(s, o);
            ASSERT_EQ(Items(d), Model(a, b, o)) << "op " << op;

            TListLowLevel self;
            for (void* p : a) self.Add(p);
            // The source must act as it was before the call. If the list were read while being
            // rewritten, items already removed or moved would change the later lookups.
            self.Assign(self, o);
            ASSERT_EQ(Items(self), Model(a, a, o)) << "self, op " << op;

            // With ListB: D := ListA first, then ListB is the source (here D itself).
            TListLowLevel la, withB;
            for (void* p : b) la.Add(p);
            for (void* p : a) withB.Add(p);
            // The old items of withB must outlive the copying of la into it, because they are the
            // source of the operation. Hence the model takes b as destination and a as source.
            withB.Assign(la, o, &withB);
            ASSERT_EQ(Items(withB), Model(b, a, o)) << "ListB = D, op " << op;
        }
    }
}

TEST(TListLowLevel, PositionalOperationsAgreeWithAVector) {
    std::mt19937 random(11);
    TListLowLevel l;
    std::vector<void*> model;
    for (int step = 0; step < 20000; ++step) {
        const int n = static_cast<int>(model.size());
        switch (random() % 8) {
        case 0:
        case 1: {
            // Only four values are in play, so equal items pile up and the search direction of
            // RemoveItem makes a difference.
            void* p = P(random() % 4);  // nil included
            l.Add(p);
            model.push_back(p);
            break;
        }
        case 2:
            if (n) {
                const int i = random() % n;
                l.Delete(i);
                model.erase(model.begin() + i);
            }
            break;
        case 3:
            if (n) {
                const int i = random() % n, j = random() % n;
                l.Exchange(i, j);
                std::swap(model[i], model[j]);
            }
            break;
        case 4:
            if (n) {
                const int i = random() % n, j = random() % n;
                l.Move(i, j);
                void* p = model[i];
                model.erase(model.begin() + i);
                // The target index counts in the list after the removal: in a, b, c, moving 0 to 2
                // gives b, c, a. As j is at most n - 1, it is still a valid insert position in the
                // shortened vector.
                model.insert(model.begin() + j, p);
            }
            break;
        case 5:
            // Packing on one draw in ten lets nil items gather in between, so the other operations
            // meet them too.
            if (random() % 10 == 0) {
                l.Pack();
                std::erase(model, nullptr);
            }
            break;
        case 6: {
            // n itself is a valid position, meaning append, so this also works on an empty list.
            const int i = random() % (n + 1);
            void* p = P(random() % 4);
            l.Insert(i, p);
            model.insert(model.begin() + i, p);
            break;
        }
        case 7: {
            void* p = P(random() % 4);
            const auto it = std::find(model.rbegin(), model.rend(), p);
            const std::int32_t removed = l.RemoveItem(p, FromEnd);
            // Turns the reverse iterator into a forward index: for a match at index 2 of three
            // items, rend() - it is 3, less one is 2. No match must give -1.
            ASSERT_EQ(removed, it == model.rend() ? -1 : static_cast<int>(model.rend() - it) - 1);
            // The base of a reverse iterator lies one element past the one it refers to, so it is
            // advanced once before the conversion.
            if (it != model.rend()) model.erase(std::next(it).base());
            break;
        }
        }
        ASSERT_EQ(Items(l), model) << "step " << step;
    }
}

// ---- string lists ----

TEST(TStringsLowLevel, TheTextFormsOfTheEdgeCases) {
    TStringListLowLevel l;
    l.Add(u"a b");
    l.Add(u"c");
    EXPECT_EQ(l.CommaText().view(), u"\"a b\",c");
    // Without this a blank also counts as a delimiter, which is why the item "a b" was quoted
    // above.
    l.SetStrictDelimiter(true);
    EXPECT_EQ(l.CommaText().view(), u"a b,c");

    TStringListLowLevel one;
    one.Add(u"");
    EXPECT_EQ(one.CommaText().view(), u"\"\"");
    TStringListLowLevel none;
    EXPECT_EQ(none.CommaText().view(), u"");
    EXPECT_EQ(none.Text().view(), u"");

    TStringListLowLevel parsed;
    // Each comma ends a part, so the last one is followed by an empty fourth item.
    parsed.SetCommaText(u"a,,b,");
    EXPECT_EQ(Joined(parsed), "a||b|");
    parsed.SetCommaText(u"a b");
    EXPECT_EQ(Joined(parsed), "a|b");
    // Quotes protect the comma and blank inside them, a doubled quote stands for one, and blanks
    // around the parts are dropped. This gives two items: x, "y" and z.
    parsed.SetCommaText(u" \"x, \"\"y\"\"\" , z ");
    EXPECT_EQ(Joined(parsed), "x, \"y\"|z");
    parsed.SetStrictDelimiter(true);
    parsed.SetCommaText(u"a b");
    EXPECT_EQ(Joined(parsed), "a b");

    TStringListLowLevel lines;
    // CR LF and a lone LF both end a line. The final break closes y and does not open another,
    // empty line.
    lines.SetTextValue(u"x\r\ny\n");
    EXPECT_EQ(Joined(lines), "x|y");
    lines.SetTextValue(u"x\r\r");
    EXPECT_EQ(Joined(lines), "x|");
    EXPECT_EQ(lines.Text().view(), u"x\r\n\r\n");
    lines.SetLineBreak(u"--");
    // The third break closes an empty line, so the list has three items, not four.
    lines.SetTextValue(u"a--b----");
    EXPECT_EQ(Joined(lines), "a|b|");
    lines.SetLineBreak(u"");
    lines.SetTextValue(u"a\r\nb");
    EXPECT_EQ(lines.Count(), 1);
}

TEST(TStringsLowLevel, SeparatorsTakeTheirDefaultsWhenFirstReadAndAssignCopiesThemAsStored) {
    TStringListLowLevel source, target;
    source.SetQuoteChar(u'\'');
    // Defined tells which separators hold a value of their own; the others still wait for their
    // default.
    EXPECT_EQ(source.Defined(), sdQuoteChar);
    source.Add(u"Key=1");
    target.Assign(source);
    EXPECT_EQ(target.Defined(), sdQuoteChar);  // the unset defaults stay unset
    EXPECT_EQ(target.QuoteChar(), u'\'');
    EXPECT_EQ(target.IndexOfName(u"key"), 0);  // case-insensitive by default
    // The lookup by name had to read the name-value separator, which took its default and set its
    // flag. A call that looks read-only thus changes what Defined returns.
    EXPECT_EQ(target.Defined(), sdQuoteChar | sdNameValueSeparator);
    // The whole name up to the separator must match; a mere beginning of it is not enough.
    EXPECT_EQ(target.IndexOfName(u"Ke"), -1);
    EXPECT_EQ(target.Delimiter(), u',');
    EXPECT_EQ(target.LineBreak().view(), u"\r\n");
    target.Assign(target);  // itself: nothing changes
    EXPECT_EQ(Joined(target), "Key=1");
    EXPECT_TRUE(target.Equals(source));
    source.Put(0, u"key=1");
    EXPECT_FALSE(target.Equals(source));  // ordinal comparison
}

TEST(TStringListLowLevel, SortedListsFindIgnoreDuplicatesAndResortOnCaseChange) {
    TStringListLowLevel l;
    for (const char16_t* s : {u"b", u"A", u"a", u"c", u"B"}) l.Add(s);
    l.SetSorted(true);
    // Equal neighbours are allowed, because "A" and "a" compare as equal while case is ignored.
    for (std::int32_t i = 0; i + 1 < l.Count(); ++i) EXPECT_LE(l.CompareStrings(l.Get(i), l.Get(i + 1)), 0);
    const std::int32_t count = l.Count();
    std::int32_t found;
    ASSERT_TRUE(l.Find(u"C", found));
    EXPECT_EQ(l.Add(u"C"), found);  // dupIgnore: the existing index, nothing added
    EXPECT_EQ(l.Count(), count);

    l.SetCaseSensitive(true);
    // Once case counts, all five strings differ, so the order must be strict. The order kept under
    // the old rule need not hold under the new one, which is why the list has to sort again.
    for (std::int32_t i = 0; i + 1 < l.Count(); ++i) EXPECT_LT(CompareStrLocale(l.Get(i), l.Get(i + 1)), 0);
    EXPECT_GE(l.IndexOf(u"B"), 0);
    EXPECT_EQ(l.IndexOf(u"C"), -1);
}

TEST(TStringListLowLevel, TheCustomSortOrdersEqualItemsAsSpecified) {
    // The objects mark the entries, since equal strings alone could not show which one came first.
    // Keys and expected order are those of the pointer list's sort test.
    TObject a, b, c, d;
    TStringListLowLevel l;
    l.AddObject(u"2", &a);
    l.AddObject(u"1", &b);
    l.AddObject(u"2", &c);
    l.AddObject(u"1", &d);
    l.Sort();
    std::string order;
    for (std::int32_t i = 0; i < l.Count(); ++i) {
        const TObject* o = l.GetObject(i);
        order += o == &a ? 'a' : o == &b ? 'b' : o == &c ? 'c' : 'd';
    }
    EXPECT_EQ(order, "dbac");
}

// Objects that count their destruction.
int destroyed = 0;
class TCounted : public TObject {
    TOLVANE_CLASS(TCounted, TObject)
public:
    ~TCounted() override { ++destroyed; }
};

// Writes "<" before a change and ">" after it, so each reported change reads as "<>" and a missing
// or nested event shows at once.
struct TEventLog {
    std::string Log;
    void Changing(TObject*) { Log += "<"; }
    void Changed(TObject*) { Log += ">"; }
};

TEST(TStringListLowLevel, OwnedObjectsAreFreedOnceEvenWhenHeldTwiceAndDestructionFiresNoEvent) {
    // Declared outside the block so that the log outlives the list and could still record an event
    // fired by its destructor.
    TEventLog events;
    // The counter is global, so it is set back to zero before each of the two scenarios.
    destroyed = 0;
    {
        auto* shared = new TCounted;
        // The argument true makes the list own its objects. An object held by several entries may
        // be freed only when the last of them goes.
        TStringListLowLevel l(true);
        l.OnChanging = TNotifyEvent::Of<&TEventLog::Changing>(&events);
        l.OnChange = TNotifyEvent::Of<&TEventLog::Changed>(&events);
        l.AddObject(u"a", shared);
        l.AddObject(u"b", new TCounted);
        l.AddObject(u"c", shared);
        l.Delete(0);  // "c" still holds it
        EXPECT_EQ(destroyed, 0);
        l.AddObject(u"d", shared);
        // Five single changes, namely three adds, one delete and another add, give five pairs.
        EXPECT_EQ(events.Log, "<><><><><>");
        // Emptied while the list is still alive, so whatever appears afterwards can only come from
        // its destruction.
        events.Log.clear();
    }
    // One is the object of "b", the other the shared one, freed once although both "c" and "d"
    // held it.
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(events.Log, "");

    destroyed = 0;
    auto* shared = new TCounted;
    TStringListLowLevel cleared(true);
    cleared.AddObject(u"a", shared);
    cleared.AddObject(u"b", shared);
    cleared.Clear();
    EXPECT_EQ(destroyed, 1);
    cleared.Clear();  // empty: no events, nothing freed
    EXPECT_EQ(destroyed, 1);
}

TEST(TStringListLowLevel, UpdatesFoldEventsAndMoveKeepsObjects) {
    TEventLog events;
    // Lives on the stack, which is allowed because this list does not own its objects and so must
    // not free them.
    TObject tag;
    TStringListLowLevel l;
    l.OnChanging = TNotifyEvent::Of<&TEventLog::Changing>(&events);
    l.OnChange = TNotifyEvent::Of<&TEventLog::Changed>(&events);
    l.SetCommaText(u"a,b,c");
    // Filling the list with three items counts as one change, so there is one pair and not one for
    // each item.
    EXPECT_EQ(events.Log, "<>");
    l.PutObject(0, &tag);
    events.Log.clear();
    // The object must travel with its string, and the whole move is reported as one change.
    l.Move(0, 2);
    EXPECT_EQ(Joined(l), "b|c|a");
    EXPECT_EQ(l.GetObject(2), &tag);
    EXPECT_EQ(events.Log, "<>");
    // The caller receives a buffer of its own and must release it with PCharFree. The last line
    // ends with a break as well.
    char16_t* text = l.GetText();
    EXPECT_EQ(std::u16string_view(text), u"b\r\nc\r\na\r\n");
    PCharFree(text);
}

}  // namespace
