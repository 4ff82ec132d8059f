// The dialog base against the real system: the run folder under the user's
// temporary folder with a GUID the system itself parses, its removal with
// everything in it while the parent folder stays, the folder of the run's
// start restored, the screen's scale factor and the owner-window test.
#include <windows.h>
#include <objbase.h>
#undef MessageBox
#undef SetCurrentDirectory

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DialogTestFixture.h"
#include "ECallStack.h"
#include "EDialogWin.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

std::wstring W(std::u16string_view s) { return ToWide<wchar_t>(s); }

// GetTempPathW returns the length without the terminator, and its path ends with a backslash, so a
// folder name can be appended directly.
std::wstring SystemTempPath() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    return std::wstring(buffer, n);
}

std::wstring CurrentFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    // The buffer is passed as a pointer and read only when the string is built, after the call
    // that fills it has returned the length.
    return std::wstring(buffer, GetCurrentDirectoryW(MAX_PATH + 1, buffer));
}

// True for files and folders alike; any failure to read the attributes counts as absent.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void WriteFile(const std::wstring& name, const char* text) {
    // CREATE_NEW fails if the file already exists, so a leftover must be deleted first. The
    // assertion below leaves only this helper, not the test that called it.
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ::WriteFile(file, text, DWORD(std::strlen(text)), &written, nullptr);
    // The file was opened without sharing, so an open handle would keep the run folder from being
    // removed.
    CloseHandle(file);
}

class DialogBaseWin : public ::testing::Test {
protected:
    void SetUp() override { SetDialogSystem(nullptr); }

    std::unique_ptr<TTestDialog> MakeDialog() {
        TExceptionData data;
        data.ExceptionType = u"EAccessViolation";
        data.ExceptionMessage = u"Access violation.";
        Info = TEmberExceptionInfo::Create(data, false, Stack.get());
        Builder = std::make_unique<TCountingBuilder>(Info.get());
        return TBaseDialog::Create<TTestDialog>(Info.get(), Builder.get());
    }

    TOwnedStackList Stack = NewDefaultStackList();
    TOwned<TEmberExceptionInfo> Info;
    std::unique_ptr<TCountingBuilder> Builder;
};

TEST_F(DialogBaseWin, TheRunFolderIsItsOwnersTagAndAFreshGUIDUnderTheTemporaryFolder) {
    auto first = MakeDialog();
    auto second = MakeDialog();
    const std::wstring parent = SystemTempPath() + L"855814E0A56449B389EF22CC37DAC8E6\\";
    // The owner: this process's ID and creation time, as the system gives them.
    FILETIME created{}, exited{}, kernel{}, user{};
    // GetProcessTimes needs all four places, though only the creation time is used. A process ID
    // can be given out again after its process ends; the creation time tells the two owners apart.
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    wchar_t tag[32];
    swprintf(tag, 32, L"R%08lX-%08lX%08lX-", static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long>(created.dwHighDateTime), static_cast<unsigned long>(created.dwLowDateTime));
    const std::wstring owner = tag;
    // R, 8 digits, a dash, 16 digits and a dash: 1 + 8 + 1 + 16 + 1 = 27, which with the
    // terminator fits the 32 characters of the buffer.
    ASSERT_EQ(owner.size(), 27u);
    for (const TTestDialog* dialog : {first.get(), second.get()}) {
        const std::wstring folder = W(dialog->TempDir());
        // 38 is a GUID in text form with its braces and dashes, and 1 is the closing backslash.
        // The length is asserted first because substr throws when it starts beyond the end.
        ASSERT_EQ(folder.size(), parent.size() + owner.size() + 38 + 1) << Utf16ToUtf8(dialog->TempDir());
        EXPECT_EQ(folder.substr(0, parent.size()), parent);
        EXPECT_EQ(folder.substr(parent.size(), owner.size()), owner);
        EXPECT_EQ(folder.back(), L'\\');
        // The system's own parser reads the rest of the name as a GUID.
        const std::wstring name = folder.substr(parent.size() + owner.size(), 38);
        CLSID parsed{};
        EXPECT_EQ(CLSIDFromString(name.c_str(), &parsed), NOERROR) << Utf16ToUtf8(FromWide(std::wstring_view(name)));
        // The folder waits for the first file.
        EXPECT_FALSE(Exists(folder));
    }
    // Both dialogs belong to this process and share the owner tag, so only the GUID can make their
    // folders differ.
    EXPECT_NE(first->TempDir(), second->TempDir());
}

TEST_F(DialogBaseWin, DestructionRemovesTheRunFolderWithItsContentAndKeepsTheParent) {
    const std::wstring start = CurrentFolder();
    auto dialog = MakeDialog();
    const std::wstring folder = W(dialog->TempDir());
    const std::wstring parent = folder.substr(0, folder.rfind(L'\\', folder.size() - 2) + 1);
    // The parent is shared between runs and may be there already. The run folder below must be
    // new, so its creation has no such exception.
    ASSERT_TRUE(CreateDirectoryW(parent.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((folder + L"nested").c_str(), nullptr));
    WriteFile(folder + L"BugReport.el", "report");
    WriteFile(folder + L"nested\\BugReport.png", "png");
    // DeleteFileW refuses a read-only file, so the removal has to clear that attribute before it
    // can empty the folder.
    ASSERT_TRUE(SetFileAttributesW((folder + L"BugReport.el").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // A sibling that is not this run's stays.
    const std::wstring sibling = parent + L"keep-me.txt";
    // Removes what an aborted earlier run may have left, since WriteFile insists on creating the
    // file.
    DeleteFileW(sibling.c_str());
    WriteFile(sibling, "other run");
    // The run may stand in its own folder when it ends.
    ASSERT_TRUE(SetCurrentDirectoryW(folder.c_str()));

    dialog.reset();

    EXPECT_FALSE(Exists(folder));
    EXPECT_TRUE(Exists(parent));
    EXPECT_TRUE(Exists(sibling));
    EXPECT_EQ(CurrentFolder(), start);
    DeleteFileW(sibling.c_str());
}

TEST_F(DialogBaseWin, TheScaleFactorIsTheScreensDPIOver96) {
    const HDC dc = GetDC(nullptr);
    ASSERT_NE(dc, nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    auto dialog = MakeDialog();
    // Exact equality holds because both sides are the same long double division; 144 DPI, for
    // example, gives exactly 1.5.
    EXPECT_EQ(dialog->ScaleFactor(), static_cast<long double>(dpi) / 96.0L);
    OSVERSIONINFOW version{};
    // GetVersionExW needs the size set beforehand. If the call failed, the major version would
    // stay 0 and the check below would expect Tahoma.
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExW(&version);
#pragma GCC diagnostic pop
    EXPECT_EQ(Utf16ToUtf8(dialog->CaptionFontName()), version.dwMajorVersion >= 6 ? "Segoe UI" : "Tahoma");
}

TEST_F(DialogBaseWin, OnlyAVisibleWindowIsTheParent) {
    // Created without WS_VISIBLE, so the window exists but starts hidden.
    const HWND window = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP, 10, 10, 50, 50, nullptr, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    auto dialog = MakeDialog();
    // Set once for all three checks: ParentWnd looks at the window's state at each call and does
    // not keep an earlier answer.
    Info->Options().SetParentWnd(reinterpret_cast<std::uintptr_t>(window));
    EXPECT_EQ(dialog->ParentWnd(), 0u);  // hidden
    // Shows the window without taking the focus from whatever is active.
    ShowWindow(window, SW_SHOWNOACTIVATE);
    EXPECT_EQ(dialog->ParentWnd(), reinterpret_cast<std::uintptr_t>(window));
    DestroyWindow(window);
    // The option still holds the old handle; the answer is 0 because no visible window stands
    // behind it any more.
    EXPECT_EQ(dialog->ParentWnd(), 0u);  // gone
}

}  // namespace
}  // namespace tolvane::errorreport
