// The list-view messages and the drawing of the tree list view.
#include "EListViewWin.h"

#include <algorithm>

#include "ELowLevelModules.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// DT_VCENTER works only together with DT_SINGLELINE, and DT_NOPREFIX keeps an ampersand in a text
// from being taken as an underline mark. Column alignment is added per cell in DrawItem.
constexpr UINT kTextFlags = DT_END_ELLIPSIS | DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER;
static_assert(kTextFlags == 0x8824);

// The order matters: a row's Bmp is the index into the bitmaps loaded from these names, so 0 is
// EL_DLL and 3 is EL_PAS.
constexpr const wchar_t* kImageNames[4] = {L"EL_DLL", L"EL_BPL", L"EL_VCL", L"EL_PAS"};

// Loads at the size stored in the resource (0, 0 without LR_DEFAULTSIZE). Nil when the resource is
// not found; DrawTransparentBitmap then draws nothing.
HBITMAP LoadModuleBitmap(const wchar_t* name) {
    return static_cast<HBITMAP>(LoadImageW(ThisModuleHandle(), name, IMAGE_BITMAP, 0, 0, 0));
}

// A memory DC with one object selected in it; both put back when it ends.
class TMemoryDC {
public:
    // On failure Get answers nil and the destructor has nothing to do, so the user must check Get
    // before drawing.
    TMemoryDC(HDC compatible, HGDIOBJ object) : FDC(CreateCompatibleDC(compatible)) {
        if (FDC != nullptr && object != nullptr) FOld = SelectObject(FDC, object);
    }
    ~TMemoryDC() {
        if (FDC == nullptr) return;
        // The old object goes back first: DeleteObject fails on a bitmap that is still selected in
        // a DC.
        if (FOld != nullptr) SelectObject(FDC, FOld);
        DeleteDC(FDC);
    }
    TMemoryDC(const TMemoryDC&) = delete;
    TMemoryDC& operator=(const TMemoryDC&) = delete;
    HDC Get() const noexcept { return FDC; }

private:
    HDC FDC;
    HGDIOBJ FOld = nullptr;
};

}  // namespace

// Draws Bitmap at x, y, leaving out each pixel that has the colour of its top-left one. It works
// with 1-bit masks and raster operations and uses Bitmap itself as scratch space, so the picture
// is saved first and put back at the end. When a bitmap or DC cannot be made, it returns before
// anything is drawn.
void DrawTransparentBitmap(HDC dc, HBITMAP bitmap, int x, int y, int width, int height) {
    if (dc == nullptr || bitmap == nullptr || width <= 0 || height <= 0) return;
    TGdiHandle<HBITMAP> back(CreateBitmap(width, height, 1, 1, nullptr));
    TGdiHandle<HBITMAP> object(CreateBitmap(width, height, 1, 1, nullptr));
    TGdiHandle<HBITMAP> mem(CreateCompatibleBitmap(dc, width, height));
    TGdiHandle<HBITMAP> save(CreateCompatibleBitmap(dc, width, height));
    if (!back || !object || !mem || !save) return;
    // Declared after the bitmap handles on purpose: the DCs end first and let go of the bitmaps,
    // which can then be deleted.
    TMemoryDC source(dc, bitmap), backDC(dc, back.get()), objectDC(dc, object.get()), memDC(dc, mem.get()),
        saveDC(dc, save.get());
    if (!source.Get() || !backDC.Get() || !objectDC.Get() || !memDC.Get() || !saveDC.Get()) return;

    BitBlt(saveDC.Get(), 0, 0, width, height, source.Get(), 0, 0, SRCCOPY);
    // The mask: 1 where the bitmap has the colour of its top-left pixel.
    const COLORREF transparent = GetPixel(source.Get(), 0, 0);
    // A blit from colour to monochrome sets a bit to 1 where the pixel equals the source DC's
    // background colour, and to 0 elsewhere. That comparison makes the mask.
    const COLORREF oldBack = SetBkColor(source.Get(), transparent);
    BitBlt(objectDC.Get(), 0, 0, width, height, source.Get(), 0, 0, SRCCOPY);
    // Must be put back before the SRCAND into this DC below: there the 1 bits of the inverted mask
    // expand to the DC's background colour, and only white leaves the picture's pixels unchanged.
    SetBkColor(source.Get(), oldBack);
    BitBlt(backDC.Get(), 0, 0, width, height, objectDC.Get(), 0, 0, NOTSRCCOPY);
    // The destination with the picture's shape cut out, the picture without
    // its transparent pixels painted into the hole, then the result back.
    BitBlt(memDC.Get(), 0, 0, width, height, dc, x, y, SRCCOPY);
    BitBlt(memDC.Get(), 0, 0, width, height, objectDC.Get(), 0, 0, SRCAND);
    BitBlt(source.Get(), 0, 0, width, height, backDC.Get(), 0, 0, SRCAND);
    // Each pixel is black in one of the two images, so OR joins them: a transparent pixel is
    // background OR 0, a picture pixel is 0 OR picture.
    BitBlt(memDC.Get(), 0, 0, width, height, source.Get(), 0, 0, SRCPAINT);
    BitBlt(dc, x, y, width, height, memDC.Get(), 0, 0, SRCCOPY);
    // The bitmap as it was.
    BitBlt(source.Get(), 0, 0, width, height, saveDC.Get(), 0, 0, SRCCOPY);
}

// Sets up what does not depend on the columns: the DC held until the destructor, the bitmaps, the
// image list and the brushes. Columns, indent and bold font wait for PrepareColumns, since the
// list may not have its columns yet.
TListViewItems::TListViewItems(HWND hList) : FhList(hList), FRows(*this, reinterpret_cast<std::uintptr_t>(hList)) {
    SendMessageW(FhList, CCM_SETUNICODEFORMAT, TRUE, 0);
    FListDC = GetDC(FhList);
    for (std::size_t i = 0; i < fBmp.size(); ++i) fBmp[i].reset(LoadModuleBitmap(kImageNames[i]));
    fPlus.reset(LoadModuleBitmap(L"EL_PLUS"));
    fMinus.reset(LoadModuleBitmap(L"EL_MINUS"));
    fImageList = ImageList_Create(16, 16, ILC_COLORDDB, 4, 4);
    if (fImageList != nullptr) {
        // Added in the order of fBmp, because InsertItem passes a row's Bmp as the image index
        // too.
        for (const auto& image : fBmp) ImageList_Add(fImageList, image.get(), nullptr);
        SendMessageW(FhList, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(fImageList));
    }
    BackgroundBrushSelected.reset(CreateSolidBrush(RGB(204, 218, 241)));
    BackgroundBrushUnselected.reset(CreateSolidBrush(RGB(255, 255, 255)));
    FrameBrushSelected.reset(CreateSolidBrush(RGB(49, 106, 197)));
    FrameBrushUnselected.reset(CreateSolidBrush(RGB(152, 181, 226)));
    BottomBrush.reset(CreateSolidBrush(RGB(123, 164, 224)));
    LineBrush.reset(CreateSolidBrush(RGB(206, 202, 194)));
}

TListViewItems::~TListViewItems() {
    FRows.Clear();
    if (fImageList != nullptr) {
        // The list view destroys its own small image list when it ends:
        // take ours back before destroying it.
        if (IsWindow(FhList) &&
            reinterpret_cast<HIMAGELIST>(SendMessageW(FhList, LVM_GETIMAGELIST, LVSIL_SMALL, 0)) == fImageList)
            SendMessageW(FhList, LVM_SETIMAGELIST, LVSIL_SMALL, 0);
        ImageList_Destroy(fImageList);
    }
    // Pairs with the GetDC of the constructor; DrawItem draws through this DC for the object's
    // whole life.
    if (FListDC != nullptr) ReleaseDC(FhList, FListDC);
}

// Reads the column count, alignments and font from the list view, so the columns must be inserted
// and the font set before. Later changes are seen only when it is called again.
void TListViewItems::PrepareColumns() {
    const HWND header = reinterpret_cast<HWND>(SendMessageW(FhList, LVM_GETHEADER, 0, 0));
    const int columns = header != nullptr ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
    // Columns beyond kMaxColumns are not drawn; the limit keeps the index into FColAlign in range.
    // Without a header the count is 0.
    FColCount = std::clamp(columns, 0, kMaxColumns);
    for (int i = 0; i < FColCount; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_FMT;
        // 0 is DT_LEFT, which also stands when the column cannot be read.
        int align = 0;
        if (SendMessageW(FhList, LVM_GETCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column))) {
            const int justify = column.fmt & LVCFMT_JUSTIFYMASK;
            if (justify == LVCFMT_RIGHT) align = DT_RIGHT;
            else if (justify == LVCFMT_CENTER) align = DT_CENTER;
        }
        FColAlign[static_cast<std::size_t>(i)] = align;
    }

    HFONT font = reinterpret_cast<HFONT>(SendMessageW(FhList, WM_GETFONT, 0, 0));
    // A nil answer to WM_GETFONT means that the control uses the system font.
    if (font == nullptr) font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    std::int32_t step = 0;
    std::u16string spaces;
    if (HDC screen = GetDC(nullptr)) {
        // Text widths depend on the selected font, so the list's own font is measured. Without a
        // screen DC the indent stays empty and the step 0.
        const HGDIOBJ old = SelectObject(screen, font);
        spaces = IndentSpaces(
            [&](std::u16string_view text) {
                SIZE size{};
                const std::wstring wide = ToWide(text);
                GetTextExtentPoint32W(screen, wide.c_str(), static_cast<int>(wide.size()), &size);
                return static_cast<std::int32_t>(size.cx);
            },
            step);
        SelectObject(screen, old);
        ReleaseDC(nullptr, screen);
    }
    FRows.SetIndent(std::move(spaces), step);

    LOGFONTW logFont{};
    if (GetObjectW(font, sizeof(logFont), &logFont) != 0) {
        // Captions use the list's font with only the weight changed.
        logFont.lfWeight = FW_BOLD;
        FFont.reset(CreateFontIndirectW(&logFont));
    }
}

void TListViewItems::AddRow(const std::vector<std::u16string>& cells, std::u16string_view header, bool isParent,
                            std::uintptr_t param, int bmp) {
    // FFont doubles as the mark that PrepareColumns has run, so the first row triggers it.
    if (!FFont) PrepareColumns();
    FRows.AddRow(cells, header, isParent, param, bmp);
}

void TListViewItems::ClickOnItem(int index, POINT point, bool onSign) {
    // Called from the dialog's message handlers: nothing may leave it.
    try {
        FRows.ClickOnItem(index, {point.x, point.y}, onSign);
    } catch (...) {
        // The group stays as far as it got; drawing is on again.
    }
}

void TListViewItems::BeginUpdate() { SendMessageW(FhList, WM_SETREDRAW, FALSE, 0); }

// Changes made while drawing was off left nothing to repaint, so the whole list is invalidated
// here; the painting itself comes with a later WM_PAINT. Begin and End keep no count: an inner
// EndUpdate already turns drawing on.
void TListViewItems::EndUpdate() {
    SendMessageW(FhList, WM_SETREDRAW, TRUE, 0);
    RedrawWindow(FhList, nullptr, nullptr, RDW_FRAME | RDW_ALLCHILDREN | RDW_ERASE | RDW_INVALIDATE);
}

// Checks an item's data before use: the value is only compared with the addresses of the rows held
// and is not dereferenced, so an unknown or stale one gives nil.
TListViewItemRec* TListViewItems::OwnRow(LPARAM param) {
    auto* row = reinterpret_cast<TListViewItemRec*>(param);
    for (std::int32_t i = 0; i < FRows.Count(); ++i)
        if (&FRows.Row(i) == row) return row;
    return nullptr;
}

BOOL TListViewItems::DrawList(LPARAM lParam) {
    // Called for WM_DRAWITEM: nothing may leave it.
    try {
        DrawItem(lParam);
    } catch (...) {
        // The item stays as far as it was drawn.
    }
    return TRUE;
}

void TListViewItems::DrawItem(LPARAM lParam) {
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
    if (item == nullptr || FListDC == nullptr) return;
    const HDC dc = FListDC;
    // Done once, at the first item drawn. The DC is kept between items, so the text colour and
    // font changed further down must be put back each time.
    if (!FInitDC) {
        SelectObject(dc, GetCurrentObject(item->hDC, OBJ_FONT));
        SelectObject(dc, GetCurrentObject(item->hDC, OBJ_PEN));
        SelectObject(dc, GetCurrentObject(item->hDC, OBJ_BRUSH));
        SelectPalette(dc, static_cast<HPALETTE>(GetCurrentObject(item->hDC, OBJ_PAL)), FALSE);
        SelectObject(dc, GetCurrentObject(item->hDC, OBJ_BITMAP));
        SetBkMode(dc, TRANSPARENT);
        FInitDC = true;
    }
    const TListViewItemRec* row = OwnRow(static_cast<LPARAM>(item->itemData));
    if (row == nullptr) return;
    const bool selected = (item->itemState & ODS_SELECTED) != 0;
    const bool focused = (item->itemState & ODS_FOCUS) != 0;
    RECT r = item->rcItem;
    // Indent in pixels: with a step of 12 and a WidthStep of 2 it is 24, and the background starts
    // 26 pixels from the item's left edge.
    const int step = FRows.Step() * row->WidthStep;

    RECT background = r;
    background.left = r.left + step + 2;
    FillRect(dc, &background, selected ? BackgroundBrushSelected.get() : BackgroundBrushUnselected.get());
    const COLORREF oldColour = SetTextColor(dc, RGB(0, 0, 0));

    if (row->IsParent) {
        const COLORREF colour = CaptionTextColour(row->Param);
        if (CaptionIndented(row->Param)) r.left += FRows.Step();
        const RECT bottom{r.left + 2, r.bottom - 2, r.right, r.bottom};
        FillRect(dc, &bottom, BottomBrush.get());
        const HGDIOBJ oldFont = SelectObject(dc, FFont.get());
        SetTextColor(dc, colour);
        // The 13-pixel plus or minus sign starts at left + 1 and ends before left + 14, so the
        // caption at left + 15 clears it.
        RECT text{r.left + 15, r.top - 1, r.right, r.bottom};
        const std::wstring header = ToWide(row->Header);
        DrawTextW(dc, header.c_str(), static_cast<int>(header.size()), &text, kTextFlags);
        SelectObject(dc, oldFont);
        DrawTransparentBitmap(dc, row->Expanded ? fMinus.get() : fPlus.get(), r.left + 1, r.top + 1, 13, 13);
    } else {
        if (row->Bmp >= 0 && row->Bmp < static_cast<int>(fBmp.size()))
            DrawTransparentBitmap(dc, fBmp[static_cast<std::size_t>(row->Bmp)].get(), r.left + step + 2, r.top, 16, 16);
        int x = r.left;
        for (int i = 0; i < FColCount; ++i) {
            const int width = static_cast<int>(SendMessageW(FhList, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(i), 0));
            // With left 0 and widths 100 and 80, the first cell is 20 to 98 and the second 106 to
            // 174. The first starts further right to leave room for the 16-pixel image.
            RECT cell{x + (i == 0 ? 20 : 6), r.top, x + width - 6 + (i == 0 ? 4 : 0), r.bottom};
            x += width;
            if (!row->Empty) {
                const RECT line{r.left + step + 2, r.bottom - 1, r.right, r.bottom};
                FillRect(dc, &line, LineBrush.get());
            }
            // A row may have fewer cells than there are columns; the rest stay blank.
            if (static_cast<std::size_t>(i) < row->Cols.size()) {
                const std::wstring text = ToWide(row->Cols[static_cast<std::size_t>(i)]);
                DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &cell,
                          static_cast<UINT>(FColAlign[static_cast<std::size_t>(i)]) | kTextFlags);
            }
        }
    }
    SetTextColor(dc, oldColour);
    if (focused)
        FrameRect(dc, &background,
                  selected && GetFocus() == FhList ? FrameBrushSelected.get() : FrameBrushUnselected.get());
}

std::int32_t TListViewItems::ItemCount() {
    return static_cast<std::int32_t>(SendMessageW(FhList, LVM_GETITEMCOUNT, 0, 0));
}

// Row's address becomes the item's data, which DrawItem and ItemRow read back, so the row must not
// move or be freed while the item exists. A row without cells raises at at(0), before the list is
// touched.
void TListViewItems::InsertItem(std::int32_t index, TListViewItemRec& row) {
    std::wstring first = ToWide(row.Cols.at(0));
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
    item.iItem = index;
    item.pszText = first.data();
    item.iImage = row.Bmp;
    item.lParam = reinterpret_cast<LPARAM>(&row);
    // The control answers where the item really went, which can differ from index (past the end,
    // it is appended); the other cells must go to that place.
    const auto at = static_cast<WPARAM>(SendMessageW(FhList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    for (std::size_t i = 1; i < row.Cols.size(); ++i) {
        std::wstring text = ToWide(row.Cols[i]);
        LVITEMW sub{};
        sub.iSubItem = static_cast<int>(i);
        sub.pszText = text.data();
        SendMessageW(FhList, LVM_SETITEMTEXTW, at, reinterpret_cast<LPARAM>(&sub));
    }
}

void TListViewItems::DeleteItem(std::int32_t index) { SendMessageW(FhList, LVM_DELETEITEM, static_cast<WPARAM>(index), 0); }

// Nil when there is no such item. The pointer is returned as stored, without the check that OwnRow
// makes.
TListViewItemRec* TListViewItems::ItemRow(std::int32_t index) {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    if (!SendMessageW(FhList, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return nullptr;
    return reinterpret_cast<TListViewItemRec*>(item.lParam);
}

bool TListViewItems::ItemOrigin(std::int32_t index, TListPoint& origin) {
    RECT r{};
    // LVM_GETITEMRECT takes the wanted part of the item in left and then overwrites the rectangle.
    // On failure origin is left unchanged.
    r.left = LVIR_BOUNDS;
    if (!SendMessageW(FhList, LVM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r))) return false;
    origin = {r.left, r.top};
    return true;
}

void TListViewItems::SetRedraw(bool on) { SendMessageW(FhList, WM_SETREDRAW, on ? TRUE : FALSE, 0); }

// First and last are the same index, so one item is invalidated; it is drawn at a later WM_PAINT.
void TListViewItems::RedrawItem(std::int32_t index) {
    SendMessageW(FhList, LVM_REDRAWITEMS, static_cast<WPARAM>(index), static_cast<LPARAM>(index));
}

}  // namespace tolvane::errorreport
