/*
 * Tracks which parts of a buffer need repainting in a grid of tiles 32 pixels wide and high, each
 * holding one packed rectangle of touched pixels. Drawn areas are marked into grids, grids are
 * joined, and TilesToRects turns the result into rectangles. The optimizer keeps one grid per
 * layer with its last measured area; when a layer changes, PerformOptimization measures it again
 * and invalidates both old and new areas. Repaint times then steer how coarsely tiles are rounded.
 * Sizing a grid calls FillDwords, so Raster_LowLevel_Start must have run before.
 */
#include "Raster_MicroTiles.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "Raster_Bindings.h"
#include "Raster_DrawingEx.h"
#include "Raster_LowLevel.h"
#include "Raster_MmxAccess.h"

namespace tolvane::raster {

namespace {

constexpr int FID_UNITEMICROTILE = 0;
constexpr int FID_UNITEMICROTILES = 1;
TFunctionRegistry* gRegistry = nullptr;

// Milliseconds, the unit of FTimeDelta and FNextCheck, from a clock that changes of the system
// time do not move.
std::int64_t SteadyTicks() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool UsedTilesEmpty(const TMicroTiles& t) {
    return t.BoundsUsedTiles.Right < t.BoundsUsedTiles.Left || t.BoundsUsedTiles.Bottom < t.BoundsUsedTiles.Top;
}

// Inverted bounds stand for an empty grid and suit GrowUsedTiles: the first minimum and maximum
// replace them with exactly the area that was marked.
void EmptyUsedTiles(TMicroTiles& t) { t.BoundsUsedTiles = {t.Columns, t.Rows, 0, 0}; }

// The bounds are inclusive and may reach column Columns and row Rows. Whoever writes tiles must
// grow them, as resetting, joining and conversion visit nothing outside.
void GrowUsedTiles(TMicroTiles& t, std::int32_t l, std::int32_t tp, std::int32_t r, std::int32_t b) {
    TRect& u = t.BoundsUsedTiles;
    u.Left = std::min(u.Left, l);
    u.Top = std::min(u.Top, tp);
    u.Right = std::max(u.Right, r);
    u.Bottom = std::max(u.Bottom, b);
}

// Rows are Columns slots apart, so with 4 columns, column 4 of row 0 and column 0 of row 1 are
// both slot 4. Only the slot number is checked, and callers must keep col within the row
// themselves.
TMicroTile* TileAt(TMicroTiles& t, std::int32_t col, std::int32_t row) {
    const std::int64_t index = static_cast<std::int64_t>(row) * t.Columns + col;
    if (index < 0 || index >= t.Count) return nullptr;
    return &t.Tiles[static_cast<std::size_t>(index)];
}

}  // namespace

// ---- tile routines ----

void UniteMicroTile_Pas(TMicroTile& d, TMicroTile s) {
    if (d == FullMicroTile || s == 0 || MicroTileCoversNothing(s)) return;
    // An empty d must be replaced, not merged: its zero corner would win each minimum and stretch
    // a tile of 8, 8, 16, 16 to start at 0, 0.
    if (d == 0 || s == FullMicroTile) {
        d = s;
        return;
    }
    d = MakeMicroTile(std::min(MicroTileLeft(d), MicroTileLeft(s)), std::min(MicroTileTop(d), MicroTileTop(s)),
                      std::max(MicroTileRight(d), MicroTileRight(s)), std::max(MicroTileBottom(d), MicroTileBottom(s)));
}

void UniteMicroTiles_Pas(TMicroTile* d, const TMicroTile* s, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) UniteMicroTile_Pas(d[i], s[i]);
}

#if defined(RASTER_HAS_MMX_FORMS)
namespace {
// Left and Top from the byte minimum, Right and Bottom from the maximum.
RASTER_EMMX inline __m64 MinMaxTiles(__m64 d, __m64 s) {
    const __m64 corners = _mm_set1_pi32(static_cast<int>(0xFFFF0000u));
    return _mm_or_si64(_mm_and_si64(_mm_min_pu8(d, s), corners), _mm_andnot_si64(corners, _mm_max_pu8(d, s)));
}
}  // namespace

RASTER_EMMX void UniteMicroTile_EMMX(TMicroTile& d, TMicroTile s) {
    // These cases leave before an MMX register is touched, so they need no _mm_empty.
    if (d == FullMicroTile || s == 0 || MicroTileCoversNothing(s)) return;
    if (d == 0 || s == FullMicroTile) {
        d = s;
        return;
    }
    d = mmx::StoreOne(MinMaxTiles(mmx::LoadOne(d), mmx::LoadOne(s)));
    _mm_empty();
}

// Two tiles per register; the rule's cases become masks.
RASTER_EMMX void UniteMicroTiles_EMMX(TMicroTile* d, const TMicroTile* s, std::int32_t count) {
    const __m64 zero = _mm_setzero_si64();
    const __m64 full = _mm_set1_pi32(static_cast<int>(FullMicroTile));
    const __m64 lowWords = _mm_set1_pi32(0x0000FFFF);
    std::int32_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m64 dv = mmx::LoadPair(d + i), sv = mmx::LoadPair(s + i);
        // Right xor Left and Bottom xor Top: a zero byte means S covers nothing.
        const __m64 sides = _mm_xor_si64(sv, _mm_srli_pi32(sv, 16));
        // The upper half of sides is just Left and Top of S unchanged, so it is masked away and
        // only the two real comparisons count.
        const __m64 equalSides = _mm_and_si64(_mm_cmpeq_pi8(sides, zero), lowWords);
        // Keep is set where D is full or S covers nothing. The inner xor with all ones inverts the
        // comparison, giving ones where at least one pair of sides is equal; an S of 0 falls under
        // this as well.
        const __m64 keep = _mm_or_si64(_mm_cmpeq_pi32(dv, full), _mm_xor_si64(_mm_cmpeq_pi32(equalSides, zero),
                                                                               _mm_cmpeq_pi32(zero, zero)));
        const __m64 take = _mm_or_si64(_mm_cmpeq_pi32(dv, zero), _mm_cmpeq_pi32(sv, full));
        const __m64 united = _mm_or_si64(_mm_and_si64(take, sv), _mm_andnot_si64(take, MinMaxTiles(dv, sv)));
        // Keep is applied last and so overrides take, just as the first return does in the
        // single-tile form.
        mmx::StorePair(d + i, _mm_or_si64(_mm_and_si64(keep, dv), _mm_andnot_si64(keep, united)));
    }
    // An odd last tile takes the plain form, since a pair load would read beyond the run.
    if (i < count) UniteMicroTile_Pas(d[i], s[i]);
    _mm_empty();
}
#endif

// Both pointers start at the plain forms, so uniting tiles works even before
// Raster_MicroTiles_Start.
TUniteMicroTileProc* UniteMicroTile = UniteMicroTile_Pas;
TUniteMicroTilesProc* UniteMicroTiles = UniteMicroTiles_Pas;

void ResizeMicroTiles(TMicroTiles& tiles, const TRect& rect) {
    tiles.BoundsRect = rect;
    tiles.Columns = static_cast<std::int32_t>(static_cast<std::uint32_t>(rect.Right - rect.Left) >> MICROTILE_SHIFT) + 1;
    tiles.Rows = static_cast<std::int32_t>(static_cast<std::uint32_t>(rect.Bottom - rect.Top) >> MICROTILE_SHIFT) + 1;
    // One spare column and row give marks on the far border a slot. A rectangle of 100 by 50 has 4
    // columns and 2 rows, hence 5 * 3 = 15 slots.
    tiles.Count = (tiles.Columns + 1) * (tiles.Rows + 1);
    tiles.Tiles.assign(static_cast<std::size_t>(tiles.Count), 0);
    ResetMicroTiles(tiles, 0);
}

// The used bounds end up empty whatever value is written, so a caller that fills with a non-zero
// tile must set them itself, as Reset does.
void ResetMicroTiles(TMicroTiles& tiles, TMicroTile value) {
    EmptyUsedTiles(tiles);
    if (tiles.Count > 0) FillDwords(tiles.Tiles.data(), tiles.Count, value);
}

// Costs only as much as the used area, relying on all marked tiles lying inside the used bounds.
void ResetUsedMicroTiles(TMicroTiles& tiles, TMicroTile value) {
    if (tiles.Count > 0 && !UsedTilesEmpty(tiles)) {
        const TRect& u = tiles.BoundsUsedTiles;
        for (std::int32_t row = u.Top; row <= u.Bottom; ++row) {
            TMicroTile* first = TileAt(tiles, u.Left, row);
            if (!first) continue;
            const std::int64_t start = first - tiles.Tiles.data();
            // The run is cut at the end of the array, which a used area in the spare row could
            // otherwise pass.
            const std::int32_t n =
                static_cast<std::int32_t>(std::min<std::int64_t>(u.Right - u.Left + 1, tiles.Count - start));
            FillDwords(first, n, value);
        }
    }
    // Done last, because u refers to these same bounds.
    EmptyUsedTiles(tiles);
}

void DuplicateMicroTiles(TMicroTiles& dst, const TMicroTiles& src) {
    // Clears dst while its old Columns still locate its tiles. Slots kept by the resize are then
    // zero, and only the used tiles of src need copying. The two must be different records, or src
    // would be wiped first.
    if (dst.Count > 0) ResetUsedMicroTiles(dst, 0);
    dst.BoundsRect = src.BoundsRect;
    dst.Columns = src.Columns;
    dst.Rows = src.Rows;
    dst.BoundsUsedTiles = src.BoundsUsedTiles;
    dst.Tiles.resize(static_cast<std::size_t>(src.Count), 0);
    dst.Count = src.Count;
    if (src.Count == 0 || UsedTilesEmpty(src)) return;
    const TRect& u = src.BoundsUsedTiles;
    for (std::int32_t row = u.Top; row <= u.Bottom; ++row)
        for (std::int32_t col = u.Left; col <= u.Right; ++col) {
            const std::int64_t i = static_cast<std::int64_t>(row) * src.Columns + col;
            if (i >= 0 && i < src.Count) dst.Tiles[static_cast<std::size_t>(i)] = src.Tiles[static_cast<std::size_t>(i)];
        }
}

void MarkRectTiles(TMicroTiles& tiles, TRect rect, bool roundToWholeTiles) {
    if (tiles.Count == 0) return;
    // Swapped before clamping, so that an inverted rectangle is not mistaken for one outside the
    // grid by the test below.
    if (rect.Right < rect.Left) std::swap(rect.Left, rect.Right);
    if (rect.Bottom < rect.Top) std::swap(rect.Top, rect.Bottom);
    rect.Left = std::max(rect.Left, 0);
    rect.Top = std::max(rect.Top, 0);
    rect.Right = std::min(rect.Right, tiles.Columns * MICROTILE_SIZE);
    rect.Bottom = std::min(rect.Bottom, tiles.Rows * MICROTILE_SIZE);
    // A rectangle wholly outside ends here: from -20 to -5, Left becomes 0 while Right stays -5.
    if (rect.Right < rect.Left || rect.Bottom < rect.Top) return;

    const std::int32_t tl = rect.Left >> MICROTILE_SHIFT, tt = rect.Top >> MICROTILE_SHIFT;
    const std::int32_t tr = rect.Right >> MICROTILE_SHIFT, tb = rect.Bottom >> MICROTILE_SHIFT;
    // Offsets inside the first and last tiles. For Left 10 and Right 70, column 0 gets 10..32,
    // column 1 gets 0..32 and column 2 gets 0..6.
    const std::uint32_t l = rect.Left & 31, t = rect.Top & 31, r = rect.Right & 31, b = rect.Bottom & 31;

    for (std::int32_t row = tt; row <= tb; ++row) {
        const std::uint32_t top = row == tt ? t : 0;
        const std::uint32_t bottom = row == tb ? b : 32;
        // Column Columns (an edge on the grid's last border) owns no pixels:
        // its slot is the first tile of the next row, which stays untouched.
        for (std::int32_t col = tl; col <= std::min(tr, tiles.Columns - 1); ++col) {
            TMicroTile* tile = TileAt(tiles, col, row);
            if (!tile) continue;
            if (roundToWholeTiles) {
                *tile = FullMicroTile;
                continue;
            }
            const std::uint32_t left = col == tl ? l : 0;
            const std::uint32_t right = col == tr ? r : 32;
            // A right edge on a tile border, such as 64, makes column 2 a tile from 0 to 0, which
            // uniting ignores because it covers nothing.
            UniteMicroTile(*tile, MakeMicroTile(left, top, right, bottom));
        }
    }
    // The bounds take tr unclipped, so they may name column Columns; TilesToRects leaves that
    // column out again.
    GrowUsedTiles(tiles, tl, tt, tr, tb);
}

void MarkLineTiles(TMicroTiles& tiles, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                   std::int32_t lineWidth, bool roundToWholeTiles) {
    // A horizontal or vertical line is fully described by one rectangle, so no walk is needed.
    if (x1 == x2 || y1 == y2) {
        MarkRectTiles(tiles, WidenArea({x1, y1, x2, y2}, 2 * lineWidth), roundToWholeTiles);
        return;
    }
    if (tiles.Count == 0) return;
    // Only the part of the line that can reach the grid is walked: the line
    // is first clipped to the grid widened by the line's own widening, so
    // that the time taken is bounded by the grid, not by the coordinates.
    const std::int64_t margin = 2 * std::int64_t(lineWidth < 0 ? -lineWidth : lineWidth) + 1;
    const std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    // Kept symmetric around zero and within 32 bits, since the margin can push the grid's edges
    // beyond what a coordinate holds.
    auto bound = [&](std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, -limit, limit)); };
    if (!ClipSegmentToRect(x1, y1, x2, y2, bound(-margin), bound(-margin),
                           bound(std::int64_t(tiles.Columns) * MICROTILE_SIZE + margin),
                           bound(std::int64_t(tiles.Rows) * MICROTILE_SIZE + margin)))
        return;
    // Tested again because clipping moves the end points and may leave a straight piece or a
    // single point. For a point, major would be 0 and the division for minorStep would fail.
    if (x1 == x2 || y1 == y2) {
        MarkRectTiles(tiles, WidenArea({x1, y1, x2, y2}, 2 * lineWidth), roundToWholeTiles);
        return;
    }
    const std::int64_t dx = static_cast<std::int64_t>(x2) - x1, dy = static_cast<std::int64_t>(y2) - y1;
    const bool xMajor = std::llabs(dx) >= std::llabs(dy);
    const std::int64_t major = xMajor ? std::llabs(dx) : std::llabs(dy);
    const std::int64_t minor = xMajor ? dy : dx;
    // Rounded up, so a short rest gets its own segment: a major length of 100 gives (100 + 31) /
    // 32 = 4 segments. With a minor length of 50, each whole step moves 16 pixels sideways.
    const std::int64_t segments = (major + MICROTILE_SIZE - 1) / MICROTILE_SIZE;
    const std::int64_t majorStep = (xMajor ? (dx < 0 ? -1 : 1) : (dy < 0 ? -1 : 1)) * (std::int64_t{MICROTILE_SIZE} << 16);
    // minor length / (major length / 32), in 16.16 fixed point
    const std::int64_t minorStep = minor * (std::int64_t{MICROTILE_SIZE} << 16) / major;
    // 16.16 to whole pixels, rounding to nearest, in 64 bits.
    auto round = [](std::int64_t v) { return static_cast<std::int32_t>((v + 0x7FFF) >> 16); };
    std::int64_t mx = (xMajor ? std::int64_t{x1} : std::int64_t{y1}) * 65536;
    std::int64_t mn = (xMajor ? std::int64_t{y1} : std::int64_t{x1}) * 65536;
    for (std::int64_t i = 0; i < segments; ++i) {
        std::int64_t nmx = mx + majorStep, nmn = mn + minorStep;
        // Four whole steps would reach 128 on a line of length 100, and minorStep has lost its
        // fraction, so the exact end replaces both sums.
        if (i == segments - 1) {  // the last segment ends at the line's end
            nmx = (xMajor ? std::int64_t{x2} : std::int64_t{y2}) * 65536;
            nmn = (xMajor ? std::int64_t{y2} : std::int64_t{x2}) * 65536;
        }
        const TRect r = xMajor ? TRect{round(mx), round(mn), round(nmx), round(nmn)}
                               : TRect{round(mn), round(mx), round(nmn), round(nmx)};
        MarkRectTiles(tiles, WidenArea(r, 2 * lineWidth), roundToWholeTiles);
        mx = nmx;
        mn = nmn;
    }
}

void JoinMicroTiles(TMicroTiles& dst, const TMicroTiles& src, bool roundToWholeTiles) {
    if (src.Count == 0 || dst.Count == 0 || UsedTilesEmpty(src)) return;
    const TRect& u = src.BoundsUsedTiles;
    for (std::int32_t row = u.Top; row <= u.Bottom; ++row) {
        // One run of the row's used tiles where both grids lay them out alike.
        const std::int64_t first = static_cast<std::int64_t>(row) * src.Columns + u.Left;
        const std::int64_t run = std::int64_t(u.Right) - u.Left + 1;
        // Equal Columns means that a slot number names the same tile in both grids, so a whole run
        // can go to the bound routine at once. Rounding needs a decision for each tile and takes
        // the slower loop.
        if (!roundToWholeTiles && src.Columns == dst.Columns && first >= 0 && first + run <= src.Count &&
            first + run <= dst.Count) {
            UniteMicroTiles(&dst.Tiles[std::size_t(first)], &src.Tiles[std::size_t(first)], std::int32_t(run));
            continue;
        }
        for (std::int32_t col = u.Left; col <= u.Right; ++col) {
            const std::int64_t si = static_cast<std::int64_t>(row) * src.Columns + col;
            // Looked up by column and row with the Columns of dst, because the grids may differ in
            // width; tiles with no slot in dst are skipped.
            TMicroTile* d = TileAt(dst, col, row);
            if (si < 0 || si >= src.Count || !d) continue;
            const TMicroTile s = src.Tiles[static_cast<std::size_t>(si)];
            if (roundToWholeTiles) {
                if (s != 0 && !MicroTileCoversNothing(s)) *d = FullMicroTile;
            } else {
                UniteMicroTiles(d, &s, 1);
            }
        }
    }
    // Without this the joined tiles would lie outside the used bounds and be passed over by later
    // conversions and resets.
    GrowUsedTiles(dst, u.Left, u.Top, u.Right, u.Bottom);
}

// Builds rectangles row by row: neighbouring tiles first merge into a horizontal run, then the run
// extends the rectangle above if both have the same sides and touch. Even a mere count needs this
// work, since merging decides the number. Results are added to dstRects without clearing it, which
// lets PerformOptimization collect two grids in one list.
std::int32_t TilesToRects(const TMicroTiles& tiles, TRectList* dstRects, const TRect& clip, bool countOnly,
                          bool roundToWholeTiles) {
    if (tiles.Count == 0 || UsedTilesEmpty(tiles)) return 0;
    // The used bounds reach one column and one row past the grid (an edge on
    // the last tile border): the scratch arrays cover every tile slot.
    std::vector<TRect> rects;
    rects.reserve(static_cast<std::size_t>(tiles.Count));
    // Holds, for each slot, the index of the rectangle that ended directly above it, or -1. It is
    // keyed by the first tile of a run, so only runs starting in the same column can merge.
    std::vector<std::int32_t> above(static_cast<std::size_t>(tiles.Count), -1);
    const TRect& u = tiles.BoundsUsedTiles;
    // The slot past the last column is the next row's first tile: not walked.
    const std::int32_t lastCol = std::min(u.Right, tiles.Columns - 1);
    // The inner maximum keeps the upper limit from falling below the lower one, which std::clamp
    // does not allow, when the clip is inverted.
    auto clampX = [&](std::int32_t v) { return std::clamp(v, clip.Left, std::max(clip.Left, clip.Right)); };
    auto clampY = [&](std::int32_t v) { return std::clamp(v, clip.Top, std::max(clip.Top, clip.Bottom)); };
    auto tileAt = [&](std::int32_t col, std::int32_t row) -> TMicroTile {
        const std::int64_t i = static_cast<std::int64_t>(row) * tiles.Columns + col;
        return (i >= 0 && i < tiles.Count) ? tiles.Tiles[static_cast<std::size_t>(i)] : 0;
    };

    for (std::int32_t row = u.Top; row <= u.Bottom; ++row) {
        std::int32_t col = u.Left;
        while (col <= lastCol) {
            const TMicroTile tile = tileAt(col, row);
            if (tile == 0) {
                ++col;
                continue;
            }
            const std::int32_t first = col;
            TRect r;
            if (roundToWholeTiles) {
                r.Top = clampY(row * MICROTILE_SIZE);
                r.Bottom = clampY(row * MICROTILE_SIZE + MICROTILE_SIZE);
                r.Left = clampX(col * MICROTILE_SIZE);
                while (col + 1 <= lastCol && tileAt(col + 1, row) != 0) ++col;
                r.Right = clampX((col + 1) * MICROTILE_SIZE);
            } else {
                r.Top = clampY(row * MICROTILE_SIZE + static_cast<std::int32_t>(MicroTileTop(tile)));
                r.Bottom = clampY(row * MICROTILE_SIZE + static_cast<std::int32_t>(MicroTileBottom(tile)));
                r.Left = clampX(col * MICROTILE_SIZE + static_cast<std::int32_t>(MicroTileLeft(tile)));
                TMicroTile last = tile;
                // A run may go on only if its first tile reaches the right border; the following
                // tiles must start at 0 and have the same top and bottom, or the rectangle would
                // have uneven edges.
                if (MicroTileRight(tile) == 32) {
                    while (col + 1 <= lastCol) {
                        const TMicroTile next = tileAt(col + 1, row);
                        if (next == 0 || MicroTileTop(next) != MicroTileTop(tile) ||
                            MicroTileBottom(next) != MicroTileBottom(tile) || MicroTileLeft(next) != 0)
                            break;
                        ++col;
                        last = next;
                    }
                }
                r.Right = clampX(col * MICROTILE_SIZE + static_cast<std::int32_t>(MicroTileRight(last)));
            }
            const std::int64_t firstIndex = static_cast<std::int64_t>(row) * tiles.Columns + first;
            std::int32_t index = -1;
            if (firstIndex >= 0 && firstIndex < tiles.Count) {
                const std::int32_t prev = above[static_cast<std::size_t>(firstIndex)];
                if (prev >= 0) {
                    TRect& p = rects[static_cast<std::size_t>(prev)];
                    // Two full tiles in rows 0 and 1 of one column give 0..32 and then a Top of
                    // 32, so the first rectangle grows to 64 and no second one is added.
                    if (p.Left == r.Left && p.Right == r.Right && p.Bottom == r.Top) {
                        p.Bottom = r.Bottom;
                        index = prev;
                    }
                }
            }
            if (index < 0) {
                rects.push_back(r);
                index = static_cast<std::int32_t>(rects.size()) - 1;
            }
            if (row < u.Bottom) {
                // The index is passed on after a merge too, so a rectangle can grow through any
                // number of rows.
                const std::int64_t below = firstIndex + tiles.Columns;
                if (below >= 0 && below < tiles.Count) above[static_cast<std::size_t>(below)] = index;
            }
            ++col;
        }
    }
    if (!countOnly && dstRects)
        for (const TRect& r : rects) dstRects->Add(r);
    return static_cast<std::int32_t>(rects.size());
}

std::int32_t TilesToRects(const TMicroTiles& tiles, TRectList* dstRects, bool countOnly, bool roundToWholeTiles) {
    return TilesToRects(tiles, dstRects, tiles.BoundsRect, countOnly, roundToWholeTiles);
}

// ---- TMicroTilesMap ----

TMicroTilesMap::~TMicroTilesMap() { Clear(); }

// Creates the record on first use and returns the same one afterwards, with its contents kept;
// callers size it themselves.
TMicroTiles* TMicroTilesMap::Entry(void* layer) {
    bool isNew = false;
    PPData data = Add(layer, nullptr, isNew);
    // The map owns the record; DeleteEntry frees it.
    if (isNew || !*data) *data = new TMicroTiles();
    return static_cast<TMicroTiles*>(*data);
}

TMicroTiles* TMicroTilesMap::Find(void* layer) {
    PPData data = nullptr;
    // The base class name is needed, because this Find hides the base version with two arguments.
    if (!TPointerMap::Find(layer, data)) return nullptr;
    return static_cast<TMicroTiles*>(*data);
}

// Frees the grid and empties the slot before the base class removes the item, so the base never
// sees a freed pointer. The destructor calls Clear itself because this override is out of reach
// once the base destructor runs.
void* TMicroTilesMap::DeleteEntry(std::int32_t bucketIndex, std::int32_t itemIndex) {
    delete static_cast<TMicroTiles*>(FBuckets[bucketIndex].Items[static_cast<std::size_t>(itemIndex)].Data);
    FBuckets[bucketIndex].Items[static_cast<std::size_t>(itemIndex)].Data = nullptr;
    return TPointerMap::DeleteEntry(bucketIndex, itemIndex);
}

// ---- TMicroTilesRepaintOptimizer ----

std::int64_t (*TMicroTilesRepaintOptimizer::TickSource)() = SteadyTicks;

TMicroTilesRepaintOptimizer::TMicroTilesRepaintOptimizer(TCustomBitmap32* buffer, TRectList* invalidRects)
    : TCustomRepaintOptimizer(buffer, invalidRects) {}

// The hooks capture this, so they must be gone before the object is. The loop relies on the base
// class taking each collection off FLayerCollections.
TMicroTilesRepaintOptimizer::~TMicroTilesRepaintOptimizer() {
    while (!FLayerCollections.empty()) UnregisterLayerCollection(FLayerCollections.back());
}

// Assignment replaces whatever handlers the collection had, and UnhookCollection leaves them null
// instead of restoring them.
void TMicroTilesRepaintOptimizer::HookCollection(TLayerCollection* layers) {
    layers->OnLayerUpdated = [this](TPersistent* s, TCustomLayer* l) { LayerUpdateHandler(s, l); };
    layers->OnAreaUpdated = [this](TPersistent* s, const TRect& a, std::uint32_t i) { AreaUpdateHandler(s, a, i); };
    layers->OnListNotify = [this](TLayerCollection* s, TLayerListNotification a, TCustomLayer* l, std::int32_t i) {
        LayerListNotifyHandler(s, a, l, i);
    };
}

void TMicroTilesRepaintOptimizer::UnhookCollection(TLayerCollection* layers) {
    layers->OnLayerUpdated = nullptr;
    layers->OnAreaUpdated = nullptr;
    layers->OnListNotify = nullptr;
}

void TMicroTilesRepaintOptimizer::RegisterLayerCollection(TLayerCollection* layers) {
    TCustomRepaintOptimizer::RegisterLayerCollection(layers);
    // A collection registered while disabled gets its hooks later, from SetEnabled.
    if (FEnabled) HookCollection(layers);
}

void TMicroTilesRepaintOptimizer::UnregisterLayerCollection(TLayerCollection* layers) {
    UnhookCollection(layers);
    TCustomRepaintOptimizer::UnregisterLayerCollection(layers);
}

void TMicroTilesRepaintOptimizer::FreeTiles() {
    for (TMicroTiles* t : {&FTempTiles, &FInvalidTiles, &FForcedInvalidTiles}) *t = TMicroTiles{};
    FWorkingTilesValid = false;
}

void TMicroTilesRepaintOptimizer::SetEnabled(bool value) {
    if (value == FEnabled) return;
    if (value) {
        // Stored first so that the reset below measures with hooks in place.
        TCustomRepaintOptimizer::SetEnabled(true);
        for (TLayerCollection* c : FLayerCollections) HookCollection(c);
        // Sets the bounds and resets, which measures all layers and marks the whole buffer for
        // repainting.
        if (FBuffer) BufferResizedHandler(FBuffer->Width(), FBuffer->Height());
    } else {
        // Unhooked first, so that no event can refill the state released below. LOB_INVALID may
        // stay set on layers that were queued; SnapshotLayerTiles clears it after the optimizer is
        // enabled again.
        for (TLayerCollection* c : FLayerCollections) UnhookCollection(c);
        FreeTiles();
        FUseInvalidTiles = false;
        FOldInvalidTilesValid = false;
        FOldInvalidTilesMap.Clear();
        FInvalidLayers.clear();
        TCustomRepaintOptimizer::SetEnabled(false);
    }
}

void TMicroTilesRepaintOptimizer::SetAdaptiveMode(bool value) {
    if (value == FAdaptiveMode) return;
    FAdaptiveMode = value;
    RestartAdaptation();
}

// Level 0 marks exact areas and higher levels mark whole tiles. The wait between timed checks
// returns to its minimum of 1000 ms.
void TMicroTilesRepaintOptimizer::RestartAdaptation() {
    FTimeDelta = 1000;
    FAdaptionFailed = false;
    FPerformanceLevel = 0;
}

void TMicroTilesRepaintOptimizer::BufferResizedHandler(std::int32_t newWidth, std::int32_t newHeight) {
    FBufferBounds = {0, 0, newWidth, newHeight};
    Reset();
}

// These areas belong to no layer measurement, so they go into a grid of their own and are turned
// into rectangles directly.
void TMicroTilesRepaintOptimizer::AreaUpdateHandler(TPersistent*, const TRect& area, std::uint32_t info) {
    EnsureWorkingTiles();
    MarkArea(FForcedInvalidTiles, area, info);
    FUseInvalidTiles = true;
}

void TMicroTilesRepaintOptimizer::LayerUpdateHandler(TPersistent*, TCustomLayer* layer) {
    // The flag keeps a layer from being queued twice. Before a snapshot exists there is no old
    // area to compare with, and the snapshot will measure the layer anyway.
    if (!FOldInvalidTilesValid || (layer->FLayerOptions & LOB_INVALID)) return;
    FInvalidLayers.push_back(layer);
    layer->FLayerOptions |= LOB_INVALID;
    FUseInvalidTiles = true;
}

bool TMicroTilesRepaintOptimizer::UpdatesAvailable() {
    // Must precede the return, since taking a snapshot clears FUseInvalidTiles.
    SnapshotLayerTiles();
    return FUseInvalidTiles;
}

void TMicroTilesRepaintOptimizer::BeginPaintBuffer() {
    if (FAdaptiveMode) FPerfTimer.Start();
}

void TMicroTilesRepaintOptimizer::EndPaintBuffer() {
    FUseInvalidTiles = false;
    AdaptiveUpdate();
}

void TMicroTilesRepaintOptimizer::MarkArea(TMicroTiles& tiles, const TRect& area, std::uint32_t info) {
    const bool round = FPerformanceLevel > 0;
    if (info & AREA_LINE) {
        // For lines, the low 24 bits of info carry the width, and the area holds the two end
        // points instead of an ordered rectangle.
        const std::int32_t w = static_cast<std::int32_t>(info & 0x00FFFFFFu);
        const TRect r = WidenArea(area, w);
        MarkLineTiles(tiles, r.Left, r.Top, r.Right, r.Bottom, w, round);
    } else {
        MarkRectTiles(tiles, area, round);
    }
}

// Sizes the three shared grids to the buffer on first need. Sizing also empties them, so it must
// not be repeated while marks are pending; the flag prevents that.
void TMicroTilesRepaintOptimizer::EnsureWorkingTiles() {
    if (FWorkingTilesValid) return;
    ResizeMicroTiles(FTempTiles, FBufferBounds);
    ResizeMicroTiles(FInvalidTiles, FBufferBounds);
    ResizeMicroTiles(FForcedInvalidTiles, FBufferBounds);
    FWorkingTilesValid = true;
}

// Finds the area of a layer by running its paint code with the buffer in measuring mode, where
// reported areas are marked into tiles. Marks are added to what is there, so the caller must empty
// the grid first.
void TMicroTilesRepaintOptimizer::MeasureLayerTiles(TMicroTiles* tiles, TCustomLayer* layer) {
    if (!FBuffer) return;
    FWorkMicroTiles = tiles;
    FBuffer->BeginMeasuring(
        [this](TPersistent*, const TRect& area, std::uint32_t info) { MarkArea(*FWorkMicroTiles, area, info); });
    try {
        layer->PaintLayer(FBuffer);
    } catch (...) {
        // Ended on this path too, or a layer that throws would leave the buffer measuring.
        FBuffer->EndMeasuring();
        throw;
    }
    FBuffer->EndMeasuring();
}

// Measures all layers once to gain the old areas that later changes are compared with. Queued
// layers are dropped at the end because their current state has just been recorded.
void TMicroTilesRepaintOptimizer::SnapshotLayerTiles() {
    if (FOldInvalidTilesValid) return;
    EnsureWorkingTiles();
    for (TLayerCollection* c : FLayerCollections) {
        for (std::int32_t i = 0; i < c->Count(); ++i) {
            TCustomLayer* layer = c->Items(i);
            TMicroTiles* tiles = FOldInvalidTilesMap.Entry(layer);
            ResizeMicroTiles(*tiles, FBufferBounds);
            MeasureLayerTiles(tiles, layer);
            layer->FLayerOptions &= ~LOB_INVALID;
        }
    }
    FInvalidLayers.clear();
    FOldInvalidTilesValid = true;
    FUseInvalidTiles = false;
}

void TMicroTilesRepaintOptimizer::Reset() {
    // Both flags must fall first: they make the snapshot resize the working grids to the new
    // bounds and measure again.
    FWorkingTilesValid = false;
    FOldInvalidTilesValid = false;
    SnapshotLayerTiles();
    ResetMicroTiles(FForcedInvalidTiles, FullMicroTile);
    // Filling has just emptied the used bounds, so they are set by hand to cover the grid;
    // otherwise no rectangle would come out of the full tiles.
    FForcedInvalidTiles.BoundsUsedTiles = {0, 0, FForcedInvalidTiles.Columns, FForcedInvalidTiles.Rows};
    // Set after the snapshot, which clears it.
    FUseInvalidTiles = true;
}

void TMicroTilesRepaintOptimizer::LayerListNotifyHandler(TLayerCollection*, TLayerListNotification action,
                                                         TCustomLayer* layer, std::int32_t) {
    switch (action) {
    case lnLayerAdded:
    case lnLayerInserted: {
        // The blank record says that the layer has covered nothing so far, so its first update
        // invalidates only its new area. PerformOptimization throws for a queued layer without a
        // record.
        TMicroTiles* tiles = FOldInvalidTilesMap.Entry(layer);
        ResizeMicroTiles(*tiles, FBufferBounds);
        FOldInvalidTilesValid = true;
        break;
    }
    case lnLayerDeleted:
        if (FOldInvalidTilesValid) {
            if (TMicroTiles* old = FOldInvalidTilesMap.Find(layer)) {
                EnsureWorkingTiles();
                // The area the layer covered must be repainted, so it is saved before Remove below
                // frees the record.
                JoinMicroTiles(FInvalidTiles, *old, false);
            }
            FUseInvalidTiles = true;
        }
        // A deleted layer left in the queue would be measured through a dead pointer.
        FInvalidLayers.erase(std::remove(FInvalidLayers.begin(), FInvalidLayers.end(), layer), FInvalidLayers.end());
        FOldInvalidTilesMap.Remove(layer);
        break;
    case lnCleared:
        if (FOldInvalidTilesValid) {
            EnsureWorkingTiles();
            TPointerMapIterator it(FOldInvalidTilesMap);
            // Keeps the areas of all recorded layers before Clear frees them.
            while (it.Next())
                if (it.Data()) JoinMicroTiles(FInvalidTiles, *static_cast<TMicroTiles*>(it.Data()), false);
            FUseInvalidTiles = true;
            RestartAdaptation();
        }
        FOldInvalidTilesMap.Clear();
        FOldInvalidTilesValid = true;
        break;
    }
}

// Turns pending changes into rectangles. A layer that moved from tile 0 to tile 3 gets both tiles
// invalidated, one to erase it and one to draw it; its new area then becomes the old one for the
// next round.
void TMicroTilesRepaintOptimizer::PerformOptimization() {
    if (FUseInvalidTiles) {
        EnsureWorkingTiles();
        const bool round = FPerformanceLevel > 0;
        for (TCustomLayer* layer : FInvalidLayers) {
            // FTempTiles is shared by all layers in turn, so marks of the previous layer must go
            // before measuring.
            ResetUsedMicroTiles(FTempTiles, 0);
            MeasureLayerTiles(&FTempTiles, layer);
            JoinMicroTiles(FInvalidTiles, FTempTiles, round);
            TMicroTiles* old = FOldInvalidTilesMap.Find(layer);
            if (!old) {
                char text[64];
                std::snprintf(text, sizeof text, "Eintrag nicht gefunden ($0%llX)",
                              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(layer)));
                throw EListError(text);
            }
            JoinMicroTiles(FInvalidTiles, *old, round);
            // Comes after the join, which still needs the previous area.
            DuplicateMicroTiles(*old, FTempTiles);
            layer->FLayerOptions &= ~LOB_INVALID;
        }
        FInvalidLayers.clear();
        TilesToRects(FInvalidTiles, FInvalidRects, false, round);
        TilesToRects(FForcedInvalidTiles, FInvalidRects, false, round);
    }
    // Runs after the conversion because it judges the number of rectangles and may clear the list.
    // Both grids are emptied afterwards for the next round, while FUseInvalidTiles stays set until
    // EndPaintBuffer.
    AdaptiveCheck();
    ResetUsedMicroTiles(FInvalidTiles, 0);
    ResetUsedMicroTiles(FForcedInvalidTiles, 0);
}

void TMicroTilesRepaintOptimizer::AdaptiveCheck() {
    if (!FAdaptiveMode || FPerformanceLevel <= 0) return;
    // Once the waiting time is over, the next finer level is tried, and FTimedCheck tells
    // AdaptiveUpdate to judge the attempt by its paint time.
    if (TickSource() > FNextCheck) {
        FPerformanceLevel = std::clamp(FPerformanceLevel - 1, 0, 2);
        FTimedCheck = true;
    } else if (!FAdaptionFailed && FInvalidRects->Count() < FOldInvalidRectsCount - 10) {
        FPerformanceLevel = std::clamp(FPerformanceLevel - 1, 0, 2);
    } else if (FPerformanceLevel == 2) {
        // An empty list at the coarsest level is what AdaptiveUpdate takes for a full repaint, so
        // its time becomes the new reference.
        FInvalidRects->Clear();
    }
}

void TMicroTilesRepaintOptimizer::AdaptiveUpdate() {
    const std::int64_t t = ElapsedMicroseconds();
    const std::int32_t n = FInvalidRects->Count();
    if (n == 0) {
        FElapsedTimeForFullSceneRepaint = t;
    } else if (FAdaptiveMode) {
        // Painting by rectangles took longer than a full repaint, so tiles are marked more
        // coarsely. At level 2 the clamp leaves the level unchanged and nothing is noted.
        if (t > FElapsedTimeForFullSceneRepaint) {
            const std::int32_t level = std::clamp(FPerformanceLevel + 1, 0, 2);
            if (level != FPerformanceLevel) {
                FOldInvalidRectsCount = n;
                FPerformanceLevel = level;
                if (FTimedCheck) {
                    // A failed timed attempt makes the next wait longer, from 1000 to 1250 ms for
                    // instance, up to 5000.
                    FTimeDelta = std::clamp(FTimeDelta + 250, 1000, 5000);
                    FNextCheck = TickSource() + FTimeDelta;
                    FElapsedTimeOnLastPenalty = t;
                    FTimedCheck = false;
                }
                FAdaptionFailed = true;
            }
        } else if (t < FElapsedTimeForFullSceneRepaint) {
            // A timed attempt that paid off returns the wait to 1000 ms; other fast repaints
            // shorten a longer wait by 1000 ms, so 1750 ends at the minimum of 1000.
            if (FTimedCheck) {
                FTimeDelta = 1000;
                FNextCheck = TickSource() + 1000;
                FTimedCheck = false;
            } else if (FTimeDelta > 1000) {
                FTimeDelta = std::clamp(FTimeDelta - 1000, 1000, 5000);
                FNextCheck = TickSource() + FTimeDelta;
            }
            FAdaptionFailed = false;
        } else if (t < FElapsedTimeOnLastPenalty && FTimedCheck) {
            FTimeDelta = std::clamp(FTimeDelta - 250, 1000, 5000);
            FNextCheck = TickSource() + FTimeDelta;
            FTimedCheck = false;
        }
    }
    FElapsedTimeForLastRepaint = t;
}

// Registers both pointers and their forms before RebindAll chooses. The extended-MMX forms are
// tied to that processor feature, while the plain ones carry no condition.
void Raster_MicroTiles_Start() {
    TFunctionRegistry& r = *CreateNamedRegistry("Raster_MicroTiles bindings");
    gRegistry = &r;
    r.RegisterBinding(FID_UNITEMICROTILE, &UniteMicroTile);
    r.RegisterBinding(FID_UNITEMICROTILES, &UniteMicroTiles);
    r.Add(FID_UNITEMICROTILE, &UniteMicroTile_Pas);
    r.Add(FID_UNITEMICROTILES, &UniteMicroTiles_Pas);
#if defined(RASTER_HAS_MMX_FORMS)
    r.Add(FID_UNITEMICROTILE, &UniteMicroTile_EMMX, CpuSet(ciEMMX));
    r.Add(FID_UNITEMICROTILES, &UniteMicroTiles_EMMX, CpuSet(ciEMMX));
#endif
    r.RebindAll();
}

// Only the registry pointer is dropped; UniteMicroTile and UniteMicroTiles keep the forms they
// were bound to.
void Raster_MicroTiles_Stop() { gRegistry = nullptr; }

}  // namespace tolvane::raster
