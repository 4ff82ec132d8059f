// The detailed report dialog's decisions (unit EDialogWinAPIEmberLogDetailed,
// platform-free part): which pages its tabs show, the columns of its three
// lists with their saved widths, where the window goes from its saved
// placement and what it saves on closing, and what a double click on a
// call-stack row asks of the development environment. The window
// (TEmberLogDetailedDialog, win/EDialogWinAPIEmberLogDetailed.h) reads the
// settings store and the controls and applies the results.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "EMonitors.h"
#include "ETypesMessages.h"

namespace tolvane::errorreport {

// Pages in their fixed order (the values of the ForegroundTab option).
enum TDetailedPage : std::int32_t { pgGeneral, pgCallStack, pgModules, pgProcesses, pgAssembler, pgCPU };
inline constexpr std::int32_t kDetailedPageCount = 6;

enum class TDetailedPageKind : std::uint8_t { Text, List };

struct TDetailedPageInfo {
    TMessageType Caption;          // the tab's text
    TMessageType Header;           // the page's header line (control 102)
    std::u16string_view Template;  // the page's dialog template
    TDetailedPageKind Kind;
};

inline constexpr std::array<TDetailedPageInfo, kDetailedPageCount> kDetailedPages{{
    {mtDialog_GeneralCaption, mtDialog_GeneralHeader, u"EL_TAB_GENERAL", TDetailedPageKind::Text},
    {mtDialog_CallStackCaption, mtDialog_CallStackHeader, u"EL_TAB_CALLSTACK", TDetailedPageKind::List},
    {mtDialog_ModulesCaption, mtDialog_ModulesHeader, u"EL_TAB_MODULESLIST", TDetailedPageKind::List},
    {mtDialog_ProcessesCaption, mtDialog_ProcessesHeader, u"EL_TAB_PROCESSESLIST", TDetailedPageKind::List},
    {mtDialog_AsmCaption, mtDialog_AsmHeader, u"EL_TAB_ASSEMBLER", TDetailedPageKind::Text},
    {mtDialog_CPUCaption, mtDialog_CPUHeader, u"EL_TAB_CPU", TDetailedPageKind::Text},
}};

// The controls of a page: its header line and its content.
inline constexpr int kPageHeaderId = 102;
inline constexpr int kPageContentId = 103;

// Which of the optional page pairs the report holds.
struct TDetailedPageSet {
    bool ModulesAndProcesses = true;
    bool AssemblerAndCPU = true;
    bool Shows(std::int32_t page) const noexcept;
    // The tabs in order, each the page it shows.
    std::vector<std::int32_t> Tabs() const;
    // The page of tab Index; -1 for no such tab.
    std::int32_t PageOfTab(std::int32_t index) const noexcept;
    // The tab that shows Page; -1 when the page has no tab.
    std::int32_t TabOfPage(std::int32_t page) const noexcept;
    // The page shown first for a ForegroundTab value (a page without a tab,
    // or a value out of range, gives the general page).
    std::int32_t FirstPage(std::int32_t foregroundTab) const noexcept;
};

// ---- list columns ----

enum class TColumnAlign : std::uint8_t { Left, Right };

struct TListColumn {
    TMessageType Caption;
    TColumnAlign Align;
    std::u16string_view SavedName;  // the "Coordinates" value of its width
    std::int32_t DefaultWidth;
};

// Display order. The modules list shows Modified before Path and keeps
// their widths under each other's names ("ColMod6" and "ColMod5").
std::span<const TListColumn> ListColumns(std::int32_t page);

// Widths below this are shown (and kept) as this.
inline constexpr std::int32_t kMinColumnWidth = 10;
// A saved width as shown: an unusable value gives the default, a narrow
// one the minimum.
std::int32_t ShownColumnWidth(std::int32_t saved, bool readable, std::int32_t byDefault) noexcept;

// ---- placement ----

inline constexpr std::u16string_view kPlacementSection = u"Coordinates";

// Show states of the saved "WindowsState".
inline constexpr std::int32_t kStateNormal = 1;
inline constexpr std::int32_t kStateMaximised = 3;
inline constexpr std::int32_t kStateMinimised = 6;

// A saved value as read: Present is false when it is missing or not a
// number.
struct TSavedValue {
    bool Present = false;
    std::int32_t Value = 0;
};

// The saved values the placement starts from.
struct TSavedPlacement {
    TSavedValue Width, Height, Left, Top, WindowsState;
};

struct TPlacement {
    TWorkArea Rect;  // the window without the bottom panel
    std::int32_t WindowState = kStateNormal;
    bool operator==(const TPlacement&) const = default;
};

inline constexpr std::int32_t kDefaultWidth = 745;
inline constexpr std::int32_t kDefaultHeight = 468;

// The window's rectangle in Area: the saved size (745 x 468 when missing or
// unusable) at the saved position, or centred when a position is missing
// (the panel's height then counted below the window) or when the rectangle
// leaves the work area (centred without the panel; never shrunk). Values
// outside -32768..32767, sizes below 1 and unknown show states read as
// their defaults.
TPlacement LoadPlacement(const TSavedPlacement& saved, const TWorkArea& area, std::int32_t panelHeight);

// The last normal window rectangle and the show state on closing.
struct TRealPlacement {
    std::int32_t Left = 0, Top = 0, Width = 0, Height = 0;
    std::int32_t WindowState = kStateNormal;
};

struct TSavedItem {
    std::u16string_view Name;
    std::int32_t Value;
    bool operator==(const TSavedItem&) const = default;
};

// What closing writes: nothing before the window had a normal size; the
// rectangle (height without the panel) only in the normal state; the show
// state always.
std::vector<TSavedItem> PlacementToSave(const TRealPlacement& real, std::int32_t panelHeight);

// ---- double click on a call-stack row ----

// The texts of the selected row's columns 0 (address), 2 (unit), 3 (class),
// 4 (procedure) and 5 (line).
struct TCallStackCells {
    std::u16string_view Address, Unit, Class, Procedure, Line;
};

struct TCallStackClick {
    bool GroupRow = false;  // no unit: a caption row (folds) or nothing
    std::u16string Line;    // the leading digits of the line column
    std::u16string Offset;  // the digits in "[...]" after the line, else "-1"
    std::uint64_t Address = 0;
    std::u16string Unit, Class, Procedure;
    bool operator==(const TCallStackClick&) const = default;
};

// Each cell is taken as the list gives at most 255 characters of it, trimmed.
TCallStackClick ParseCallStackClick(const TCallStackCells& cells);

}  // namespace tolvane::errorreport
