// The owner-drawn tree list view of the detailed report dialog (unit
// EListView): TListViewItems keeps the rows of a SysListView32 made with
// LVS_REPORT | LVS_OWNERDRAWFIXED, gives them list-view items (through the
// platform-free rows of EListView.h), folds caption rows on a click and
// draws every item when the list's parent hands on WM_DRAWITEM. The
// dialogs' pictures are drawn with DrawTransparentBitmap.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "EListView.h"

namespace tolvane::errorreport {

struct TGdiDeleter {
    void operator()(void* object) const noexcept { DeleteObject(static_cast<HGDIOBJ>(object)); }
};
template <class H>
using TGdiHandle = std::unique_ptr<std::remove_pointer_t<H>, TGdiDeleter>;

// Draws Width x Height of Bitmap at (X, Y) of DC; the colour of the
// bitmap's top-left pixel is left out (the destination shows through).
void DrawTransparentBitmap(HDC dc, HBITMAP bitmap, int x, int y, int width, int height);

class TListViewItems final : private IListViewControl {
public:
    static constexpr int kMaxColumns = 16;

    // Loads the pictures of the module that holds this code.
    explicit TListViewItems(HWND hList);
    ~TListViewItems() override;
    TListViewItems(const TListViewItems&) = delete;
    TListViewItems& operator=(const TListViewItems&) = delete;

    void AddRow(const std::vector<std::u16string>& cells, std::u16string_view header, bool isParent,
                std::uintptr_t param, int bmp);
    // Point is relative to the list's client area.
    void ClickOnItem(int index, POINT point, bool onSign);
    // Draws the item of a DRAWITEMSTRUCT (the lParam of WM_DRAWITEM); TRUE.
    BOOL DrawList(LPARAM lParam);
    void Delete(int index) { FRows.Delete(index); }
    void Clear() { FRows.Clear(); }
    void BeginUpdate();
    void EndUpdate();

    HWND Handle() const noexcept { return FhList; }
    TListViewRows& Rows() noexcept { return FRows; }
    int ColumnCount() const noexcept { return FColCount; }
    int ColumnAlign(int column) const noexcept { return FColAlign[static_cast<std::size_t>(column)]; }
    HFONT BoldFont() const noexcept { return FFont.get(); }

private:
    void PrepareColumns();
    void DrawItem(LPARAM lParam);
    TListViewItemRec* OwnRow(LPARAM param);

    std::int32_t ItemCount() override;
    void InsertItem(std::int32_t index, TListViewItemRec& row) override;
    void DeleteItem(std::int32_t index) override;
    TListViewItemRec* ItemRow(std::int32_t index) override;
    bool ItemOrigin(std::int32_t index, TListPoint& origin) override;
    void SetRedraw(bool on) override;
    void RedrawItem(std::int32_t index) override;

    HWND FhList;
    HDC FListDC = nullptr;
    TGdiHandle<HBRUSH> BackgroundBrushSelected, BackgroundBrushUnselected, FrameBrushSelected, FrameBrushUnselected,
        BottomBrush, LineBrush;
    TGdiHandle<HFONT> FFont;
    bool FInitDC = false;
    std::array<TGdiHandle<HBITMAP>, 4> fBmp;
    TGdiHandle<HBITMAP> fPlus, fMinus;
    HIMAGELIST fImageList = nullptr;
    std::array<int, kMaxColumns> FColAlign{};
    int FColCount = 0;
    TListViewRows FRows;
};

}  // namespace tolvane::errorreport
