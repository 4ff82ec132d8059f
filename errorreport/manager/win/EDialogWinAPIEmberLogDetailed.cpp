// The detailed report dialog on Windows.
#include "EDialogWinAPIEmberLogDetailed.h"

#include <windowsx.h>

#include <algorithm>

#include "ECallStackFormat.h"
#include "ECompatibilityWin.h"
#include "EConfigWin.h"
#include "EAppType.h"
#include "EDialogChain.h"
#include "EDialogRTFWin.h"
#include "EException.h"
#include "EInfoFormat.h"
#include "EInfoFormatWin.h"
#include "ELowLevelModules.h"
#include "EModules.h"
#include "EMonitorsWin.h"
#include "ESend.h"
#include "ESysInfo.h"
#include "ESysInfoProcesses.h"
#include "ETools.h"
#include "NumberText.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr int kMessageId = 101;
constexpr int kDetailsButtonId = 104;
// A COLORREF keeps blue, green and red from the high byte to the low one; white has the same value
// in either order.
constexpr COLORREF kWhite = 0xFFFFFF;

// The control only borrows the font: WM_SETFONT passes no ownership, so the font must live as long
// as the control uses it. FALSE leaves the repainting to a later paint.
void SetItemFont(HWND window, int id, HFONT font) {
    SendDlgItemMessageW(window, id, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

void SetItemText(HWND window, int id, std::u16string_view text) {
    SetDlgItemTextW(window, id, ToWide(text).c_str());
}

// The messages that count as the user's activity.
bool IsUserActivity(UINT msg) {
    // Clicks inside child controls do not reach the page as mouse messages but as WM_COMMAND or
    // WM_NOTIFY, so both are in the list. WM_MOUSEMOVE is not, so merely moving the pointer does
    // not count.
    switch (msg) {
        case WM_NOTIFY:
        case WM_NCLBUTTONDOWN:
        case WM_NCLBUTTONDBLCLK:
        case WM_NCRBUTTONDOWN:
        case WM_NCRBUTTONDBLCLK:
        case WM_NCMBUTTONDOWN:
        case WM_NCMBUTTONDBLCLK:
        case WM_KEYDOWN:
        case WM_COMMAND:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONDBLCLK:
        case WM_MBUTTONDOWN:
        case WM_MBUTTONDBLCLK:
        case WM_MOUSEWHEEL:
            return true;
        default:
            return false;
    }
}

// The list's row picture for a module file: 1 a package, 2 a program, 0 a library.
int ModuleImage(std::u16string_view path) {
    // The folder is cut off first, so a dot in a folder name cannot pass for an extension. The
    // comparison ignores case: "C:\Bin.old\Core.BPL" gives ".bpl" and picture 1, while
    // "C:\Bin.exe\readme" has no extension and gives 0.
    const std::u16string name = ExtractFileName(path);
    const std::size_t dot = name.rfind(u'.');
    std::u16string extension = dot == std::u16string::npos ? std::u16string() : name.substr(dot);
    for (char16_t& c : extension) c = LowerCaseChar(c);
    if (extension == u".bpl" || extension == u".dpl") return 1;
    if (extension == u".exe") return 2;
    return 0;
}

// Reads a cell back from the control. A text longer than 255 characters is cut, since the buffer
// also holds the final zero; because the buffer starts zeroed, a row that does not exist gives an
// empty text.
std::u16string CellText(HWND list, int row, int column) {
    wchar_t buffer[256] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = 256;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return FromWide(std::wstring_view(buffer));
}

}  // namespace

TEmberLogDetailedDialog::TEmberLogDetailedDialog(TEmberExceptionInfo* exceptionInfo, TBaseLogBuilder* report)
    : TEmberLogDialog(exceptionInfo, report) {
    // The pages need the section texts of a TLogBuilder. When the given report is one, it is
    // borrowed and must outlive the dialog; for another builder, or null, the dialog makes its
    // own.
    FPageBuilder = dynamic_cast<TLogBuilder*>(report);
    if (FPageBuilder == nullptr) {
        auto own = std::make_unique<TLogBuilder>(exceptionInfo);
        FPageBuilder = own.get();
        // Moving the unique_ptr does not move the builder, so FPageBuilder stays valid for as long
        // as FOwnedBuilder keeps the object.
        FOwnedBuilder = std::move(own);
    }
}

TEmberLogDetailedDialog::~TEmberLogDetailedDialog() = default;

void TEmberLogDetailedDialog::Initialize() {
    TEmberLogDialog::Initialize();
    // Set after the base class has run, so that this dialog's id is the one that stays.
    SetAppID(kDetailedAppID);
}

void TEmberLogDetailedDialog::SetInitialSize() {
    // A starting size only: ArrangeControls later puts the loaded placement in its place. With
    // SWP_NOMOVE the two zeros for the position are ignored.
    SetWindowPos(FDialog, nullptr, 0, 0, Scale(700), Scale(460),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOOWNERZORDER);
    FMinWidth = Scale(400);
    FMinHeight = Scale(300);
}

void TEmberLogDetailedDialog::InitControls() {
    // The page set must know both options before Tabs(), FirstPage() and TabOfPage() are asked
    // below, as they decide which pages have a tab.
    FPageSet.ModulesAndProcesses = GetOptions().GetBool(u"loSaveModulesAndProcessesSections");
    FPageSet.AssemblerAndCPU = GetOptions().GetBool(u"loSaveAssemblerAndCPUSections");
    TEmberLogDialog::InitControls();

    const HWND tabs = GetDlgItem(FDialog, kDetailedTabControlId);
    SendMessageW(tabs, CCM_SETUNICODEFORMAT, TRUE, 0);
    int index = 0;
    for (const std::int32_t page : FPageSet.Tabs()) {
        // TCITEMW wants a writable text pointer, so the caption is kept in a local string that
        // lives until the tab has been inserted.
        std::wstring caption = ToWide(Text(kDetailedPages[static_cast<std::size_t>(page)].Caption));
        TCITEMW item{};
        item.mask = TCIF_TEXT | TCIF_IMAGE;
        item.iImage = -1;
        item.pszText = caption.data();
        SendMessageW(tabs, TCM_INSERTITEMW, static_cast<WPARAM>(index++), reinterpret_cast<LPARAM>(&item));
        SendMessageW(tabs, WM_SETFONT, reinterpret_cast<WPARAM>(FVariableFont.get()), TRUE);
    }
    const std::int32_t first = FPageSet.FirstPage(GetOptions().GetInt(u"ForegroundTab"));
    // The minus marks a page number rather than a tab index. TCM_SETCURSEL sends no TCN_SELCHANGE,
    // so selecting the tab would not bring up the page; both calls are needed.
    ShowPage(-first);
    SendMessageW(tabs, TCM_SETCURSEL, static_cast<WPARAM>(FPageSet.TabOfPage(first)), 0);
}

void TEmberLogDetailedDialog::DoneControls() {
    // The page goes before the base class cleans up, because its WM_DESTROY still runs through
    // this object and stores the column widths of a list page.
    if (FActivePage != nullptr) DestroyWindow(FActivePage);
    FActivePage = nullptr;
    TEmberLogDialog::DoneControls();
}

bool TEmberLogDetailedDialog::CanClose() {
    // Saved before the base class answers, so the placement is stored even when the base class
    // then refuses to close.
    SavePlacement();
    // Opened from another dialog: closing keeps the restart or end the
    // user asked for there.
    if (GetRestarted() && GetOptions().GetNamedBool(u"_TerminateApplication_old")) SetTerminateApplication(true);
    return TEmberLogDialog::CanClose();
}

// Replaces the visible page. A negative n names a page directly (-3 is page 3), any other n is a
// tab index that FPageSet translates, since tabs of left-out pages shift the numbers. Zero has no
// negative form, so ShowPage(-0) goes through the tab index as well.
void TEmberLogDetailedDialog::ShowPage(std::int32_t n) {
    ResetAutoClose();
    const std::int32_t page = n < 0 ? -n : FPageSet.PageOfTab(n);
    // DestroyWindow sends WM_DESTROY before it returns, and the list pages then look up their list
    // through FActivePage. The field may therefore be cleared only afterwards; clearing it is also
    // what lets StaticPageProc adopt the next window.
    if (FActivePage != nullptr) DestroyWindow(FActivePage);
    FActivePage = nullptr;
    FShownPage = -1;
    if (page < 0 || page >= kDetailedPageCount) return;
    // Indexed by page number, so the order must follow the values of the pg constants.
    static constexpr DLGPROC kProcs[kDetailedPageCount] = {
        &StaticPageProc<pgGeneral>, &StaticPageProc<pgCallStack>, &StaticPageProc<pgModules>,
        &StaticPageProc<pgProcesses>, &StaticPageProc<pgAssembler>, &StaticPageProc<pgCPU>};
    FShownPage = page;
    // A template that cannot be made leaves the tab empty.
    const std::wstring name = ToWide(kDetailedPages[static_cast<std::size_t>(page)].Template);
    // The returned handle is not needed: StaticPageProc receives this object with WM_INITDIALOG
    // and sets FActivePage during the call. The page is therefore already filled when the function
    // returns.
    CreateDialogParamW(ThisModuleHandle(), name.c_str(), GetDlgItem(FDialog, kDetailedTabControlId),
                       kProcs[page], reinterpret_cast<LPARAM>(this));
    RECT rect{};
    // Called for its side effect, which is to move the new page into the tab's display area; the
    // rectangle itself is not used.
    GetTabClientRect(rect);
}

void TEmberLogDetailedDialog::GetTabClientRect(RECT& rect) {
    // Besides giving the rectangle, this override fits the active page into it, so asking for the
    // rectangle also lays out the page.
    TEmberLogDialog::GetTabClientRect(rect);
    rect.left -= 3;
    rect.top -= 1;
    if (FActivePage == nullptr) return;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    MoveWindow(FActivePage, rect.left, rect.top, width, height, TRUE);
    // Positions are relative to the page. The top 30 pixels stay free for the header line, and 4
    // remain below: a page of 600 by 300 gets a content of 592 by 266, which ends at 296.
    MoveWindow(GetDlgItem(FActivePage, kPageContentId), rect.left + 3, 30, width - 8, height - 34, TRUE);
}

// Does the whole first arrangement itself, without calling the base class version.
void TEmberLogDetailedDialog::ArrangeControls() {
    const bool ownLook = UseOwnFrame();
    if (!ownLook) RemoveFlatStyle();
    LONG_PTR style = GetWindowLongPtrW(FDialog, GWL_STYLE) | WS_THICKFRAME | WS_MAXIMIZEBOX;
    if (!ownLook) style |= WS_SYSMENU;
    SetWindowLongPtrW(FDialog, GWL_STYLE, style);
    // Windows keeps the old frame measurements after a style change until SWP_FRAMECHANGED makes
    // it calculate them again. Size, place and z-order stay as they are.
    SetWindowPos(FDialog, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    SetItemText(FDialog, kMessageId, FormatAppName(Text(mtDialog_ErrorMsgCaption)));

    const TPlacement placement = LoadPlacement();
    FWindowState = static_cast<std::uint32_t>(placement.WindowState);
    const TWorkArea& r = placement.Rect;
    // A saved size larger than the screen is kept: the system would cut
    // the window to its largest tracking size.
    FPlacedSize = {r.Right - r.Left, r.Bottom - r.Top + FDialogHeight};
    // FPlacedSize has to be set before this call, because resizing can bring WM_GETMINMAXINFO,
    // which reads it. The loaded rectangle leaves out FDialogHeight: with a top of 100, a bottom
    // of 500 and an FDialogHeight of 60 the window becomes 460 high.
    SetBounds(RECT{r.Left, r.Top, r.Right, r.Bottom + FDialogHeight}, FWindowState);

    // SW_SHOWNA shows the tab control without activating it.
    ShowWindow(GetDlgItem(FDialog, kDetailedTabControlId), SW_SHOWNA);
    SetItemText(FDialog, kDetailsButtonId, u"<< " + Text(mtDialog_DetailsButtonCaption));
}

void TEmberLogDetailedDialog::ResizeControls(UINT sizeType, std::int32_t clientWidth, std::int32_t clientHeight) {
    TEmberLogDialog::ResizeControls(sizeType, clientWidth, clientHeight);
    const HWND message = GetDlgItem(FDialog, kMessageId);
    // The message grows with the window and keeps its distance from the right edge: at a client
    // width of FOriginalWidth it is FTextWidth wide, and 100 pixels more client width make it 100
    // wider.
    SetWindowPos(message, nullptr, 48, 8, clientWidth + FTextWidth - FOriginalWidth, 42,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(message, nullptr, TRUE);
    if (sizeType == SIZE_MAXIMIZED) {
        FWindowState = kStateMaximised;
    } else if (sizeType == SIZE_MINIMIZED) {
        FWindowState = kStateMinimised;
    } else {
        // The size is measured only in the normal state, so a maximised or minimised window leaves
        // the last normal size in FRealWidth and FRealHeight for SavePlacement.
        FWindowState = kStateNormal;
        RECT window{};
        GetWindowRect(FDialog, &window);
        FRealWidth = std::abs(window.right - window.left);
        FRealHeight = std::abs(window.bottom - window.top);
    }
}

TPlacement TEmberLogDetailedDialog::LoadPlacement() {
    RECT area{};
    GetForegroundWorkArea(area);
    // A missing setting is read as an empty text, which is no number, so Present becomes false.
    // "700" gives Present with the value 700. This keeps a stored 0 apart from a value that was
    // never stored.
    const auto read = [](std::u16string_view name) {
        TSavedValue value;
        value.Present = TryStrToInt(ReadConfigString(kPlacementSection, name, u""), value.Value);
        return value;
    };
    const TSavedPlacement saved{read(u"Width"), read(u"Height"), read(u"Left"), read(u"Top"), read(u"WindowsState")};
    // The namespace is needed here: the plain name would find this method, which hides the free
    // function.
    return errorreport::LoadPlacement(saved, {area.left, area.top, area.right, area.bottom}, FDialogHeight);
}

void TEmberLogDetailedDialog::SavePlacement() {
    // Uses the values gathered by WM_MOVE and ResizeControls instead of asking the window, which
    // may be maximised or minimised at this moment.
    const TRealPlacement real{FRealLeft, FRealTop, FRealWidth, FRealHeight, static_cast<std::int32_t>(FWindowState)};
    for (const TSavedItem& item : PlacementToSave(real, FDialogHeight)) SaveSetting(item.Name, item.Value);
}

// A value that cannot be stored is skipped: closing the dialog must not
// fail because of a setting.
void TEmberLogDetailedDialog::SaveSetting(std::u16string_view name, std::int32_t value) {
    try {
        WriteConfigInteger(kPlacementSection, name, value);
    } catch (const Exception& e) {
        DebugDumpString(u"Unable to save the setting " + std::u16string(kPlacementSection) + u"\\" +
                        std::u16string(name) + u": " + e.Message());
    }
}

INT_PTR TEmberLogDetailedDialog::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Handled before the base class sees the command, because here the button leads back to the
    // simpler dialog instead of opening the details.
    if (msg == WM_COMMAND && LOWORD(wParam) == kDetailsButtonId) {
        ResetAutoClose();
        std::u16string origin = GetOptions().GetNamedString(u"_DetailsFallbackClass");
        if (origin.empty()) origin = u"TEmberLogDialog";
        // The dialog does not open the other one itself. It names the class to use next in the
        // options, reports the send as not handled and closes; the caller acts on that answer.
        GetOptions().SetString(u"ExceptionDialogType", origin);
        FResponse.SendResult = kSendNotHandled;
        CloseDialog();
        return 1;
    }
    const INT_PTR answer = TEmberLogDialog::WndProc(msg, wParam, lParam);
    switch (msg) {
        case WM_MOVE: {
            WINDOWPLACEMENT placement{};
            placement.length = sizeof placement;
            GetWindowPlacement(FDialog, &placement);
            // The corner of a maximised window is not recorded, so the one from before maximising
            // is kept for the next start.
            if (placement.showCmd != SW_SHOWMAXIMIZED) {
                RECT window{};
                GetWindowRect(FDialog, &window);
                FRealLeft = window.left;
                FRealTop = window.top;
            }
            return answer;
        }
        case WM_GETMINMAXINFO: {
            auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
            // The base class has filled in its limits by now, and the upper ones are only ever
            // raised: with a limit of 1936 and a placed width of 2200 the result is 2200, with a
            // placed width of 700 it stays 1936.
            limits->ptMaxTrackSize.x = std::max(limits->ptMaxTrackSize.x, FPlacedSize.cx);
            limits->ptMaxTrackSize.y = std::max(limits->ptMaxTrackSize.y, FPlacedSize.cy);
            return 0;
        }
        case WM_NOTIFY: {
            ResetAutoClose();
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            // This notification comes after the selection has changed, so TCM_GETCURSEL already
            // gives the new tab.
            if (header != nullptr && header->code == static_cast<UINT>(TCN_SELCHANGE))
                ShowPage(static_cast<std::int32_t>(SendMessageW(header->hwndFrom, TCM_GETCURSEL, 0, 0)));
            return answer;
        }
        default:
            return answer;
    }
}

// ---- pages ----

template <std::int32_t Page>
INT_PTR CALLBACK TEmberLogDetailedDialog::StaticPageProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Only WM_INITDIALOG carries the object; it is kept in the window for later messages. Messages
    // that arrive earlier, such as WM_SETFONT, find null and get the default handling.
    if (msg == WM_INITDIALOG) SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
    auto* dialog = reinterpret_cast<TEmberLogDetailedDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (dialog == nullptr) return 0;
    // The first message with a known object makes this window the active page, so that the
    // InitDialog code can already use FActivePage while CreateDialogParamW is still running.
    if (dialog->FActivePage == nullptr) dialog->FActivePage = window;
    if (dialog->FActivePage != window) return 0;
    // An exception must not travel through the system's window code, so it is kept in the dialog
    // and the message counts as not handled.
    try {
        return dialog->DispatchPage(Page, msg, wParam, lParam);
    } catch (...) {
        dialog->KeepException(std::current_exception());
        return 0;
    }
}

INT_PTR TEmberLogDetailedDialog::DispatchPage(std::int32_t page, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (page) {
        case pgGeneral:
            return GeneralPageProc(msg, wParam, lParam);
        case pgCallStack:
            return CallStackPageProc(msg, wParam, lParam);
        case pgModules:
            return ModulesPageProc(msg, wParam, lParam);
        case pgProcesses:
            return ProcessesPageProc(msg, wParam, lParam);
        case pgAssembler:
            return AssemblerPageProc(msg, wParam, lParam);
        default:
            return CPUPageProc(msg, wParam, lParam);
    }
}

INT_PTR TEmberLogDetailedDialog::PageProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Activity puts off the automatic closing. The 0 leaves the message unhandled, so the page
    // procedures that call this first can still act on it.
    if (IsUserActivity(msg)) {
        ResetAutoClose();
        return 0;
    }
    switch (msg) {
        case WM_DRAWITEM:
            if (FListViewItems) FListViewItems->DrawList(lParam);
            return 1;
        case WM_CTLCOLORSTATIC:
            // Header texts get black letters without a background of their own, then share the
            // dialog's brush below. Returning 0 without the own look leaves the colours to the
            // system. The brush stays the property of FDialogBackBrush.
            SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(0, 0, 0));
            [[fallthrough]];
        case WM_CTLCOLORDLG:
            return UseOwnFrame() ? reinterpret_cast<INT_PTR>(FDialogBackBrush.get()) : 0;
        default:
            return 0;
    }
}

INT_PTR TEmberLogDetailedDialog::GeneralPageProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    const INT_PTR answer = PageProc(msg, wParam, lParam);
    // The answer to WM_INITDIALOG stays 0, which tells Windows not to move the keyboard focus into
    // the new page.
    if (msg == WM_INITDIALOG) InitTextPage(pgGeneral);
    return answer;
}

INT_PTR TEmberLogDetailedDialog::AssemblerPageProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    const INT_PTR answer = PageProc(msg, wParam, lParam);
    if (msg == WM_INITDIALOG) InitTextPage(pgAssembler);
    return answer;
}

INT_PTR TEmberLogDetailedDialog::CPUPageProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    const INT_PTR answer = PageProc(msg, wParam, lParam);
    if (msg == WM_INITDIALOG) InitTextPage(pgCPU);
    return answer;
}

INT_PTR TEmberLogDetailedDialog::CallStackPageProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    const INT_PTR answer = PageProc(msg, wParam, lParam);
    switch (msg) {
        case WM_INITDIALOG:
            InitListPage(pgCallStack);
            return answer;
        // The list still exists at this point, since a window gets WM_DESTROY before its children
        // are destroyed; its widths can be read only now.
        case WM_DESTROY:
            SaveColumnWidths(pgCallStack);
            return answer;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            return header != nullptr && header->idFrom == kPageContentId ? CallStackNotify(*header) : answer;
        }
        default:
            return answer;
    }
}

INT_PTR TEmberLogDetailedDialog::ModulesPageProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    const INT_PTR answer = PageProc(msg, wParam, lParam);
    if (msg == WM_INITDIALOG) InitListPage(pgModules);
    if (msg == WM_DESTROY) SaveColumnWidths(pgModules);
    return answer;
}

INT_PTR TEmberLogDetailedDialog::ProcessesPageProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    const INT_PTR answer = PageProc(msg, wParam, lParam);
    if (msg == WM_INITDIALOG) InitListPage(pgProcesses);
    if (msg == WM_DESTROY) SaveColumnWidths(pgProcesses);
    return answer;
}

std::u16string TEmberLogDetailedDialog::SectionText(std::int32_t page) {
    // Pages are destroyed and made again at each change of tab, so each text is built once and
    // kept. A page other than general or assembler counts as the CPU page.
    std::optional<std::u16string>& cached =
        page == pgGeneral ? FGeneralText : page == pgAssembler ? FAsmErrorText : FCPUErrorText;
    if (!cached) {
        cached = page == pgGeneral     ? FPageBuilder->CreateGeneralText()
                 : page == pgAssembler ? FPageBuilder->CreateAssemblerText()
                                       : FPageBuilder->CreateCPUText();
    }
    return *cached;
}

void TEmberLogDetailedDialog::InitTextPage(std::int32_t page) {
    const HWND content = GetDlgItem(FActivePage, kPageContentId);
    SetItemFont(FActivePage, kPageContentId, FFixedFont1.get());
    const std::u16string text = SectionText(page);
    const TRTFSettings settings = ScreenRTFSettings(FFixedFontName1, FFixedFontSize);
    const std::string rtf = page == pgGeneral     ? ReportTextToRTF(text, settings)
                            : page == pgAssembler ? AssemblerTextToRTF(text, settings)
                                                  : CPUTextToRTF(text, settings);
    LoadRichText(content, rtf);
    SetRichTextBackground(content, kWhite);
    SetItemText(FActivePage, kPageHeaderId, Text(kDetailedPages[static_cast<std::size_t>(page)].Header));
    SetItemFont(FActivePage, kPageHeaderId, FVariableFont.get());
}

void TEmberLogDetailedDialog::InitListPage(std::int32_t page) {
    const HWND list = GetDlgItem(FActivePage, kPageContentId);
    FListViewItems = std::make_unique<TListViewItems>(list);
    SendMessageW(FActivePage, WM_SETREDRAW, FALSE, 0);
    // The destructor turns drawing on again and repaints the page on every way out, including an
    // exception while the list is being filled.
    struct TRedrawAgain {
        HWND Page;
        ~TRedrawAgain() {
            SendMessageW(Page, WM_SETREDRAW, TRUE, 0);
            RedrawWindow(Page, nullptr, nullptr, RDW_FRAME | RDW_ALLCHILDREN | RDW_ERASE | RDW_INVALIDATE);
        }
    } redraw{FActivePage};

    SendMessageW(list, WM_SETFONT, reinterpret_cast<WPARAM>(FFixedFont2.get()), FALSE);
    SetItemText(FActivePage, kPageHeaderId, Text(kDetailedPages[static_cast<std::size_t>(page)].Header));
    SetItemFont(FActivePage, kPageHeaderId, FVariableFont.get());

    const auto columns = ListColumns(page);
    ColWidths.fill(0);
    for (std::size_t i = 0; i < columns.size() && i < ColWidths.size(); ++i) {
        std::int32_t saved = 0;
        const bool readable = TryStrToInt(ReadConfigString(kPlacementSection, columns[i].SavedName, u""), saved);
        // The flag tells an unreadable setting from a stored 0, as saved is 0 in both cases; the
        // default width is passed along to choose from.
        ColWidths[i] = ShownColumnWidth(saved, readable, columns[i].DefaultWidth);
    }
    const bool newColumns = IsWindowsVistaOrLater();  // major version above 5
    for (std::size_t i = 0; i < columns.size() && i < ColWidths.size(); ++i) {
        std::wstring caption = ToWide(Text(columns[i].Caption));
        LVCOLUMNW column{};
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        column.fmt = columns[i].Align == TColumnAlign::Right ? LVCFMT_RIGHT : LVCFMT_LEFT;
        column.cx = ColWidths[i];
        column.pszText = caption.data();
        column.iSubItem = static_cast<int>(i);
        // The minimum and default width fields of a column exist only from Windows Vista on, so
        // older systems are not asked to read them.
        if (newColumns) {
            column.mask |= LVCF_MINWIDTH | LVCF_DEFAULTWIDTH;
            column.cxMin = kMinColumnWidth;
            column.cxDefault = ColWidths[i];
        }
        SendMessageW(list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
    }
    SendMessageW(list, LVM_SETTEXTBKCOLOR, 0, kWhite);
    SendMessageW(list, LVM_SETBKCOLOR, 0, kWhite);
    SendMessageW(list, LVM_SETTEXTCOLOR, 0, RGB(0, 0, 0));
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);

    FillList(page, list);
    // Must follow FillList, since LVSCW_AUTOSIZE measures the rows that are present. The widths
    // found this way are also the ones stored when the page closes.
    if (GetOptions().GetBool(u"edoAutoSize"))
        for (std::size_t i = 0; i < columns.size(); ++i)
            SendMessageW(list, LVM_SETCOLUMNWIDTH, i, LVSCW_AUTOSIZE);
}

void TEmberLogDetailedDialog::FillList(std::int32_t page, HWND list) {
    switch (page) {
        case pgCallStack:
            CallStackToListView(CallStack(), GetOptions(),
                                [this](const std::array<std::u16string, 6>& cells, std::int32_t image,
                                       std::uint32_t flags, bool captionRow, std::u16string_view caption) {
                                    AddListRow({cells.begin(), cells.end()}, caption, captionRow, flags, image);
                                });
            // Acts as a press of the Down key, so the list's own keyboard handling moves the
            // selection once the rows are there.
            SendMessageW(list, WM_KEYDOWN, VK_DOWN, 0);
            return;
        case pgModules:
            FillModules();
            return;
        default:
            FillProcesses();
            return;
    }
}

void TEmberLogDetailedDialog::FillModules() {
    TEmberModulesList* modules = FExceptionInfo->Modules();
    if (modules == nullptr) return;
    for (std::int32_t i = 0; i < modules->Count(); ++i) {
        const TEmberModuleInfo* m = modules->GetItem(i);
        if (m == nullptr) continue;
        // The cells run from left to right, so their order must match the columns that ListColumns
        // gives for this page. The same holds for the process rows.
        AddListRow({PointerToHex(m->Handle), ExtractFileName(m->Name), m->Description, VersionToMask(m->Version),
                    IntToStrOrEmpty(m->Size), DateTimeToLogStr(m->LastModified), NormalizedFileDir(m->Name)},
                   u"", false, 0, ModuleImage(m->Name));
    }
}

void TEmberLogDetailedDialog::FillProcesses() {
    TEmberProcessesList& processes = FExceptionInfo->Processes();
    for (std::int32_t i = 0; i < processes.Count(); ++i) {
        const TEmberProcessInfo* p = processes.Item(i);
        if (p == nullptr) continue;
        // The last argument, 2, is the row picture of a program, which fits every process.
        AddListRow({Format(u"%d", static_cast<std::int64_t>(p->ProcessID)), ExtractFileName(p->Name), p->Description,
                    VersionToMask(p->Version), IntToStrOrEmpty(static_cast<std::uint32_t>(p->Memory)),
                    PriorityClassToStr(p->Priority), IntToStrOrUnknown(p->Threads),
                    NormalizedFileDir(p->Name)},  // the folder, as the report's section shows it
                   u"", false, 0, 2);
    }
}

void TEmberLogDetailedDialog::SaveColumnWidths(std::int32_t page) {
    const HWND list = GetDlgItem(FActivePage, kPageContentId);
    // Released before the list window goes; from here on PageProc finds no items and draws nothing
    // for WM_DRAWITEM.
    FListViewItems.reset();
    // Stored under the same names that InitListPage reads, so a width set by the user returns with
    // the next page of this kind.
    const auto columns = ListColumns(page);
    for (std::size_t i = 0; i < columns.size(); ++i)
        SaveSetting(columns[i].SavedName, static_cast<std::int32_t>(SendMessageW(list, LVM_GETCOLUMNWIDTH, i, 0)));
}

POINT TEmberLogDetailedDialog::ListCursor(HWND list) {
    POINT at{};
    GetCursorPos(&at);
    ScreenToClient(list, &at);
    return at;
}

INT_PTR TEmberLogDetailedDialog::CallStackNotify(const NMHDR& header) {
    ResetAutoClose();
    if (!FListViewItems) return 0;
    const HWND list = header.hwndFrom;
    // The row is taken from the selection, not from the notification. The search starts before the
    // first row and gives -1 when nothing is selected, and then neither click does anything.
    const int row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (header.code == static_cast<UINT>(NM_CLICK)) {
        if (row >= 0) FListViewItems->ClickOnItem(row, ListCursor(list), true);
        return 0;
    }
    if (header.code != static_cast<UINT>(NM_DBLCLK) || row < 0) return 0;
    // The place in the source is rebuilt from the texts shown, so these numbers depend on the
    // column order of the call stack page; column 1 is not needed.
    const std::u16string address = CellText(list, row, 0), unit = CellText(list, row, 2),
                         className = CellText(list, row, 3), procedure = CellText(list, row, 4),
                         line = CellText(list, row, 5);
    const TCallStackClick click = ParseCallStackClick({address, unit, className, procedure, line});
    if (click.GroupRow) {
        FListViewItems->ClickOnItem(row, ListCursor(list), false);
        return 0;
    }
    double date = 0;
    // The date stays 0 when no module contains the address, and is put back to 0 when the module's
    // date cannot be read. The source is opened in either case.
    if (const HMODULE module = FindModuleOfAddress(reinterpret_cast<const void*>(click.Address)))
        if (!GetModuleCompilationDate(module, false, date)) date = 0;
    OpenInIDE(click, date);
    return 0;
}

void TEmberLogDetailedDialog::OpenInIDE(const TCallStackClick& click, double compilationDate) {
    OpenFileInIDE(click.Line, click.Unit, click.Class, click.Procedure, click.Offset, compilationDate);
}

void EDialogWinAPIEmberLogDetailedStart() {
    // Only makes the class known to the registry; no window is created here.
    RegisterDialogClass(RegisteredDialogClass<TEmberLogDetailedDialog>());
}

}  // namespace tolvane::errorreport
