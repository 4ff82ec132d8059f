// The process's windows as a report and its screenshot see them.
#include "ESysInfo.h"

#include <algorithm>

namespace tolvane::errorreport {

namespace {

struct TWindowsRectSearch {
    DWORD processId;
    RECT rect;
    bool found;
};

BOOL CALLBACK AddProcessWindow(HWND window, LPARAM data) {
    auto& search = *reinterpret_cast<TWindowsRectSearch*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    RECT r;
    if (owner != search.processId || !IsWindowVisible(window) || !GetWindowRect(window, &r) || r.right <= r.left)
        return TRUE;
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

}  // namespace

void GetProcessWindowsRect(DWORD processId, RECT& rect) {
    TWindowsRectSearch search{processId, RECT{0, 0, 0, 0}, false};
    EnumWindows(AddProcessWindow, reinterpret_cast<LPARAM>(&search));
    rect = search.rect;
}

}  // namespace tolvane::errorreport
