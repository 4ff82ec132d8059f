/*
 * Turns saved settings and on-screen texts into plain values that a window can apply, keeping no
 * state between calls. TDetailedPageSet rests on Shows: tab lists, both index conversions and the
 * first page all ask it, so the tab numbering follows from one rule. LoadPlacement and
 * PlacementToSave are counterparts: the stored height excludes the bottom panel, so the same panel
 * height has to be given to both. ParseCallStackClick cuts the cells of one row into the parts of
 * a source position, and unusable input falls back to defaults instead of failing.
 */
#include "EDialogEmberLogDetailedLayout.h"

#include "ESysInfoTexts.h"
#include "NumberText.h"

namespace tolvane::errorreport {

namespace {

// The order matters beyond display: TCallStackCells is filled from columns 0, 2, 3, 4 and 5 by
// position, so moving a row here changes which text a double click parses.
constexpr TListColumn kCallStackColumns[] = {
    {mtCallStack_Address, TColumnAlign::Left, u"Col0", 89},
    {mtCallStack_Name, TColumnAlign::Left, u"Col1", 92},
    {mtCallStack_Unit, TColumnAlign::Left, u"Col2", 126},
    {mtCallStack_Class, TColumnAlign::Left, u"Col3", 126},
    {mtCallStack_Procedure, TColumnAlign::Left, u"Col4", 200},
    {mtCallStack_Line, TColumnAlign::Right, u"Col5", 61},
};

constexpr TListColumn kModuleColumns[] = {
    {mtModules_Handle, TColumnAlign::Left, u"ColMod0", 80},
    {mtModules_Name, TColumnAlign::Left, u"ColMod1", 96},
    {mtModules_Description, TColumnAlign::Left, u"ColMod2", 175},
    {mtModules_Version, TColumnAlign::Right, u"ColMod3", 50},
    {mtModules_Size, TColumnAlign::Right, u"ColMod4", 54},
    {mtModules_LastModified, TColumnAlign::Left, u"ColMod6", 80},
    {mtModules_Path, TColumnAlign::Left, u"ColMod5", 712},
};

constexpr TListColumn kProcessColumns[] = {
    {mtProcesses_ID, TColumnAlign::Left, u"ColPro0", 48},
    {mtProcesses_Name, TColumnAlign::Left, u"ColPro1", 134},
    {mtProcesses_Description, TColumnAlign::Left, u"ColPro2", 232},
    {mtProcesses_Version, TColumnAlign::Right, u"ColPro3", 56},
    {mtProcesses_Memory, TColumnAlign::Right, u"ColPro4", 57},
    {mtProcesses_Priority, TColumnAlign::Right, u"ColPro5", 47},
    {mtProcesses_Threads, TColumnAlign::Right, u"ColPro6", 52},
    {mtProcesses_Path, TColumnAlign::Left, u"ColPro7", 330},
};

constexpr std::int32_t kLargestSaved = 32767;
constexpr std::int32_t kSmallestSaved = -32768;

bool InRange(const TSavedValue& v) { return v.Present && v.Value >= kSmallestSaved && v.Value <= kLargestSaved; }

// Zero and negative sizes give the default although InRange accepts them, because they are valid
// only as positions.
std::int32_t Size(const TSavedValue& v, std::int32_t byDefault) {
    return InRange(v) && v.Value >= 1 ? v.Value : byDefault;
}

// At most 255 characters, as the list hands out a cell, then trimmed.
std::u16string Cell(std::u16string_view text) { return TrimmedText(text.substr(0, 255)); }

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Gives 0 when from is at or past the end, so a caller may pass the position after the last
// character.
std::size_t DigitRun(std::u16string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && IsDigit(text[end])) ++end;
    return end - from;
}

}  // namespace

bool TDetailedPageSet::Shows(std::int32_t page) const noexcept {
    switch (page) {
        case pgGeneral:
        case pgCallStack:
            return true;
        case pgModules:
        case pgProcesses:
            return ModulesAndProcesses;
        case pgAssembler:
        case pgCPU:
            return AssemblerAndCPU;
        // Unknown numbers are simply not shown, which lets FirstPage and TabOfPage take an
        // unchecked value.
        default:
            return false;
    }
}

std::vector<std::int32_t> TDetailedPageSet::Tabs() const {
    std::vector<std::int32_t> tabs;
    for (std::int32_t page = 0; page < kDetailedPageCount; ++page)
        if (Shows(page)) tabs.push_back(page);
    return tabs;
}

// The tab counter advances only on shown pages, since the && skips tab++ for the others. Without
// modules and processes, index 2 passes pages 0 and 1, skips 2 and 3 and gives page 4. A negative
// index matches nothing.
std::int32_t TDetailedPageSet::PageOfTab(std::int32_t index) const noexcept {
    for (std::int32_t page = 0, tab = 0; page < kDetailedPageCount; ++page)
        if (Shows(page) && tab++ == index) return page;
    return -1;
}

std::int32_t TDetailedPageSet::TabOfPage(std::int32_t page) const noexcept {
    if (!Shows(page)) return -1;
    std::int32_t tab = 0;
    for (std::int32_t p = 0; p < page; ++p)
        if (Shows(p)) ++tab;
    return tab;
}

std::int32_t TDetailedPageSet::FirstPage(std::int32_t foregroundTab) const noexcept {
    return Shows(foregroundTab) ? foregroundTab : pgGeneral;
}

std::span<const TListColumn> ListColumns(std::int32_t page) {
    switch (page) {
        case pgCallStack:
            return kCallStackColumns;
        case pgModules:
            return kModuleColumns;
        case pgProcesses:
            return kProcessColumns;
        default:
            return {};
    }
}

std::int32_t ShownColumnWidth(std::int32_t saved, bool readable, std::int32_t byDefault) noexcept {
    // Zero counts as usable and is then raised to the minimum of 10, while -5 gives the default.
    const std::int32_t width = readable && saved >= 0 && saved <= kLargestSaved ? saved : byDefault;
    return width < kMinColumnWidth ? kMinColumnWidth : width;
}

TPlacement LoadPlacement(const TSavedPlacement& saved, const TWorkArea& area, std::int32_t panelHeight) {
    const std::int32_t width = Size(saved.Width, kDefaultWidth);
    const std::int32_t height = Size(saved.Height, kDefaultHeight);
    const TWindowOrigin withPanel = CenteredOrigin(area, width, height + panelHeight);
    // Each axis falls back on its own: a saved Left is kept even when Top is missing and comes
    // from the centred origin.
    const std::int32_t left = InRange(saved.Left) ? saved.Left.Value : withPanel.X;
    const std::int32_t top = InRange(saved.Top) ? saved.Top.Value : withPanel.Y;
    const std::int32_t state = saved.WindowsState.Value;
    TPlacement placement;
    placement.WindowState = saved.WindowsState.Present &&
                                    (state == kStateNormal || state == kStateMaximised || state == kStateMinimised)
                                ? state
                                : kStateNormal;
    placement.Rect = {left, top, left + width, top + height};
    const TWorkArea& r = placement.Rect;
    // The test leaves the panel out. With a work area 0 to 1920 wide, a left of 1300 and a width
    // of 745 end at 2045, so both axes are centred anew, even if only one was outside.
    if (r.Left < area.Left || r.Top < area.Top || r.Right > area.Right || r.Bottom > area.Bottom) {
        const TWindowOrigin centred = CenteredOrigin(area, width, height);
        placement.Rect = {centred.X, centred.Y, centred.X + width, centred.Y + height};
    }
    return placement;
}

std::vector<TSavedItem> PlacementToSave(const TRealPlacement& real, std::int32_t panelHeight) {
    // A width of 0 means that no normal rectangle was recorded, so not even the show state is
    // written.
    if (real.Width == 0) return {};
    std::vector<TSavedItem> items;
    // In other states the rectangle is left out of the result. The panel is taken off the height:
    // 508 with a panel of 40 is stored as 468.
    if (real.WindowState == kStateNormal)
        items = {{u"Width", real.Width},
                 {u"Height", real.Height - panelHeight},
                 {u"Left", real.Left},
                 {u"Top", real.Top}};
    items.push_back({u"WindowsState", real.WindowState});
    return items;
}

TCallStackClick ParseCallStackClick(const TCallStackCells& cells) {
    TCallStackClick click;
    click.Unit = Cell(cells.Unit);
    // The unit decides alone: without it the other cells are not read and keep their defaults.
    if (click.Unit.empty()) {
        click.GroupRow = true;
        return click;
    }
    click.Class = Cell(cells.Class);
    click.Procedure = Cell(cells.Procedure);

    const std::u16string line = Cell(cells.Line);
    // For "123[4]" the line is "123" and the offset "4"; for "123[4" the bracket is not closed and
    // the offset stays "-1".
    click.Line = line.substr(0, DigitRun(line, 0));
    click.Offset = u"-1";
    const std::size_t bracket = line.find(u'[');
    if (bracket != std::u16string::npos) {
        const std::size_t run = DigitRun(line, bracket + 1);
        // The run counts only when something (normally "]") closes it.
        if (run > 0 && bracket + 1 + run < line.size()) click.Offset = line.substr(bracket + 1, run);
    }

    std::int64_t address = 0;
    // The "$" prefix marks the text as hexadecimal. Text that does not parse leaves the address at
    // 0.
    if (TryStrToInt64(u"$" + Cell(cells.Address), address)) click.Address = static_cast<std::uint64_t>(address);
    return click;
}

}  // namespace tolvane::errorreport
