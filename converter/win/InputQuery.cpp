/*
 * Asks the user for one line of text in a modal dialog whose template is built in memory instead
 * of coming from a resource. InputQuery writes the header and four items, then runs the dialog
 * with a TQuery on its own stack. The dialog procedure finds that TQuery through the window's user
 * data, fills the field from it and stores the text there on OK.
 */
#include "InputQuery.h"
#include "WindowGuard.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvane::converter {

namespace {

constexpr int kEditId = 100;
constexpr int kPromptId = 101;

// Builds a dialog template in memory (DLGTEMPLATE and its items, each
// DWORD-aligned, texts as UTF-16).
class TTemplateBuilder {
public:
    // The item count must match the number of Item calls that follow, four in InputQuery. The
    // style must contain DS_SETFONT, because the point size and font name are written in every
    // case.
    void Header(DWORD style, int items, short x, short y, short cx, short cy, std::wstring_view caption) {
        Align();
        Put<DWORD>(style);
        Put<DWORD>(0);
        Put<WORD>(static_cast<WORD>(items));
        Put<short>(x);
        Put<short>(y);
        Put<short>(cx);
        Put<short>(cy);
        Put<WORD>(0);  // no menu
        Put<WORD>(0);  // standard class
        Text(caption);
        Put<WORD>(8);  // DS_SETFONT point size
        Text(L"Tahoma");
    }
    void Item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD atom, std::wstring_view text) {
        Align();
        Put<DWORD>(style | WS_CHILD | WS_VISIBLE);
        Put<DWORD>(0);
        Put<short>(x);
        Put<short>(y);
        Put<short>(cx);
        Put<short>(cy);
        Put<WORD>(id);
        // 0xFFFF says that a predefined class atom follows, not a class name: 0x0080 is a button,
        // 0x0081 an edit field, 0x0082 a static text.
        Put<WORD>(0xFFFF);
        Put<WORD>(atom);
        Text(text);
        Put<WORD>(0);  // no creation data
    }
    // The pointer holds only until the next Put, which may move the vector's storage.
    const DLGTEMPLATE* Data() const { return reinterpret_cast<const DLGTEMPLATE*>(bytes_.data()); }

private:
    template <class T>
    void Put(T v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        bytes_.insert(bytes_.end(), p, p + sizeof v);
    }
    void Text(std::wstring_view s) {
        for (wchar_t c : s) Put<WORD>(static_cast<WORD>(c));
        Put<WORD>(0);
    }
    // Pads with zeros to the next multiple of four: 50 bytes grow to 52, while 52 stay as they
    // are.
    void Align() {
        while (bytes_.size() % 4) bytes_.push_back(0);
    }
    std::vector<uint8_t> bytes_;
};

struct TQuery {
    const std::wstring* initial;
    std::wstring result;
};

INT_PTR QueryDispatch(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_INITDIALOG: {
        SetWindowLongPtrW(dlg, DWLP_USER, lp);
        auto* q = reinterpret_cast<TQuery*>(lp);
        SetDlgItemTextW(dlg, kEditId, q->initial->c_str());
        SendDlgItemMessageW(dlg, kEditId, EM_SETSEL, 0, -1);
        // TRUE leaves the focus to the system, which gives it to the first tab stop, the edit
        // field.
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK) {
            auto* q = reinterpret_cast<TQuery*>(GetWindowLongPtrW(dlg, DWLP_USER));
            const int len = GetWindowTextLengthW(GetDlgItem(dlg, kEditId));
            // One place more for the terminating null: for "abc" len is 3, the buffer holds 4, and
            // the resize below cuts it back to 3.
            std::wstring text(static_cast<size_t>(len) + 1, L'\0');
            GetDlgItemTextW(dlg, kEditId, text.data(), len + 1);
            text.resize(static_cast<size_t>(len));
            q->result = text;
            EndDialog(dlg, IDOK);
            PostMessageW(dlg, WM_NULL, 0, 0);  // lets the modal loop see the end at once
            return TRUE;
        }
        if (LOWORD(wp) == IDCANCEL) {
            EndDialog(dlg, IDCANCEL);
            PostMessageW(dlg, WM_NULL, 0, 0);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK QueryProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    return GuardedProcedure<INT_PTR>(FALSE, [&] { return QueryDispatch(dlg, msg, wp, lp); });
}

}  // namespace

std::optional<std::wstring> InputQuery(HWND owner, const std::wstring& caption, const std::wstring& prompt,
                                       const std::wstring& initial) {
    TTemplateBuilder t;
    t.Header(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU, 4, 0, 0, 180, 63, caption);
    t.Item(SS_LEFT, 8, 8, 164, 8, kPromptId, 0x0082, prompt);
    t.Item(ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 8, 19, 164, 12, kEditId, 0x0081, L"");
    t.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, 38, 41, 50, 14, IDOK, 0x0080, L"OK");
    t.Item(BS_PUSHBUTTON | WS_TABSTOP, 92, 41, 50, 14, IDCANCEL, 0x0080, L"Cancel");
    TQuery q{&initial, {}};
    const INT_PTR r =
        DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.Data(), owner, QueryProc, reinterpret_cast<LPARAM>(&q));
    // Cancel and a dialog that could not be created both end here; an empty field confirmed with
    // OK gives an empty string instead.
    if (r != IDOK) return std::nullopt;
    return q.result;
}

}  // namespace tolvane::converter
