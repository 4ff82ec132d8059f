// The in-memory INI file on memory files: reading the section block out of
// a larger file, the "%" escapes, and the merge back into the file.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "EClassesIniFile.h"
#include "Exception.h"
#include "Streams.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

const std::string kUtf8Mark = "\xEF\xBB\xBF";

class IniFile : public ::testing::Test {
protected:
    TMemoryOptionFiles files;
    TOptionFilesScope scope{files};

    void Put(const char16_t* name, std::string bytes) { files.WriteFile(name, bytes); }
    std::string Bytes(const char16_t* name) { return files.Files.at(name).Bytes; }
    std::unique_ptr<TInMemIniFile> Open(const char16_t* name, std::u16string_view first = {}, std::u16string_view last = {},
                               std::u16string_view xmlLast = {}) {
        return std::make_unique<TInMemIniFile>(name, u"", first, last, u"Exception Log", xmlLast);
    }
};

}  // namespace

TEST_F(IniFile, OnlyTheBlockOfAProjectFileChangesAndItsTimesStay) {
    const std::string head = "[Project]\r\nName=Midlark\r\nFlags=3\r\n\r\n";
    const std::string tail = "\r\n[Other]\r\nKey=Value\r\n";
    Put(u"p.ini", head + "[Exception Log]\r\nEmberLog Version=7001\r\nOld=1\r\nGone=2\r\n" + tail);
    const TOptionFileTimes before = files.GetTimes(u"p.ini");
    {
        auto ini = Open(u"p.ini");
        EXPECT_EQ(ini->ReadString(u"exception log", u"OLD", u"?"), u"1");
        EXPECT_EQ(ini->ReadString(u"Project", u"Name", u"?"), u"?");  // outside the block
        ini->EraseSection(u"Exception Log");
        ini->WriteString(u"Exception Log", u"EmberLog Version", u"7001");
        ini->WriteString(u"Exception Log", u"New", u"\"x\"");
        ini->UpdateFile();
    }
    const std::string after = Bytes(u"p.ini");
    ASSERT_TRUE(after.starts_with(kUtf8Mark));  // no mark before: UTF-8 with a mark after
    EXPECT_EQ(after.substr(3), head + "[Exception Log]\r\nEmberLog Version=7001\r\nNew=\"x\"\r\n" + tail);
    const TOptionFileTimes now = files.GetTimes(u"p.ini");
    EXPECT_EQ(now.LastWrite, before.LastWrite);
    EXPECT_EQ(now.Creation, before.Creation);
}

TEST_F(IniFile, TheBlockEndsAtTheFirstLineThatCannotBelongToIt) {
    // Empty markers never match: a naive "contains" would end the block at
    // its first line.
    struct {
        const char* after;
        const char16_t* lastKey;
    } cases[] = {
        {"c=3\r\n\r\nd=4\r\n", u"c"},      // an empty line
        {"c=3\r\n d=4\r\n", u"c"},         // a line beginning with a blank
        {"c=3\r\n<tag>\r\nd=4\r\n", u"c"},  // a tag
        {"c=3\r\n[Next]\r\nd=4\r\n", u"c"},  // the next section
        {"c=3\r\nd=4", u"d"},               // the end of the file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        Put(u"f.ini", std::string("[Exception Log]\r\na=1\r\nb=2\r\n") + c.after);
        auto ini = Open(u"f.ini");
        TStringListLowLevel names;
        ini->ReadSection(u"Exception Log", names);
        ASSERT_GE(names.Count(), 3);
        EXPECT_EQ(names.Get(names.Count() - 1).view(), c.lastKey);
        EXPECT_EQ(ini->ReadString(u"Exception Log", u"d", u"-"), std::u16string(c.lastKey) == u"d" ? u"4" : u"-");
    }
    // A marker as last line ends it too.
    Put(u"m.ini", "[Exception Log]\r\na=1\r\nb=2 -->\r\nc=3\r\n");
    auto marked = Open(u"m.ini", u"<!--", u"-->");
    EXPECT_EQ(marked->ReadString(u"Exception Log", u"b", u"-"), u"-");
    EXPECT_EQ(marked->ReadString(u"Exception Log", u"a", u"-"), u"1");
}

TEST_F(IniFile, EscapesByVersion) {
    struct {
        const char16_t* version;
        const char* stored;
        const char16_t* read;
    } cases[] = {
        {u"7001", "a%U003Cb", u"a<b"},
        {u"7001", "caf%U00E9", u"caf\u00E9"},
        {u"7001", "100%%", u"100%"},
        {u"7001", "%41%42", u"AB"},                  // 2-digit ANSI bytes
        {u"7001", "%U003c", u"%U003c"},               // lower-case digits: not a sequence, text not encoded
        {u"464", "a%U003Cb", u"a<b"},
        {u"463", "a%U003Cb", u"a%U003Cb"},            // too old: left encoded
        {u"7001", "\"a\\nb\"", u"\"a\\nb\""},          // the options text's own escapes pass
        {u"7001", "x%U000D%U000Ainjected=1", u"x\r\ninjected=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Put(u"e.ini", "[Exception Log]\r\nEmberLog Version=" + Utf16ToUtf8(c.version) + "\r\nValue=" + c.stored +
                          "\r\n");
        auto ini = Open(u"e.ini");
        EXPECT_EQ(ini->ReadString(u"Exception Log", u"Value", u"?"), c.read);
        // A decoded line break never starts another key.
        EXPECT_EQ(ini->ReadString(u"Exception Log", u"injected", u"none"), u"none");
    }
}

TEST_F(IniFile, ValuesRoundTripThroughTheFile) {
    const std::u16string values[] = {u"plain", u"<tag attr=\"1\">&amp;", u"\u00E9\u20AC\U0001F600", u"50% off %%",
                                     u"\"esc\\qaped\"", u"tab\there", u"12.5e3"};
    {
        auto ini = Open(u"r.ini");
        ini->WriteString(u"Exception Log", u"EmberLog Version", u"7001");
        for (std::size_t i = 0; i < std::size(values); ++i)
            ini->WriteString(u"Exception Log", u"K" + std::u16string(1, char16_t(u'0' + i)), values[i]);
        ini->UpdateFile();
    }
    const std::string bytes = Bytes(u"r.ini");
    EXPECT_EQ(bytes.find('<'), std::string::npos);
    EXPECT_EQ(bytes.find('&'), std::string::npos);
    EXPECT_NE(bytes.find("K1=%U003Ctag"), std::string::npos);
    EXPECT_NE(bytes.find("K3=50%% off %%%%"), std::string::npos);
    auto back = Open(u"r.ini");
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(back->ReadString(u"Exception Log", u"K" + std::u16string(1, char16_t(u'0' + i)), u"?"), values[i]);
}

// Blanks, tabs and line breaks at either end of a key or a value read back
// as they were written, and no line of the file starts with a blank.
TEST_F(IniFile, KeysAndValuesKeepWhatTheirEndsHold) {
    const struct {
        std::u16string key, value;
    } cases[] = {
        {u"K1", u" lead"},        {u"K2", u"line\r\n"},  {u"K3", u"trail "},   {u"K4", u"\ttabs\t"},
        {u"K5", u"\r\nboth\n"},  {u"K6", u"  "},        {u"K7", u" "},        {u"Key ", u"v"},
        {u" Lead", u"v"},         {u"  Both  ", u" x "}, {u" ", u"blank"},    {u"K8", u""},
    };
    {
        auto ini = Open(u"b.ini");
        ini->WriteString(u"Exception Log", u"EmberLog Version", u"7001");
        for (const auto& c : cases) ini->WriteString(u"Exception Log", c.key, c.value);
        ini->UpdateFile();
    }
    const std::string bytes = Bytes(u"b.ini");
    EXPECT_EQ(bytes.find("\n "), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find(" \r"), std::string::npos) << bytes;
    auto back = Open(u"b.ini");
    TStringListLowLevel list;
    back->ReadSection(u"Exception Log", list);
    ASSERT_EQ(list.Count(), std::int32_t(std::size(cases)) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(list.Get(std::int32_t(i) + 1).view(), c.key);
        EXPECT_EQ(back->ReadString(u"Exception Log", c.key, u"?"), c.value) << Utf16ToUtf8(c.key);
    }
}

TEST_F(IniFile, NewBlockGoesBeforeTheXmlClosingTagOrAtTheEnd) {
    Put(u"x.xml", "<?xml version=\"1.0\"?>\r\n<root>\r\n  <item/>\r\n  </root>\r\n");
    {
        auto ini = Open(u"x.xml", u"", u"", u"</root>");
        ini->WriteString(u"Exception Log", u"EmberLog Version", u"7001");
        ini->UpdateFile();
    }
    EXPECT_EQ(Bytes(u"x.xml"), kUtf8Mark + "<?xml version=\"1.0\"?>\r\n<root>\r\n  <item/>\r\n"
                                           "[Exception Log]\r\nEmberLog Version=7001\r\n  </root>\r\n");
    // Read back, the block ends at the tag.
    EXPECT_EQ(Open(u"x.xml")->ReadString(u"Exception Log", u"EmberLog Version", u"?"), u"7001");

    // A tag after other text on its line: the block still starts a line.
    Put(u"y.xml", "<root><a/></root>");
    {
        auto ini = Open(u"y.xml", u"", u"", u"</root>");
        ini->WriteString(u"Exception Log", u"A", u"1");
        ini->UpdateFile();
    }
    EXPECT_EQ(Bytes(u"y.xml"), kUtf8Mark + "<root><a/>\r\n[Exception Log]\r\nA=1\r\n</root>\r\n");

    // No tag: appended after an empty line.
    Put(u"z.txt", "text\r\n");
    {
        auto ini = Open(u"z.txt", u"", u"", u"</root>");
        ini->WriteString(u"Exception Log", u"A", u"1");
        ini->UpdateFile();
    }
    EXPECT_EQ(Bytes(u"z.txt"), kUtf8Mark + "text\r\n\r\n[Exception Log]\r\nA=1\r\n");
}

TEST_F(IniFile, MarkerLinesAreReplacedWithTheBlock) {
    Put(u"c.cfg", "before <!--\r\n[Exception Log]\r\nA=1\r\n--> after\r\n<!--\r\n");
    {
        auto ini = Open(u"c.cfg", u"<!--", u"-->");
        ini->WriteString(u"Exception Log", u"A", u"2");
        ini->UpdateFile();
    }
    EXPECT_EQ(Bytes(u"c.cfg"), kUtf8Mark + "before\r\n<!--\r\n[Exception Log]\r\nA=2\r\n-->\r\nafter\r\n<!--\r\n");
    // A second update finds its own markers on lines of their own.
    {
        auto ini = Open(u"c.cfg", u"<!--", u"-->");
        ini->WriteString(u"Exception Log", u"A", u"3");
        ini->UpdateFile();
    }
    EXPECT_EQ(Bytes(u"c.cfg"), kUtf8Mark + "before\r\n<!--\r\n[Exception Log]\r\nA=3\r\n-->\r\nafter\r\n<!--\r\n");
}

TEST_F(IniFile, EncodingsOfTheHostFile) {
    struct {
        const char* name;
        std::string bytes;   // the file before, holding "é" outside the block
        std::string expect;  // the file after
    } cases[] = {
        {"UTF-8 without a mark", "x=\xC3\xA9\r\n", kUtf8Mark + "x=\xC3\xA9\r\n\r\n[Exception Log]\r\nA=1\r\n"},
        {"UTF-8 with a mark", kUtf8Mark + "x=\xC3\xA9\r\n", kUtf8Mark + "x=\xC3\xA9\r\n\r\n[Exception Log]\r\nA=1\r\n"},
        {"ANSI", "x=\xE9\r\n", kUtf8Mark + "x=\xC3\xA9\r\n\r\n[Exception Log]\r\nA=1\r\n"},
        {"UTF-16 LE", std::string("\xFF\xFEx\0=\0\xE9\0\r\0\n\0", 12),
         std::string("\xFF\xFEx\0=\0\xE9\0\r\0\n\0\r\0\n\0[\0", 18)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(u"h.txt", c.bytes);
        auto ini = Open(u"h.txt");
        ini->WriteString(u"Exception Log", u"A", u"1");
        ini->UpdateFile();
        EXPECT_TRUE(Bytes(u"h.txt").starts_with(c.expect));
    }
}

TEST_F(IniFile, SectionsKeysAndMissingFiles) {
    auto none = Open(u"missing.ini");
    TStringListLowLevel list;
    none->ReadSections(list);
    EXPECT_EQ(list.Count(), 0);
    list.Add(u"stale");
    none->ReadSectionValues(u"Exception Log", list);
    EXPECT_EQ(list.Count(), 0);

    Put(u"old.ini", "[Exception Log]\r\nA=old\r\n");
    auto fallback = std::make_unique<TInMemIniFile>(u"missing.ini", u"old.ini", u"", u"", u"Exception Log", u"");
    EXPECT_EQ(fallback->ReadString(u"Exception Log", u"A", u"?"), u"old");

    Put(u"s.ini", "[Exception Log]\r\n; comment\r\nA = 1 \r\nloose line\r\nB=2\r\n");
    auto ini = Open(u"s.ini");
    ini->ReadSectionValues(u"EXCEPTION LOG", list);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Get(0).view(), u"A=1");
    EXPECT_EQ(list.Get(1).view(), u"loose line");
    ini->DeleteKey(u"Exception Log", u"a");
    EXPECT_EQ(ini->ReadString(u"Exception Log", u"A", u"-"), u"-");
    ini->WriteInteger(u"Exception Log", u"B", -5);
    EXPECT_EQ(ini->ReadInteger(u"Exception Log", u"b", 0), -5);
    EXPECT_FALSE(ini->ValueExists(u"Exception Log", u"loose line"));
}

TEST_F(IniFile, AReadOnlyFileRaisesAndStaysUnchanged) {
    Put(u"ro.ini", "[Exception Log]\r\nA=1\r\n");
    files.Files.at(u"ro.ini").ReadOnly = true;
    auto ini = Open(u"ro.ini");
    ini->WriteString(u"Exception Log", u"A", u"2");
    EXPECT_THROW(ini->UpdateFile(), EFCreateError);
    EXPECT_EQ(Bytes(u"ro.ini"), "[Exception Log]\r\nA=1\r\n");
}

// Names and values that would end the block, start a section, a comment or
// another key are written so that they read back as one key of the section,
// and nothing else appears.
TEST_F(IniFile, NamesAndValuesNeverAddKeysOrSections) {
    struct {
        const char* name;
        std::u16string key;
        std::u16string value;
        std::u16string readKey;  // escaped blanks of a key are part of it
    } cases[] = {
        {"LF in a value", u"NL", u"line1\nInjected=1", u"NL"},
        {"CR LF and a section in a value", u"V", u"x\r\n[Injected]\r\nInjected=1", u"V"},
        {"\"[\" starts a key", u"[Injected]", u"1", u"[Injected]"},
        {"\"[\" starts a key, \"]\" ends the value", u"[Injected", u"1]", u"[Injected"},
        {"\";\" starts a key", u";Injected", u"1", u";Injected"},
        {"blank, then \"[\"", u" [Injected", u"1", u" [Injected"},
        {"blank starts a key", u" Lead", u"1", u" Lead"},
        {"comment in a value", u"C", u"x\r\n;Injected=1", u"C"},
        {"escape look-alikes", u"%U005B", u"%U000D%U000AInjected=1", u"%U005B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(u"h.ini", "[Project]\r\nName=Midlark\r\n\r\n[Exception Log]\r\nOld=1\r\n\r\n[Other]\r\nKey=Value\r\n");
        {
            auto ini = Open(u"h.ini");
            ini->WriteString(u"Exception Log", u"EmberLog Version", u"7001");
            ini->WriteString(u"Exception Log", c.key, c.value);
            ini->WriteString(u"Exception Log", u"After", u"2");
            ini->UpdateFile();
        }
        const std::string bytes = Bytes(u"h.ini");
        EXPECT_TRUE(bytes.starts_with(kUtf8Mark + "[Project]\r\nName=Midlark\r\n\r\n[Exception Log]\r\n"));
        EXPECT_TRUE(bytes.ends_with("\r\n\r\n[Other]\r\nKey=Value\r\n"));
        auto back = Open(u"h.ini");
        TStringListLowLevel list;
        back->ReadSections(list);
        ASSERT_EQ(list.Count(), 1);
        EXPECT_EQ(list.Get(0).view(), u"Exception Log");
        back->ReadSection(u"Exception Log", list);
        ASSERT_EQ(list.Count(), 4);
        EXPECT_EQ(list.Get(2).view(), c.readKey);
        EXPECT_EQ(back->ReadString(u"Exception Log", c.readKey, u"?"), c.value);
        EXPECT_EQ(back->ReadString(u"Exception Log", u"After", u"?"), u"2");
        EXPECT_EQ(back->ReadString(u"Exception Log", u"Injected", u"none"), u"none");
    }
}

TEST_F(IniFile, SectionNamesKeepToTheirHeaderLine) {
    {
        auto ini = Open(u"n.ini");
        ini->WriteString(u"Exception Log", u"EmberLog Version", u"7001");
        ini->WriteString(u"Exception Log", u"A", u"1");
        ini->WriteString(u"X]\r\nInjected=1\r\n[Y", u"K", u"v");
        ini->UpdateFile();
    }
    EXPECT_EQ(Bytes(u"n.ini"), kUtf8Mark + "\r\n[Exception Log]\r\nEmberLog Version=7001\r\nA=1\r\n\r\n"
                                           "[X%U005D%U000D%U000AInjected=1%U000D%U000A[Y]\r\nK=v\r\n");
    // Only the options' section is read back as the block.
    auto back = Open(u"n.ini");
    EXPECT_EQ(back->ReadString(u"Exception Log", u"Injected", u"none"), u"none");
    EXPECT_EQ(back->ReadString(u"Exception Log", u"A", u"?"), u"1");
}

// A key with "=" cannot be held: its line would read back as another key;
// nor one with a line break or NUL, which could never be found by its name.
TEST_F(IniFile, KeysThatWouldNotReadBackAreRefused) {
    const std::u16string refused[] = {u"Injected=1\r\nK", u"=", u"K\r\nInjected", u"K\rX", u"K\nX", u"\r", u"\n",
                                      std::u16string(u"K\0X", 3), std::u16string(1, u'\0')};
    auto ini = Open(u"q.ini");
    for (const std::u16string& key : refused) {
        SCOPED_TRACE(Utf16ToUtf8(key));
        try {
            ini->WriteString(u"Exception Log", key, u"v");
            ADD_FAILURE() << "written";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), u"The INI key \"" + key + u"\" would not read back as it was written");
        }
    }
    TStringListLowLevel list;
    ini->ReadSections(list);
    EXPECT_EQ(list.Count(), 0);
    // Keys next to those characters are written and read back after the file.
    const std::u16string kept[] = {u"K\tX", u"K\x01X", u"K\u2028X", u"K\x85X", u"K%U000DX"};
    ini->WriteString(u"Exception Log", u"EmberLog Version", u"7001");
    for (const std::u16string& key : kept) ini->WriteString(u"Exception Log", key, key + u" value");
    ini->UpdateFile();
    auto back = Open(u"q.ini");
    for (const std::u16string& key : kept)
        EXPECT_EQ(back->ReadString(u"Exception Log", key, u"?"), key + u" value") << Utf16ToUtf8(key);
}

// Stored forms written before keys were escaped read as they did: names,
// keys and values are decoded after the line is cut at its first "=" and
// its raw text trimmed; escaped characters at their ends are kept (a tab
// written escaped reads back as the tab it was).
TEST_F(IniFile, EarlierStoredFormsReadUnchanged) {
    Put(u"o.ini",
        "[Exception Log]\r\nEmberLog Version=7001\r\nK%U00E9y = a%U003Db \r\nT=%U0009tab%U0009\r\n"
        "L=x%U000D%U000AInjected=1\r\nP=50%%\r\n");
    auto ini = Open(u"o.ini");
    TStringListLowLevel list;
    ini->ReadSectionValues(u"Exception Log", list);
    ASSERT_EQ(list.Count(), 5);
    EXPECT_EQ(list.Get(1).view(), u"K\u00E9y=a=b");
    EXPECT_EQ(list.Get(2).view(), u"T=\ttab\t");
    EXPECT_EQ(ini->ReadString(u"Exception Log", u"L", u"?"), u"x\r\nInjected=1");
    EXPECT_EQ(ini->ReadString(u"Exception Log", u"P", u"?"), u"50%");
}

// The system's single-value writer refuses what would not read back as one
// key of one section, and leaves the file as it was.
TEST_F(IniFile, SystemValueWriterRefusesEntriesThatWouldNotReadBack) {
    struct {
        const char* name;
        std::u16string section, key, value;
        bool written;
    } cases[] = {
        {"plain", u"S", u"K", u"v = w; x [y]", true},
        {"blank-led key", u"S", u" K ", u"v", true},
        {"LF in a value", u"S", u"NL", u"line1\nInjected=1", false},
        {"CR in a value", u"S", u"NL", u"line1\rInjected=1", false},
        {"NUL in a value", u"S", u"NL", std::u16string(u"a\0b", 3), false},
        {"\"=\" in a key", u"S", u"Injected=1", u"v", false},
        {"\"[\" starts a key", u"S", u"[Injected]", u"v", false},
        {"\";\" starts a key", u"S", u" ;K", u"v", false},
        {"LF in a key", u"S", u"K\nInjected", u"v", false},
        {"\"]\" in a section", u"S]x", u"K", u"v", false},
        {"LF in a section", u"S\n[T", u"K", u"v", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = "[S]\r\nA=1\r\n";
        Put(u"w.ini", before);
        if (c.written) {
            files.WriteIniValue(u"w.ini", c.section, c.key, c.value);
            const std::vector<std::u16string> lines = files.ReadIniSection(u"w.ini", u"S");
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1], u"K=" + c.value);
            // Never a blank in front: other readers take such a line for
            // the continuation of the value above.
            EXPECT_NE(Bytes(u"w.ini").find("\nK="), std::string::npos);
        } else {
            EXPECT_THROW(files.WriteIniValue(u"w.ini", c.section, c.key, c.value), EConvertError);
            EXPECT_EQ(Bytes(u"w.ini"), before);
        }
    }
}
