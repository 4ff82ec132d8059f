// The foundation's data tools against the real system (under Wine): the
// registry and INI back ends of the option store, file and folder tools,
// text files in their encodings, OS error texts and time conversions.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "ECompatibilityWin.h"
#include "EConfigWin.h"
#include "EEncodingWin.h"
#include "EInfoFormatWin.h"
#include "EMLangWin.h"
#include "EToolsWin.h"
#include "Format.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

// A fresh folder under the temporary folder, removed afterwards.
class TTempFolder {
public:
    // The process id keeps test programs running at the same time apart, and the static counter
    // keeps the folders of one process apart. GetTempPathW ends its path with a backslash, so the
    // name is appended directly; path_ itself ends without one.
    TTempFolder() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        static int counter = 0;
        path_ = FromWide(base) + Format(u"datatools-%u-%d", GetCurrentProcessId(), ++counter);
        CreateDirectoryW(ToWide(path_).c_str(), nullptr);
    }
    // A test may have removed its folder already, hence the look before deleting. Removal goes
    // through DelTree, which is itself under test here, so a fault in it can also leave folders
    // behind.
    ~TTempFolder() {
        if (GetFileAttributesW(ToWide(path_).c_str()) != INVALID_FILE_ATTRIBUTES) DelTree(path_, false);
    }
    // Joins with one backslash and checks nothing, so callers can also pass masks such as
    // a\*.txt;*.log or names with a trailing backslash.
    std::u16string operator/(std::u16string_view name) const { return path_ + u"\\" + std::u16string(name); }
    const std::u16string& Path() const { return path_; }

private:
    std::u16string path_;
};

// The last argument turns appending off, so an existing file is replaced. No byte order mark is
// added; a test that wants one puts it in the bytes.
void WriteBytes(std::u16string_view file, std::string_view bytes) { SaveAnsiStringToFile(file, bytes, false); }

// True for files and folders alike. Any failure to read the attributes counts as not there.
bool Exists(std::u16string_view path) { return GetFileAttributesW(ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// ---- option store: registry ----

// Each test has a key of its own: other programs' tests may use the
// facility's registry keys at the same time, all in one Wine prefix.
class RegistryStore : public testing::Test {
protected:
    // The key is deleted before the test as well as after it, because a run that was broken off
    // may have left values behind. The store takes its path with a leading backslash while the
    // registry functions take it without, so key_ is kept without and the backslash is added here.
    void SetUp() override {
        const char* test = testing::UnitTest::GetInstance()->current_test_info()->name();
        key_ = u"Software\\Tolvane\\DataToolsTest\\" + std::u16string(test, test + std::strlen(test));
        RegDeleteTreeW(HKEY_CURRENT_USER, ToWide(key_).c_str());
        SetConfigStorage(true, u"\\" + key_);
    }
    // The selected storage is state of the whole process, so the start-up choice is put back for
    // the tests that follow.
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, ToWide(key_).c_str());
        EConfigStart();
    }
    // Sets a raw value of any type and bytes.
    void SetRaw(std::u16string_view name, DWORD type, std::string_view bytes) {
        HKEY key;
        // A failed assertion here leaves just this helper; the calling test goes on. The subkey
        // Raw is what the store reads as section "Raw".
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, ToWide(key_ + u"\\Raw").c_str(), 0,
                                  nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The bytes go in exactly as given, with no terminator added, which lets a test store
        // values that the option store itself would not write.
        RegSetValueExW(key, ToWide(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()));
        RegCloseKey(key);
    }
    std::u16string key_;  // without its leading backslash
};

TEST_F(RegistryStore, TheStartUpSelectsTheEmberLogKey) {
    // SetUp had selected the test's own key; starting again must replace that choice. Stopping
    // then leaves an empty path, and TearDown starts the store once more.
    EConfigStart();
    EXPECT_TRUE(ConfigUsesRegistry());
    EXPECT_EQ(ConfigStoragePath(), u"\\Software\\VazideZuz\\EmberLog\\7.0");
    EConfigStop();
    EXPECT_EQ(ConfigStoragePath(), u"");
}

TEST_F(RegistryStore, ValuesAreStoredAsTheyAreWithTheirTerminator) {
    // Holds quotes, a doubled hyphen and a backslash, the characters that matter to the escaping
    // of the INI store.
    const std::u16string value = u"x--y \"q\" \\n";
    WriteConfigString(u"Dialogs", u"Text", value);
    EXPECT_EQ(ReadConfigString(u"Dialogs", u"Text", u"dflt"), value);  // no escaping in the registry
    WriteConfigInteger(u"Dialogs", u"Left", -12);
    EXPECT_EQ(ReadConfigInteger(u"Dialogs", u"Left", 5), -12);
    // The integer reads back as text too, so both kinds of value share one stored form.
    EXPECT_EQ(ReadConfigString(u"Dialogs", u"Left", u""), u"-12");

    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, ToWide(key_ + u"\\Dialogs").c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // With no data buffer the call reports just the type and the size in bytes. Asking the
    // registry directly keeps the store's own reader out of the check. The text has 11 units, so
    // the size is (11 + 1) * 2 = 24.
    RegQueryValueExW(key, L"Text", nullptr, &type, nullptr, &size);
    RegCloseKey(key);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(size, (value.size() + 1) * 2);  // the terminator is written
}

TEST_F(RegistryStore, MissingEmptyAndForeignValues) {
    EXPECT_EQ(ReadConfigString(u"Nothing", u"Here", u"dflt"), u"dflt");
    EXPECT_EQ(ReadConfigInteger(u"Nothing", u"Here", 77), 77);
    WriteConfigString(u"Raw", u"Empty", u"");
    EXPECT_EQ(ReadConfigString(u"Raw", u"Empty", u"dflt"), u"");  // an empty value is not missing
    // An empty text is no number, so the integer read falls back to its default although the value
    // exists.
    EXPECT_EQ(ReadConfigInteger(u"Raw", u"Empty", 77), 77);

    struct TCase {
        const char16_t* Name;
        DWORD Type;
        std::string Bytes;
        std::u16string Text;
    };
    // Whatever the type, the bytes are read as UTF-16 units, low byte first, and one zero unit at
    // the end is cut. "Inner" has the five units a, 0, b, 0, 0 and keeps four of them. The strings
    // are built with explicit lengths because a plain literal would stop at its first zero byte.
    const TCase cases[] = {
        {u"WithZero", REG_SZ, std::string("a\0b\0\0\0", 6), u"ab"},
        {u"WithoutZero", REG_SZ, std::string("a\0b\0", 4), u"ab"},
        {u"ZeroSize", REG_SZ, std::string(), u""},
        {u"Odd", REG_BINARY, std::string("a\0b", 3), u"ab"},         // an odd size keeps its last byte
        {u"OneByte", REG_BINARY, std::string("z", 1), u"z"},
        {u"Dword", REG_DWORD, std::string("\x07\0\0\0", 4), u"\x07"},  // its bytes, the #0 at the end cut
        {u"Inner", REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10), std::u16string(u"a\0b\0", 4)},
        {u"Big", REG_SZ, std::string(1 << 20, 'A'), std::u16string(1 << 19, u'\u4141')},
    };
    for (const TCase& c : cases) {
        SetRaw(c.Name, c.Type, c.Bytes);
        // Prints the first four characters of the name. The shortest names, "Odd" and "Big", have
        // three and their terminator, so the range just fits; a shorter name would be read past
        // its end.
        EXPECT_EQ(ReadConfigString(u"Raw", c.Name, u"dflt"), c.Text) << std::string(c.Name, c.Name + 4);
    }
    EXPECT_EQ(ReadRegistryValue(HKEY_CURRENT_USER, key_ + u"\\Raw", u"WithZero", u"d"), u"ab");
}

TEST_F(RegistryStore, BadAddressesAndAMissingIniNameAreAssertionFailures) {
    // Section and value name must not be empty, and a section may hold neither kind of slash; a
    // backslash would name a nested registry key. Reading and writing both raise.
    EXPECT_THROW(ReadConfigString(u"", u"Name", u""), EAssertionFailed);
    EXPECT_THROW(WriteConfigString(u"A\\B", u"Name", u""), EAssertionFailed);
    EXPECT_THROW(WriteConfigString(u"A/B", u"Name", u""), EAssertionFailed);
    EXPECT_THROW(ReadConfigString(u"Section", u"", u""), EAssertionFailed);
    EXPECT_THROW(SetConfigStorage(false, u""), EAssertionFailed);
    EXPECT_TRUE(ConfigUsesRegistry());  // unchanged by the failed call
}

TEST_F(RegistryStore, AKeyThatCannotBeMadeIsTheOSError) {
    try {
        WriteRegistryValue(HKEY_LOCAL_MACHINE, u"\\NoSuchRoot\\x", u"n", u"v");  // HKLM's top level is closed
        SUCCEED();  // (an administrator's Wine may allow it)
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"NoSuchRoot");
    } catch (const EOSError& e) {
        EXPECT_NE(e.ErrorCode(), 0u);
        EXPECT_TRUE(e.Message().starts_with(u"Systemfehler.  Code: "));
    }
    // This handle was never opened, so making the key fails whatever rights the user has, unlike
    // the case above, which may succeed.
    EXPECT_THROW(WriteRegistryValue(reinterpret_cast<HKEY>(std::uintptr_t{0x7777}), u"x", u"n", u"v"), EOSError);
}

// ---- option store: INI files ----

TEST(IniStore, EntriesAreEscapedAndReadBackFromTheRawFile) {
    TTempFolder folder;
    const std::u16string file = folder / u"options.ini";
    SetConfigStorage(false, file);
    // The index in this list becomes the entry's name, V0 to V8. V4 is empty and must read back as
    // empty, not as the default.
    const std::u16string_view values[] = {u"say \"hi\"", u"C:\\a\\b", u"a---b", u"l1\r\nl2", u"", u"1 2", u"-7", u"$1F",
                                          u"\"quoted\""};
    for (std::size_t i = 0; i < std::size(values); ++i) WriteConfigString(u"Sec", Format(u"V%d", int(i)), values[i]);
    const std::string bytes = LoadFileToAnsiString(file);
    // The file begins with the UTF-16 little-endian byte order mark.
    EXPECT_TRUE(bytes.starts_with("\xFF\xFE"));
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(ReadConfigString(u"Sec", Format(u"V%d", int(i)), u"dflt"), values[i]) << i;
    EXPECT_EQ(ReadConfigString(u"Sec", u"Missing", u"dflt"), u"dflt");
    EXPECT_EQ(ReadConfigString(u"NoSec", u"V0", u"dflt"), u"dflt");
    // V7 is "$1F", a hexadecimal number: 1 * 16 + 15 = 31.
    EXPECT_EQ(ReadConfigInteger(u"Sec", u"V7", 0), 31);
    // Puts the process-wide store back to its start-up choice before the folder with this file is
    // removed.
    EConfigStart();
}

TEST(IniStore, HandWrittenFilesReadAsTheyStand) {
    TTempFolder folder;
    const std::u16string file = folder / u"hand.ini";
    // The file has no byte order mark, and the line without an equals sign must not hide the entry
    // that follows it.
    WriteBytes(file, "[S]\r\nRaw=C:\\dir\\file\r\nUnknown=\"a\\zb\"\r\n  Spaced  =  \"x\\ny\"  \r\nbroken line\r\nLong=" +
                         std::string(20000, 'L') + "\r\n");
    SetConfigStorage(false, file);
    EXPECT_EQ(ReadConfigString(u"S", u"Raw", u""), u"C:\\dir\\file");            // not quoted: as it is
    EXPECT_EQ(ReadConfigString(u"S", u"Unknown", u""), u"\"a\\zb\"");            // an unknown escape: as stored
    EXPECT_EQ(ReadConfigString(u"S", u"spaced", u""), u"x\ny");                 // names without case, blanks trimmed
    EXPECT_EQ(ReadConfigString(u"S", u"Long", u"").size(), 20000u);             // longer than the old 10240 buffer
    EConfigStart();
}

TEST(IniStore, MultiLineValuesAsCountAndLines) {
    TTempFolder folder;
    const std::u16string file = folder / u"multi.ini";
    WriteIniMultiLineValue(file, u"Texts", u"Count Note", u"one\r\nsay \"hi\"\nthree", u"Note");
    wchar_t buffer[4096];
    const DWORD n = GetPrivateProfileSectionW(L"Texts", buffer, 4096, ToWide(file).c_str());
    TStringListLowLevel list;
    // The section comes back as "name=value" strings, each with its own terminator, and an empty
    // string ends the list. Stepping by the length plus one lands on the next entry.
    for (const wchar_t* p = buffer; p < buffer + n && *p; p += wcslen(p) + 1) list.Add(FromWide(p));
    // One count and three lines. The lone LF in the text separates lines as CR LF does and comes
    // back as CR LF.
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(ReadMultiLineValue(list, u"Count Note", u"Note", u""), u"one\r\nsay \"hi\"\r\nthree");
    EXPECT_THROW(WriteIniValue(folder / u"no\\such\\folder.ini", u"S", u"K", u"V"), EOSError);
}

// ---- files and folders ----

TEST(FileTools, FoldersListingsAndSearches) {
    TTempFolder folder;
    EXPECT_TRUE(ForceDirectoriesEx(u"X:"));  // a drive counts as existing, the disk untouched
    EXPECT_FALSE(ForceDirectoriesEx(u""));
    // Three levels are made in one call, and the backslash at the end is accepted.
    EXPECT_TRUE(ForceDirectoriesEx(folder / u"a\\b\\c\\"));
    EXPECT_TRUE(Exists(folder / u"a\\b\\c"));
    WriteBytes(folder / u"a\\one.txt", "1");
    WriteBytes(folder / u"a\\two.log", "22");
    WriteBytes(folder / u"a\\b\\three.txt", "333");
    WriteBytes(folder / u"a\\b\\c\\four.TXT", "4444");
    WriteBytes(folder / u"a\\hidden.txt", "h");
    // This replaces the whole set of attributes, so the file loses its archive bit too. The
    // searches below rely on that.
    SetFileAttributesW(ToWide(folder / u"a\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);

    TStringListLowLevel list;
    EXPECT_TRUE(BuildFileList(folder / u"a\\*.txt;*.log", faAnyFile, &list));
    EXPECT_EQ(list.Count(), 3) << Utf16ToUtf8(list.Text().view());  // one.txt, two.log, hidden.txt (each once)
    list.Clear();
    EXPECT_TRUE(BuildFileList(folder / u"a\\*.txt", faArchive | faNormal | faReadOnly, &list));
    EXPECT_EQ(list.Count(), 1);  // the hidden one has a bit outside Attr (a directory "b" too)
    EXPECT_FALSE(BuildFileList(folder / u"missing\\*.*", faAnyFile, &list));
    EXPECT_THROW(BuildFileList(folder / u"a\\*", faAnyFile, nullptr), EAssertionFailed);

    list.Clear();
    EXPECT_TRUE(SearchFiles(folder / u"a\\*.txt", 0, &list, amAny, sfoRecursive | sfoFullPath));
    // Sorted so that the checks by index do not depend on the order in which the folders are
    // walked.
    list.SetSorted(true);
    ASSERT_EQ(list.Count(), 4);  // any attributes: the hidden file too
    EXPECT_EQ(list.Get(0).view(), folder / u"a\\b\\c\\four.TXT");
    EXPECT_EQ(list.Get(1).view(), folder / u"a\\b\\three.txt");
    EXPECT_EQ(list.Get(2).view(), folder / u"a\\hidden.txt");
    EXPECT_EQ(list.Get(3).view(), folder / u"a\\one.txt");
    TStringListLowLevel plain;  // an exact attribute filter: FindFirst passes the hidden file over
    // Without sfoFullPath the list gets bare file names.
    EXPECT_TRUE(SearchFiles(folder / u"a\\*.txt", faArchive, &plain, amExact, 0));
    ASSERT_EQ(plain.Count(), 1);
    EXPECT_EQ(plain.Get(0).view(), u"one.txt");
    TStringListLowLevel only;
    EXPECT_TRUE(SearchFiles(folder / u"a\\*.txt", 0, &only, amAny, sfoRecursive | sfoDirMask, u"*\\b\\"));
    ASSERT_EQ(only.Count(), 1);
    EXPECT_EQ(only.Get(0).view(), u"three.txt");
    TStringListLowLevel hidden;
    EXPECT_TRUE(SearchFiles(folder / u"a\\*.txt", faHidden, &hidden, amAll, 0));
    ASSERT_EQ(hidden.Count(), 1);
    EXPECT_EQ(hidden.Get(0).view(), u"hidden.txt");
    TStringListLowLevel big;
    // With amCustom the callback decides. Of the files, three.txt with 3 bytes and four.TXT with 4
    // pass; the others have 1 or 2.
    EXPECT_TRUE(SearchFiles(folder / u"a\\*.*", 0, &big, amCustom, sfoRecursive,
                            {}, [](std::uint32_t, const TSearchRec& rec) { return rec.Size >= 3; }));
    EXPECT_EQ(big.Count(), 2);

    EXPECT_EQ(GetFileSizeByName(folder / u"a\\b\\c\\four.TXT"), 4);
    EXPECT_EQ(GetFileSizeChecked(folder / u"a\\b\\c\\four.TXT"), 4);
    TSearchRec rec;
    EXPECT_TRUE(FindFileRec(folder / u"a\\hidden.txt", rec));
    EXPECT_EQ(rec.Name, u"hidden.txt");
    EXPECT_FALSE(FindFileRec(folder / u"a\\none", rec));
}

TEST(FileTools, SizesOfMissingFilesAndTheErrorMode) {
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    EXPECT_EQ(GetFileSizeByName(u"Z:\\no\\such\\file"), -1);
    // SetErrorMode returns the mode it replaces, so setting 0 is the way to read what the size
    // query left behind.
    const UINT mode = SetErrorMode(0);
    EXPECT_EQ(mode, UINT(SEM_NOGPFAULTERRORBOX));  // the previous mode is back
    try {
        GetFileSizeChecked(u"C:\\no-such-file.bin");
        ADD_FAILURE();
    } catch (const EOSError& e) {
        // Code 2 is the system's "file not found". The unchecked function reports a missing file
        // as -1, the checked one raises.
        EXPECT_EQ(e.ErrorCode(), 2u);
        EXPECT_TRUE(e.Message().starts_with(u"Systemfehler.  Code: 2.\r\n")) << Utf16ToUtf8(e.Message());
    }
}

TEST(FileTools, DelTreeRemovesReadOnlyAndHiddenEntriesAndAsksFirst) {
    TTempFolder folder;
    const std::u16string tree = folder / u"tree";
    ASSERT_TRUE(ForceDirectoriesEx(tree + u"\\sub\\deep"));
    WriteBytes(tree + u"\\keep.me", "k");
    WriteBytes(tree + u"\\sub\\ro.txt", "r");
    // Windows refuses to delete a read-only file, so DelTree must deal with the attribute first.
    SetFileAttributesW(ToWide(tree + u"\\sub\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    WriteBytes(tree + u"\\sub\\deep\\h.txt", "h");
    SetFileAttributesW(ToWide(tree + u"\\sub\\deep\\h.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    // The callback keeps one file: the walk goes on, the tree stays, False.
    EXPECT_FALSE(DelTree(tree, false, [](std::u16string_view name, std::uint32_t) { return !name.ends_with(u"keep.me"); }));
    EXPECT_TRUE(Exists(tree + u"\\keep.me"));
    // Just the folders that lead to the kept file stay; the sibling branch is gone, down to its
    // hidden system file.
    EXPECT_FALSE(Exists(tree + u"\\sub"));
    EXPECT_TRUE(DelTree(tree + u"\\", true));
    EXPECT_FALSE(Exists(tree));
    // A missing folder is an ordinary False, whereas the empty path below is an assertion failure.
    // The line number in its message is left out of the comparison, so edits to the source do not
    // break the test.
    EXPECT_FALSE(DelTree(folder / u"missing", false));
    try {
        DelTree(u"", false);
        ADD_FAILURE();
    } catch (const EAssertionFailed& e) {
        EXPECT_TRUE(e.Message().starts_with(u"DelTree: Path is empty (ETools, line "));
    }
}

TEST(FileTools, WholeFilesOfBytes) {
    TTempFolder folder;
    const std::u16string file = folder / u"bytes.bin";
    SaveAnsiStringToFile(file, std::string("a\0b", 3), true);  // append to a missing file: created
    SaveAnsiStringToFile(file, "cd", true);
    EXPECT_EQ(LoadFileToAnsiString(file), std::string("a\0bcd", 5));
    // The new text is shorter than the five bytes before it, so this also shows that the old tail
    // is cut off.
    SaveAnsiStringToFile(file, "new", false);
    EXPECT_EQ(LoadFileToAnsiString(file), "new");
    EXPECT_THROW(LoadFileToAnsiString(folder / u"missing"), EFOpenError);
    EXPECT_THROW(SaveAnsiStringToFile(folder / u"no\\such\\x", "x", false), EFCreateError);
}

// ---- text files ----

TEST(TextFiles, AppendingKeepsTheFilesEncodingAndOneMark) {
    TTempFolder folder;
    struct TCase {
        const char16_t* Name;
        std::string Start;
        const TEncoding* Encoding;
    };
    const TCase cases[] = {
        {u"u8.txt", "\xEF\xBB\xBF" "old", &TEncoding::UTF8()},
        {u"u16.txt", std::string("\xFF\xFEo\0l\0d\0", 8), &TEncoding::Unicode()},
        {u"u16be.txt", std::string("\xFE\xFF\0o\0l\0d", 8), &TEncoding::BigEndianUnicode()},
        {u"ansi.txt", "old", &TEncoding::Default()},
    };
    for (const TCase& c : cases) {
        const std::u16string file = folder / c.Name;
        WriteBytes(file, c.Start);
        // The encoding asked for differs from that of three of the four files. When appending, the
        // file's own encoding wins, and the next call with none given must act the same.
        SaveTextFile(file, u" n\u00E4w", &TEncoding::UTF8(), true);
        SaveTextFile(file, u" more", nullptr, true);
        // Encodings are compared by address: each accessor gives one shared object.
        EXPECT_EQ(DetectFileEncoding(file), c.Encoding);
        EXPECT_EQ(LoadTextFile(file), u"old n\u00E4w more");
        const std::string bytes = LoadFileToAnsiString(file);
        EXPECT_EQ(bytes.substr(0, c.Start.size()), c.Start);  // the old bytes untouched
        // The search starts at 1 to pass over the mark at the beginning, so a find means a second
        // one. The ANSI encoding has an empty mark, and searching for an empty string from 1 gives
        // 1.
        EXPECT_EQ(bytes.find(c.Encoding->Preamble(), 1), c.Encoding->Preamble().empty() ? 1 : std::string::npos);
    }
    const std::u16string fresh = folder / u"fresh.txt";
    SaveTextFile(fresh, u"x", &TEncoding::Unicode(), false);
    EXPECT_EQ(LoadFileToAnsiString(fresh), std::string("\xFF\xFEx\0", 4));
    EXPECT_EQ(DetectFileEncoding(folder / u"missing", &TEncoding::UTF8()), &TEncoding::UTF8());
    EXPECT_EQ(DetectFileEncoding(folder / u"missing"), &TEncoding::Default());
}

TEST(TextFiles, StringListsKeepTheirFilesEncoding) {
    TTempFolder folder;
    const std::u16string file = folder / u"list.txt";
    TStringListLowLevel list;
    list.Add(u"\u20AC one");
    list.Add(u"two");
    SaveStringsToFile(list, file, &TEncoding::Unicode());
    list.Add(u"three");
    // The encoding has to be taken from the old content before the file is written anew.
    SaveStringsToFile(list, file, nullptr);  // no encoding: the file's own
    EXPECT_EQ(DetectFileEncoding(file), &TEncoding::Unicode());
    TStringListLowLevel back;
    LoadStringsFromFileDefault(back, file);
    EXPECT_EQ(back.Count(), 3);
    EXPECT_EQ(back.Get(0).view(), u"\u20AC one");
}

TEST(Encodings, CodePagesLocalesAndTheMultiLanguageCreator) {
    EXPECT_EQ(DecodeCodePage("\xE2\x82\xAC", 65001), u"\u20AC");
    EXPECT_EQ(EncodeCodePage(u"\u20AC", 1252), "\x80");
    EXPECT_EQ(EncodeCodePage(u"\u4E00", 1252), "?");  // not in the page
    EXPECT_EQ(DecodeCodePage("abc", 12345678), u"");  // no such page
    EXPECT_EQ(CharsetToCodePage(0), 1252u);           // ANSI_CHARSET
    EXPECT_EQ(CharsetToCodePage(161), 1253u);         // GREEK_CHARSET
    EXPECT_EQ(CharsetToCodePage(77), 0u);
    EXPECT_EQ(LanguageCodePage(u"english"), 1252u);
    EXPECT_EQ(LanguageCodePage(u"Klingon"), 0u);
    EXPECT_FALSE(GetLocaleString(0x0409, LOCALE_SENGLANGUAGE).empty());
    EXPECT_EQ(TrimAnsiString(u"  x\u00E4 "), "x\xE4");

    // COM is initialised for each thread separately, so a new thread surely starts without it,
    // whatever the main thread has done.
    std::thread([] {
        // Without COM on the thread the object cannot be made.
        EXPECT_THROW(CoCMultiLanguage::Create(), EOleSysError);
    }).join();
}

// ---- OS errors ----

[[gnu::noinline]] void CheckFalseHere() {
    // Set directly before the check, since any system call in between could change the last error.
    SetLastError(ERROR_ACCESS_DENIED);
    OSCheck(false);
    // Something must follow the call, or it could become a jump and the return address would lie
    // in this function's caller. Together with noinline this keeps the address within the range
    // tested below.
    asm volatile("");
}

TEST(OSErrors, TheRuntimesTextsAndTheRaiseAddress) {
    try {
        CheckFalseHere();
        ADD_FAILURE();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), 5u);
        EXPECT_EQ(e.Message(), u"Systemfehler.  Code: 5.\r\n" + SysErrorMessage(5));
        const auto at = reinterpret_cast<std::uintptr_t>(e.RaiseAddress());
        const auto code = reinterpret_cast<std::uintptr_t>(&CheckFalseHere);
        // The return address lies behind the call, hence above the function's start. The 128 bytes
        // are a generous bound for so small a function and would need raising if it grew.
        EXPECT_TRUE(at > code && at < code + 128) << "raised at the caller of OSCheck";
    }
    EXPECT_NO_THROW(OSCheck(true));
    try {
        RaiseOSErrorEx(0);
    } catch (const EOSError& e) {
        // Code 0 means there is no error to describe, so a fixed text without a code is used.
        EXPECT_EQ(e.Message(), u"Ein Aufruf einer Betriebssystemfunktion ist fehlgeschlagen");
    }
    try {
        RaiseOSErrorEx(2, {}, nullptr, u"Reading the options");
    } catch (const EOSError& e) {
        EXPECT_TRUE(e.Message().starts_with(u"Reading the options\r\nSystemfehler.  Code: 2.\r\n"));
    }
    EXPECT_FALSE(SysErrorMessage(2).empty());
    // System messages usually end with a line break, which must be gone here.
    EXPECT_FALSE(SysErrorMessage(2).ends_with(u"\n"));
}

// ---- times and module paths ----

TEST(Times, ConversionsBetweenFileTimesAndLocalDayNumbers) {
    const double now = NowDateTime();
    FILETIME utc;
    LocalDateTimeToFileTime(now, utc);
    // Times are day numbers, so 1e-9 is about 86 microseconds, room for the rounding on the way
    // through a file time.
    EXPECT_NEAR(FileTimeToLocalDateTime(utc), now, 1e-9);
    EXPECT_NEAR(LocalToUTCDateTime(UTCToLocalDateTime(now)), now, 1e-9);
    FILETIME system;
    GetSystemTimeAsFileTime(&system);
    EXPECT_NEAR(FileTimeToLocalDateTime(system), now, 10.0 / 86400);
    // About 547 years before day 0; file times count from 1601 and have no value for it. NaN must
    // raise as well.
    EXPECT_THROW(LocalDateTimeToFileTime(-200000, utc), EElDateTimeError);  // before 1601
    EXPECT_THROW(LocalDateTimeToFileTime(std::nan(""), utc), EElDateTimeError);

    TTempFolder folder;
    WriteBytes(folder / u"t.txt", "t");
    double written = 0, created = 0, accessed = 0;
    EXPECT_TRUE(GetFileLastWriteTime(folder / u"t.txt", written));
    EXPECT_TRUE(GetFileCreationTime(folder / u"t.txt", created));
    EXPECT_TRUE(GetFileLastAccessTime(folder / u"t.txt", accessed));
    EXPECT_NEAR(written, now, 60.0 / 86400);
    EXPECT_FALSE(GetFileLastWriteTime(folder / u"none.txt", written));
}

TEST(ModulePaths, NamesAndLongForms) {
    const std::u16string self = GetModuleFileNameStr(nullptr);
    EXPECT_TRUE(self.ends_with(u".exe"));
    EXPECT_EQ(GetProcAddressStr(Kernel32ModuleHandle(), u"GetTickCount"),
              GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount"));
    EXPECT_EQ(GetProcAddressStr(nullptr, u"GetTickCount"), nullptr);
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::u16string dir = FromWide(system);
    // The prefix and the "." step both have to go. Names are compared in upper case because
    // Windows ignores case in them and the spelling may differ.
    EXPECT_EQ(UpperCaseText(NormalizeModulePath(u"\\??\\" + dir + u"\\.\\kernel32.dll")),
              UpperCaseText(dir + u"\\kernel32.dll"));
    EXPECT_EQ(UpperCaseText(NormalizedFileDir(u"\\\\?\\" + dir + u"\\kernel32.dll")), UpperCaseText(dir + u"\\"));
    EXPECT_EQ(ExpandLongPathName(u"Z:\\no\\such\\thing"), u"Z:\\no\\such\\thing");  // nothing better: as given

    // A loaded module's name comes back in the long form; a handle that is
    // no module gives nothing.
    EXPECT_EQ(UpperCaseText(NormalizedModuleFileName(GetModuleHandleW(L"kernel32.dll"))),
              UpperCaseText(dir + u"\\kernel32.dll"));
    // The address of a local array is readable memory but no loaded module.
    EXPECT_EQ(NormalizedModuleFileName(reinterpret_cast<HMODULE>(&system)), u"");
}

}  // namespace
