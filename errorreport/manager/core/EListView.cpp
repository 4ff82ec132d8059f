// Rows, levels, folding and the sign's hit test of the tree list view.
#include "EListView.h"

#include <algorithm>

namespace tolvane::errorreport {

namespace {

constexpr std::int32_t kMinIndent = 14;
constexpr std::size_t kMaxIndentBlanks = 64;

// Control characters below the blank count as blank too, so a cell holding only tabs or line
// breaks does not keep a row from being a separator.
bool IsBlank(char16_t c) { return c <= u' '; }

// Also true for a row without cells, which AddRow therefore treats as a separator as well.
bool AllBlank(const std::vector<std::u16string>& cells) {
    return std::all_of(cells.begin(), cells.end(),
                       [](const std::u16string& cell) { return std::all_of(cell.begin(), cell.end(), IsBlank); });
}

// Restores the list's drawing when a fold ends, also on failure.
class RedrawOff {
public:
    explicit RedrawOff(IListViewControl& control) : FControl(control) { FControl.SetRedraw(false); }
    ~RedrawOff() { FControl.SetRedraw(true); }
    RedrawOff(const RedrawOff&) = delete;
    RedrawOff& operator=(const RedrawOff&) = delete;

private:
    IListViewControl& FControl;
};

}  // namespace

std::u16string IndentSpaces(const std::function<std::int32_t(std::u16string_view)>& measure, std::int32_t& step) {
    std::u16string spaces;
    step = 0;
    // The whole string is measured again after each added blank: blanks of 4 pixels give 4, 8, 12
    // and 16, so the result is four blanks and a step of 16. The cap ends the loop when the
    // measure never reaches the minimum.
    while (step < kMinIndent && spaces.size() < kMaxIndentBlanks) {
        spaces.push_back(u' ');
        step = measure(spaces);
    }
    return spaces;
}

bool OnCaptionSign(const TListViewItemRec& row, std::int32_t step, TListPoint point) {
    // With a step of 16, a row that has a Parent carries its sign at X 18..28 instead of 2..12.
    const std::int32_t s = row.Parent == nullptr ? 0 : step;
    return point.X >= s + 2 && point.X <= s + 12 && point.Y >= 2 && point.Y <= 12;
}

std::uint32_t CaptionTextColour(std::uintptr_t param) {
    switch (param) {
        case 1: return 0x800000;  // dark blue
        case 3: return 0x000080;  // dark red
        default: return 0x606060;
    }
}

bool CaptionIndented(std::uintptr_t param) { return param == 0; }

TListViewRows::TListViewRows(IListViewControl& control, std::uintptr_t hList) : FControl(control), FhList(hList) {}

// Rows added earlier keep the prefix they got then, while ClickOnItem applies the new step to them
// too; so this belongs before the first AddRow.
void TListViewRows::SetIndent(std::u16string spaces, std::int32_t step) {
    FSpaces = std::move(spaces);
    FStep = step;
}

TListViewItemRec& TListViewRows::AddRow(const std::vector<std::u16string>& cells, std::u16string_view header,
                                         bool isParent, std::uintptr_t param, std::int32_t bmp) {
    auto row = std::make_unique<TListViewItemRec>();
    row->hList = FhList;
    row->Cols = cells;
    row->Bmp = bmp;
    row->IsParent = isParent;
    row->Empty = !isParent && AllBlank(cells);
    row->Param = param;
    row->Expanded = true;
    row->Visible = true;

    // FLevel counts the captions since the last separator. The first caption of a group and its
    // rows stay at the left; from the second caption on, that caption and the rows after it get
    // the prefix, until a separator sets the level back to 0.
    if (isParent) {
        ++FLevel;
    } else if (row->Empty) {
        FLevel = 0;
    }
    if (!row->Empty && FLevel >= 2) {
        if (!row->Cols.empty()) row->Cols[0].insert(0, FSpaces);
        row->WidthStep = 1;
    }
    row->Header = header;
    row->Parent = FLastParent;
    FLastParent = row->Empty ? nullptr : row.get();

    // The reference survives later growth of FRows, because the vector moves the owning pointers
    // and not the rows. The list-view items rely on the same stable address.
    TListViewItemRec& added = *row;
    FRows.push_back(std::move(row));
    InsertRow(added, FControl.ItemCount());
    return added;
}

void TListViewRows::InsertRow(TListViewItemRec& row, std::int32_t index) {
    if (row.HasItem()) FControl.InsertItem(index, row);
}

void TListViewRows::ClickOnItem(std::int32_t index, TListPoint point, bool onSign) {
    // The item's parameter is used only when it is one of this list's rows.
    TListViewItemRec* caption = FControl.ItemRow(index);
    auto at = std::find_if(FRows.begin(), FRows.end(), [&](const auto& row) { return row.get() == caption; });
    if (caption == nullptr || at == FRows.end() || !caption->IsParent) return;
    TListPoint origin;
    if (!FControl.ItemOrigin(index, origin)) origin = {};
    const TListPoint local{point.X - origin.X, point.Y - origin.Y};
    if (onSign && !OnCaptionSign(*caption, FStep, local)) return;

    caption->Expanded = !caption->Expanded;
    {
        RedrawOff redrawOff(FControl);
        // P is the list-view position for the next row of the group. It can't be derived from the
        // index in FRows, since folded rows and rows without cells have no item.
        std::int32_t p = index + 1;
        for (auto it = at + 1; it != FRows.end(); ++it) {
            TListViewItemRec& row = **it;
            if (row.Empty) break;
            const bool wasVisible = row.Visible;
            row.Visible = caption->Expanded;
            // Rows without cells never have an item: they take no position.
            if (!row.HasItem()) continue;
            if (row.Visible) {
                if (!wasVisible) InsertRow(row, p);
                ++p;
                // A nested caption that is itself folded shows only its own item; the rows below
                // it are still hidden and stay so.
                if (row.IsParent && !row.Expanded) break;
            } else if (wasVisible) {
                // P stays where it is, because the deletion moves the next item up to this
                // position.
                FControl.DeleteItem(p);
            }
        }
    }
    // Drawing is on again here, as the inner block has ended, so the caption can show its changed
    // sign.
    FControl.RedrawItem(index);
}

void TListViewRows::Delete(std::int32_t index) {
    if (index < 0 || index >= Count()) return;
    TListViewItemRec* gone = FRows[static_cast<std::size_t>(index)].get();
    // Otherwise the next AddRow would store a pointer to the freed row as its Parent.
    if (FLastParent == gone) FLastParent = nullptr;
    FRows.erase(FRows.begin() + index);
}

void TListViewRows::Clear() {
    FRows.clear();
    FLastParent = nullptr;
}

}  // namespace tolvane::errorreport
