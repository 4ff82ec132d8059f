// The message table beyond its rows (which check_message_table.py compares
// with the transcription): the shape of the catalogue, the translation hook
// on labels and default texts only, rebuilding and freeing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "EStrConsts.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

// The table and TextTranslationHook are global, so what one test leaves behind would be seen by
// the next. This fixture gives each test empty tables and no hook.
class MessageTable : public testing::Test {
protected:
    // Runs after a failed test too. The first test needs tables that nobody has built yet, and the
    // AddMessage test counts exactly two labels, whatever ran before.
    void TearDown() override {
        TextTranslationHook = nullptr;
        FreeMessageTable();
    }
};

std::u16string Upper(std::u16string_view text) {
    std::u16string out(text);
    // Only ASCII letters change, for instance "a" (97) becomes "A" (65); digits and punctuation
    // such as "(" pass through.
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return out;
}

TEST_F(MessageTable, FifteenGroupsHoldEveryTextOnceAndTheTablesAreEmptyBeforeTheBuild) {
    EXPECT_TRUE(MessageLabels().empty());
    EXPECT_EQ(DefaultMessageText(mtException_AntiFreeze), u"");
    BuildMessageTable();
    int headers = 0;
    std::set<int> ordinals;
    for (const EMsgsRec& entry : MessageLabels()) {
        // A No of -1 marks a group header, which has no message type and so must not be cast and
        // looked up.
        if (entry.No == -1) {
            ++headers;
        } else {
            // insert gives second == false for a number already in the set, which catches a text
            // listed twice.
            EXPECT_TRUE(ordinals.insert(entry.No).second) << entry.No;
            EXPECT_FALSE(DefaultMessageText(static_cast<TMessageType>(entry.No)).empty());
        }
    }
    EXPECT_EQ(headers, 15);
    EXPECT_EQ(ordinals.size(), 180u);
    // The set is sorted, so rbegin is the largest number. With 180 different numbers up to 179,
    // the 15 headers bring the labels to 195.
    EXPECT_EQ(*ordinals.rbegin(), 179);
    EXPECT_EQ(MessageLabels().size(), 195u);
    EXPECT_EQ(MessageLabels().front().No, -1);  // a group comes first
    EXPECT_EQ(ShowOptionLabels().size(), 51u);
    EXPECT_EQ(VariableDescriptions().size(), 38u);
    EXPECT_EQ(MessageTypeName(mtLog_CmpVM), u"mtLog_CmpVM");
}

TEST_F(MessageTable, TranslationReachesLabelsAndTextsButNotShowOptionsOrVariables) {
    TextTranslationHook = [](std::u16string_view text) { return Upper(text); };
    BuildMessageTable();
    EXPECT_EQ(MessageLabels()[0].Msg.view(), u"DIALOGS (COMMON)");
    EXPECT_EQ(MessageLabels()[1].Msg.view(), u"INFORMATION");
    EXPECT_EQ(DefaultMessageText(mtInformationMsgCaption), u"INFORMATION.");
    EXPECT_EQ(DefaultMessageText(mtConsole_AskConsent),
              u"WOULD YOU LIKE TO SEND THIS REPORT TO DEVELOPERS? (Y - YES, N - NO): ");
    // Had the hook been applied here, this would read "1. APPLICATION|1. START DATE".
    EXPECT_EQ(ShowOptionLabels()[0].Option.view(), u"1. Application|1. Start Date");
    EXPECT_EQ(ShowOptionLabels()[0].PropName.view(), u"soAppStartDate");
    EXPECT_EQ(VariableDescriptions()[0].view(), u"_ExceptType | Exception class name");

    // A rebuild after the hook is gone gives the texts back unchanged.
    TextTranslationHook = nullptr;
    BuildMessageTable();
    EXPECT_EQ(MessageLabels()[1].Msg.view(), u"Information");
    EXPECT_EQ(DefaultMessageText(mtInformationMsgCaption), u"Information.");
    EXPECT_EQ(MessageLabels().size(), 195u);  // rebuilt, not appended
}

TEST_F(MessageTable, WhateverTheHookReturnsIsTakenAsItIs) {
    const std::u16string huge(100000, u'\xFFFF');
    // Static, so that the lambda can read it without a capture and each pass can change the
    // answer.
    static std::u16string answer;
    TextTranslationHook = [](std::u16string_view) { return answer; };
    // The length 3 is needed for the last answer: without it the string would end at the null and
    // hold only "a".
    for (const std::u16string& returned : {std::u16string(), huge, std::u16string(u"a\0b", 3)}) {
        answer = returned;
        BuildMessageTable();
        EXPECT_EQ(MessageLabels()[5].Msg.view(), returned);
        EXPECT_EQ(DefaultMessageText(mtLog_NetDHCP), returned);
    }
}

TEST_F(MessageTable, FreeingEmptiesEveryTable) {
    BuildMessageTable();
    FreeMessageTable();
    EXPECT_TRUE(MessageLabels().empty());
    EXPECT_TRUE(ShowOptionLabels().empty());
    EXPECT_TRUE(VariableDescriptions().empty());
    for (const UnicodeString& text : DefaultMessageTexts()) EXPECT_TRUE(text.empty());
}

TEST_F(MessageTable, AddMessageAppendsHeadersAndTextsAndIgnoresIndexesBeyondTheTypes) {
    AddMessage(u"Group", u"ignored", kMessageGroupHeader);
    AddMessage(u"Label", u"Text", mtCPU_Stack);
    // 180 is one past the last type, 179, so neither a label nor a text may be added.
    AddMessage(u"Nothing", u"Nothing", 180);
    // ASSERT, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(MessageLabels().size(), 2u);
    EXPECT_EQ(MessageLabels()[0].No, -1);
    EXPECT_EQ(MessageLabels()[1].No, mtCPU_Stack);
    EXPECT_EQ(DefaultMessageText(mtCPU_Stack), u"Text");
}

}  // namespace
