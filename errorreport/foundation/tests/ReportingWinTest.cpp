// The foundation's reporting units in a real Windows process: module types
// of built libraries, boxes and debug output through the hooks, the main
// window search, the clipboard, icons, the message table's leak-check chain;
// and, from a Windows-side parent, the reporting fixture's boxes, fatal
// messages, unit error handlers and internal errors with their full exit codes.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "FixtureRun.h"
#include "EAppType.h"
#include "EBase.h"
#include "EBaseInternalError.h"
#include "ECompatibility.h"
#include "ELowLevelConsole.h"
#include "ECore.h"
#include "EMemLeaks.h"
#include "EStrConsts.h"
#include "EStrConstsSteps.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::errorreport::fixtures;

// ---- module types ----

TEST(ModuleType, BuiltLibrariesTheProgramAndHandlesThatAreNoModules) {
    // Only the first of these three libraries counts as a package; the one named
    // PACKAGE_INFO_LIBRARY must still come out as a plain library.
    struct TCase {
        const char* Library;
        TModuleType Type;
    } cases[] = {{PACKAGE_LIBRARY, mtPackage}, {PACKAGE_INFO_LIBRARY, mtLibrary}, {OTHER_LIBRARY, mtLibrary}};
    for (const TCase& c : cases) {
        const HMODULE library = LoadLibraryW(WindowsPath(c.Library).c_str());
        // The assert ends the test on a failed load, because GetModuleType takes a null handle for
        // the module holding the facility and the next checks would judge the test program
        // instead.
        ASSERT_NE(library, nullptr) << c.Library;
        EXPECT_EQ(GetModuleType(library), c.Type) << c.Library;
        EXPECT_TRUE(IsLibraryModule(library));
        FreeLibrary(library);
    }
    EXPECT_EQ(GetModuleType(nullptr), mtProgram);  // the module holding the facility
    EXPECT_EQ(GetModuleType(GetModuleHandleW(nullptr)), mtProgram);
    EXPECT_FALSE(IsLibraryModule());
    EXPECT_EQ(GetModuleType(GetModuleHandleW(L"kernel32.dll")), mtLibrary);

    // Values that are no module: unmapped, in the middle of data, an "MZ"
    // whose header offset leads nowhere.
    std::vector<unsigned char> fake(256, 0);
    // A module header keeps the offset of its PE header in the four bytes at 0x3C, low byte first:
    // F0 00 00 7F reads as 0x7F0000F0, far outside this 256-byte buffer.
    fake[0] = 'M';
    fake[1] = 'Z';
    fake[0x3C] = 0xF0;
    fake[0x3F] = 0x7F;
    // The values are two low addresses, one so near the top of the address space that a header
    // there would run past its end, the buffer above, and an address two bytes into the program's
    // own header, which is readable but does not start with "MZ".
    const HMODULE noModules[] = {reinterpret_cast<HMODULE>(1), reinterpret_cast<HMODULE>(0x10000),
                                 reinterpret_cast<HMODULE>(~std::uintptr_t{0} - 8),
                                 reinterpret_cast<HMODULE>(fake.data()),
                                 reinterpret_cast<HMODULE>(reinterpret_cast<char*>(GetModuleHandleW(nullptr)) + 2)};
    for (HMODULE value : noModules) EXPECT_EQ(GetModuleType(value), mtUnknown);
}

TEST(ModuleType, TheTestProgramIsAConsoleApplicationAndRegistersConsole) {
    EXPECT_TRUE(IsConsoleApplication());
    // The steps are run by hand, so the start needs its stop: the type is registered between the
    // two and must be gone afterwards.
    EAppTypeStart();
    EXPECT_TRUE(HasApplicationType(u"Console"));
    EAppTypeStop();
    EXPECT_FALSE(HasApplicationType(u"Console"));
}

// ---- boxes and debug output through the hooks ----

std::vector<std::u16string> output;
// The last box call that the hook saw. SetUp does not reset it, so a test should read it only
// after making a box call of its own.
struct TBoxCall {
    std::u16string Text, Caption;
    std::uint32_t Flags = 0;
    HWND Owner = nullptr;
} boxCall;

// Routes debug output and message boxes into the variables above, so no test of this group opens a
// real box while the hook is in place.
class Hooks : public testing::Test {
protected:
    void SetUp() override {
        output.clear();
        DebugOutputHook = [](std::u16string_view text) { output.emplace_back(text); };
        MessageBoxHook = [](std::u16string_view text, std::u16string_view caption, std::uint32_t flags, HWND owner) {
            // The hook gets views, so texts are copied into strings of their own that can still be
            // compared after the call has returned.
            boxCall = {std::u16string(text), std::u16string(caption), flags, owner};
            return 7;
        };
    }
    // HandleObjectHook is cleared here although SetUp does not set it, since a test of the group
    // installs one. ConsoleOutputHook is not covered: the test that sets it clears it itself.
    void TearDown() override {
        DebugOutputHook = nullptr;
        MessageBoxHook = nullptr;
        HandleObjectHook = nullptr;
    }
};

TEST_F(Hooks, TheBoxWritesCaptionAndTextToTheDebugOutputAndTheHookSeesItTaskModal) {
    const HWND owner = reinterpret_cast<HWND>(0x1234);
    // The 7 is the recorder's return value, which the box must hand back as its answer.
    EXPECT_EQ(LowLevelMessageBox(u"the text", u"the caption", MB_YESNO | MB_DEFBUTTON2, owner), 7);
    EXPECT_EQ(output, (std::vector<std::u16string>{u"the caption", u"the text"}));
    EXPECT_EQ(boxCall.Text, u"the text");
    EXPECT_EQ(boxCall.Caption, u"the caption");
    // The box adds MB_TASKMODAL to the caller's flags: 0x4 and 0x100 go in, 0x2104 reaches the
    // hook.
    EXPECT_EQ(boxCall.Flags, static_cast<std::uint32_t>(MB_YESNO | MB_DEFBUTTON2 | MB_TASKMODAL));
    EXPECT_EQ(boxCall.Owner, owner);

    // Texts of any length and content pass unchanged.
    const std::u16string odd = std::u16string(70000, u'\x263A') + std::u16string(1, u'\0') + u"end";
    // 70000 characters exceed what a 16-bit length can hold, and the null before "end" would cut
    // the text if it were treated as null-terminated anywhere on the way.
    LowLevelMessageBox(odd, u"", 0, nullptr);
    EXPECT_EQ(boxCall.Text, odd);
}

std::vector<std::u16string> console;

TEST_F(Hooks, WithoutAHookAConsoleProgramsBoxWritesFourLinesAndAnswersTheDefaultButton) {
    // Removing the recorder sends the box down the console path, which applies because the test
    // program is itself a console application.
    MessageBoxHook = nullptr;
    console.clear();
    ConsoleOutputHook = [](std::u16string_view text) { console.emplace_back(text); };
    // The answer follows from the flags alone: the second of Yes and No gives No, no
    // default-button bits give the first button, Yes, and the second of OK and Cancel gives
    // Cancel.
    struct TCase {
        std::uint32_t Flags;
        int Answer;
    } cases[] = {{MB_YESNO | MB_DEFBUTTON2, IDNO}, {MB_YESNOCANCEL, IDYES}, {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}};
    for (const TCase& c : cases) EXPECT_EQ(LowLevelMessageBox(u"the text", u"the caption", c.Flags, nullptr), c.Answer);
    // Texts of any content reach the console unchanged.
    const std::u16string odd = u"\x263A line one\r\nline two" + std::u16string(1, u'\0') + u"end";
    EXPECT_EQ(LowLevelMessageBox(odd, u"", MB_OK, nullptr), IDOK);
    ConsoleOutputHook = nullptr;
    std::vector<std::u16string> expected;
    // Each box makes four separate writes, every one with its own line end, so the three cases
    // give twelve entries.
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {u"\r\n", u"the caption\r\n", u"\r\n", u"the text\r\n"});
    // The fourth box has an empty caption, whose line is still written; three bare line ends
    // therefore come before its text, and the total is sixteen entries.
    expected.insert(expected.end(), {u"\r\n", u"\r\n", u"\r\n", odd + u"\r\n"});
    EXPECT_EQ(console, expected);
    // The debug output still gets caption and text first.
    EXPECT_EQ(output.size(), 8u);
}

TEST_F(Hooks, DumpStringQuotesTheText) {
    DebugDumpString(u"state 1");
    DebugDumpString(u"");
    EXPECT_EQ(output, (std::vector<std::u16string>{u"Dump(String): \"state 1\"", u"Dump(String): \"\""}));
}

TEST_F(Hooks, WithoutAManagerAnExceptionIsNotHandledAndTheResponseCleared) {
    // The fields start with stale values so that the checks below can tell a cleared response from
    // one left alone.
    TResponse response;
    response.SendResult = 5;
    response.IssueID = 99;
    response.ErrorCode = 3;
    response.ErrorMessage = UnicodeString(u"stale");
    PassExceptionToManager(nullptr, nullptr, response);
    // 0x8007006E is Windows error 110 (0x6E) wrapped as an HRESULT; the cast is needed because
    // SendResult is signed and the value is negative there.
    EXPECT_EQ(response.SendResult, static_cast<std::int32_t>(0x8007006E));
    EXPECT_EQ(response.IssueID, 0);
    EXPECT_EQ(response.ErrorCode, 0);
    EXPECT_TRUE(response.ErrorMessage.empty());

    // The hook stores the address in IssueID, so the 77 found there shows that the address was
    // passed through and the hook's changes reached the caller's response.
    HandleObjectHook = [](const TObject*, const void* address, TResponse& r) {
        r.SendResult = 0;
        r.IssueID = reinterpret_cast<std::intptr_t>(address);
    };
    PassExceptionToManager(nullptr, reinterpret_cast<const void*>(77), response);
    EXPECT_EQ(response.SendResult, 0);
    EXPECT_EQ(response.IssueID, 77);
    EXPECT_EQ(GetApplicationMainWindow(), nullptr);
}

// ---- the development environment ----

TEST(DevelopmentEnvironment, TheStartStepFindsThatTheProgramRunsOutsideIt) {
    // A stale "inside" left from before the start step must not survive it.
    DevelopmentEnvironmentFlag = 1;
    EBaseStart();
    EXPECT_EQ(DevelopmentEnvironmentFlag, 0);
    MarkHandlingStarted();
    SetHandlingActive(true);
    EXPECT_TRUE(IsHandlingActive());
    EXPECT_TRUE(IsHandlingActiveInCurrentThread());
    // After switching off, only the current thread's state is checked; the test makes no claim
    // about IsHandlingActive.
    SetHandlingActive(false);
    EXPECT_FALSE(IsHandlingActiveInCurrentThread());
}

// ---- the main window of a process ----

HWND MakeWindow(const wchar_t* title, DWORD style, DWORD exStyle, HWND owner, int size = 100) {
    // STATIC is a class Windows predefines, so none has to be registered. The size serves as both
    // width and height.
    return CreateWindowExW(exStyle, L"STATIC", title, style, 10, 10, size, size, owner, nullptr, nullptr, nullptr);
}

TEST(MainWindow, TheFirstVisibleUnownedNonToolWindowWithAnArea) {
    // Made first, the main window ends up below the others, so the search has to reject each of
    // them before it gets here.
    const HWND main = MakeWindow(L"main", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, nullptr);
    // Created later, so above the main window in the order EnumWindows walks.
    const HWND hidden = MakeWindow(L"hidden", WS_OVERLAPPEDWINDOW, 0, nullptr);
    // A popup without a frame can really be 0 by 0, which leaves it visible but with no area.
    const HWND empty = MakeWindow(L"empty", WS_POPUP | WS_VISIBLE, 0, nullptr, 0);
    const HWND tool = MakeWindow(L"tool", WS_OVERLAPPEDWINDOW | WS_VISIBLE, WS_EX_TOOLWINDOW, nullptr);
    const HWND owned = MakeWindow(L"owned", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, main);
    ASSERT_TRUE(main && hidden && empty && tool && owned);
    // Each other window fails one condition: hidden is not visible, empty has no area, tool is a
    // tool window and owned has an owner.
    EXPECT_EQ(FindProcessMainWindow(GetCurrentProcessId()), main);
    // A process id that no running process is expected to have yields null, not some other
    // process's window.
    EXPECT_EQ(FindProcessMainWindow(0xFFFFFFF0u), nullptr);

    // A tool window that is also an application window counts.
    const HWND appTool = MakeWindow(L"app tool", WS_OVERLAPPEDWINDOW | WS_VISIBLE, WS_EX_TOOLWINDOW | WS_EX_APPWINDOW,
                                    nullptr);
    // Being the newest, this window is met before main, so finding it shows that WS_EX_APPWINDOW
    // outweighs WS_EX_TOOLWINDOW.
    EXPECT_EQ(FindProcessMainWindow(GetCurrentProcessId()), appTool);
    // The order is newest first, and owned must go before main: destroying an owner destroys its
    // owned windows too, which would leave a dead handle for the later call.
    for (HWND window : {appTool, owned, tool, empty, hidden, main}) DestroyWindow(window);
    EXPECT_EQ(FindProcessMainWindow(GetCurrentProcessId()), nullptr);
}

// ---- clipboard, cursors, icons, shell ----

TEST(Clipboard, TextOutsideTheAnsiCodePageSurvivesWithAnsiTextAndLocale) {
    // The text mixes letters of Western code pages, characters outside them and one beyond U+FFFF,
    // which takes two UTF-16 units.
    const std::u16string text = u"Gr\u00FC\u00DFe \u2713 \u6F22\u5B57 \U0001F600";
    CopyTextToClipboard(text);
    ASSERT_TRUE(OpenClipboard(nullptr));
    // The clipboard owns the handles it returns; they are locked, read and unlocked here but must
    // not be freed.
    const HANDLE unicode = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(unicode, nullptr);
    EXPECT_EQ(FromWide(static_cast<const wchar_t*>(GlobalLock(unicode))), text);
    GlobalUnlock(unicode);
    const HANDLE ansi = GetClipboardData(CF_TEXT);
    ASSERT_NE(ansi, nullptr);
    // Just three bytes are compared, since later characters may have no ANSI form. The check
    // expects an ANSI code page in which the u umlaut is the byte FC, such as 1252.
    EXPECT_EQ(std::string(static_cast<const char*>(GlobalLock(ansi))).substr(0, 3), "Gr\xFC");
    GlobalUnlock(ansi);
    const HANDLE locale = GetClipboardData(CF_LOCALE);
    ASSERT_NE(locale, nullptr);
    // Windows uses the locale entry to pick the code page when it converts CF_TEXT to Unicode for
    // a reader.
    EXPECT_EQ(*static_cast<const LCID*>(GlobalLock(locale)), GetUserDefaultLCID());
    GlobalUnlock(locale);
    CloseClipboard();

    CopyTextToClipboard(u"");  // only empties it
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_EQ(CountClipboardFormats(), 0);
    CloseClipboard();
}

TEST(Cursors, StartStepLoadsTheStandardCursorsAndApplyCursorSetsOthers) {
    ECoreStart();
    // System cursors are shared, so loading one again returns the same handle; that makes
    // comparing handles valid, and none of them is destroyed.
    EXPECT_EQ(ArrowCursor(), LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_EQ(HandCursor(), LoadCursorW(nullptr, IDC_HAND));
    EXPECT_EQ(WaitCursor(), LoadCursorW(nullptr, IDC_WAIT));
    ApplyCursor(WaitCursor());
    EXPECT_EQ(GetCursor(), WaitCursor());
    // x fills the low word and y the high one. The sign bits of x = -1 must not spill into y: FFFF
    // and 0002 give 0x0002FFFF.
    EXPECT_EQ(PointToLParam({-1, 2}), static_cast<LPARAM>(0x0002FFFF));
    // A y with its top bit set must not be sign-extended into the upper half of a 64-bit LPARAM.
    EXPECT_EQ(PointToLParam({0x1234, 0x8765}), static_cast<LPARAM>(0x87651234));
}

TEST(Icons, TheIconIsDrawnAtItsSizeOverTheBrush) {
    // A 16 x 16 opaque red icon.
    std::vector<DWORD> red(16 * 16, 0x00FF0000);
    const HBITMAP colour = CreateBitmap(16, 16, 1, 32, red.data());
    // One bit a pixel makes two bytes a row for sixteen rows; a zero bit marks the pixel as
    // opaque.
    std::vector<BYTE> mask(16 * 2, 0);
    const HBITMAP andMask = CreateBitmap(16, 16, 1, 1, mask.data());
    ICONINFO info{TRUE, 0, 0, andMask, colour};
    // The icon gets copies of both bitmaps, so the originals stay with the test and are deleted
    // separately at the end.
    const HICON icon = CreateIconIndirect(&info);
    ASSERT_NE(icon, nullptr);
    const HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    // The target is larger than the icon, which leaves eight columns on the right and four rows
    // below showing the brush.
    const HBITMAP bitmap = IconToBitmap(icon, blue, 24, 20);
    ASSERT_NE(bitmap, nullptr);

    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    header.bmiHeader.biWidth = 24;
    // A negative height asks for the rows from top to bottom, so that index y * 24 + x counts y
    // from the upper edge.
    header.bmiHeader.biHeight = -20;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    std::vector<DWORD> pixels(24 * 20);
    const HDC screen = GetDC(nullptr);
    ASSERT_EQ(GetDIBits(screen, bitmap, 0, 20, pixels.data(), &header, DIB_RGB_COLORS), 20);
    ReleaseDC(nullptr, screen);
    // The top byte of a BI_RGB pixel carries no colour and is masked off. The last corner, at(23,
    // 19), reads element 19 * 24 + 23 = 479 of 480.
    auto at = [&](int x, int y) { return pixels[y * 24 + x] & 0xFFFFFF; };
    // Two opposite corners of the icon must be red; the pixels just right of it and just below it,
    // and the bitmap's last one, must be the brush's blue.
    EXPECT_EQ(at(0, 0), 0xFF0000u);
    EXPECT_EQ(at(15, 15), 0xFF0000u);
    EXPECT_EQ(at(16, 0), 0x0000FFu);
    EXPECT_EQ(at(0, 16), 0x0000FFu);
    EXPECT_EQ(at(23, 19), 0x0000FFu);
    DeleteObject(bitmap);
    DeleteObject(blue);
    DestroyIcon(icon);
    DeleteObject(colour);
    DeleteObject(andMask);

    // An icon handle that is none fails with the operating system's error in
    // the runtime's OS-error message.
    try {
        IconToBitmap(reinterpret_cast<HICON>(0x1234), static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)), 8, 8);
        ADD_FAILURE() << "no error";
    } catch (const EOSError& e) {
        const std::u16string message = e.Message();
        // A failing call may leave no error code behind; the message is then a fixed text without
        // a code.
        if (e.ErrorCode() == 0) {
            EXPECT_EQ(message, kUnknownOSError);
        } else {
            // For code 1402 the head would be "Systemfehler.  Code: 1402." and a line end. What
            // follows is the system's own wording, so it is only required to be there.
            const std::u16string head = u"Systemfehler.  Code: " + Utf8ToUtf16(std::to_string(e.ErrorCode())) + u".\r\n";
            EXPECT_EQ(message.substr(0, head.size()), head) << Utf16ToUtf8(message);
            EXPECT_GT(message.size(), head.size());
        }
    }
}

// ---- the message table in the leak check ----

std::vector<std::size_t> sizes;
// The hooks are plain function pointers, so the lambdas below cannot capture; the procedures they
// replace are kept here for them to call.
TMemLeaksCheckProc afterBegin = nullptr, afterEnd = nullptr;

TEST(MessageTableSteps, RebuiltForTheLeakReportAndFreedAfterIt) {
    EStrConstsStart();
    // The count takes in the group header rows as well as the texts.
    EXPECT_EQ(MessageLabels().size(), 195u);
    // Procedures chained after the table's see it as the leak report would.
    afterBegin = MemLeaksBeginCheckHook.exchange([] {
        // The earlier procedure runs first, so the size recorded is the one after its work. It is
        // called without a null check, so a hook must already be installed when the exchange is
        // made.
        afterBegin();
        sizes.push_back(MessageLabels().size());
    });
    afterEnd = MemLeaksEndCheckHook.exchange([] {
        afterEnd();
        sizes.push_back(MessageLabels().size());
    });
    EStrConstsStop();
    EXPECT_TRUE(MessageLabels().empty());
    EXPECT_EQ(DefaultMessageText(mtException_AntiFreeze), u"");  // between the stop step and the check
    // This stop step runs the leak check, which calls the begin hook and then the end hook: the
    // first finds the 195 rows built again, the second finds them freed.
    EMemLeaksStop();
    EXPECT_EQ(sizes, (std::vector<std::size_t>{195u, 0u}));
}

// ---- the reporting fixture from a Windows-side parent ----

TRun RunFixture(const std::wstring& arguments) { return RunProgram(REPORTING_FIXTURE_EXE, arguments); }

// An address is written with all its digits, two for each byte: 16 in a 64-bit build and 8 in a
// 32-bit one.
const std::string kHex = "[0-9A-F]{" + std::to_string(2 * sizeof(void*)) + "}";

TEST(ReportingFixture, AConsoleProgramsBoxAnswersEveryDefaultButtonWithoutAsking) {
    const TRun run = RunFixture(L"boxes");
    EXPECT_EQ(run.ExitCode, 0u);
    // Answers for no default-button bits, MB_DEFBUTTON2, MB_DEFBUTTON3, both bits.
    const int answers[6][4] = {{1, 1, 1, 1}, {1, 2, 1, 2}, {3, 4, 5, 5}, {6, 7, 2, 2}, {6, 7, 6, 7}, {4, 2, 4, 2}};
    // Each box: an empty line, the caption, an empty line and the text on the
    // output, then the fixture's line with the flags and the answer.
    std::string expected = "main\n";
    // The loops must keep the order of the fixture's own. With two buttons the values 0x200 and
    // 0x300 wrap round to the first and second; with three, 0x300 stays on the third. Types from 6
    // up have no row and answer 1, IDOK.
    for (unsigned type = 0; type < 16; ++type)
        for (unsigned d = 0; d < 4; ++d) {
            expected += "\r\nQuestion\r\n\r\nShall we?\r\n";
            char line[32];
            // For Yes and No with the second button as default the flags are 4, 0x100 and 0x20, so
            // the line reads "124 7".
            snprintf(line, sizeof line, "%X %d\n", static_cast<unsigned>(type | (d << 8) | MB_ICONQUESTION), type < 6 ? answers[type][d] : 1);
            expected += line;
        }
    EXPECT_EQ(run.Output, expected);
}

TEST(ReportingFixture, AFatalMessageIsASystemModalErrorBoxAndEndsWithExitCode31) {
    const TRun run = RunFixture(L"fatal");
    EXPECT_EQ(run.ExitCode, 31u);
    // 0x203010 combines MB_ICONERROR (0x10), MB_SYSTEMMODAL (0x1000), MB_TASKMODAL (0x2000) and
    // MB_SERVICE_NOTIFICATION (0x200000).
    EXPECT_EQ(run.Output, "main\nbox 203010 EmberLog 7.0.6.0 crash report\nfatal text\n");
}

// The program's base address that the fixture wrote ("base <address>").
std::uintptr_t BaseOf(const std::string& output) {
    std::smatch base;
    // Zero stands for a missing line; callers first match the whole output, base line included, so
    // they do not get it.
    if (!std::regex_search(output, base, std::regex("base (" + kHex + ")\n"))) return 0;
    return std::stoull(base[1], nullptr, 16);
}

TEST(ReportingFixture, AUnitAfterECoreFailingItsStopIsReportedByECoresHandler) {
    const TRun run = RunFixture(L"ecore-stop-throws");
    EXPECT_EQ(run.ExitCode, 31u);
    // The unit fails in its stop step, after main has returned, so the lines main wrote come
    // first.
    const std::regex expected("main\nbase " + kHex + "\nbox 203010 EmberLog 7\\.0\\.6\\.0 crash report\nthe unit failed\r\n\r\n"
                              "FixtureUnit\\.Done \\(Routine: (" + kHex + "):(" + kHex + ")\\)\r\n\r\n"
                              "\\(report generated by ECore\\.BasicInitDoneErrorHandler\\)\r\n"
                              "Press Ctrl \\+ C to copy report to clipboard\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.Output, match, expected)) << run.Output;
    // The failure was raised in the program's code; the second address is its
    // code offset: the distance from the program's base less one page.
    const std::uintptr_t base = BaseOf(run.Output);
    const std::uintptr_t address = std::stoull(match[1], nullptr, 16);
    // This also keeps the unsigned subtraction below from wrapping.
    ASSERT_GT(address, base + 4096);
    // With a base of 0x140000000, an address of 0x140001234 must be followed by 0x234.
    EXPECT_EQ(std::stoull(match[2], nullptr, 16), address - base - 4096);
}

TEST(ReportingFixture, AUnitBetweenEAppTypeAndECoreIsReportedByEAppTypesHandler) {
    const TRun run = RunFixture(L"apptype-handler");
    EXPECT_EQ(run.ExitCode, 31u);
    // The start step fails while the fixture's static unit object is being constructed, before
    // main, so there is no "main" line. This handler's report has neither the exception's text nor
    // an address, which allows an exact comparison.
    EXPECT_EQ(run.Output,
              "box 203010 EmberLog 7.0.6.0 crash report\nFixtureUnit.Init\r\n\r\n"
              "(report generated by EAppType.LowLevelInitDoneErrorHandler)\r\n"
              "Press Ctrl + C to copy report to clipboard\n");
}

TEST(ReportingFixture, AFailingEAppTypeStopGoesToTheHandlerInForceBeforeEAppType) {
    const TRun run = RunFixture(L"apptype-done-throws");
    // The handler only writes a line and returns, so the failure does not change the exit code.
    EXPECT_EQ(run.ExitCode, 0u);
    EXPECT_EQ(run.Output, "main\nhandler 0 saw EAppType|Done: the unit failed\n");
}

// The twelve lines of the default internal-error report of the fixture's
// internal error, with the two addresses and their distances as groups.
std::string ReportLines(const std::string& lineEnd) {
    // Groups 1 and 2 are the exception address and its distance, 3 and 4 the same for the error
    // address. Callers read them by number, so a pattern put in front must not add a group.
    const std::string p = "(" + kHex + ")";
    return "EmberLog have encountered an internal error:\r\n"
           "EmberLog version: 7\\.0\\.6\\.0\r\n"
           "ModuleName: [A-Z]:\\\\.*\\\\reporting_fixture\\.exe\r\n"
           "Current instance: [A-Z]:\\\\.*\\\\reporting_fixture\\.exe\r\n"
           "Primary instance: [A-Z]:\\\\.*\\\\reporting_fixture\\.exe\r\n"
           "Stage/code: stage-1\r\n"
           "Message: the message\r\n"
           "ExceptAddr: " + p + " \\(" + p + "\\)\r\n"
           "ErrorAddr: " + p + " \\(" + p + "\\)\r\n"
           "GetLastError: 1234\r\n"
           "ExceptionType: EConvertError\r\n"
           "ExceptionMessage: inner failure" + lineEnd;
}

TEST(ReportingFixture, AnInternalErrorEndsTheProcessWithHResultOfError31) {
    // A console program's box answers without asking, after writing its
    // caption and text to the output.
    const TRun run = RunFixture(L"internal-error");
    // 0x8007001F is error 31 (0x1F) wrapped as an HRESULT, unlike the plain 31 of a fatal message.
    EXPECT_EQ(run.ExitCode, 0x8007001Fu);
    // The console box ends its text with a carriage return and line feed. Case is ignored because
    // Windows may report the same path in different case.
    const std::regex expected("main\n\r\nEmberLog internal error\r\n\r\n" + ReportLines("\r\n"), std::regex::icase);
    EXPECT_TRUE(std::regex_match(run.Output, expected)) << run.Output;
}

TEST(ReportingFixture, TheDefaultInternalErrorReportShowsTwelveLines) {
    const TRun run = RunFixture(L"default-report");
    EXPECT_EQ(run.ExitCode, 0x8007001Fu);
    // The recorder ends the text with a bare line feed. The flags 0x242010 have MB_TOPMOST
    // (0x40000) where the fatal box has MB_SYSTEMMODAL.
    const std::regex expected("main\nbase " + kHex + "\nbox 242010 EmberLog internal error\n" + ReportLines("\n"),
                              std::regex::icase);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.Output, match, expected)) << run.Output;
    // Each address is followed by its distance from its module's base: the
    // exception was raised in the program; no run-time error happened.
    const std::uintptr_t base = BaseOf(run.Output);
    const std::uintptr_t exceptAddr = std::stoull(match[1], nullptr, 16);
    ASSERT_GT(exceptAddr, base);
    // Here the distance counts from the base itself, with no page taken off: 0x140001234 gives
    // 0x1234.
    EXPECT_EQ(std::stoull(match[2], nullptr, 16), exceptAddr - base);
    EXPECT_EQ(std::stoull(match[3], nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(match[4], nullptr, 16), 0u);
}

TEST(ReportingFixture, UnderADebuggerTheFatalMessageAndTheInternalErrorBreakIntoIt) {
    // The fatal message breaks once, before its box.
    TRun run = RunFixture(L"fatal --debugger");
    EXPECT_EQ(run.ExitCode, 31u);
    // The fixture steps over the breakpoint, so the box and the exit code are the same as without
    // a debugger.
    EXPECT_EQ(run.Output, "main\nbreak\nbox 203010 EmberLog 7.0.6.0 crash report\nfatal text\n");

    // An internal error breaks, then panic mode breaks, both before the first
    // line of the report.
    run = RunFixture(L"internal-error --debugger");
    EXPECT_EQ(run.ExitCode, 0x8007001Fu);
    const std::regex expected("main\nbreak\nbreak\n\r\nEmberLog internal error\r\n\r\n" + ReportLines("\r\n"),
                              std::regex::icase);
    EXPECT_TRUE(std::regex_match(run.Output, expected)) << run.Output;
}

TEST(ReportingFixture, AnInternalErrorInALibraryNamesTheLibraryAsItsModuleAndTheProgramAsPrimary) {
    // The path is quoted so that one with spaces still arrives as a single argument.
    const TRun run = RunFixture(L"library-report \"" + WindowsPath(REPORTING_LIBRARY_DLL) + L"\"");
    EXPECT_EQ(run.ExitCode, 0x8007001Fu);
    // This mode writes no base line, so the addresses are checked for their form only. The 5 was
    // set just before the report and must survive until it is written.
    const std::regex expected("main\nbox 242010 EmberLog internal error\n"
                              "EmberLog have encountered an internal error:\r\n"
                              "EmberLog version: 7\\.0\\.6\\.0\r\n"
                              "ModuleName: [A-Z]:\\\\.*\\\\reporting_library\\.dll\r\n"
                              "Current instance: [A-Z]:\\\\.*\\\\reporting_library\\.dll\r\n"
                              "Primary instance: [A-Z]:\\\\.*\\\\reporting_fixture\\.exe\r\n"
                              "Stage/code: library-stage\r\n"
                              "Message: the library message\r\n"
                              "ExceptAddr: " + kHex + " \\(" + kHex + "\\)\r\n"
                              "ErrorAddr: " + kHex + " \\(" + kHex + "\\)\r\n"
                              "GetLastError: 5\r\n"
                              "ExceptionType: EConvertError\r\n"
                              "ExceptionMessage: library failure\n",
                              std::regex::icase);
    EXPECT_TRUE(std::regex_match(run.Output, expected)) << run.Output;
}

TEST(ReportingFixture, ALibraryWhoseUnitFailsIsReportedAndDoesNotLoad) {
    const TRun run = RunFixture(L"load-library \"" + WindowsPath(REPORTING_LIBRARY_DLL) + L"\"");
    // The failed load does not end the host: main goes on, writes the error and returns 0.
    EXPECT_EQ(run.ExitCode, 0u);
    // Error 1114 is what LoadLibrary gives when DllMain returns FALSE. The case needs
    // REPORTING_LIBRARY_LOADS to be absent from the environment the fixture inherits, or the unit
    // would not raise.
    const std::regex expected("main\nbox 203010 EmberLog 7\\.0\\.6\\.0 crash report\nthe library unit failed\r\n\r\n"
                              "FixtureUnit\\.Init \\(Routine: " + kHex + ":" + kHex + "\\)\r\n\r\n"
                              "\\(report generated by ECore\\.BasicInitDoneErrorHandler\\)\r\n"
                              "Press Ctrl \\+ C to copy report to clipboard\n"
                              "failed 1114\n");
    EXPECT_TRUE(std::regex_match(run.Output, expected)) << run.Output;
}

}  // namespace
