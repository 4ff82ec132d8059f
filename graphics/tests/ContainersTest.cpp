/*
 * Exercises the raster containers through their public calls: a pointer-keyed map and its
 * iterator, a rectangle list, a class list and a grid of integers. Each test builds its own
 * container and changes it step by step, so later expectations depend on the edits before them.
 * What gets pinned down is observable behaviour that callers could rely on, such as iteration
 * order, growth steps, returned indexes and error text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Raster_Containers.h"
#include "Raster_OrdinalMaps.h"

using namespace tolvane::raster;

namespace {

// Turns a number into a pointer with no object behind it, so a test can choose the bucket a key
// lands in. Such pointers may be compared and stored but not dereferenced.
void* At(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

TEST(PointerMap, AddFindRemove) {
    TPointerMap map;
    int a = 1, b = 2;
    bool isNew = false;
    PPData first = map.Add(&a, &b, isNew);
    EXPECT_TRUE(isNew);
    PPData again = map.Add(&a, nullptr, isNew);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(first, again);
    EXPECT_EQ(*again, &b) << "the data of an existing key is kept";
    EXPECT_EQ(map.Count(), 1);
    EXPECT_TRUE(map.Contains(&a));
    EXPECT_EQ(map.DataOf(&a), &b);
    EXPECT_THROW(map.DataOf(&b), EListError);
    PPData found = nullptr;
    EXPECT_FALSE(map.Find(&b, found));
    EXPECT_EQ(found, nullptr);
    // Remove hands back the stored data; a second call finds no key and gives nullptr instead of
    // throwing as DataOf does.
    EXPECT_EQ(map.Remove(&a), &b);
    EXPECT_EQ(map.Remove(&a), nullptr);
    EXPECT_EQ(map.Count(), 0);
}

TEST(PointerMap, BucketsAndIterationOrder) {
    EXPECT_EQ(TPointerMap::BucketOf(At(0x10000 + 0x100)), TPointerMap::BucketOf(At(0x10000)) + 1);
    EXPECT_EQ(TPointerMap::BucketOf(At(0x30000)), TPointerMap::BucketOf(At(0x20000)));
    TPointerMap map;
    // Bucket 255 only: returned, then the end.
    map.Add(At(0xFF00), At(1));
    TPointerMapIterator it(map);
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(it.Item(), At(0xFF00));
    EXPECT_FALSE(it.Next());
    // Buckets ascending, each from its last entry to its first.
    map.Add(At(0x10100), At(2));
    map.Add(At(0x20100), At(3));
    map.Add(At(0x30000), At(4));
    std::vector<void*> order;
    TPointerMapIterator all(map);
    while (all.Next()) order.push_back(all.Item());
    // 0x30000 falls in bucket 0, 0x10100 and 0x20100 share bucket 1, and 0xFF00 is in bucket 255.
    // Within bucket 1 the later addition, 0x20100, comes out first.
    EXPECT_EQ(order, (std::vector<void*>{At(0x30000), At(0x20100), At(0x10100), At(0xFF00)}));
    map.Remove(At(0x10100));
    EXPECT_EQ(map.DataOf(At(0x20100)), At(3)) << "later entries move down intact";
    try {
        map.DataOf(At(0xABC00));
        ADD_FAILURE() << "an absent key raises";
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "Eintrag nicht gefunden ($0ABC00)");
    }
    map.Clear();
    EXPECT_EQ(map.Count(), 0);
    EXPECT_FALSE(map.Contains(At(0x30000)));
}

TEST(RectList, GrowthAndEditing) {
    struct Growth {
        std::int32_t from, to;
    };
    for (Growth g : {Growth{0, 8}, Growth{8, 16}, Growth{9, 41}, Growth{128, 160}, Growth{200, 250}}) {
        TRectList list;
        list.SetRectCapacity(g.from);
        // Count equals capacity here, so the next Add has to grow the list: by 8 from 0 and 8, by
        // 32 from 9 and 128, and by a quarter (50) from 200.
        list.SetRectCount(g.from);
        list.Add({1, 2, 3, 4});
        EXPECT_EQ(list.Capacity(), g.to) << g.from;
    }
    TRectList list;
    const TRect r0{0, 0, 1, 1}, r1{1, 1, 2, 2}, r2{2, 2, 3, 3};
    list.Add(r0);
    list.Add(r2);
    list.Insert(1, r1);
    EXPECT_EQ(list.IndexOf(r1), 1);
    // r0 r1 r2 becomes r1 r2 r0; the exchange below then gives r0 r2 r1, which is why r2 is
    // removed from index 1.
    list.Move(0, 2);
    EXPECT_EQ(list[0], r1);
    EXPECT_EQ(list[2], r0);
    list.Exchange(0, 2);
    EXPECT_EQ(list[0], r0);
    EXPECT_EQ(list.Remove(r2), 1);
    EXPECT_EQ(list.Remove(r2), -1);
    EXPECT_EQ(list.RectItem(2), nullptr);
    EXPECT_EQ(list.RectItem(-1), nullptr);
    ASSERT_NE(list.RectItem(1), nullptr);
    EXPECT_EQ(*list.RectItem(1), r1);
    list.SetRectCount(4);
    EXPECT_EQ(list[3], TRect{}) << "new entries are zero";
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 10);
}

TEST(ClassList, FindIsCaseSensitive) {
    static const TClassRef a{"TAlpha"}, b{"TBeta"};
    TClassList list;
    list.Add(&a);
    list.Add(&b);
    list.Add(&a);
    EXPECT_EQ(list.Find("TBeta"), &b);
    EXPECT_EQ(list.Find("tbeta"), nullptr);
    std::vector<std::string> names;
    list.GetClassNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"TAlpha", "TBeta", "TAlpha"}));
    // With &a held twice, only the first entry goes, leaving &b, &a.
    EXPECT_EQ(list.Remove(&a), 0);
    EXPECT_EQ(list.First(), &b);
    EXPECT_EQ(list.Last(), &a);
}

TEST(IntegerMap, SizeAndClear) {
    TIntegerMap map;
    EXPECT_TRUE(map.Empty());
    map.SetSize(3, 2);
    EXPECT_FALSE(map.Empty());
    map.Clear(-7);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(map.Value(x, y), -7);
    // The buffer grows from 6 to 8 values without rearranging rows, so indexes 0 to 5 keep -7 and
    // index 6 is the first new zero.
    map.SetSize(4, 2);
    EXPECT_EQ(map.GetMapBits()[5], -7) << "values kept up to the old length";
    EXPECT_EQ(map.GetMapBits()[6], 0);
}

}  // namespace
