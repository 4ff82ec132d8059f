/*
 * Checks block sharing through the reference count, the data pointer and the manager's count of
 * live blocks, then how empty strings and strings of a given length are built.
 */
#include "UnicodeString.h"

#include <gtest/gtest.h>

#include "MemoryManager.h"

namespace {

using namespace tolvane;

TEST(UnicodeString, CopiesShareOneBlockFromTheMemoryManagerAndTheEmptyTextHasNone) {
    const THeapStatus before = GetHeapStatus();
    {
        UnicodeString a(u"Key=1");
        const UnicodeString b = a;
        EXPECT_EQ(a.RefCount(), 2);
        EXPECT_EQ(a.data(), b.data());
        EXPECT_EQ(GetHeapStatus().AllocatedBlocks - before.AllocatedBlocks, 1);
        // The variable a lets go of the shared block, so its count falls from 2 to 1 and b keeps
        // the old text.
        a = UnicodeString(u"other");
        EXPECT_EQ(b.RefCount(), 1);
        EXPECT_EQ(b.view(), u"Key=1");
        // The text has five characters, so index 5 is the terminating zero.
        EXPECT_EQ(b.c_str()[5], 0);
        UnicodeString moved(std::move(a));
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(moved, std::u16string_view(u"other"));
    }
    EXPECT_EQ(GetHeapStatus().AllocatedBlocks, before.AllocatedBlocks);
    const UnicodeString empty(u"");
    EXPECT_EQ(empty.RefCount(), 0);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(*empty.c_str(), 0);
    const UnicodeString nil(static_cast<const char16_t*>(nullptr));
    EXPECT_TRUE(nil.empty());
}

TEST(UnicodeString, OfLengthGivesAWritableBlockOfTheExactSize) {
    char16_t* chars;
    // The call points chars into the block that s owns, so writes through it change s directly.
    UnicodeString s = UnicodeString::OfLength(3, chars);
    chars[0] = u'a', chars[1] = u'b', chars[2] = u'c';
    EXPECT_EQ(s.view(), u"abc");
    EXPECT_EQ(s.c_str()[3], 0);
    EXPECT_TRUE(UnicodeString::OfLength(0, chars).empty());
    EXPECT_EQ(chars, nullptr);
}

}  // namespace
