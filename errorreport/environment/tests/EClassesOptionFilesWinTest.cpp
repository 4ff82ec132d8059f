// The option files on Windows files: customised-text files read back with
// the system's own section reader, and an option section merged into a
// project file that keeps its other sections and its time stamps.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "EClassesOptionFilesWin.h"
#include "EClassesOptions.h"
#include "EStrConsts.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Runs the option files against real files in a temporary folder and checks them through Windows'
// own profile functions, so that the writer is not judged by its own reader alone. SetUp installs
// the Windows implementation for the whole process and TearDown removes it again. A test gets its
// paths from File, writes through an options object, reads the section back with SystemSection,
// and finally loads the file into a second options object to compare values.
class OptionFilesWin : public ::testing::Test {
protected:
    void SetUp() override {
        BuildMessageTable();
        InstallWin32OptionFiles();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process ID keeps test programs running side by side out of each other's folder.
        // Tests within one process reuse the same name, which works because TearDown removes the
        // folder.
        folder = FromWide(std::wstring_view(temp)) + u"tolvane-option-files-" +
                 Utf8ToUtf16(std::to_string(GetCurrentProcessId())) + u"\\";
        CreateDirectoryW(ToWide(folder).c_str(), nullptr);
    }
    void TearDown() override {
        // The files go first, since RemoveDirectoryW removes only an empty folder.
        for (const auto& f : made) DeleteFileW(ToWide(f).c_str());
        RemoveDirectoryW(ToWide(folder).c_str());
        // The installation is global, so without this call later tests in the same process would
        // still work on Windows files.
        SetOptionFiles(nullptr);
    }
    // Creates no file; it builds the path and notes it for deletion. A file written under a path
    // not obtained here would stay behind and keep the folder from being removed.
    std::u16string File(const char16_t* name) {
        made.push_back(folder + name);
        return made.back();
    }
    // The section as the system reads it.
    static std::vector<std::u16string> SystemSection(const std::u16string& file) {
        std::wstring buffer(65536, L'\0');
        const DWORD n = GetPrivateProfileSectionW(L"Exception Log", buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  ToWide(file).c_str());
        std::vector<std::u16string> lines;
        // Each line ends in a NUL that the returned length includes. For "a=1" and "b=2" n is 8
        // and start goes 0, 4, 8, which ends the loop. An empty or absent section gives n = 0 and
        // no lines. The buffer is filled with NULs beforehand, so the search for an end succeeds.
        for (std::size_t start = 0; start < n;) {
            const std::size_t end = buffer.find(L'\0', start);
            lines.push_back(FromWide(std::wstring_view(buffer).substr(start, end - start)));
            start = end + 1;
        }
        return lines;
    }
    // Compares whole lines exactly, with case, quotes and escapes, so it tests the written form
    // and not just the value.
    static bool Has(const std::vector<std::u16string>& lines, std::u16string_view line) {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }

    std::u16string folder;
    std::vector<std::u16string> made;
};

}  // namespace

TEST_F(OptionFilesWin, CustomizedTextFilesReadBackThroughTheSystem) {
    auto options = CreateObject<TEmberModuleOptions>(u"");
    options->SetCustomizedText(mtDialog_Caption, u"Fehler \"1\" \u00FC");
    options->SetCustomizedText(mtDialog_ErrorMsgCaption, u"line one\r\nline \"two\"\r\n-- three");
    const std::u16string current = File(u"German.ini");
    // False selects the form with one escaped line per message, which is why the line count below
    // equals the number of message types.
    options->SaveCustomizedTextsToFile(current, false);
    std::vector<std::u16string> lines = SystemSection(current);
    EXPECT_TRUE(Has(lines, u"mtDialog_Caption=\"Fehler \\q1\\q \u00FC\"")) << Utf16ToUtf8(lines.at(0));
    EXPECT_TRUE(Has(lines, u"mtDialog_ErrorMsgCaption=\"line one\\r\\nline \\qtwo\\q\\r\\n\\d\\d three\""));
    EXPECT_EQ(lines.size(), kMessageTypeCount);

    const std::u16string old = File(u"Old.ini");
    // True selects the older form: a count, then lines numbered from 0. The three-line text gives
    // a count of 3, and its middle line gets the number 1. Quotes are doubled here instead of
    // written as \q.
    options->SaveCustomizedTextsToFile(old, true);
    lines = SystemSection(old);
    EXPECT_TRUE(Has(lines, u"Count mtDialog_ErrorMsgCaption=3"));
    EXPECT_TRUE(Has(lines, u"mtDialog_ErrorMsgCaption1=\"line \"\"two\"\"\""));

    for (const auto& file : {current, old}) {
        auto back = CreateObject<TEmberModuleOptions>(u"");
        // The loader is not told which of the two forms the file has, yet both must give back the
        // same texts.
        back->LoadCustomizedTextsFromFile(file);
        for (std::size_t i = 0; i < kMessageTypeCount; ++i)
            EXPECT_EQ(back->GetCustomizedText(static_cast<TMessageType>(i)),
                      options->GetCustomizedText(static_cast<TMessageType>(i)))
                << Utf16ToUtf8(kMessageTypeNames[i]);
    }
}

TEST_F(OptionFilesWin, AnOptionSectionMergesIntoAProjectFile) {
    const std::u16string project = File(u"Project.ini");
    {
        HANDLE h = CreateFileW(ToWide(project).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const char text[] = "[Project]\r\nName=Midlark\r\n\r\n[Exception Log]\r\nOld=1\r\n\r\n[Other]\r\nKey=Value\r\n";
        DWORD written = 0;
        // The size less one leaves out the literal's closing NUL, which would otherwise end up in
        // the file.
        WriteFile(h, text, sizeof text - 1, &written, nullptr);
        FILETIME old{0x12345678, 0x01C00000};
        // Set after the write and on the same handle, because writing would itself move the
        // last-write time. The initialiser above gives the low half first.
        SetFileTime(h, &old, &old, &old);
        CloseHandle(h);
    }
    // The time as the file system keeps it: some keep whole seconds only.
    FILETIME kept{};
    {
        HANDLE h = CreateFileW(ToWide(project).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        GetFileTime(h, nullptr, nullptr, &kept);
        CloseHandle(h);
    }
    ASSERT_EQ(kept.dwHighDateTime, 0x01C00000u);
    // One unit is 100 nanoseconds, so 20,000,000 units are two seconds. The subtraction is
    // unsigned: a time rounded up would wrap to a huge number and fail, so only rounding down is
    // accepted.
    ASSERT_LE(0x12345678u - kept.dwLowDateTime, 20'000'000u) << "more than two seconds off";
    auto options = CreateObject<TEmberModuleOptions>(u"");
    options->SetInt(u"FreezeTimeout", 90);
    options->SetString(u"SMTPPassword", u"S3cret");
    // Rewriting the file would normally give it a new last-write time. The checks below compare
    // with the time read back earlier, not the one asked for, so rounding by the file system
    // cannot make them fail.
    options->SaveOptionsToFile(project, true);

    HANDLE h = CreateFileW(ToWide(project).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME written{};
    GetFileTime(h, nullptr, nullptr, &written);
    CloseHandle(h);
    EXPECT_EQ(written.dwHighDateTime, kept.dwHighDateTime);
    EXPECT_EQ(written.dwLowDateTime, kept.dwLowDateTime);

    wchar_t value[64];
    GetPrivateProfileStringW(L"Other", L"Key", L"", value, 64, ToWide(project).c_str());
    EXPECT_STREQ(value, L"Value");
    const auto lines = SystemSection(project);
    EXPECT_TRUE(Has(lines, u"Freeze Timeout=90"));
    // The section is replaced as a whole; a key the options do not know is not carried over, while
    // [Other] above is kept.
    EXPECT_FALSE(Has(lines, u"Old=1"));
    // Searches each line instead of one key, so the password may not appear in readable form under
    // some other name either.
    for (const auto& l : lines) EXPECT_EQ(l.find(u"S3cret"), std::u16string::npos);

    auto back = CreateObject<TEmberModuleOptions>(u"");
    back->LoadOptionsFromFile(project, false);
    EXPECT_EQ(back->GetInt(u"FreezeTimeout"), 90);
}
