// The options text, its streams and its files on memory files: what a save
// writes, what a load reads back, damaged input, option sections inside
// other files and the customised-text files.
#include <gtest/gtest.h>

#include <string>

#include "EClassesIniFile.h"
#include "EClassesOptions.h"
#include "EConfig.h"
#include "EEncoding.h"
#include "EStrConsts.h"
#include "FakeOptionsEnvironment.h"
#include "Format.h"
#include "Streams.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Gives the bytes without a byte-order mark; tests that need one put FF FE in front themselves.
std::string Utf16(std::u16string_view text) { return TEncoding::Unicode().GetBytes(text); }
std::u16string FromUtf16(std::string_view bytes) { return TEncoding::Unicode().GetString(bytes); }

// Members are built in the order they stand and destroyed in reverse, so the options object is
// created last, with the message table, environment and memory files in place, and goes first.
// Keep new members that the options depend on above it.
class OptionsText : public ::testing::Test {
protected:
    // The constructor is there to run BuildMessageTable as a member initialiser. A call in a
    // constructor body or SetUp would come after the options object had been created.
    struct TMessageTable {
        TMessageTable() { BuildMessageTable(); }
    } table;
    TFakeOptionsEnvironment env;
    TMemoryOptionFiles files;
    // Holds a reference to the memory files, so it has to stay below them.
    TOptionFilesScope scope{files};
    TOwned<TEmberModuleOptions> options = CreateObject<TEmberModuleOptions>(u"C:\\Apps\\Midlark.exe");

    // Loads unmarked UTF-16 with no encoding and no version given, so the text has to speak for
    // itself.
    void LoadText(TEmberModuleOptions& target, std::u16string_view text) {
        TMemoryStream stream(Utf16(text));
        target.LoadFromStream(stream, 0, nullptr);
    }
    // The at() call throws for a file that was not written, so a save under a wrong name shows up
    // here and not as empty bytes.
    std::string Bytes(const char16_t* name) { return files.Files.at(name).Bytes; }
};

}  // namespace

// The Unicode file form has a mark, a section header and no line break at its end. Names that
// start with an underscore live in the object but stay out of the file, which is why _RunTime
// reads back empty from the second object.
TEST_F(OptionsText, SaveToFileWritesTheMarkedHeaderAndSortedLines) {
    options->SetInt(u"FreezeTimeout", 90);
    options->SetString(u"ExceptionDialogType", u"TEmberLogDialog");
    options->SetNamedString(u"_RunTime", u"not saved");
    options->SaveToFile(u"o.elo", false);
    const std::string bytes = Bytes(u"o.elo");
    ASSERT_TRUE(bytes.starts_with("\xFF\xFE"));
    // The first two bytes are the mark; left in, they would decode to a character in front of the
    // header and the starts_with check would fail.
    const std::u16string text = FromUtf16(std::string_view(bytes).substr(2));
    EXPECT_TRUE(text.starts_with(u"[Exception Log]\r\n"));
    EXPECT_FALSE(text.ends_with(u"\r\n"));
    EXPECT_EQ(text.find(u"_RunTime"), std::u16string::npos);
    EXPECT_NE(text.find(u"\r\nDialog Class=\"TEmberLogDialog\"\r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"\r\nEmberLog Version=7001\r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"\r\nFreeze Timeout=90"), std::u16string::npos);

    auto back = CreateObject<TEmberModuleOptions>(u"");
    back->LoadFromFile(u"o.elo");
    EXPECT_EQ(back->GetInt(u"FreezeTimeout"), 90);
    EXPECT_EQ(back->GetString(u"ExceptionDialogType"), u"TEmberLogDialog");
    EXPECT_EQ(back->GetNamedString(u"_RunTime"), u"");
    EXPECT_EQ(back->Version(), 7001);
}

// The ANSI form differs from the Unicode one at both ends: no mark in front, and a line break
// after the last line.
TEST_F(OptionsText, AnsiFilesAndStreams) {
    options->SetString(u"SupportURL", u"caf\u00E9");
    options->SaveToFile(u"a.elo", true);
    const std::string bytes = Bytes(u"a.elo");
    EXPECT_TRUE(bytes.starts_with("[Exception Log]\r\n"));
    EXPECT_TRUE(bytes.ends_with("\r\n"));
    // The key in the file is spelled differently from the property SupportURL. Files carry this
    // spelling, so changing it would cut off values already saved. The accented letter takes the
    // single byte E9.
    EXPECT_NE(bytes.find("SupportULR=\"caf\xE9\"\r\n"), std::string::npos);
    auto back = CreateObject<TEmberModuleOptions>(u"");
    // No encoding is passed, yet the accented letter comes back: LoadFromFile reads this unmarked
    // file as ANSI. LoadFromStream with a null encoding takes unmarked bytes as UTF-16 instead.
    back->LoadFromFile(u"a.elo");
    EXPECT_EQ(back->GetString(u"SupportURL"), u"caf\u00E9");

    // An empty stream text writes nothing.
    TMemoryStream empty;
    auto bare = CreateObject<TEmberModuleOptions>(u"");
    bare->GetStorage().Clear();
    bare->SaveToStream(empty, false);
    EXPECT_NE(empty.Bytes().size(), 0u);  // the version is always there
    // The stream form starts straight with an option line, without mark or section header. The 17
    // characters are the 16 of the key and its equals sign.
    EXPECT_EQ(FromUtf16(empty.Bytes()).substr(0, 17), u"EmberLog Version=");
}

// Shows how the loader picks the encoding and cuts the text. With no encoding given, a mark
// decides and unmarked bytes count as UTF-16. Lines before the section header and after the end
// marker are dropped, and a line without an equals sign is passed over.
TEST_F(OptionsText, StreamTextsAndTheirMarkers) {
    struct {
        const char* name;
        std::string bytes;
        const TEncoding* encoding;
        const char16_t* dialog;  // "Dialog Class" read back
    } cases[] = {
        {"UTF-16 without a mark", Utf16(u"Dialog Class=\"A\"\r\nEmberLog Version=7001"), nullptr, u"A"},
        {"UTF-16 with a mark", "\xFF\xFE" + Utf16(u"Dialog Class=\"A\""), nullptr, u"A"},
        {"UTF-8 with a mark", "\xEF\xBB\xBF" "Dialog Class=\"\xC3\xA9\"", nullptr, u"\u00E9"},
        {"ANSI given", "Dialog Class=\"\xE9\"", &TEncoding::Default(), u"\u00E9"},
        {"UTF-16 bytes read as ANSI", Utf16(u"Dialog Class=\"A\""), &TEncoding::Default(), u"TMSClassicDialog"},
        {"header dropped", Utf16(u"Dialog Class=\"X\"\r\n[Exception Log]\r\nDialog Class=\"A\""), nullptr, u"A"},
        {"end marker", Utf16(u"Dialog Class=\"A\"\r\nEmberLog Last Line -->\r\nDialog Class=\"B\""), nullptr, u"A"},
        {"lines without =", Utf16(u"junk\r\nDialog Class=\"A\"\r\nmore junk"), nullptr, u"A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream stream(c.bytes);
        // The same object takes the cases in turn, so a load has to replace what the previous one
        // left. When UTF-16 bytes are read as ANSI, a zero byte follows each letter of the key, no
        // known name matches, and the default dialog class appears instead of the earlier value.
        options->LoadFromStream(stream, 0, c.encoding);
        EXPECT_EQ(options->GetString(u"ExceptionDialogType"), c.dialog);
        EXPECT_EQ(options->Version(), 7001);  // no version line: the current one
        EXPECT_FALSE(options->GetCompatibilityMode());
    }
}

TEST_F(OptionsText, NamesOfADamagedFileReadBackAfterEverySave) {
    // Names a damaged or hand-edited file may hold. Trimmed as a whole, the
    // saved text lost the leading control characters and blanks of the
    // first name on every save, until " \x1F" "EmberLog Version" became a
    // second version line without a number.
    const struct {
        // Three of the names imitate byte-order marks once written as UTF-16 with the low byte
        // first: FEFF gives FF FE, FFFE gives FE FF, and BBEF 00BF gives EF BB BF 00. In an
        // unmarked stream such a name must not be taken for a mark when it comes first.
        std::u16string name;
        std::u16string value;
    } odd[] = {
        {std::u16string(1, u'\0') + u"Zero", u"0"},
        {u"\x01" u"Control", u"1"},
        {u" \x1F" u"EmberLog Version", u"not a number"},
        {u"\tTab", u"tab value"},
        {u" Blank ", u" blank value "},
        {u"\uFEFFMark", u"3"},
        {u"\uFFFEReversed", u"4"},
        {u"\uBBEF\u00BFUTF-8 mark", u"5"},
        {u"Last\x7F", u"\t"},
    };
    // An index below the size of the table checks that one name; the size itself stands for all of
    // them. The version is checked too, because the third name ends in the version key and its
    // value is not a number.
    const auto check = [&](TEmberModuleOptions& o, std::size_t only, const std::string& form) {
        EXPECT_EQ(o.Version(), 7001) << form;
        for (std::size_t i = 0; i < std::size(odd); ++i) {
            if (only == std::size(odd) || only == i) {
                EXPECT_EQ(o.GetStorage().GetValueByName(odd[i].name), odd[i].value) << form << ", name " << i;
            }
        }
    };
    // All of them in one file, and each alone (then it is the first line).
    for (std::size_t only = 0; only <= std::size(odd); ++only) {
        // The version first: a name that begins like a byte-order mark
        // must not be the first text of the damaged file itself.
        std::u16string text = u"EmberLog Version=7001";
        // The name goes in raw, since the odd characters in it are the point, while the value is
        // escaped so that blanks and tabs at its ends survive the load.
        for (std::size_t i = 0; i < std::size(odd); ++i)
            if (only == std::size(odd) || only == i) text += u"\r\n" + odd[i].name + u"=" + EscapeConfigValue(odd[i].value);
        auto current = CreateObject<TEmberModuleOptions>(u"");
        LoadText(*current, text);
        check(*current, only, "loaded");
        for (int round = 1; round <= 3; ++round) {
            // Taken before the saves, this is the text that both the file and the stream must give
            // back exactly, not just name by name.
            const std::u16string before = current->GetStorage().Text();
            current->SaveToFile(u"d.elo", false);
            auto fromFile = CreateObject<TEmberModuleOptions>(u"");
            fromFile->LoadFromFile(u"d.elo");
            check(*fromFile, only, "file, round " + std::to_string(round));
            TMemoryStream stream;
            current->SaveToStream(stream, false);
            // The save leaves the position behind the last byte; without going back the load would
            // find nothing to read.
            stream.Seek(0, soBeginning);
            auto fromStream = CreateObject<TEmberModuleOptions>(u"");
            fromStream->LoadFromStream(stream, 0, nullptr);
            check(*fromStream, only, "stream, round " + std::to_string(round));
            EXPECT_EQ(fromFile->GetStorage().Text(), before) << round;
            EXPECT_EQ(fromStream->GetStorage().Text(), before) << round;
            // The next round saves what this round loaded, so a loss of one character per save
            // adds up and shows.
            current = std::move(fromFile);
        }
    }
}

// A name given twice, or in two spellings, is saved once with the value the
// load took; a save of what was loaded gives the same text again, in the
// ANSI form too (where a name outside the code page reads back changed).
TEST_F(OptionsText, LoadAndSaveAgreeOnNamesGivenTwice) {
    // The rows fix which value wins. Between equal spellings the first line counts: Activate=1
    // before Activate=0 gives 1. The exact spelling of a known option beats a case variant even
    // when that comes first: ACTIVATE=1 before Activate=0 gives 0. The last row leaves name, value
    // and saved line empty, so it checks just that one line remains and that a second save matches
    // the first.
    const struct {
        const char* label;
        std::u16string text;     // after the version line
        std::u16string name;     // the name a look-up uses
        std::u16string value;    // what the load takes
        std::u16string saved;    // its one line in the saved text
    } cases[] = {
        {"twice", u"Activate=1\r\nActivate=0", u"Activate", u"1", u"Activate=1"},
        {"twice, later first", u"Activate=0\r\nActivate=1", u"Activate", u"0", u"Activate=0"},
        {"case variant first", u"ACTIVATE=1\r\nActivate=0", u"Activate", u"0", u"Activate=0"},
        {"case variant after", u"Activate=0\r\nactivate=1", u"Activate", u"0", u"Activate=0"},
        {"unknown, twice", u"Custom=\"a\"\r\nCustom=\"b\"", u"Custom", u"a", u"Custom=\"a\""},
        {"three spellings of an unknown name", u"Custom=\"a\"\r\ncustom=\"b\"\r\nCUSTOM=\"c\"", u"", u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto loaded = CreateObject<TEmberModuleOptions>(u"");
        LoadText(*loaded, u"EmberLog Version=7001\r\n" + c.text);
        if (!c.name.empty()) {
            EXPECT_EQ(loaded->GetStorage().GetValueByName(c.name), c.value);
        }
        for (bool ansi : {false, true}) {
            TMemoryStream first;
            loaded->SaveToStream(first, ansi);
            // Each line between a line feed and a carriage return.
            const std::u16string text =
                u"\n" + (ansi ? AnsiToText(first.Bytes()) : FromUtf16(first.Bytes())) + u"\r\n";
            // One line of the name, whatever its spelling.
            std::size_t lines = 0;
            // Counts the lines that start with one of the six spellings. The size test asks for at
            // least 7 characters after the line feed, so the final line feed, with nothing behind
            // it, is not counted.
            for (std::size_t at = 0; (at = text.find(u"\n", at)) != std::u16string::npos; ++at)
                if (text.size() > at + 7 && (text.substr(at + 1, 6) == u"Custom" || text.substr(at + 1, 6) == u"CUSTOM" ||
                                             text.substr(at + 1, 6) == u"custom" || text.substr(at + 1, 8) == u"Activate" ||
                                             text.substr(at + 1, 8) == u"ACTIVATE" || text.substr(at + 1, 8) == u"activate"))
                    ++lines;
            EXPECT_EQ(lines, 1u) << ansi;
            if (!c.saved.empty()) {
                EXPECT_NE(text.find(u"\n" + c.saved + u"\r"), std::u16string::npos) << ansi;
            }
            first.Seek(0, soBeginning);
            auto again = CreateObject<TEmberModuleOptions>(u"");
            // An ANSI stream carries no mark, so its encoding has to be named here; null would
            // have it read as UTF-16.
            again->LoadFromStream(first, 0, ansi ? &TEncoding::Default() : nullptr);
            if (!c.name.empty()) {
                EXPECT_EQ(again->GetStorage().GetValueByName(c.name), c.value) << ansi;
            }
            TMemoryStream second;
            again->SaveToStream(second, ansi);
            // Compares bytes, so a changed order of lines fails as well as a changed value.
            EXPECT_EQ(second.Bytes(), first.Bytes()) << ansi;
        }
    }
}

// Names outside the ANSI code page: the second ANSI save writes what the
// first wrote.
TEST_F(OptionsText, AnsiSavesSettleAfterOneSave) {
    // The names in each text differ in Unicode, but letters that the code page lacks are changed
    // by the ANSI save. That can move a line in the sorted text or make two names meet, as the two
    // ideographs and the plain question mark in the second text may. The load after it has to
    // settle on a form that then stays the same.
    const std::u16string texts[] = {
        u"\u0416b=\"1\"\r\nA=\"2\"\r\nZ=\"3\"",
        u"\u4E00=\"1\"\r\n\u4E01=\"2\"\r\n?=\"3\"",
        u"N\u00E4me\u20AC=\"x\"\r\nN\u0101me=\"y\"\r\nNAME=\"z\"",
    };
    for (const std::u16string& t : texts) {
        auto loaded = CreateObject<TEmberModuleOptions>(u"");
        LoadText(*loaded, u"EmberLog Version=7001\r\n" + t);
        TMemoryStream first;
        loaded->SaveToStream(first, true);
        first.Seek(0, soBeginning);
        auto again = CreateObject<TEmberModuleOptions>(u"");
        again->LoadFromStream(first, 0, &TEncoding::Default());
        TMemoryStream second;
        again->SaveToStream(second, true);
        EXPECT_EQ(second.Bytes(), first.Bytes());
    }
}

// A bad version is reported in two ways: 400 counts as no version token, while 70000 and -1 fail
// the range check. In both the loader wraps the reason in a message that starts with the module's
// file name, without the folder it was created with.
TEST_F(OptionsText, DamagedTextsResetTheObjectAndNameTheModule) {
    struct {
        const char* name;
        std::string bytes;
        const char16_t* contains;
    } cases[] = {
        {"version 400", Utf16(u"EmberLog Version=400\r\nFreeze Timeout=5"),
         u"Options format is invalid - no version token found"},
        {"version out of range", Utf16(u"EmberLog Version=70000\r\nFreeze Timeout=5"), u"Range check error"},
        {"negative version", Utf16(u"EmberLog Version=-1\r\nFreeze Timeout=5"), u"Range check error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither this 77 nor the 5 in the damaged text may remain. The 60 expected below is the
        // default, so it proves a full reset and not a load that stopped halfway.
        options->SetInt(u"FreezeTimeout", 77);
        TMemoryStream stream(c.bytes);
        try {
            options->LoadFromStream(stream, 0, nullptr);
            ADD_FAILURE() << "no error";
        } catch (const ELoadOptionsError& e) {
            const std::u16string message = e.Message();
            EXPECT_TRUE(message.starts_with(
                u"EmberLog options for module \"Midlark.exe\" are damaged or have unsupported format:\r\n"))
                << Utf16ToUtf8(message);
            EXPECT_NE(message.find(c.contains), std::u16string::npos) << Utf16ToUtf8(message);
        }
        EXPECT_EQ(options->GetInt(u"FreezeTimeout"), 60);
        EXPECT_EQ(options->Version(), 7001);
    }
    // Unnamed module with a handle: the handle in hexadecimal.
    auto unnamed = CreateObject<TEmberModuleOptions>(u"");
    // With an empty file name the message falls back on this handle, as eight hexadecimal digits
    // in capitals.
    unnamed->SetModuleHandle(0x1000ABCD);
    TMemoryStream stream(Utf16(u"EmberLog Version=400"));
    try {
        unnamed->LoadFromStream(stream, 0, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const ELoadOptionsError& e) {
        EXPECT_NE(e.Message().find(u"module \"1000ABCD\""), std::u16string::npos);
    }
}

// The offset in the header counts from the start of the file. The header takes 4 + 2 + 4 + 9 = 19
// bytes and 21 zero bytes follow, so the marked text starts at 40. Header filler and padding hold
// no option text and must not disturb the load.
TEST_F(OptionsText, JdbgHeadedFiles) {
    const std::string text = "\xFF\xFE" + Utf16(u"Freeze Timeout=33\r\nEmberLog Version=7001");
    auto header = [](std::uint16_t version, std::int32_t offset) {
        std::string h = "JDBG";
        h += static_cast<char>(version & 0xFF);
        h += static_cast<char>(version >> 8);
        // The cast to unsigned comes before the shift, so a negative offset goes out as its plain
        // bit pattern: -1 becomes FF FF FF FF.
        for (int i = 0; i < 4; ++i) h += static_cast<char>((static_cast<std::uint32_t>(offset) >> (8 * i)) & 0xFF);
        h += std::string(9, '\x55');
        return h;
    };
    files.WriteFile(u"ok.jdbg", header(7001, 40) + std::string(21, '\0') + text);
    options->LoadFromFile(u"ok.jdbg");
    EXPECT_EQ(options->GetInt(u"FreezeTimeout"), 33);

    // One offset just below zero, one past the end of the file and the lowest 32-bit number. Each
    // must end in the load error with the options reset, so the 5 set before the load gives way to
    // 60.
    for (std::int32_t offset : {-1, 10000, static_cast<std::int32_t>(0x80000000)}) {
        SCOPED_TRACE(offset);
        files.WriteFile(u"bad.jdbg", header(7001, offset) + text);
        options->SetInt(u"FreezeTimeout", 5);
        EXPECT_THROW(options->LoadFromFile(u"bad.jdbg"), ELoadOptionsError);
        EXPECT_EQ(options->GetInt(u"FreezeTimeout"), 60);
    }
    // A short file without the signature is an ordinary text.
    files.WriteFile(u"short.elo", "JD");
    options->LoadFromFile(u"short.elo");
    EXPECT_EQ(options->Version(), 7001);
    // A missing file raises here, unlike LoadOptionsFromFile, which answers it with defaults.
    EXPECT_THROW(options->LoadFromFile(u"missing.elo"), EFOpenError);
}

// The two streams hold different numbers, so 11 shows that the second call left the options alone.
// Loaded() turns true with the first call.
TEST_F(OptionsText, LoadOnceLoadsOnlyTheFirstTime) {
    TMemoryStream first(Utf16(u"Freeze Timeout=11"));
    TMemoryStream second(Utf16(u"Freeze Timeout=22"));
    EXPECT_FALSE(options->Loaded());
    options->LoadOnce(first, 0);
    options->LoadOnce(second, 0);
    EXPECT_TRUE(options->Loaded());
    EXPECT_EQ(options->GetInt(u"FreezeTimeout"), 11);
}

TEST_F(OptionsText, SaveOptionsToFileSkipsDefaultsButKeepsUserSettings) {
    // Settings whose value a view or a typed writer would have reported as
    // the default.
    options->SetBool(u"loSaveProcessesSection", true);
    // The collection name has to be empty here, because customised texts are written only while
    // none is named.
    options->SetString(u"TextsCollection", u"");
    options->SetCustomizedText(mtDialog_Caption, u"My caption");
    files.WriteFile(u"proj.ini", "[Project]\r\nA=1\r\n");
    options->SaveOptionsToFile(u"proj.ini", true);

    auto ini = std::make_unique<TInMemIniFile>(u"proj.ini", u"", u"", u"", u"Exception Log", u"");
    TStringListLowLevel lines;
    ini->ReadSectionValues(u"Exception Log", lines);
    std::u16string text = lines.Text().str();
    // Activate and DeleteMapAfterCompile are expected although this test sets neither. The
    // property loSaveProcessesSection is stored under the shorter key loProcessesSection.
    for (auto key : {u"Activate=0", u"DeleteMapAfterCompile=1", u"EmberLog Version=7001", u"loProcessesSection=1",
                     u"mtDialog_Caption=\"My caption\""})
        EXPECT_NE(text.find(key), std::u16string::npos) << Utf16ToUtf8(key);
    // The equals sign is added so that a longer key which merely begins with one of these names
    // does not count as a match.
    for (auto key : {u"Freeze Timeout", u"csoDisabledRenderMethods", u"loModulesSecton", u"Dialog Class",
                     u"mtDialog_OKButtonCaption", u"CompatibilityMode"})
        EXPECT_EQ(text.find(std::u16string(key) + u"="), std::u16string::npos) << Utf16ToUtf8(key);

    auto back = CreateObject<TEmberModuleOptions>(u"");
    back->LoadOptionsFromFile(u"proj.ini", false);
    EXPECT_TRUE(back->GetBool(u"loSaveProcessesSection"));
    EXPECT_EQ(back->GetCustomizedText(mtDialog_Caption), u"My caption");
    // The save merges into the host file: the section that was there before must come through byte
    // for byte.
    EXPECT_TRUE(Bytes(u"proj.ini").find("[Project]\r\nA=1\r\n") != std::string::npos);

    // While a texts collection is named, no customised text is written.
    options->SetString(u"TextsCollection", u"German");
    options->SaveOptionsToFile(u"proj.ini", false);
    auto again = std::make_unique<TInMemIniFile>(u"proj.ini", u"", u"", u"", u"Exception Log", u"");
    again->ReadSection(u"Exception Log", lines);
    // The first save put mtDialog_Caption into this file, so the second one has to remove the old
    // entry and not merely refrain from writing a new one.
    for (std::int32_t i = 0; i < lines.Count(); ++i) EXPECT_FALSE(lines.Get(i).view().starts_with(u"mt"));
    again->ReadSectionValues(u"Exception Log", lines);
    text = lines.Text().str();
    EXPECT_NE(text.find(u"TextsCollection=\"German\""), std::u16string::npos);
    EXPECT_NE(text.find(u"loProcessesSection=1"), std::u16string::npos);
}

TEST_F(OptionsText, EveryOptionSetAwayFromItsDefaultSurvivesAnOptionFile) {
    // Each option's value read through its accessor, as text.
    auto read = [](TEmberModuleOptions& o, const TOptionDescriptor& d) -> std::u16string {
        // Reads through the typed accessor that fits the option, so both objects are compared by
        // what a caller would see and not by their stored text.
        switch (d.Type) {
            case otBoolean: return o.GetBool(d.Property) ? u"1" : u"0";
            case otInteger:
            case otEnum: return Format(u"%d", o.GetInt(d.Property));
            case otMask:
            case otUnsigned:
            case otWord: return Format(u"%u", o.GetUnsigned(d.Property));
            default: return o.GetString(d.Property);
        }
    };
    std::vector<const TOptionDescriptor*> set;
    for (const TOptionDescriptor& d : OptionTable()) {
        // Options without a property or a key cannot be set or found again, and keys that start
        // with an underscore are not saved.
        if (d.Property.empty() || d.Key.empty() || d.Key.front() == u'_') continue;
        // Options with these flags are left out because this test covers plain settings that can
        // be changed and stored on their own.
        if (d.Flags & (ofView | ofConstant | ofComputed | ofField | ofAlias | ofSecret)) continue;
        switch (d.Type) {
            case otBoolean: options->SetBool(d.Property, !options->GetBool(d.Property)); break;
            case otInteger:
            case otEnum: options->SetInt(d.Property, options->GetInt(d.Property) + 1); break;
            case otMask:
            case otUnsigned:
            // The mask keeps the number within 15 bits, so it fits a 16-bit word, and the result
            // still differs from the old value: 0 becomes 1 and 0x7FFF becomes 0.
            case otWord: options->SetUnsigned(d.Property, (options->GetUnsigned(d.Property) + 1) & 0x7FFF); break;
            // Mixes characters that matter to markup, escapes, quoting and code pages. The
            // property name at the end makes each value unique, so two options that swapped their
            // keys would be noticed.
            case otString: options->SetString(d.Property, u"x<\u00E9>%\"--\\" + std::u16string(d.Property)); break;
            default: continue;
        }
        set.push_back(&d);
    }
    // Guards the loop below against passing on a nearly empty list, should the conditions above
    // come to skip too much.
    ASSERT_GT(set.size(), 250u);
    options->SaveOptionsToFile(u"all.ini", true);
    auto back = CreateObject<TEmberModuleOptions>(u"");
    back->LoadOptionsFromFile(u"all.ini", true);
    for (const TOptionDescriptor* d : set)
        EXPECT_EQ(read(*back, *d), read(*options, *d)) << Utf16ToUtf8(d->Property);
}

TEST_F(OptionsText, MissingOptionFileGivesDefaults) {
    options->SetInt(u"FreezeTimeout", 5);
    options->LoadOptionsFromFile(u"none.ini", false);
    EXPECT_EQ(options->GetInt(u"FreezeTimeout"), 60);
    // This entry is looked up in the storage itself, so the load has to put an explicit 0 there
    // even without a file.
    EXPECT_EQ(options->GetStorage().GetValueByName(u"DeleteMapAfterCompile"), u"0");
}

TEST_F(OptionsText, CustomizedTextFilesInBothForms) {
    options->SetCustomizedText(mtDialog_Caption, u"Fehler \"1\"");
    options->SetCustomizedText(mtDialog_ErrorMsgCaption, u"line one\r\nline \"two\"\r\n-- three");
    // The second text has line breaks, quotes and a line that starts with two dashes, so both
    // forms must keep a value of several lines whole.
    for (bool oldFormat : {false, true}) {
        SCOPED_TRACE(oldFormat);
        // The old content must be gone afterwards: this save replaces the file, where
        // SaveOptionsToFile merges into it.
        files.WriteFile(u"German.ini", "stale");
        options->SaveCustomizedTextsToFile(u"German.ini", oldFormat);
        const std::string bytes = Bytes(u"German.ini");
        EXPECT_EQ(bytes.starts_with("\xFF\xFE"), !oldFormat);
        EXPECT_EQ(bytes.find("stale"), std::string::npos);
        auto back = CreateObject<TEmberModuleOptions>(u"");
        // The loader is not told which form it gets and has to recognise it from the file.
        back->LoadCustomizedTextsFromFile(u"German.ini");
        // Goes through the whole message table, so texts that were not customised must also match
        // after the load.
        for (std::size_t i = 0; i < kMessageTypeCount; ++i)
            EXPECT_EQ(back->GetCustomizedText(static_cast<TMessageType>(i)),
                      options->GetCustomizedText(static_cast<TMessageType>(i)))
                << Utf16ToUtf8(kMessageTypeNames[i]);
        // The load also sets the collection name, taken from the file name without its extension.
        EXPECT_EQ(back->GetString(u"TextsCollection"), u"German");
    }
}

// A release-6 INI section is converted on load: version, senders by the
// older e-mail rule, filters of the oldest form kept, unknown keys dropped.
TEST_F(OptionsText, ReleaseSixSectionsAreConvertedOnLoad) {
    // Holds one old section and what it turns into. The expected senders are joined with a
    // semicolon, mail before web. Mail mode 3 depends on the version: at 440 it becomes the SMTP
    // client if a host is given and simple MAPI if not, at 450 the SMTP server. A mode of 0 adds
    // no sender.
    struct Case {
        const char* Name;
        const char* Section;
        const char16_t* Senders;
        std::int32_t Version;
        bool WebSSL;
    };
    const Case cases[] = {
        {"before 450, a mail host: SMTP client",
         "EmberLog Version=440\r\nEmail Send Options=3\r\nSMTP Host=mail.example.net\r\nWebSendMode=2\r\n",
         u"TELMailSMTPClientSender;TELHTTPSender", 440, true},
        {"before 450, no mail host: simple MAPI",
         "EmberLog Version=440\r\nEmail Send Options=3\r\nSMTP Host=\r\nWebSendMode=3\r\n",
         u"TELMailSimpleMAPISender;TELFTPSender", 440, false},
        {"450: the mode as stored", "EmberLog Version=450\r\nEmail Send Options=3\r\nWebSendMode=0\r\n",
         u"TELMailSMTPServerSender", 450, false},
        {"601 becomes 6001", "EmberLog Version=601\r\nEmail Send Options=0\r\nWebSendMode=6\r\n",
         u"TELTrackerMantisSender", 6001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The same old filter and one unknown key are added to each section, so the checks on them
        // hold for every version in the table.
        files.WriteFile(u"old.ini", std::string("[Project]\r\nA=1\r\n[Exception Log]\r\n") + c.Section +
                                        "Count=1\r\nT0=EAccessViolation\r\nM0=Bad pointer\r\n"
                                        "Totally Unknown Key=5\r\n");
        auto loaded = CreateObject<TEmberModuleOptions>(u"");
        loaded->LoadOptionsFromFile(u"old.ini", false);
        EXPECT_EQ(loaded->GetString(u"SenderClasses"), c.Senders);
        EXPECT_EQ(loaded->GetBool(u"WebSSL"), c.WebSSL);
        // Only 601 is rewritten, to 6001; 440 and 450 keep their number after the conversion.
        EXPECT_EQ(loaded->ReadOptionString(u"EmberLog Version", u""), Utf8ToUtf16(std::to_string(c.Version)));
        EXPECT_EQ(loaded->ReadOptionString(u"Totally Unknown Key", u"absent"), u"absent");
        // The oldest filter form: active, unhandled exceptions, a message box
        // because it has a message, no handler, no action.
        ASSERT_EQ(loaded->ExceptionsFilters().Count(), 1);
        const TEmberExceptionFilter& f = loaded->ExceptionsFilters().Item(0);
        EXPECT_TRUE(f.Active);
        EXPECT_EQ(f.ExceptionClassName, u"EAccessViolation");
        EXPECT_EQ(f.ExceptionMessage, u"Bad pointer");
        EXPECT_EQ(f.ExceptionType, fetUnhandled);
        EXPECT_EQ(f.DialogType, u"TMessageBoxDialog");
        EXPECT_EQ(f.HandlerType, fhtNone);
        EXPECT_EQ(f.ActionType, fatNone);
        // The project's own section is untouched.
        EXPECT_NE(Bytes(u"old.ini").find("[Project]\r\nA=1\r\n"), std::string::npos);
    }
}
