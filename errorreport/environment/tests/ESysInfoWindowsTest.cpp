// The process's window rectangle under Wine: visible top-level windows of
// positive width join the union, hidden and zero-width ones and the windows
// of other processes do not.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "ESysInfo.h"

using namespace tolvane::errorreport;

namespace {

// Destroys the window when its owner goes out of scope, so windows of one test do not count in a
// later one; DestroyWindow works only on the creating thread.
struct TWindowCloser {
    void operator()(HWND w) const { DestroyWindow(w); }
};
using TOwnedWindow = std::unique_ptr<std::remove_pointer_t<HWND>, TWindowCloser>;

TOwnedWindow MakePopup(const RECT& r, bool visible) {
    // A popup has no frame or minimum size, so the window keeps the exact rectangle, even one of
    // zero width.
    HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP | (visible ? WS_VISIBLE : 0), r.left, r.top,
                             r.right - r.left, r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    EXPECT_NE(w, nullptr);
    return TOwnedWindow(w);
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

TEST(ProcessWindowsRect, EmptyWithoutWindows) {
    // Starts non-zero to show that the call overwrites the rectangle even when no window counts.
    RECT r{1, 2, 3, 4};
    GetProcessWindowsRect(GetCurrentProcessId(), r);
    EXPECT_TRUE(SameRect(r, RECT{0, 0, 0, 0}));
}

TEST(ProcessWindowsRect, UnionOfVisibleWindowsWithWidth) {
    std::vector<TOwnedWindow> windows;
    windows.push_back(MakePopup(RECT{100, 120, 300, 200}, true));
    windows.push_back(MakePopup(RECT{250, 40, 400, 150}, true));
    windows.push_back(MakePopup(RECT{10, 10, 600, 600}, false));  // hidden
    // If counted, this one would stretch the union to right 700 and bottom 900.
    windows.push_back(MakePopup(RECT{700, 700, 700, 900}, true));  // no width
    RECT r{};
    GetProcessWindowsRect(GetCurrentProcessId(), r);
    // Left 100 and bottom 200 come from the first window, top 40 and right 400 from the second.
    EXPECT_TRUE(SameRect(r, RECT{100, 40, 400, 200}))
        << r.left << "," << r.top << "," << r.right << "," << r.bottom;

    // Another process's id sees none of these windows.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to the command line, so it needs a modifiable array.
    wchar_t cmd[] = L"cmd.exe /c exit";
    // Suspended, the child cannot exit before its id is queried.
    ASSERT_TRUE(CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
    GetProcessWindowsRect(pi.dwProcessId, r);
    TerminateProcess(pi.hProcess, 0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(SameRect(r, RECT{0, 0, 0, 0}));
}
