// The process list and its table: sort order, copies, captions from the
// defaults, a formatter or options, column widths and cleaned cells.
#include <gtest/gtest.h>

#include "EClassesOptions.h"
#include "ESysInfoProcesses.h"
#include "EStrConsts.h"
#include "Exception.h"
#include "FakeOptionsEnvironment.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;
using tolvane::Utf16ToUtf8;

namespace {

TEmberProcessInfo Row(std::uint32_t id, const char16_t* name, const char16_t* description, std::size_t memory,
                      std::uint32_t priority, std::uint32_t threads) {
    return TEmberProcessInfo{id, name, description, u"1.2.3.4", memory, priority, threads};
}

// Splits at CR LF and drops the terminators. A last line without CR LF fails the expectation and
// is left out of the result.
std::vector<std::u16string> Lines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(u"\r\n", start);
        EXPECT_NE(end, std::u16string::npos) << "every line ends with CR LF";
        // Without this exit npos + 2 would wrap round to 1 and the loop would start over without
        // end.
        if (end == std::u16string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

class ProcessesTable : public ::testing::Test {
protected:
    void SetUp() override { BuildMessageTable(); }
};

}  // namespace

// A null list counts as an empty one. The header decides whether anything is written: without it
// there is no text at all, with it the title and a single dashed line.
TEST_F(ProcessesTable, EmptyListGivesEmptyTextOrHeaderAndDashes) {
    std::u16string text;
    GetProcessesListText(nullptr, u"", text);
    EXPECT_EQ(text, u"");
    GetProcessesListText(nullptr, u"Processes", text);
    // The caption widths: ID 2, Name 4, Description 11, Version 7, Memory 6,
    // Priority 8, Threads 7, Path 4 = 49, and nine separators.
    EXPECT_EQ(Utf16ToUtf8(text), Utf16ToUtf8(u"Processes\r\n" + std::u16string(58, u'-') + u"\r\n"));
}

TEST_F(ProcessesTable, RowsAreSortedPaddedAndCleaned) {
    // The IDs go in as 1200, 8, 36 and must come out by number. Sorted as text, 1200 would come
    // first and 8 last.
    auto list = CreateObject<TEmberProcessesList>();
    // The bar and the line break would tear the table apart, so each of the three characters
    // becomes one blank. The cell keeps its 26 characters and the column its width.
    list->Add(Row(1200, u"C:\\Windows\\system32\\services.exe", u"Services | and\r\ncontroller", 4096, 0x20, 7));
    list->Add(Row(8, u"C:\\Windows\\system32\\wineboot.exe", u"", 0, 0x80, 0));
    // Priority 0 gives a blank cell, and a name without a folder leaves Path empty. The nine
    // digits of the memory value widen that column beyond its six-letter caption.
    list->Add(Row(36, u"explorer.exe", u"Explorer", 123456789, 0, 12));
    list->Sort();
    ASSERT_EQ(list->Count(), 3);
    EXPECT_EQ(list->Item(0)->ProcessID, 8u);
    EXPECT_EQ(list->Item(1)->ProcessID, 36u);
    EXPECT_EQ(list->Item(2)->ProcessID, 1200u);

    std::u16string text;
    GetProcessesListText(list.get(), u"Processes Information", text);
    const std::vector<std::u16string> lines = Lines(text);
    // Title, dashes, captions, dashes, three rows and closing dashes make eight lines.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], u"Processes Information");
    const std::size_t width = lines[1].size();
    // Starts at 1 because the title is not padded to the table. The others are 102 wide: columns
    // of 4, 12, 26, 7, 9, 8, 7 and 20 plus nine separators.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].size(), width) << i;
    EXPECT_EQ(lines[1], std::u16string(width, u'-'));
    EXPECT_EQ(lines[3], lines[1]);
    EXPECT_EQ(lines[7], lines[1]);
    // Description: "Services | and" CR LF "controller" is 26 wide; Path 20.
    EXPECT_EQ(Utf16ToUtf8(lines[2]),
              "|ID  |Name        |Description               |Version|Memory   |Priority|Threads|Path                |");
    EXPECT_EQ(Utf16ToUtf8(lines[4]),
              "|8   |wineboot.exe|                          |1.2.3.4|0        |High    |??     |C:\\Windows\\system32\\|");
    EXPECT_EQ(Utf16ToUtf8(lines[5]),
              "|36  |explorer.exe|Explorer                  |1.2.3.4|123456789|        |12     |                    |");
    EXPECT_EQ(Utf16ToUtf8(lines[6]),
              "|1200|services.exe|Services   and  controller|1.2.3.4|4096     |Normal  |7      |C:\\Windows\\system32\\|");
    // The header is put back after the call.
    EXPECT_EQ(list->Formatter().CaptionHeader, u"");
    // One line less than above: the list's own header is empty, so the title is missing.
    EXPECT_EQ(Lines(list->ToString()).size(), 7u);
}

TEST_F(ProcessesTable, ChangesRebuildAndCopiesAreDeep) {
    auto list = CreateObject<TEmberProcessesList>();
    list->Add(Row(4, u"a.exe", u"A", 1, 0x20, 1));
    const std::u16string before = list->ToString();
    // Insert keeps the given position and does not sort. The text was already built once, so a
    // stale copy would show here; the Name column must also grow from 5 to 22.
    list->Insert(0, Row(2, u"b-with-a-long-name.exe", u"B", 1, 0x20, 1));
    const std::u16string after = list->ToString();
    EXPECT_NE(after, before);
    EXPECT_NE(after.find(u"b-with-a-long-name.exe"), std::u16string::npos);

    auto copy = CreateObject<TEmberProcessesList>();
    copy->Assign(list.get());
    ASSERT_EQ(copy->Count(), 2);
    // The copy holds elements of its own at other addresses, which is why deleting from the source
    // below changes neither its count nor its text.
    EXPECT_NE(copy->Item(0), list->Item(0));
    EXPECT_EQ(copy->Item(0)->Name, u"b-with-a-long-name.exe");
    list->Delete(0);
    EXPECT_EQ(copy->Count(), 2);
    EXPECT_EQ(copy->ToString(), after);
    list->Clear();
    EXPECT_EQ(list->ToString(), u"");
    // An index outside the list throws instead of returning a null pointer.
    EXPECT_THROW(list->Item(0), tolvane::EListError);
    // Anything but options or a process list: the list is emptied, then refused.
    TEmberFunctionsList other;
    EXPECT_THROW(copy->Assign(&other), tolvane::EConvertError);
    EXPECT_EQ(copy->Count(), 0);
}

TEST_F(ProcessesTable, CaptionsFromDefaultsFormattersAndOptions) {
    auto list = CreateObject<TEmberProcessesList>();
    TProcessesFormatter& f = list->Formatter();
    EXPECT_EQ(f.CaptionHeader, u"");
    EXPECT_EQ(f.CaptionID, u"ID");
    EXPECT_EQ(f.CaptionPath, u"Path");
    // Assigning null loads the default texts, including the header that a new formatter leaves
    // empty.
    f.Assign(nullptr);
    EXPECT_EQ(f.CaptionHeader, u"Processes Information");

    auto second = CreateObject<TEmberProcessesList>();
    second->Formatter().CaptionName = u"Image";
    second->Formatter().CaptionHeader = u"Running";
    list->SetFormatter(&second->Formatter());
    EXPECT_EQ(list->Formatter().CaptionName, u"Image");
    EXPECT_EQ(list->Formatter().CaptionHeader, u"Running");
    // The texts are taken over from the other formatter, but the link to the owning list is not:
    // it must still lead to this list.
    EXPECT_EQ(list->Formatter().ProcessesList(), list.get());

    TFakeOptionsEnvironment environment;
    auto options = CreateObject<TEmberModuleOptions>(u"Midlark.exe");
    options->SetCustomizedText(mtProcesses_Threads, u"Threads of %_ThisModuleName%");
    list->Assign(options.get());
    // The variable expands to the module name the options were created with, not to the running
    // test program.
    EXPECT_EQ(list->Formatter().CaptionThreads, u"Threads of Midlark.exe");
    EXPECT_EQ(list->Formatter().CaptionID, u"ID");

    EXPECT_THROW(list->Formatter().SetText(u"x"), tolvane::EAssertionFailed);
    // Thrown a second time because EXPECT_THROW does not hand out the exception. rfind from
    // position 0 tests only whether the message starts with the words.
    try {
        list->Formatter().SetText(u"x");
    } catch (const tolvane::Exception& e) {
        EXPECT_EQ(Utf16ToUtf8(e.Message()).rfind("Not implemented", 0), 0u) << Utf16ToUtf8(e.Message());
    }
}
