// The process's windows as a report and its screenshot see them: the
// foreground window's and the focused control's class and text, icons of
// files and of the system, and the rectangle of a process's windows.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "ECompatibilityWin.h"
#include "EDLLs.h"
#include "ELowLevelText.h"
#include "ESysInfo.h"
#include "ESysInfoBind.h"
#include "ESysInfoTexts.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

struct TWindowsRectSearch {
    DWORD processId;
    RECT rect;
    bool found;
};

// Called by EnumWindows once per top-level window. It returns TRUE on both paths, since FALSE
// would end the enumeration; what counts is gathered in the search behind data.
BOOL CALLBACK AddProcessWindow(HWND window, LPARAM data) {
    auto& search = *reinterpret_cast<TWindowsRectSearch*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    RECT r;
    if (owner != search.processId || !IsWindowVisible(window) || !GetWindowRect(window, &r) || r.right <= r.left)
        return TRUE;
    // The first window replaces the zero rectangle instead of joining it, or a lone window at
    // (200, 100) would be reported from (0, 0). After that {0, 0, 100, 100} and {50, 20, 300, 80}
    // give {0, 0, 300, 100}.
    if (!search.found) {
        search.rect = r;
        search.found = true;
    } else {
        search.rect.left = std::min(search.rect.left, r.left);
        search.rect.top = std::min(search.rect.top, r.top);
        search.rect.right = std::max(search.rect.right, r.right);
        search.rect.bottom = std::max(search.rect.bottom, r.bottom);
    }
    return TRUE;
}

// The class name of Window; the system message of the last error when the
// name comes back empty.
std::u16string ClassNameOf(HWND window) {
    if (!window) return {};
    wchar_t buffer[1024];
    const int n = GetClassNameW(window, buffer, 1024);
    if (n <= 0) {
        const DWORD error = GetLastError();
        return error ? SysErrorMessage(error) : std::u16string();
    }
    return FromWide(std::wstring_view(buffer, static_cast<std::size_t>(n)));
}

}  // namespace

std::u16string GetFormClassName(HWND window) {
    if (!window) window = GetForegroundWindow();
    if (!window) return {};
    // ClassNameOf turns a leftover error code into text when the name is empty, so the code is
    // cleared first.
    SetLastError(0);
    return CollapseControlChars(ClassNameOf(window));
}

std::u16string GetFormText(HWND window) {
    if (!window) window = GetForegroundWindow();
    if (!window) return {};
    return CollapseControlChars(GetWindowTextSafe(window));
}

std::u16string GetWindowTextSafe(HWND window) {
    std::wstring buffer(1024, L'\0');
    DWORD_PTR length = 0;
    // A hung window must not hang the report, so the message is given up after 100 ms. A failed
    // call returns the system's error message in place of the text.
    if (!SendMessageTimeoutW(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                             SMTO_ABORTIFHUNG, 100, &length))
        return SysErrorMessage(GetLastError());
    // The length comes from the window's own answer and is not relied on: it is capped at the
    // buffer, then the text is cut at its first zero, so a length of 5 for "abc" ends as 3.
    buffer.resize(std::min<std::size_t>(length, buffer.size()));
    buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
    return FromWide(std::wstring_view(buffer));
}

std::u16string GetControlClassName(HWND window) {
    // GetFocus sees the calling thread's message queue alone, so without a window in hand this has
    // to run on the thread that owns the focus.
    if (!window) window = GetFocus();
    return ClassNameOf(window);
}

std::u16string GetControlText(HWND window) {
    if (!window) window = GetFocus();
    if (!window) return {};
    // Class, style and text all of the same window: a password edit's text
    // never shows in clear because another window has the focus.
    const std::u16string className = ClassNameOf(window);
    const auto style = static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_STYLE));
    // Decided before the text is fetched, so a hidden text is not even read.
    if (IsControlTextHidden(className, style)) return {};
    return ReportedControlText(className, style, GetWindowTextSafe(window));
}

HICON LoadSystemIcon(LPCWSTR id, bool large, SIZE& size) {
    const int cx = GetSystemMetrics(large ? SM_CXICON : SM_CXSMICON);
    const int cy = GetSystemMetrics(large ? SM_CYICON : SM_CYSMICON);
    size = SIZE{cx, cy};
    using TLoadIconWithScaleDown = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, int, HICON*);
    // Looked up at run time because older versions of comctl32 lack the routine; the code below
    // then does the work. The handle is kept for the life of the process.
    static HMODULE comctl = LoadLibraryQuiet(L"comctl32.dll", SEM_FAILCRITICALERRORS);
    if (const auto load = BoundProc<TLoadIconWithScaleDown>(comctl, "LoadIconWithScaleDown")) {
        HICON icon = nullptr;
        if (SUCCEEDED(load(nullptr, id, cx, cy, &icon)) && icon) return icon;
    }
    HANDLE shared = LoadImageW(nullptr, id, IMAGE_ICON, cx, cy, LR_SHARED);
    if (!shared) RaiseLastOSError();
    // A shared icon must not be destroyed, so the caller gets a copy of its own and can destroy
    // the result whichever path made it.
    HICON copy = CopyIcon(static_cast<HICON>(shared));
    if (!copy) RaiseLastOSError();
    return copy;
}

HICON GetFileIcon(std::u16string_view fileName, bool large, SIZE& size) {
    HICON icon = nullptr;
    if (ExtractIconExW(ToWide(fileName).c_str(), 0, &icon, nullptr, 1) >= 1 && icon) {
        size = SIZE{GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)};
        return icon;
    }
    return LoadSystemIcon(IDI_ERROR, large, size);
}

void GetProcessWindowsRect(DWORD processId, RECT& rect) {
    TWindowsRectSearch search{processId, RECT{0, 0, 0, 0}, false};
    EnumWindows(AddProcessWindow, reinterpret_cast<LPARAM>(&search));
    // A process without a visible window gets the all-zero rectangle the search started with.
    rect = search.rect;
}

}  // namespace tolvane::errorreport
