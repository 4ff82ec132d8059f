// The ".el" log file: its byte forms (UTF-16 written; UTF-8, UTF-16 and
// ANSI read), the cutting into reports, the entry limit, the whole-value
// searches and the reading and rewriting of single item values.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include "EClassesEnvironment.h"
#include "ELogManagerWin.h"
#else
#include <iconv.h>
#endif

#include "ELogManager.h"
#include "ReportFixture.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using tolvane::errorreport::testing::FixtureReport;
using tolvane::errorreport::testing::TReportFixture;

namespace {

// Low byte first and no mark, so a caller that wants a whole file puts FF FE in front itself.
std::string Utf16Bytes(std::u16string_view text) {
    std::string b;
    for (char16_t c : text) {
        b += char(c & 0xFF);
        b += char(c >> 8);
    }
    return b;
}

// A fixture report in which just the bug ID (item 2.7) and the count (item 2.8) are chosen; the
// tests tell entries apart by them.
std::u16string Report(std::u16string id, std::u16string count = u"1") {
    TReportFixture f;
    f.BugID = std::move(id);
    f.Count = std::move(count);
    return FixtureReport(f);
}

TEST(LogFile, WrittenAsUtf16WithMarkAndReadBackInEveryEncoding) {
    TLogFile log;
    log.Append(Report(u"00000001"), -1);
    log.Append(Report(u"00000002"), -1);
    const std::string bytes = log.SaveToBytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // The body ends with exactly four CRLF.
    EXPECT_TRUE(bytes.substr(bytes.size() - 16) == Utf16Bytes(u"\r\n\r\n\r\n\r\n"));
    // Four CR LF are eight units or 16 bytes. The two bytes before them must be the report's final
    // dot, which rules out a fifth line end.
    EXPECT_TRUE(bytes.substr(bytes.size() - 18, 2) == Utf16Bytes(u"."));

    const std::u16string body = Utf8ToUtf16(Utf16ToUtf8(log.Text()));
    // A loaded entry ends after the report's last line and three CRLF.
    TLogFile loaded;
    loaded.LoadFromBytes(bytes);
    // Loading and saving once drops one CR LF, four bytes, from the end. This form is the fixed
    // point: each case below must save to it, whatever its bytes looked like.
    const std::string stable = loaded.SaveToBytes();
    ASSERT_EQ(stable.size(), bytes.size() - 2 * 2);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"utf-16", bytes},
        {"utf-8", "\xEF\xBB\xBF" + Utf16ToUtf8(body)},
        {"utf-16 cut at a zero unit", bytes + std::string(2, '\0') + Utf16Bytes(u"garbage")},
        {"ansi", Utf16ToUtf8(body)},  // 7-bit text reads the same in any code page
        {"leading separator", "\xEF\xBB\xBF" + std::string("\r\n\r\n\r\n\r\n\r\n") + Utf16ToUtf8(body)},
        {"no separator at the end", "\xEF\xBB\xBF" + Utf16ToUtf8(body.substr(0, body.size() - 10))},
        {"LF line breaks", [&] {
             std::string s = Utf16ToUtf8(body);
             std::string out;
             for (char c : s)
                 if (c != '\r') out += c;
             return out;
         }()},
    };
    for (const Case& c : cases) {
        TLogFile again;
        again.LoadFromBytes(c.bytes);
        ASSERT_EQ(again.Count(), 2) << c.name;
        EXPECT_EQ(again.GetItemValue(u"2.7", 0), u"00000001") << c.name;
        EXPECT_EQ(again.GetItemValue(u"2.7", 1), u"00000002") << c.name;
        EXPECT_EQ(again.GetItemValue(u"2.6", 1),
                  u"Access violation at address 00401003.\r\nRead of address 00000000: denied")
            << c.name;
        EXPECT_EQ(again.Entry(0).substr(0, 18), u"EmberLog 7.0.6.0  ") << c.name;
        EXPECT_TRUE(again.SaveToBytes() == stable) << c.name;
    }
}

TEST(LogFile, ShortFilesAndTextWithoutTableLoadEmpty) {
    // Text is taken for a report where a line ending in a dash is directly followed by one
    // starting with a bar. The last text holds both characters but not in that order: "x-" is
    // followed by "-|", and "|-" comes after a line that ends in a bar.
    for (std::string bytes : {std::string(), std::string("\xFF\xFE\r\0\n\0", 6), std::string("abc"),
                              std::string("EmberLog 7.0.6.0\r\n\r\n  1.1 A: b\r\n\r\n\r\n\r\n\r\n"),
                              std::string("\xFF\xFE") + Utf16Bytes(u"x-\r\n-|\r\n|-\r\n")}) {
        TLogFile log;
        // This old entry has the dash and bar of a table, so a count of 0 means the load threw it
        // away. A log without entries saves as no bytes at all, not even FF FE.
        log.Append(u"old-\r\n|", -1);
        log.LoadFromBytes(bytes);
        EXPECT_EQ(log.Count(), 0);
        EXPECT_EQ(log.SaveToBytes(), "");
    }
}

TEST(LogFile, AppendKeepsAtMostMaxNumEntries) {
    struct Case {
        // With -1 nothing is dropped, while 0 and -5 act as 1, so the new entry is kept. Old
        // entries go from the front: five stored plus one with a limit of 2 leaves 00000005 and
        // 00000009.
        int stored, maxNum, count;
        const char16_t* oldest;
    } cases[] = {
        {3, 3, 3, u"00000002"}, {3, -1, 4, u"00000001"}, {3, 1, 1, u"00000009"}, {3, 0, 1, u"00000009"},
        {3, -5, 1, u"00000009"}, {1, 5, 2, u"00000001"}, {5, 2, 2, u"00000005"},
    };
    for (const Case& c : cases) {
        TLogFile log;
        // The entry number becomes one digit, so stored must stay below 9 to keep these IDs apart
        // from the last one.
        for (int i = 1; i <= c.stored; ++i) log.Append(Report(u"0000000" + std::u16string(1, u'0' + i)), -1);
        log.Append(Report(u"00000009"), c.maxNum);
        EXPECT_EQ(log.Count(), c.count) << c.stored << " " << c.maxNum;
        EXPECT_EQ(log.GetItemValue(u"2.7", 0), c.oldest) << c.stored << " " << c.maxNum;
        EXPECT_EQ(log.GetItemValue(u"2.7", log.Count() - 1), u"00000009");
    }
}

TEST(LogFile, FindMatchesWholeValuesOldestOrNewest) {
    TLogFile log;
    log.Append(Report(u"AAAA0001", u"3"), -1);
    log.Append(Report(u"BBBB0002"), -1);
    log.Append(Report(u"AAAA0001", u"7"), -1);
    // One matching item is enough: with 2.7 unmatched and 2.8 equal to 7 the third entry is found.
    // The value has to be whole, so a shortened ID or the first line of the message finds nothing.
    // An empty value matches the empty item 2.10 but not 9.9, which does not exist, although
    // GetItemValue returns an empty text for a missing item too.
    struct Case {
        std::vector<std::u16string> ids, values;
        int first, last;
    } cases[] = {
        {{u"2.7"}, {u"AAAA0001"}, 0, 2},
        {{u"2.7"}, {u"AAAA000"}, -1, -1},
        {{u"2.7"}, {u"BBBB0002"}, 1, 1},
        {{u"2.7", u"2.8"}, {u"none", u"7"}, 2, 2},
        {{u"2.6"}, {u"Access violation at address 00401003.\r\nRead of address 00000000: denied"}, 0, 2},
        {{u"2.6"}, {u"Access violation at address 00401003."}, -1, -1},
        {{u"2.10"}, {u""}, 0, 2},
        {{u"9.9"}, {u""}, -1, -1},
        {{}, {}, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log.FindItem(c.ids, c.values), c.first);
        EXPECT_EQ(log.FindLastItem(c.ids, c.values), c.last);
    }
}

TEST(LogFile, SetItemValueRewritesInPlaceOrInsertsAligned) {
    TLogFile log;
    log.Append(Report(u"AAAA0001"), -1);
    // The caption is used just for an item that has to be inserted. Here 2.8 exists, so its line
    // keeps its caption and padding and the value alone changes.
    log.SetItemValue(u"2.8", u"2", u"Count", 0);
    EXPECT_EQ(log.GetItemValue(u"2.8", 0), u"2");
    EXPECT_NE(log.Entry(0).find(u"\r\n  2.8 Count         : 2\r\n  2.9 Status"), std::u16string::npos);
    log.SetItemValue(u"2.6", u"one\r\ntwo", u"Message", 0);
    EXPECT_EQ(log.GetItemValue(u"2.6", 0), u"one\r\ntwo");
    EXPECT_EQ(log.GetItemValue(u"2.7", 0), u"AAAA0001");

    // 2.11 removed, then inserted again as the section's last line.
    TReportFixture f;
    std::u16string report = FixtureReport(f);
    // The cut runs from the line end before 2.11 up to the one after it, so one line and one line
    // end go and the empty line after the section stays.
    const std::size_t sent = report.find(u"\r\n  2.11 ");
    report.erase(sent, report.find(u"\r\n", sent + 2) - sent);
    TLogFile other;
    other.Append(report, -1);
    ASSERT_EQ(other.GetItemValue(u"2.11", 0), u"");
    // The new item goes after the last item of section 2 and before its empty line, with the
    // caption padded to the column of the other items.
    other.SetItemValue(u"2.11", u"1", u"Sent", 0);
    EXPECT_NE(other.Entry(0).find(u"\r\n  2.10 Note         : \r\n  2.11 Sent         : 1\r\n\r\nComputer"),
              std::u16string::npos)
        ;
    EXPECT_EQ(other.GetItemValue(u"2.11", 0), u"1");
    // Out of range and unknown sections change nothing.
    const std::u16string before = other.Text();
    other.SetItemValue(u"2.8", u"5", u"Count", 1);
    // Section 8 is not in the report, and "81" has no dot to split it into section and item.
    other.SetItemValue(u"8.1", u"x", u"Text", 0);
    other.SetItemValue(u"81", u"x", u"Text", 0);
    EXPECT_EQ(other.Text(), before);
    EXPECT_EQ(other.GetItemValue(u"2.8", -1), u"");
    // Deleting is the strict one: an index out of range throws, whereas reading gives an empty
    // text and writing does nothing.
    EXPECT_THROW(other.DeleteItem(1), EListError);
    other.DeleteItem(0);
    EXPECT_EQ(other.Count(), 0);
}

// The caption of an inserted item is a customisable message: whatever it
// holds, the item stays on one line and the entry reads back whole after a
// save and a load, every other item (the bug ID among them) as it was.
TEST(LogFile, SetItemValueInsertsAnyCaptionOnOneLine) {
    // Each line end, CR LF counted as one, turns into a blank, and then a colon and blank into
    // ":_", so the first such pair on the line is still the one before the value. "Sent:" with a
    // line end shows the order: it becomes "Sent: " and then "Sent:_". Captions are padded to 13
    // characters; the last one is longer and gets no padding.
    struct Case {
        std::u16string caption;
        std::u16string line;  // the inserted line as written
    } cases[] = {
        {u"Sent", u"  2.11 Sent         : 1"},
        {u"Sent\r\nagain", u"  2.11 Sent again   : 1"},
        {u"Sent\ragain", u"  2.11 Sent again   : 1"},
        {u"Sent\nagain", u"  2.11 Sent again   : 1"},
        {u"\r\n\r\n\r\nSent", u"  2.11    Sent      : 1"},
        {u"Sent: now", u"  2.11 Sent:_now    : 1"},
        {u"Sent:\r\n", u"  2.11 Sent:_       : 1"},
        {u"Count\r\n\r\nException:\r\n-\r\n  2.7 ID", u"  2.11 Count  Exception:_-   2.7 ID: 1"},
    };
    TReportFixture f;
    std::u16string report = FixtureReport(f);
    const std::size_t sent = report.find(u"\r\n  2.11 ");
    report.erase(sent, report.find(u"\r\n", sent + 2) - sent);
    std::vector<std::u16string> ids;
    for (int n = 1; n <= 10; ++n) ids.push_back(u"2." + std::u16string(1, char16_t(u'0' + n % 10)));
    // The loop makes one digit and has written "2.0" for the tenth item; the right number replaces
    // it.
    ids[9] = u"2.10";
    for (const Case& c : cases) {
        const std::string name(c.caption.begin(), c.caption.end());
        TLogFile appended;
        appended.Append(report, -1);
        TLogFile log;
        // Saved and loaded first, so the entry already has the ending a load gives it. Otherwise
        // the comparison with the entry loaded again below would differ in its line ends.
        log.LoadFromBytes(appended.SaveToBytes());
        std::vector<std::u16string> before;
        for (const auto& id : ids) before.push_back(log.GetItemValue(id, 0));
        ASSERT_EQ(before[6], f.BugID);
        log.SetItemValue(u"2.11", u"1", c.caption, 0);
        EXPECT_NE(log.Entry(0).find(u"\r\n" + c.line + u"\r\n\r\n"), std::u16string::npos) << name;
        TLogFile again;
        again.LoadFromBytes(log.SaveToBytes());
        ASSERT_EQ(again.Count(), 1) << name;
        EXPECT_TRUE(again.Entry(0) == log.Entry(0)) << name;
        EXPECT_EQ(again.GetItemValue(u"2.11", 0), u"1") << name;
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(again.GetItemValue(ids[i], 0), before[i]) << name;
        EXPECT_EQ(again.FindItem({u"2.7"}, {f.BugID}), 0) << name;
        // The report builder writes its items' captions the same way.
        TLogItem item(0);
        item.AddHeader(u"Exception");
        item.AddItem(c.caption, u"1");
        std::u16string written = item.Value();
        while (!written.empty() && (written.back() == u'\r' || written.back() == u'\n')) written.pop_back();
        // Seven characters of number and blanks go from the front and ": 1" from the end. What
        // remains is the caption with its padding, which the builder does not add for a lone item:
        // a line of 23 characters leaves 13.
        std::u16string label = c.line.substr(7, c.line.size() - 10);
        while (label.back() == u' ') label.pop_back();
        EXPECT_EQ(written.substr(written.rfind(u"\r\n") + 2), u"  1.1 " + label + u": 1") << name;
    }
}

// A small log file whose one report has its only table right after the
// rewritten item: the value ends with the item's own lines (the first and
// those that start in the value column), so the table, the header above it
// and the empty lines stay, and the report survives a save and a load.
TEST(LogFile, SetItemValueEndsWithTheItemsOwnLines) {
    const std::u16string head = u"EmberLog 7.0.6.0  \r\n\r\nException:\r\n----------------\r\n";
    const std::u16string table = u"------\r\n|Addr|\r\n------\r\n";
    const std::u16string in = u"\r\n" + std::u16string(13, u' ');  // the value column of "  2.9 Note : "
    // The value column is 13 for Count and 15 for Message, and a further line belongs to the value
    // only if it begins there. An empty line, a rule, a header or the next item ends it. Empty
    // lines inside an inserted value are written as 13 blanks, so a run of four line ends cannot
    // form the separator between entries.
    struct Case {
        const char* name;
        std::u16string body;      // the report after its first lines
        std::u16string id;
        std::u16string value;
        std::u16string expected;  // the body after the rewrite
        std::u16string readBack;
    } cases[] = {
        {"dash rule right after", u"  2.8 Count: 1\r\n" + table, u"2.8", u"2", u"  2.8 Count: 2\r\n" + table, u"2"},
        {"header right after", u"  2.8 Count: 1\r\nCall Stack:\r\n" + table, u"2.8", u"2",
         u"  2.8 Count: 2\r\nCall Stack:\r\n" + table, u"2"},
        {"continuation lines, then the table", u"  2.6 Message: a\r\n               b\r\n" + table, u"2.6", u"c",
         u"  2.6 Message: c\r\n" + table, u"c"},
        {"two lines for one", u"  2.6 Message: a\r\n" + table, u"2.6", u"x\ny",
         u"  2.6 Message: x\r\n               y\r\n" + table, u"x\r\ny"},
        {"next item", u"  2.6 Message: a\r\n               b\r\n  2.7 ID: 7\r\n" + table, u"2.6", u"c",
         u"  2.6 Message: c\r\n  2.7 ID: 7\r\n" + table, u"c"},
        {"empty line, then an item", u"  2.8 Count: 1\r\n\r\n  3.1 ID: u\r\n" + table, u"2.8", u"2",
         u"  2.8 Count: 2\r\n\r\n  3.1 ID: u\r\n" + table, u"2"},
        {"inserted with two lines", u"  2.8 Count: 1\r\n\r\n" + table, u"2.9", u"p\r\nq",
         u"  2.8 Count: 1\r\n  2.9 Note : p" + in + u"q\r\n\r\n" + table, u"p\r\nq"},
        {"inserted with a run of line ends", u"  2.8 Count: 1\r\n\r\n" + table, u"2.9", u"p\r\n\r\n\r\n\r\nq",
         u"  2.8 Count: 1\r\n  2.9 Note : p" + in + in + in + in + u"q\r\n\r\n" + table,
         u"p\r\n\r\n\r\n\r\nq"},
    };
    for (const Case& c : cases) {
        const std::string file = "\xFF\xFE" + Utf16Bytes(head + c.body + u"\r\n\r\n\r\n");
        TLogFile log;
        log.LoadFromBytes(file);
        ASSERT_EQ(log.Count(), 1) << c.name;
        log.SetItemValue(c.id, c.value, u"Note", 0);
        EXPECT_EQ(log.Entry(0), head + c.expected + u"\r\n\r\n") << c.name;
        EXPECT_EQ(log.GetItemValue(c.id, 0), c.readBack) << c.name;
        TLogFile again;
        again.LoadFromBytes(log.SaveToBytes());
        ASSERT_EQ(again.Count(), 1) << c.name;
        EXPECT_EQ(again.Entry(0), log.Entry(0)) << c.name;
        EXPECT_EQ(again.GetItemValue(c.id, 0), c.readBack) << c.name;
    }
}

TEST(LogFile, AnEntrySurvivesAnyValueWritten) {
    // A hand-edited or damaged entry whose only dash line above a table row
    // is the end of item 2.8's value: it is a report when loaded, and must
    // stay one after any value is written, saved and loaded again.
    const std::u16string head = u"EmberLog 7.0.6.0  \r\n\r\nException:\r\n  2.7 ID: 77\r\n";
    // Here the value of 2.8 is "1" and "---", for the second line starts in column 13. Writing a
    // new value removes it, and with it the only dash line above the bar row.
    const std::u16string markedByValue = u"  2.8 Count: 1\r\n             ---\r\n|Addr|\r\n";
    const std::u16string markedByRule = u"  2.8 Count: 1\r\n------\r\n|Addr|\r\n";
    // The dash ends the value itself, so a value such as 2 takes the table's mark away as well.
    const std::u16string endsWithDash = u"  2.8 Count: 1-\r\n|Addr|\r\n";
    // Among these values only the zero unit changes, to U+FFFD. U+FFFF and a lone surrogate come
    // back as they were, since the file holds plain UTF-16 units.
    struct Case {
        std::u16string value;
        std::u16string readBack;
    } values[] = {
        {u"2", u"2"},
        {u"", u""},
        {u"-", u"-"},
        {u"---", u"---"},
        {u"a\r\nb", u"a\r\nb"},
        {u"x-\r\n|y", u"x-\r\n|y"},
        {u"line\r\n\r\n\r\n\r\nafter a run of line ends", u"line\r\n\r\n\r\n\r\nafter a run of line ends"},
        // A zero unit would end the file's text where it stands.
        {std::u16string(u"nul\0inside", 10), u"nul\uFFFDinside"},
        {u"\uFFFF " + std::u16string(1, char16_t(0xD800)) + u" \U0001F600",
         u"\uFFFF " + std::u16string(1, char16_t(0xD800)) + u" \U0001F600"},
    };
    for (const std::u16string& body : {markedByValue, markedByRule, endsWithDash}) {
        for (const Case& c : values) {
            SCOPED_TRACE(Utf16ToUtf8(body + u" with " + c.value));
            TLogFile log;
            log.LoadFromBytes("\xFF\xFE" + Utf16Bytes(head + body + u"\r\n\r\n\r\n"));
            ASSERT_EQ(log.Count(), 1);
            log.Append(Report(u"0BADF00D"), -1);
            log.SetItemValue(u"2.8", c.value, u"Count", 0);
            TLogFile again;
            again.LoadFromBytes(log.SaveToBytes());
            ASSERT_EQ(again.Count(), 2);
            // The value must read back exactly, so whatever keeps the entry a report may not
            // become part of the value.
            EXPECT_EQ(again.GetItemValue(u"2.8", 0), c.readBack);
            EXPECT_EQ(again.GetItemValue(u"2.7", 0), u"77");
            EXPECT_EQ(again.GetItemValue(u"2.7", 1), u"0BADF00D");
            // Written once more, the entry does not grow further.
            const std::size_t size = again.Entry(0).size();
            // Writing the same value again must find the entry already marked; otherwise it would
            // get longer with each write.
            again.SetItemValue(u"2.8", c.value, u"Count", 0);
            TLogFile third;
            third.LoadFromBytes(again.SaveToBytes());
            ASSERT_EQ(third.Count(), 2);
            EXPECT_EQ(third.Entry(0).size(), size);
            EXPECT_EQ(third.GetItemValue(u"2.8", 0), c.readBack);
        }
    }
}

#ifdef _WIN32
// Moves every log file into a folder of its own, as the options
// environment does with a place that cannot be written.
class TMovingEnvironment final : public IOptionsEnvironment {
public:
    // The constructor installs the object and the destructor sets null again, so it must outlive
    // each open made through it, and two of them must not overlap.
    explicit TMovingEnvironment(std::u16string folder) : Folder(std::move(folder)) { SetOptionsEnvironment(this); }
    ~TMovingEnvironment() override { SetOptionsEnvironment(nullptr); }
    std::u16string Folder;
    std::vector<std::u16string> Asked;
    std::u16string RegisteredCompany() override { return {}; }
    std::u16string RegisteredOwner() override { return {}; }
    std::u16string ComputerName() override { return {}; }
    std::u16string LoggedOnUserName() override { return {}; }
    std::u16string StoredUserEMail() override { return {}; }
    TKeptPassword StoredPassword(std::u16string_view) override { return {}; }
    std::u16string GetVariable(std::u16string_view) override { return {}; }
    std::u16string AppDataFolder() override { return Folder; }
    std::u16string ThisModuleFileName() override { return {}; }
    bool RunsInsideIDE() override { return false; }
    std::uintptr_t ModuleHandleOf(std::u16string_view) override { return 0; }
    std::u16string NowStamp() override { return {}; }
    void ForceDirectories(std::u16string_view) override {}
    // Changes the name in place: C:\Reports\Bugs.el becomes Bugs.el under "moved" in the test's
    // folder. Asked records the name as it came, before the change. A name without a backslash is
    // kept whole, as npos + 1 is 0.
    bool EnsureAccessibleFileName(std::u16string& fileName, bool, bool aRead) override {
        Asked.push_back(fileName + (aRead ? u" read" : u" write"));
        fileName = Folder + u"moved\\" + fileName.substr(fileName.find_last_of(u'\\') + 1);
        return true;
    }
};

TEST(LogFile, OpenedThroughTheAccessibleNameAndSavedThere) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::u16string folder = FromWide(temp) + u"tolvane-log-" +
                                  std::u16string(u"0123456789")[GetCurrentProcessId() % 10] + u"\\";
    TMovingEnvironment environment(folder);
    TLogFile log;
    // The long-path prefix is gone by the time the environment is asked. The last argument false
    // means open for writing, and a file that does not exist yet gives an empty log.
    OpenLogFile(log, u"\\\\?\\C:\\Reports\\Bugs.el", false);
    ASSERT_EQ(environment.Asked.size(), 1u);
    EXPECT_EQ(environment.Asked[0], u"C:\\Reports\\Bugs.el write");
    EXPECT_EQ(log.FileName(), folder + u"moved\\Bugs.el");
    EXPECT_EQ(log.Count(), 0);
    log.Append(Report(u"00000001"), -1);
    SaveLogFile(log);
    log.Append(Report(u"00000002"), -1);
    // The second save writes the whole log over the first. Two entries are read back below;
    // appending to the file would give three.
    SaveLogFile(log);

    TLogFile again;
    OpenLogFile(again, u"C:\\Reports\\Bugs.el", true);
    EXPECT_EQ(environment.Asked.back(), u"C:\\Reports\\Bugs.el read");
    ASSERT_EQ(again.Count(), 2);
    EXPECT_EQ(again.GetItemValue(u"2.7", 1), u"00000002");
    EXPECT_THROW(SaveLogFile(again), EFCreateError);
    // Saving fewer reports cuts the file.
    TLogFile shorter;
    OpenLogFile(shorter, u"C:\\Reports\\Bugs.el", false);
    // The file is longer than the text now written, so without a cut the rest of the old second
    // report would remain behind it.
    shorter.DeleteItem(0);
    SaveLogFile(shorter);
    OpenLogFile(again, u"C:\\Reports\\Bugs.el", true);
    ASSERT_EQ(again.Count(), 1);
    EXPECT_EQ(again.GetItemValue(u"2.7", 0), u"00000002");
    DeleteFileW(ToWide(log.FileName()).c_str());
    RemoveDirectoryW(ToWide(folder + u"moved").c_str());
    RemoveDirectoryW(ToWide(folder).c_str());
}

// The system's code-page tables: the fixture's bytes are those iconv gives
// for the texts in CP1251 and CP1253 (checked by the native test).
TEST(LogFile, AnsiFilesAreReadInTheCodePageOfTheirCharsetOrLanguage) {
    struct Case {
        const char16_t *charset, *language, *message;
        std::string bytes;
    } cases[] = {
        {u"204", u"Russian", u"\u041E\u0448\u0438\u0431\u043A\u0430", "\xCE\xF8\xE8\xE1\xEA\xE0"},
        {u"161", u"Greek", u"\u03A3\u03C6\u03AC\u03BB\u03BC\u03B1", "\xD3\xF6\xDC\xEB\xEC\xE1"},
    };
    for (const Case& c : cases) {
        TReportFixture f;
        f.Charset = c.charset;
        f.Language = c.language;
        // The message is first two ASCII characters, which are swapped for the raw code page bytes
        // once the report has become bytes. No encoder is needed, but the search must meet no
        // earlier @@ in the text.
        f.Message = u"@@";
        std::string bytes = Utf16ToUtf8(FixtureReport(f) + u"\r\n\r\n\r\n\r\n");
        bytes.replace(bytes.find("@@"), 2, c.bytes);
        TLogFile log;
        log.LoadFromBytes(bytes);
        ASSERT_EQ(log.Count(), 1);
        EXPECT_EQ(log.GetItemValue(u"2.6", 0), c.message);
    }
}
#else
// Reads bytes in a code page through the C library's iconv (an
// independent decoder), as the Windows binding reads them through the
// system's tables.
class TIconvCodePages final : public ILogCodePages {
public:
    // ISO-8859-1 maps each byte to one character, so the ASCII items that name the character set
    // and language can be found in this first reading.
    std::u16string DecodeAnsi(std::string_view bytes) override { return Decode(bytes, "ISO-8859-1"); }
    // Zero means no code page is known, and the language is asked next; with neither, the first
    // reading stays.
    std::uint32_t CharsetToCodePage(std::uint32_t charset) override { return charset == 204 ? 1251 : 0; }
    std::uint32_t LanguageCodePage(std::u16string_view language) override {
        return language == u"Greek" ? 1253 : 0;
    }
    std::u16string DecodeCodePage(std::string_view bytes, std::uint32_t codePage) override {
        return Decode(bytes, ("CP" + std::to_string(codePage)).c_str());
    }

private:
    // UTF-16LE is named with its byte order so that iconv writes no mark. The call moves the
    // pointers and lowers the counts, so the length written is the buffer size minus ol. Four
    // output bytes for each input byte are more than the single-byte code pages used here need. An
    // unknown code page gives an empty text.
    static std::u16string Decode(std::string_view bytes, const char* from) {
        iconv_t cd = iconv_open("UTF-16LE", from);
        if (cd == iconv_t(-1)) return {};
        std::string in(bytes), out(bytes.size() * 4 + 4, '\0');
        char* ip = in.data();
        char* op = out.data();
        std::size_t il = in.size(), ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        iconv_close(cd);
        out.resize(out.size() - ol);
        std::u16string text;
        // The low byte comes first. The casts to an unsigned byte keep values from 80 hex up from
        // being sign-extended into the high half.
        for (std::size_t i = 0; i + 1 < out.size(); i += 2)
            text += char16_t(std::uint8_t(out[i]) | std::uint8_t(out[i + 1]) << 8);
        return text;
    }
};

std::string Encode(std::u16string_view text, const char* to) {
    iconv_t cd = iconv_open(to, "UTF-8");
    std::string in = Utf16ToUtf8(text), out(in.size() * 2 + 4, '\0');
    char* ip = in.data();
    char* op = out.data();
    std::size_t il = in.size(), ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

TEST(LogFile, AnsiFilesAreReadInTheCodePageOfTheirCharsetOrLanguage) {
    // Character set 0 has no code page in this class, and -204 and x are not taken as numbers of
    // one, so Greek decides. If -204 were read without its sign, 1251 would be chosen and the
    // message would come out wrong.
    struct Case {
        const char16_t *charset, *language, *message;
        const char* codePage;
    } cases[] = {
        {u"204", u"Russian", u"Ошибка доступа", "CP1251"},
        {u"0", u"Greek", u"Σφάλμα", "CP1253"},
        {u"-204", u"Greek", u"Σφάλμα", "CP1253"},  // no character set: the language decides
        {u"x", u"Greek", u"Σφάλμα", "CP1253"},
    };
    // The log gets a pointer, so this object has to exist for as long as a log may decode with it.
    TIconvCodePages codePages;
    for (const Case& c : cases) {
        TReportFixture f;
        f.Charset = c.charset;
        f.Language = c.language;
        f.Message = c.message;
        const std::string bytes = Encode(FixtureReport(f) + u"\r\n\r\n\r\n\r\n", c.codePage);
        TLogFile log(&codePages);
        log.LoadFromBytes(bytes);
        ASSERT_EQ(log.Count(), 1) << c.codePage;
        EXPECT_EQ(log.GetItemValue(u"2.6", 0), c.message) << c.codePage;
    }
    // Unknown character set and language: the first reading stays.
    TReportFixture f;
    f.Language = u"Klingon";
    TLogFile log(&codePages);
    log.LoadFromBytes(Encode(FixtureReport(f) + u"\r\n\r\n\r\n\r\n", "ISO-8859-1"));
    EXPECT_EQ(log.GetItemValue(u"6.4", 0), u"Klingon");
}

#endif

TEST(LogFile, ReportsRoundTripWithEverySectionSwitchedOff) {
    // Each pass switches off one part of the report and checks that the others still form a
    // complete entry. The same report is appended twice and makes two entries, so Append does not
    // merge equal reports.
    for (int off = 0; off < 4; ++off) {
        TReportFixture f;
        f.Modules = off != 0;
        f.Processes = off != 1;
        f.AsmAndCpu = off != 2;
        f.Context = off != 3;
        const std::u16string report = FixtureReport(f);
        TLogFile log;
        log.Append(report, 5);
        log.Append(report, 5);
        TLogFile again;
        again.LoadFromBytes(log.SaveToBytes());
        ASSERT_EQ(again.Count(), 2) << off;
        for (int i = 0; i < 2; ++i) {
            // The entry is the report up to its last line, and three CRLF.
            std::u16string stored = again.Entry(i);
            // Line ends at the end of the report are removed first, so the comparison does not
            // depend on how many the fixture wrote.
            std::u16string expected = report;
            while (expected.size() >= 2 && expected.substr(expected.size() - 2) == u"\r\n") expected.resize(expected.size() - 2);
            EXPECT_TRUE(stored == expected + u"\r\n\r\n\r\n") << off;
            EXPECT_EQ(again.GetItemValue(u"2.7", i), u"A1B2C3D4");
        }
        EXPECT_EQ(TLogFile().SaveToBytes(), "");
    }
}

}  // namespace
