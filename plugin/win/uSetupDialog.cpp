/*
 * Builds the setup window and its controls in code, runs it modally and copies the controls back
 * into the caller's values on OK. RunSetupDialog keeps a TSetupDialog on its stack and hands its
 * address to CreateWindowExW; SetupProc stores that address with the window and reports the user's
 * answer through the done and ok flags. Controls are found again by id, so the ids given at
 * creation must match those used when reading. The reading must come before DestroyWindow, which
 * takes the controls with it.
 */
#include "uSetupDialog.h"

#include <commctrl.h>

#include <string>

#include "ModalDialog.h"
#include "PluginGuard.h"

namespace tolvane::plugin {

namespace {

constexpr wchar_t kSetupClass[] = L"TGainSetup";
constexpr int kClientWidth = 509;
constexpr int kClientHeight = 241;
constexpr int kBlockTops[kBlocks] = {15, 41, 68, 95, 121, 148, 175, 202};
constexpr int kGroupLeft = 148, kGroupTop = 8;
// Offsets from the group box's corner, not the dialog's. Five columns of four rows give room for
// 20 pairs, so kLinkPairs must not exceed that.
constexpr int kLinkColumns[5] = {16, 79, 143, 207, 271};
constexpr int kLinkRows[4] = {26, 49, 72, 95};
constexpr int kMaxPort = 65000;
constexpr int kPortWidth = 78;
constexpr int kSpinButtonsWidth = 17;
// An entry's position is the number held in values.blocks, so reordering the table changes what
// existing values select: 4 is AGC 1-8.
constexpr const wchar_t* kAssignments[8] = {L"S-16 1-8", L"S-16 9-16", L"S-16 17-24", L"S-16 25-32",
                                            L"AGC 1-8",  L"AGC 9-16",  L"AGC 17-24",  L"AGC 25-32"};
constexpr const wchar_t* kSizes[3] = {L"24 Channels", L"48 Channels", L"72 Channels"};

// State shared by RunSetupDialog and SetupProc. The window holds a plain pointer to it, so it must
// outlive the window.
struct TSetupDialog {
    bool done = false;
    bool ok = false;
    HWND hwnd = nullptr;

    HWND Item(int id) const { return GetDlgItem(hwnd, id); }

    // setChannelCount: enables the lists and pairs by the channel count.
    void ApplyChannelCount() {
        // CB_GETCURSEL gives CB_ERR (-1) when nothing is selected; that counts as the first size.
        const int s = static_cast<int>(SendMessageW(Item(cmd::ChannelCount), CB_GETCURSEL, 0, 0));
        const TSetupEnables e = setChannelCount(s < 0 ? 0 : s);
        // Ids count from 1 and the arrays from 0: the list BlockList + 3 follows e.blocks[2].
        for (int k = 1; k <= kBlocks; ++k) EnableWindow(Item(cmd::BlockList + k), e.blocks[k - 1]);
        for (int i = 1; i <= kLinkPairs; ++i) EnableWindow(Item(cmd::LinkBox + i), e.links[i - 1]);
    }
};

// Creates a visible child control. For a child window the menu parameter of CreateWindowExW
// carries the control id, hence the cast; labels and the group box pass -1 because they are not
// looked up later.
HWND Child(HWND parent, HINSTANCE module, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y,
           int w, int h, int id, DWORD exStyle = 0) {
    return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), module, nullptr);
}

LRESULT CALLBACK SetupProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    const auto answer = [&]() -> LRESULT {
        if (msg == WM_NCCREATE) {
            auto* d = reinterpret_cast<TSetupDialog*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
            d->hwnd = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(d));
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        }
        auto* d = reinterpret_cast<TSetupDialog*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // Windows can send messages before WM_NCCREATE, such as WM_GETMINMAXINFO; they find no
        // object yet and get the default handling.
        if (d) {
            switch (msg) {
            case WM_COMMAND: {
                const int id = LOWORD(wParam);
                if (id == IDOK || id == IDCANCEL) {
                    // ok is set along with done, so the code after the modal loop can tell OK from
                    // Cancel.
                    d->ok = id == IDOK;
                    d->done = true;
                    return 0;
                }
                // CBN_SELCHANGE comes only from a choice by the user, not from CB_SETCURSEL, so
                // RunSetupDialog applies the first state itself.
                if (id == cmd::ChannelCount && HIWORD(wParam) == CBN_SELCHANGE) d->ApplyChannelCount();
                break;
            }
            // DefWindowProcW would destroy the window here, while RunSetupDialog still uses it. ok
            // stays false, so closing counts as cancelling.
            case WM_CLOSE: d->done = true; return 0;
            case WM_ERASEBKGND: {
                RECT r;
                GetClientRect(hwnd, &r);
                FillRect(reinterpret_cast<HDC>(wParam), &r, GetSysColorBrush(COLOR_INFOBK));
                return 1;
            }
            case WM_CTLCOLORSTATIC: {
                // Labels and check boxes on the dialog's colour.
                HDC dc = reinterpret_cast<HDC>(wParam);
                SetBkColor(dc, GetSysColor(COLOR_INFOBK));
                SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
                // The control paints its background with the returned brush. It is a system brush,
                // which must not be deleted.
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_INFOBK));
            }
            default: break;
            }
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    };
    LRESULT result = 0;
    // When the guard returns false, the answer is dropped and the message gets the default
    // handling.
    if (tolvane::plugin::GuardedProcedure([&] { result = answer(); })) return result;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

std::wstring TextOf(HWND w) {
    const int n = GetWindowTextLengthW(w);
    // One place more than the length, for the terminator that GetWindowTextW writes; the resize
    // drops it again. A text of 4 characters uses a buffer of 5.
    std::wstring t(static_cast<std::size_t>(n) + 1, L'\0');
    GetWindowTextW(w, t.data(), n + 1);
    t.resize(static_cast<std::size_t>(n));
    return t;
}

}  // namespace

bool RunSetupDialog(HINSTANCE module, HWND owner, TSetupValues& values) {
    if (!EnsureClass(module, kSetupClass, &SetupProc)) return false;
    // The up-down class must be registered before the spin control is created below, or its
    // creation fails.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    TSetupDialog d;
    // Not clipping its children: the group box leaves its inside to the dialog's background.
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    const DWORD exStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_CONTROLPARENT;
    RECT r{0, 0, kClientWidth, kClientHeight};
    // Grows the client size to the outer size. Left and top turn negative, so the window size is
    // taken from the differences.
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    // Stays zero without an owner, which puts the dialog at 20, 20 on the screen.
    RECT o{};
    if (owner) GetWindowRect(owner, &o);
    HWND dlg = CreateWindowExW(exStyle, kSetupClass, L"S-16 Remote Setup", style, o.left + 20, o.top + 20,
                               r.right - r.left, r.bottom - r.top, owner, nullptr, module, &d);
    if (!dlg) return false;
    TGdiObject<HFONT> font(MakeFont(L"Tahoma", 8));

    for (int k = 1; k <= kBlocks; ++k) {
        // The height of 200 includes the dropped-down list, not just the closed box.
        HWND cb = Child(dlg, module, WC_COMBOBOXW, L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 8,
                        kBlockTops[k - 1], 134, 200, cmd::BlockList + k);
        for (const wchar_t* item : kAssignments) SendMessageW(cb, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        SendMessageW(cb, CB_SETCURSEL, static_cast<WPARAM>(values.blocks[k - 1]), 0);
    }
    Child(dlg, module, L"BUTTON", L"Stereolink", BS_GROUPBOX, kGroupLeft, kGroupTop, 353, 129, -1);
    for (int i = 1; i <= kLinkPairs; ++i) {
        // Fills the columns from top to bottom: pair 6 gets column 1, row 1 and the caption 11 +
        // 12, at x = 148 + 79 = 227 and y = 8 + 49 = 57.
        const int col = (i - 1) / 4, row = (i - 1) % 4;
        const std::wstring caption = std::to_wstring(2 * i - 1) + L" + " + std::to_wstring(2 * i);
        HWND box = Child(dlg, module, L"BUTTON", caption.c_str(), WS_TABSTOP | BS_AUTOCHECKBOX,
                         kGroupLeft + kLinkColumns[col], kGroupTop + kLinkRows[row], 60, 17, cmd::LinkBox + i);
        SendMessageW(box, BM_SETCHECK, values.links[i - 1] ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    Child(dlg, module, L"STATIC", L"Channel Count", 0, 156, 154, 74, 16, -1);
    HWND size = Child(dlg, module, WC_COMBOBOXW, L"", WS_TABSTOP | CBS_DROPDOWNLIST, 233, 151, 102, 120,
                      cmd::ChannelCount);
    for (const wchar_t* item : kSizes) SendMessageW(size, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    SendMessageW(size, CB_SETCURSEL, static_cast<WPARAM>(values.size), 0);
    Child(dlg, module, L"STATIC", L"IP-Address", 0, 156, 181, 74, 16, -1);
    // The cast relies on the address having characters as wide as wchar_t.
    Child(dlg, module, L"EDIT", values.address.empty() ? L"" : reinterpret_cast<const wchar_t*>(values.address.c_str()),
          WS_TABSTOP | ES_AUTOHSCROLL, 233, 178, 102, 21, cmd::Address, WS_EX_CLIENTEDGE);
    Child(dlg, module, L"STATIC", L"IP-Port", 0, 156, 206, 74, 16, -1);
    // The spin edit: its edit and, at its right end, the buttons, 78 pixels together.
    HWND port = Child(dlg, module, L"EDIT", std::to_wstring(values.port).c_str(), WS_TABSTOP | ES_NUMBER, 233, 203,
                      kPortWidth - kSpinButtonsWidth, 21, cmd::Port, WS_EX_CLIENTEDGE);
    // UDS_SETBUDDYINT makes the buttons write their position into the edit, and UDS_NOTHOUSANDS
    // keeps separators out of that number.
    HWND spin = Child(dlg, module, UPDOWN_CLASSW, L"", UDS_SETBUDDYINT | UDS_NOTHOUSANDS | UDS_ARROWKEYS, 0, 0, 0,
                      0, cmd::PortSpin);
    SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(port), 0);
    // The range goes before the position, because the position is clamped to the current range and
    // a new up-down control only covers 0 to 100.
    SendMessageW(spin, UDM_SETRANGE32, 0, kMaxPort);
    SendMessageW(spin, UDM_SETPOS32, 0, values.port);
    // Placed once its buddy is set, which may size it by its own measure.
    SetWindowPos(spin, nullptr, 233 + kPortWidth - kSpinButtonsWidth, 203, kSpinButtonsWidth, 21,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    Child(dlg, module, L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 380, 195, 121, 35, IDOK);
    Child(dlg, module, L"BUTTON", L"Cancel", WS_TABSTOP, 380, 154, 121, 35, IDCANCEL);
    SetChildFonts(dlg, font.get());
    // Needs the lists, the check boxes and the selected size, so it runs after all of them are in
    // place.
    d.ApplyChannelCount();

    RunModal(dlg, owner, d.done);
    // The window may already be gone, as Windows destroys owned windows with their owner; then
    // there are no controls to read.
    if (d.ok && IsWindow(dlg)) {
        for (int k = 1; k <= kBlocks; ++k)
            values.blocks[k - 1] = static_cast<int>(SendMessageW(d.Item(cmd::BlockList + k), CB_GETCURSEL, 0, 0));
        for (int i = 1; i <= kLinkPairs; ++i)
            values.links[i - 1] = SendMessageW(d.Item(cmd::LinkBox + i), BM_GETCHECK, 0, 0) == BST_CHECKED;
        const int s = static_cast<int>(SendMessageW(d.Item(cmd::ChannelCount), CB_GETCURSEL, 0, 0));
        values.size = s < 0 ? 0 : s;
        const std::wstring address = TextOf(d.Item(cmd::Address));
        values.address.assign(address.begin(), address.end());
        // The spin edit's value, kept within its range.
        const std::wstring p = TextOf(d.Item(cmd::Port));
        // Characters other than digits are skipped and an empty text gives 0. Clamping after each
        // digit keeps v small however long the text is: 70000 ends as 65000, and one more digit
        // gives at most 650009 before the next clamp.
        long v = 0;
        for (wchar_t c : p) {
            if (c < L'0' || c > L'9') continue;
            v = v * 10 + (c - L'0');
            if (v > kMaxPort) v = kMaxPort;
        }
        values.port = static_cast<int>(v);
    }
    const bool ok = d.ok;
    // Comes while d and font are still in scope, since the window points to the one and its
    // controls use the other.
    if (IsWindow(dlg)) DestroyWindow(dlg);
    return ok;
}

}  // namespace tolvane::plugin
