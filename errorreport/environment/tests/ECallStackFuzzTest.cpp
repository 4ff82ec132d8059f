// Bounded random runs of the call-stack merge, the version-7 passes and the
// table formatter under the sanitizers: whatever a stack holds, they keep
// their invariants and never read outside their data.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CallStackFixture.h"
#include "ECallStackFormat.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

using testing::TFakePlatform;

// The table test makes a tenth of these rounds, as each of them formats whole tables.
constexpr int kRounds = 3000;

// Makes a list of 0 to 11 entries whose slots and return addresses are drawn from small ranges, so
// that equal values, which the merge joins on, turn up often. The seed is fixed in each test, so a
// failing round can be repeated.
TOwnedStackList RandomList(std::mt19937& rng, std::int32_t tracer, bool sorted) {
    TOwnedStackList list(new TGenericStackList(tracer));
    list->AfterConstruction();
    const int n = static_cast<int>(rng() % 12);
    std::uintptr_t slot = 0x1000;
    for (int i = 0; i < n; ++i) {
        TEmberDebugInfo e;
        // In a sorted list the step is 0, 8 or 16 bytes, so neighbours may share a slot but never
        // go backwards. An unsorted list ignores this running value and picks one of 32 slots on
        // the next line.
        slot += sorted ? (rng() % 3) * 8 : (rng() % 64) * 8;
        // One entry in five has no slot, like an exception address that was not found on the
        // stack.
        e.StackAddr = rng() % 5 == 0 ? 0 : (sorted ? slot : 0x1000 + (rng() % 32) * 8);
        // A zero return address ends the appending in Merge, so about one entry in nine has one.
        e.ReturnAddr = rng() % 9 == 0 ? 0 : 0x400000 + (rng() % 6) * 0x10;
        e.Methods = 1u << tracer;
        e.Location.Address = i;  // identifies the entry
        list->Add(e);
    }
    return list;
}

TEST(CallStackFuzz, MergeKeepsEveryEntryOfTheTarget) {
    TFakePlatform platform;
    std::mt19937 rng(31);
    for (int round = 0; round < kRounds; ++round) {
        TOwnedStackList l = RandomList(rng, 5, true);
        // The target is sorted in each round, while the merged list is sorted only in even rounds:
        // Merge has to cope with a tracer that reports slots out of order.
        TOwnedStackList t = RandomList(rng, 7, round % 2 == 0);
        std::vector<const TEmberDebugInfo*> before;
        // The record addresses are kept rather than copies of the values, since the merge must
        // leave the very same objects in the list.
        for (const auto& e : l->Entries()) before.push_back(e.get());
        // The base may equal the count, which leaves nothing to compare with and makes the merge
        // append.
        const std::int32_t base = l->Count() == 0 ? 0 : static_cast<std::int32_t>(rng() % (l->Count() + 1));
        l->Merge(*t, base);
        // the original entries stay, in their order, as the same records
        std::size_t next = 0;
        // Walks the merged list once and moves on only at the next expected record. Inserted
        // entries are passed over; a lost or reordered record stops the count before the end.
        for (const auto& e : l->Entries())
            if (next < before.size() && e.get() == before[next]) ++next;
        ASSERT_EQ(next, before.size()) << "round " << round;
        // Entries may be joined or left out, but nothing may appear that neither list held.
        ASSERT_LE(l->Count(), static_cast<std::int32_t>(before.size()) + t->Count());
    }
}

TEST(CallStackFuzz, Version7PassesKeepTheirPromises) {
    std::mt19937 rng(7);
    // Besides plain names these are ones the protection rules look for, so protected items occur
    // often.
    const char16_t* procs[] = {u"a", u"b", u"c", u"Main", u"Free", u"_HandleAutoException", u"Synchronize"};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<TStackItem> items(rng() % 40);
        for (std::size_t i = 0; i < items.size(); ++i) {
            TStackItem& it = items[i];
            // With five addresses for up to 39 items, repeated cycles are frequent.
            it.Address = 0x401000 + (rng() % 5) * 0x10;
            it.Stack = 0x20000 + i * 8;
            it.Location.UnitName = rng() % 4 ? u"Main" : u"Classes";
            it.Location.ProcedureName = procs[rng() % 7];
            // Half of the items know the procedure they call, which the consistency check compares
            // with the item further in.
            if (rng() % 2) {
                it.Target = 0x409000 + (rng() % 7) * 0x10;
                it.TargetLocation.UnitName = u"Main";
                it.TargetLocation.ProcedureName = procs[rng() % 7];
            }
            it.Protect = rng() % 4 == 0;
        }
        RemoveStackCycles(items);
        ProtectStackItems(items, rng() % 2 ? 0x409040 : 0, rng() % 2 ? 0x20000 + (rng() % 40) * 8 : 0);
        std::vector<bool> guarded(items.size());
        // Taken after the protection and before the consistency check. An item that the cycles
        // removal has already deleted is left out, because that pass ignores protection.
        for (std::size_t i = 0; i < items.size(); ++i) guarded[i] = items[i].Protect && !items[i].Deleted;
        CheckStackConsistency(items);
        for (std::size_t i = 0; i < items.size(); ++i)
            ASSERT_FALSE(guarded[i] && items[i].Deleted) << "round " << round << " item " << i;
        // Deletions by the consistency check can bring two copies of a cycle together, so the
        // removal has to run once more before it can be called settled. It also has to wait until
        // the guarded items were checked, since it may delete them.
        RemoveStackCycles(items);
        // a finished cycles removal finds nothing more
        const std::vector<TStackItem> settled = items;
        RemoveStackCycles(items);
        for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i].Deleted, settled[i].Deleted);
    }
}

TEST(CallStackFuzz, TableLinesKeepTheirWidth) {
    TFakePlatform platform;
    std::mt19937 rng(218);
    // The texts hold the characters that could break a row: the bar that separates columns, line
    // ends, semicolons and dots inside brackets, besides empty and overlong names.
    const char16_t* texts[] = {u"", u"x", u"Very.Long.Name.With.Dots", u"semi;colon", u"bar|bar", u"cr\rlf\n",
                               u"\r\n", u"T<a;b>"};
    for (int round = 0; round < kRounds / 10; ++round) {
        platform.Threads.clear();
        // Entries use threads 0 to 2, so headers are made from registered and from the entries'
        // own names.
        platform.Threads[1] = TCallStackThreadInfo{true, 0, 0, texts[rng() % 8], texts[rng() % 8], texts[rng() % 8], 0};
        TOwnedStackList list(new TEmberStackListV7);
        list->AfterConstruction();
        const int n = static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) {
            TEmberDebugInfo e;
            e.Methods = rng() % 3 ? 1u << 5 : static_cast<std::uint32_t>(rng());
            e.StackAddr = rng();
            e.Location.Module = rng() % 2 ? 0 : 0x400000;
            // The offset is added to the base, so the address never lies below its module.
            e.Location.Address = e.Location.Module + rng() % 0x100000;
            e.Location.ModuleName = texts[rng() % 8];
            e.Location.UnitName = texts[rng() % 8];
            e.Location.ClassName = texts[rng() % 8];
            e.Location.ProcedureName = texts[rng() % 8];
            e.Location.LineNumber = static_cast<std::int32_t>(rng() % 3) - 1;
            e.Location.ProcOffsetLine = static_cast<std::int32_t>(rng());
            e.Location.DebugDetail = static_cast<TEmberDebugDetail>(rng() % 5);
            e.ThreadID = rng() % 3;
            e.RunningThread = rng() % 2;
            e.ErrorLine = rng() % 4 == 0;
            e.LeakType = static_cast<TEmberLeakType>(rng() % 4 == 0 ? 1 + rng() % 2 : 0);
            e.ThreadName = texts[rng() % 8];
            e.CustomMsg = texts[rng() % 8];
            e.LeakDescription = texts[rng() % 8];
            list->Add(e);
        }
        auto& f = static_cast<TEmberStackFormatter&>(list->Formatter());
        f.SetPointerDigits(rng() % 2 ? 8 : 16);
        TStringListLowLevel& lines = f.GetAsStrings();
        for (std::int32_t i = 0; i < lines.Count(); ++i) {
            const std::u16string line(lines.Get(i).view());
            // Comes first because the checks below read the first and last character.
            ASSERT_FALSE(line.empty());
            if (line[0] == u'-') {
                ASSERT_EQ(static_cast<std::int32_t>(line.size()), f.LineLen());
            } else {
                ASSERT_EQ(line.front(), u'|');
                ASSERT_EQ(line.back(), u'|');
                // A text line may run wider than the table, but must not fall short; the exact
                // width is asked of the frame rows below.
                ASSERT_GE(static_cast<std::int32_t>(line.size()), f.LineLen()) << Utf16ToUtf8(line);
            }
        }
        // a row of a frame is exactly as wide as the table
        std::u16string row;
        for (std::int32_t i = 0; i < list->Count(); ++i) {
            if (!f.IsShown(i)) continue;
            f.GetItemText(i, row);
            ASSERT_EQ(static_cast<std::int32_t>(row.size()), f.LineLen());
            // A line end left in a name would split the row although its length is right.
            ASSERT_EQ(row.find_first_of(u"\r\n"), std::u16string::npos);
        }
    }
}

}  // namespace
}  // namespace tolvane::errorreport
