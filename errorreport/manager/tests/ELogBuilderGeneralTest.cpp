// The report's general section: the exact text of a small report, the
// gates that keep numbers, hide empty sections and the window items of
// console programs, the custom fields, and which values are read at all.
#include <gtest/gtest.h>

#include <algorithm>

#include "ELogBuilder.h"
#include "ELogManager.h"
#include "EReleaseProfile.h"
#include "GeneralSectionFake.h"

using namespace tolvane::errorreport;
using namespace tolvane::errorreport::testing;

namespace {

// Each line gets its CR LF, the last one included, so the result can be compared with the end of a
// report as it stands.
std::u16string Join(std::initializer_list<std::u16string_view> lines) {
    std::u16string s;
    for (std::u16string_view l : lines) {
        s += l;
        s += u"\r\n";
    }
    return s;
}

// The line break and two blanks in front tie the number to the start of an item line, and the
// blank behind it ends the number. Without that blank a search for 5.1 would also find 5.12.
bool HasItem(const std::u16string& text, std::u16string_view number) {
    return text.find(u"\r\n  " + std::u16string(number) + u" ") != std::u16string::npos;
}

// With all gates off, five items of section 2 remain and keep their numbers. The rule has 34
// dashes because the 2.5 line is the longest: 18 characters up to the value and 16 for
// EAccessViolation. Labels are padded so that the colons line up; 2.11 is one character longer
// than 2.5, so its label gets one blank less. The field Build=42 is left out because soCustomData
// is off.
TEST(GeneralSection, OnlyTheConstantItemsWithEverythingElseOff) {
    TGeneralFake f;
    f.Values[TGeneralValue::ExcAddress] = u"00401003";
    f.Values[TGeneralValue::ExcType] = u"EAccessViolation";
    f.Values[TGeneralValue::ExcMessage] = u"Boom.";
    f.Values[TGeneralValue::ExcID] = u"1A2B0000";
    const std::u16string text = GeneralSectionText(f, {u"Build=42"});
    EXPECT_EQ(text, u"EmberLog 7.0.6.0  \r\n\r\n" +
                        Join({u"ExcHeader:", std::u16string(34, u'-'),
                              u"  2.2 ExcAddress: 00401003",
                              u"  2.5 ExcType   : EAccessViolation",
                              u"  2.6 ExcMessage: Boom.",
                              u"  2.7 ExcID     : 1A2B0000",
                              u"  2.11 ExcSend  : 0"}));
    std::vector<TGeneralValue> asked = f.Asked;
    std::sort(asked.begin(), asked.end());
    // Sorting makes the order of reading irrelevant, but a value read twice or without need still
    // fails the comparison. ExcSend is written without asking for a value.
    EXPECT_EQ(asked, (std::vector<TGeneralValue>{TGeneralValue::ExcAddress, TGeneralValue::ExcType,
                                                 TGeneralValue::ExcMessage, TGeneralValue::ExcID}));
    EXPECT_EQ(f.NetworkCalls, 0);
}

struct GateCase {
    const char* Name;
    std::vector<std::u16string> On;
    bool Console;
    std::vector<std::u16string> Fields;
    // An entry that ends in a colon is looked up as a header anywhere in the text; any other entry
    // is an item number for HasItem.
    std::vector<std::u16string_view> Present;
    std::vector<std::u16string_view> Absent;
    int NetworkCalls;
};

// A switched-off item leaves a gap instead of moving later numbers up: status alone is still 2.9.
// A section without items loses its header as well. The network data is fetched once, whether one
// or all six of its items are on, and not at all when none is. Custom fields need both the gate
// and at least one field; "Empty=" and "Bare" count as items too.
TEST(GeneralSection, GatesKeepNumbersAndHideEmptySections) {
    const GateCase cases[] = {
        {"status keeps 2.9 without count", {u"soExcStatus"}, false, {}, {u"2.9", u"2.11"}, {u"2.8", u"2.10"}, 0},
        {"count and status", {u"soExcCount", u"soExcStatus"}, false, {}, {u"2.8", u"2.9"}, {u"2.10"}, 0},
        {"window items", {u"soActCtlsFormClass", u"soActCtlsControlText"}, false, {}, {u"4.1", u"4.4"}, {u"4.2", u"4.3"}, 0},
        {"console hides window items", {u"soActCtlsFormClass", u"soActCtlsControlText", u"soUserID"}, true, {},
         {u"3.1"}, {u"4.1", u"4.4", u"ActCtrlsHeader:"}, 0},
        {"custom data without fields", {u"soCustomData"}, false, {}, {}, {u"CustInfoHeader:", u"9.1"}, 0},
        {"fields without custom data", {}, false, {u"A=1"}, {}, {u"CustInfoHeader:", u"9.1"}, 0},
        {"custom fields", {u"soCustomData"}, false, {u"Build=42", u"Empty=", u"Bare"}, {u"CustInfoHeader:", u"9.1", u"9.2", u"9.3"}, {u"9.4"}, 0},
        {"one network item", {u"soNetDNS2"}, false, {}, {u"7.5", u"NetHeader:"}, {u"7.1", u"7.6"}, 1},
        {"all network items", {u"soNetIP", u"soNetSubmask", u"soNetGateway", u"soNetDNS1", u"soNetDNS2", u"soNetDHCP"},
         false, {}, {u"7.1", u"7.2", u"7.3", u"7.4", u"7.5", u"7.6"}, {}, 1},
        {"last items of sections", {u"soAppUpTime", u"soCmpVM", u"soOSCharset", u"soStepsToReproduce"}, false, {},
         {u"1.6", u"5.12", u"6.5", u"8.1"}, {u"1.1", u"5.1", u"6.1"}, 0},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TGeneralFake f;
        f.On.insert(c.On.begin(), c.On.end());
        f.Console = c.Console;
        const std::u16string text = GeneralSectionText(f, c.Fields);
        for (std::u16string_view p : c.Present)
            EXPECT_TRUE(p.back() == u':' ? text.find(p) != std::u16string::npos : HasItem(text, p))
                << std::string(p.begin(), p.end());
        for (std::u16string_view a : c.Absent)
            EXPECT_FALSE(a.back() == u':' ? text.find(a) != std::u16string::npos : HasItem(text, a))
                << std::string(a.begin(), a.end());
        EXPECT_EQ(f.NetworkCalls, c.NetworkCalls);
        // A value is read only for an item that is written.
        for (TGeneralValue v : f.Asked) {
            // The range test relies on FormClass to ControlText being neighbours in the enum.
            const bool window = v >= TGeneralValue::FormClass && v <= TGeneralValue::ControlText;
            EXPECT_FALSE(window && c.Console);
        }
        EXPECT_EQ(text.compare(0, 22, u"EmberLog 7.0.6.0  \r\n\r\n"), 0);
    }
}

TEST(GeneralSection, TheTestHostsReleaseHasNoVirtualMachineItem) {
    struct Case {
        const TReleaseProfile* Profile;
        bool HasItem512;
    };
    const Case cases[] = {{&kConverterRelease, true}, {&kTestHostRelease, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Profile->Name);
        SelectReleaseProfile(*c.Profile);
        TGeneralFake f;
        // The items on both sides of 5.12 are switched on as well, to show that dropping it
        // neither renumbers 5.11 nor disturbs section 6.
        f.On = {u"soCmpPrinter", u"soCmpVM", u"soOSType"};
        const std::u16string text = GeneralSectionText(f, {});
        // The profile is global, so it is set back before the checks run.
        SelectReleaseProfile(kConverterRelease);
        EXPECT_TRUE(HasItem(text, u"5.11"));
        EXPECT_EQ(HasItem(text, u"5.12"), c.HasItem512);
        EXPECT_TRUE(HasItem(text, u"6.1"));
        // The value must not even be asked for when the item is missing from the release.
        const bool askedVM = std::find(f.Asked.begin(), f.Asked.end(), TGeneralValue::CmpVM) != f.Asked.end();
        EXPECT_EQ(askedVM, c.HasItem512);
    }
}

TEST(GeneralSection, ItemValuesAsWrittenAndReadBack) {
    TGeneralFake f;
    f.On = {u"soCustomData", u"soNetIP", u"soNetDHCP", u"soUserPrivileges", u"soStepsToReproduce"};
    f.Net[0] = u"10.0.0.2\r\n192.168.1.20";
    f.Values[TGeneralValue::UserPrivileges] = u"SeShutdownPrivilege\r\nSeChangeNotifyPrivilege";
    f.Values[TGeneralValue::ReproduceText] = u"Open: the file\n\nthen press OK";
    f.Values[TGeneralValue::ExcMessage] = u"Read of address 00000000: denied";
    const std::u16string text = GeneralSectionText(f, {u"Build=42", u"Path=C:\\x=y", u"Empty="});
    // A one-line value keeps its ": ", a value of several lines has ":_",
    // "." for an empty line and its continuation in the value column.
    EXPECT_NE(text.find(u": Read of address 00000000: denied\r\n"), std::u16string::npos);
    // The continuation lines are indented by 21 characters, the width of "  8.1 ReproduceText: ".
    // Bare LF in the value becomes CR LF in the report.
    EXPECT_NE(text.find(u"  8.1 ReproduceText: Open:_the file\r\n"
                        u"                     .\r\n"
                        u"                     then press OK\r\n"),
              std::u16string::npos);
    EXPECT_NE(text.find(u"  7.1 NetIP  : 10.0.0.2\r\n               192.168.1.20\r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"  7.6 NetDHCP: On\r\n"), std::u16string::npos);
    // Only the first "=" separates name and value, so the second one stays in the value. The name
    // is padded to the five letters of Build and Empty.
    EXPECT_NE(text.find(u"  9.2 Path : C:\\x=y\r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"  9.3 Empty: \r\n"), std::u16string::npos);
    // The log-file reader gives the values back.
    EXPECT_EQ(ReportItemValue(text, u"9.1"), u"42");
    // Reading back removes the indentation and joins the lines with CR LF again, which gives the
    // original value.
    EXPECT_EQ(ReportItemValue(text, u"3.5"), u"SeShutdownPrivilege\r\nSeChangeNotifyPrivilege");
    EXPECT_EQ(ReportItemValue(text, u"2.6"), u"Read of address 00000000: denied");
}

// A continuation line may look like a header because it ends in a colon, but it is indented. It
// also counts for the rule: 16 blanks and "Notes:" make 22, one more than the "first" line above
// it. The items after it, in this section and the next, must still be found by the reader.
TEST(GeneralSection, AValueLineEndingInAColonIsNoHeader) {
    TGeneralFake f;
    f.On = {u"soUserID", u"soUserName", u"soCmpName"};
    f.Values[TGeneralValue::UserID] = u"first\r\nNotes:";
    f.Values[TGeneralValue::UserName] = u"Anna";
    f.Values[TGeneralValue::CmpName] = u"BUILD-PC";
    const std::u16string text = GeneralSectionText(f, {});
    EXPECT_NE(text.find(u"UserHeader:\r\n" + std::u16string(22, u'-') +
                        u"\r\n  3.1 UserID  : first\r\n                Notes:\r\n  3.2 UserName: Anna\r\n\r\n"
                        u"CmpHeader:\r\n"),
              std::u16string::npos)
        << std::string(text.begin(), text.end());
    EXPECT_EQ(ReportItemValue(text, u"3.2"), u"Anna");
    EXPECT_EQ(ReportItemValue(text, u"5.1"), u"BUILD-PC");
}

}  // namespace
