// Whole-pixel drawing of the bitmap: horizontal and vertical lines, lines
// between two integer points, rectangle frames, stipple patterns and the
// integer pen.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "Raster.h"

namespace tolvane::raster {

namespace {

// Info value passed to Changed for lines between two points; the horizontal and vertical helpers
// report AREA_RECT instead.
constexpr std::uint32_t kLineInfo = AREA_LINE + 2;

// The row or column after V in an area report; at the end of the 32-bit
// range it wraps, as the report's 32-bit arithmetic always has.
constexpr std::int32_t Next(std::int32_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + 1u); }

// Unclipped Bresenham from (x1, y1) towards (x2, y2), neither coordinate
// difference zero. Plot is called with the address of every pixel, the end
// pixel only when l is set.
template <class Plot>
void WalkLine(TCustomBitmap32& b, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, bool l,
              Plot&& plot) {
    // The differences are taken in 32 bits and no pixel address is checked, so both end points
    // must lie inside the bitmap. The clipped walk below is the one for arbitrary coordinates.
    std::int32_t dx = x2 - x1;
    std::int32_t dy = y2 - y1;
    const std::int32_t sx = dx > 0 ? 1 : -1;
    const std::int32_t sy = dy > 0 ? 1 : -1;
    dx = dx < 0 ? -dx : dx;
    dy = dy < 0 ? -dy : dy;
    TColor32* p = b.PixelPtr(x1, y1);
    // Rows lie Width pixels apart in memory, so adding this signed step moves p one row down or up
    // without calling PixelPtr again.
    const std::ptrdiff_t row = std::ptrdiff_t(sy) * b.Width();
    if (dx > dy) {
        // The error starts at half the major length so that minor steps fall in the middle of
        // their runs. From (0, 0) to (5, 2), e starts at 2 and the plotted pixels are (0, 0), (1,
        // 0), (2, 1), (3, 1) and (4, 2).
        std::int32_t e = dx >> 1;
        for (std::int32_t i = 0; i < dx; ++i) {
            plot(p);
            p += sx;
            e += dy;
            if (e >= dx) {
                p += row;
                e -= dx;
            }
        }
    } else {
        // Lines at exactly 45 degrees come here too; with dx equal to dy the error overflows at
        // each step, so p moves diagonally.
        std::int32_t e = dy >> 1;
        for (std::int32_t i = 0; i < dy; ++i) {
            plot(p);
            p += row;
            e += dx;
            if (e >= dy) {
                p += sx;
                e -= dy;
            }
        }
    }
    // Both loops plot before they step, so p now stands on (x2, y2), not yet drawn. Callers that
    // chain segments leave it out to avoid touching the shared pixel twice.
    if (l) plot(p);
}

// Quotient and remainder of A * B by D for the clipped walk below, whose
// products of coordinate differences can exceed 64 bits.
void DivideProduct(std::int64_t a, std::int64_t b, std::int64_t d, std::int64_t& q, std::int64_t& r) {
    // The casts to unsigned require a and b to be non-negative and d positive. The walk below
    // guarantees this by mirroring the line before it divides.
    std::uint64_t uq, ur;
    MulDivMod(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(d), uq, ur);
    q = static_cast<std::int64_t>(uq);
    r = static_cast<std::int64_t>(ur);
}

// Clipped Bresenham: plots exactly those pixels of the unclipped line that
// lie inside the clip rectangle, starting where the line enters it. Both
// coordinate differences must be non-zero. False when the line misses the
// clip rectangle (nothing plotted). Coordinates are held in 64 bits and
// products exactly, so that long lines neither overflow nor leave the bitmap.
template <class Plot>
bool WalkLineClipped(TCustomBitmap32& b, std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, bool l,
                     Plot&& plot) {
    const TRect& clip = b.ClipRect();
    // The clip rectangle excludes Right and Bottom; here the bounds become the last column and row
    // that may be drawn.
    std::int64_t cx1 = clip.Left, cx2 = std::int64_t(clip.Right) - 1;
    std::int64_t cy1 = clip.Top, cy2 = std::int64_t(clip.Bottom) - 1;
    std::int64_t dx = x2 - x1;
    std::int64_t dy = y2 - y1;

    // The line is mirrored so that both coordinates grow, and xd and yd remember the signs. The
    // rejection tests use the unmirrored values, so they must come before the negation.
    std::int64_t xd = 1;
    if (dx > 0) {
        if (x1 > cx2 || x2 < cx1) return false;
    } else {
        if (x2 > cx2 || x1 < cx1) return false;
        xd = -1;
        x1 = -x1;
        x2 = -x2;
        dx = -dx;
        // Negation reverses the order of the bounds, hence the swap: columns 0 to 9 become -9 to
        // 0.
        std::swap(cx1, cx2);
        cx1 = -cx1;
        cx2 = -cx2;
    }
    std::int64_t yd = 1;
    if (dy > 0) {
        if (y1 > cy2 || y2 < cy1) return false;
    } else {
        if (y2 > cy2 || y1 < cy1) return false;
        yd = -1;
        y1 = -y1;
        y2 = -y2;
        dy = -dy;
        std::swap(cy1, cy2);
        cy1 = -cy1;
        cy2 = -cy2;
    }
    // From here on x is the major axis. The direction signs are exchanged along with the
    // coordinates, so xd keeps belonging to the major axis and yd to the minor one.
    const bool exchanged = dx < dy;
    if (exchanged) {
        std::swap(x1, y1);
        std::swap(x2, y2);
        std::swap(dx, dy);
        std::swap(cx1, cy1);
        std::swap(cx2, cy2);
        std::swap(xd, yd);
    }

    std::int64_t dx2 = 2 * dx;
    const std::int64_t dy2 = 2 * dy;
    std::int64_t xs = x1, ys = y1;
    // The sign of e decides whether the step after the current pixel also moves along the minor
    // axis. Any jump to a later start must set e to the value the walk would have had there.
    std::int64_t e = dy2 - dx;
    std::int64_t xe = x2;
    bool check = true;

    // Entry through the minor edge.
    if (y1 < cy1) {
        // T = Dx2 * (cy1 - Y1) - Dx, which may need more than 64 bits.
        std::int64_t q, r;
        // Finds the first major step whose rounded minor coordinate reaches cy1, that is dx * (2k
        // - 1) / dy2 rounded up, with k = cy1 - y1. For dx = 10, dy = 4 and k = 1 this is 10 / 8,
        // quotient 1 and remainder 2, so the walk starts at step 2.
        DivideProduct(dx, 2 * (cy1 - y1) - 1, dy2, q, r);
        xs += q;
        if (xs > cx2) return false;
        // If the row is reached left of cx1, the line really enters through the major edge; check
        // stays true and the next block computes the start afresh from x1 and y1.
        if (xs >= cx1) {
            ys = cy1;
            // Sets e for step q on row cy1; rounding up to the next step adds dy2 once more. In
            // the example e goes from -2 to -14 and then to -6, the value a full walk has at step
            // 2.
            e -= r + dx;
            if (r > 0) {
                ++xs;
                e += dy2;
            }
            check = false;
        }
    }
    // Entry through the major edge.
    if (check && x1 < cx1) {
        std::int64_t q, r;
        // Gives the minor coordinate at column cx1. A remainder of at least dx is half of dx2 or
        // more, so the row rounds up, and e loses dx2 just as it would after a minor step.
        DivideProduct(dy2, cx1 - x1, dx2, q, r);
        ys += q;
        // The second test catches a line that is still on the last row before rounding but would
        // be rounded past it.
        if (ys > cy2 || (ys == cy2 && r >= dx)) return false;
        xs = cx1;
        e += r;
        if (r >= dx) {
            ++ys;
            e -= dx2;
        }
    }
    // Exit.
    bool term = false;
    if (y2 > cy2) {
        std::int64_t q, r;
        // Finds the last major step still on row cy2, counted from the unclipped start. With dx =
        // 10, dy = 4 and cy2 - y1 = 2, 50 / 8 gives 6 remainder 2, so step 6 is the last. A zero
        // remainder means step q already lies on the next row, hence the decrement.
        DivideProduct(dx, 2 * (cy2 - y1) + 1, dy2, q, r);
        xe = x1 + q;
        if (r == 0) --xe;
        term = true;
    }
    if (xe > cx2) {
        xe = cx2;
        term = true;
    }
    ++xe;
    // xe is now one past the last pixel. The end pixel is dropped only if the line reaches its
    // true end and l is false; after a cut the last pixel is an inner one and must be drawn.
    if (!(l || term)) --xe;
    std::int64_t count = xe - xs;

    // Back to the caller's coordinates.
    if (yd == -1) ys = -ys;
    if (xd == -1) xs = -xs;
    const std::int64_t col = exchanged ? ys : xs;
    const std::int64_t row = exchanged ? xs : ys;
    TColor32* p = b.Bits() + (col + row * b.Width());
    const std::ptrdiff_t major = static_cast<std::ptrdiff_t>(exchanged ? xd * b.Width() : xd);
    const std::ptrdiff_t minor = static_cast<std::ptrdiff_t>(exchanged ? yd : yd * b.Width());
    // The loop makes the major and minor steps together, so one subtraction of dx2 - dy2 replaces
    // adding dy2 and subtracting dx2.
    dx2 -= dy2;
    for (; count > 0; --count) {
        plot(p);
        p += major;
        if (e >= 0) {
            p += minor;
            e -= dx2;
        } else {
            e += dy2;
        }
    }
    return true;
}

// Clamps alpha to 0..255 before shifting it into the top byte. The top byte of rgb must be zero,
// as the two are joined with OR.
constexpr TColor32 AlphaColor(TColor32 rgb, std::int32_t alpha) {
    alpha = alpha < 0 ? 0 : (alpha > 255 ? 255 : alpha);
    return (static_cast<TColor32>(alpha) << 24) | rgb;
}

}  // namespace

// ---- horizontal and vertical lines ----

void TCustomBitmap32::HorzLine(std::int32_t x1, std::int32_t y, std::int32_t x2, TColor32 value) {
    // Both ends are included: columns 3 to 7 give a count of 5. Clipping and the change report are
    // left to HorzLineS.
    FillDwords(PixelPtr(x1, y), x2 - x1 + 1, value);
}

void TCustomBitmap32::HorzLineS(std::int32_t x1, std::int32_t y, std::int32_t x2, TColor32 value) {
    // In measuring mode the requested area is reported unclipped and no pixel is written.
    // Otherwise the row is tested first, and a line with nothing left inside the clip rectangle is
    // neither drawn nor reported.
    if (FMeasuringMode) {
        Changed(RectFromCoords(x1, y, x2, Next(y)), AREA_RECT);
    } else if (y >= FClipRect.Top && y < FClipRect.Bottom && ClipSpan(x1, x2, FClipRect.Left, FClipRect.Right)) {
        HorzLine(x1, y, x2, value);
        Changed(RectFromCoords(x1, y, x2, Next(y)), AREA_RECT);
    }
}

void TCustomBitmap32::HorzLineT(std::int32_t x1, std::int32_t y, std::int32_t x2, TColor32 value) {
    if (x2 < x1) return;
    TColor32* p = PixelPtr(x1, y);
    // Blends through FBlendProc pixel by pixel, so a pixel passed over twice would take the colour
    // twice. ClearMmxState runs once after the loop.
    for (std::int32_t x = x1; x <= x2; ++x, ++p) FBlendProc(value, *p);
    ClearMmxState();
}

void TCustomBitmap32::HorzLineTS(std::int32_t x1, std::int32_t y, std::int32_t x2, TColor32 value) {
    if (FMeasuringMode) {
        Changed(RectFromCoords(x1, y, x2, Next(y)), AREA_RECT);
    } else if (y >= FClipRect.Top && y < FClipRect.Bottom && ClipSpan(x1, x2, FClipRect.Left, FClipRect.Right)) {
        HorzLineT(x1, y, x2, value);
        Changed(RectFromCoords(x1, y, x2, Next(y)), AREA_RECT);
    }
}

void TCustomBitmap32::VertLine(std::int32_t x, std::int32_t y1, std::int32_t y2, TColor32 value) {
    if (y2 < y1) return;
    TColor32* p = PixelPtr(x, y1);
    // Moving one row down means adding FWidth pixels. Both ends are included, and y2 < y1 draws
    // nothing.
    for (std::int32_t y = y1; y <= y2; ++y, p += FWidth) *p = value;
}

void TCustomBitmap32::VertLineS(std::int32_t x, std::int32_t y1, std::int32_t y2, TColor32 value) {
    if (FMeasuringMode) {
        Changed(RectFromCoords(x, y1, Next(x), y2), AREA_RECT);
    } else if (x >= FClipRect.Left && x < FClipRect.Right && ClipSpan(y1, y2, FClipRect.Top, FClipRect.Bottom)) {
        VertLine(x, y1, y2, value);
        Changed(RectFromCoords(x, y1, Next(x), y2), AREA_RECT);
    }
}

void TCustomBitmap32::VertLineT(std::int32_t x, std::int32_t y1, std::int32_t y2, TColor32 value) {
    if (y2 >= y1) {
        TColor32* p = PixelPtr(x, y1);
        for (std::int32_t y = y1; y <= y2; ++y, p += FWidth) FBlendProc(value, *p);
    }
    // Runs for an empty span as well, unlike in HorzLineT, which returns before it.
    ClearMmxState();
}

void TCustomBitmap32::VertLineTS(std::int32_t x, std::int32_t y1, std::int32_t y2, TColor32 value) {
    if (FMeasuringMode) {
        Changed(RectFromCoords(x, y1, Next(x), y2), AREA_RECT);
    } else if (x >= FClipRect.Left && x < FClipRect.Right && ClipSpan(y1, y2, FClipRect.Top, FClipRect.Bottom)) {
        VertLineT(x, y1, y2, value);
        Changed(RectFromCoords(x, y1, Next(x), y2), AREA_RECT);
    }
}

// ---- lines between two points ----

void TCustomBitmap32::Line(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value,
                           bool l) {
    const std::int32_t dx = x2 - x1;
    const std::int32_t dy = y2 - y1;
    // Axis-parallel lines are drawn without their end pixel, which l then adds. From x = 2 to 5
    // the run is 2 to 4; from 5 back to 2 it is 3 to 5. When both points coincide, no run is drawn
    // and l alone decides whether the pixel appears.
    if (dx == 0 || dy == 0) {
        if (dx == 0) {
            if (dy > 0)
                VertLine(x1, y1, y2 - 1, value);
            else if (dy < 0)
                VertLine(x1, y2 + 1, y1, value);
        } else if (x1 < x2) {
            HorzLine(x1, y1, x2 - 1, value);
        } else {
            HorzLine(x2 + 1, y1, x1, value);
        }
        if (l) SetPixel(x2, y2, value);
    } else {
        WalkLine(*this, x1, y1, x2, y2, l, [value](TColor32* p) { *p = value; });
    }
    Changed(RectFromCoords(x1, y1, x2, y2), kLineInfo);
}

void TCustomBitmap32::LineT(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value,
                            bool l) {
    const std::int32_t dx = x2 - x1;
    const std::int32_t dy = y2 - y1;
    if (dx == 0 || dy == 0) {
        if (dx == 0) {
            if (dy > 0)
                VertLineT(x1, y1, y2 - 1, value);
            else if (dy < 0)
                VertLineT(x1, y2 + 1, y1, value);
        } else if (x1 < x2) {
            HorzLineT(x1, y1, x2 - 1, value);
        } else {
            HorzLineT(x2 + 1, y1, x1, value);
        }
        if (l) SetPixelT(x2, y2, value);
    } else {
        TBlendMem* blend = FBlendProc;
        // The walk is told to leave out the end pixel because SetPixelT blends it below; passing l
        // here as well would blend it twice.
        WalkLine(*this, x1, y1, x2, y2, false, [value, blend](TColor32* p) { blend(value, *p); });
        if (l) SetPixelT(x2, y2, value);
    }
    ClearMmxState();
    Changed(RectFromCoords(x1, y1, x2, y2), kLineInfo);
}

void TCustomBitmap32::LineS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value,
                            bool l) {
    // Taken from the caller's coordinates, so a sloping line that is partly clipped still reports
    // its full extent.
    const TRect area = RectFromCoords(x1, y1, x2, y2);
    if (!FMeasuringMode) {
        // The end points may lie anywhere in the 32-bit range, so their difference needs 64 bits.
        // The steps y2 - 1 and y2 + 1 below cannot overflow, as the sign of the difference is
        // known by then.
        const std::int64_t dx = std::int64_t(x2) - x1;
        const std::int64_t dy = std::int64_t(y2) - y1;
        if (dx == 0 || dy == 0) {
            if (dx == 0) {
                if (dy > 0)
                    VertLineS(x1, y1, y2 - 1, value);
                else if (dy < 0)
                    VertLineS(x1, y2 + 1, y1, value);
            } else if (dx > 0) {
                HorzLineS(x1, y1, x2 - 1, value);
            } else {
                HorzLineS(x2 + 1, y1, x1, value);
            }
            if (l) SetPixelS(x2, y2, value);
            // The clipped helpers above have already reported their own areas; this call without
            // an area comes on top of them, and LineTS has no counterpart to it.
            Changed();
            return;
        }
        // A sloping line that misses the clip rectangle returns without a change report. Measuring
        // mode skips the drawing and goes straight to the report.
        if (!WalkLineClipped(*this, x1, y1, x2, y2, l, [value](TColor32* p) { *p = value; })) return;
    }
    Changed(area, kLineInfo);
}

void TCustomBitmap32::LineTS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value,
                             bool l) {
    const TRect area = RectFromCoords(x1, y1, x2, y2);
    if (!FMeasuringMode) {
        const std::int64_t dx = std::int64_t(x2) - x1;
        const std::int64_t dy = std::int64_t(y2) - y1;
        if (dx == 0 || dy == 0) {
            if (dx == 0) {
                if (dy > 0)
                    VertLineTS(x1, y1, y2 - 1, value);
                else if (dy < 0)
                    VertLineTS(x1, y2 + 1, y1, value);
            } else if (dx > 0) {
                HorzLineTS(x1, y1, x2 - 1, value);
            } else {
                HorzLineTS(x2 + 1, y1, x1, value);
            }
            if (l) SetPixelTS(x2, y2, value);
            return;
        }
        TBlendMem* blend = *BlendIntoByMode[FCombineMode];
        const bool drawn = WalkLineClipped(*this, x1, y1, x2, y2, l, [value, blend](TColor32* p) { blend(value, *p); });
        // Must come before the early return, since it has to follow the walk whether or not the
        // line was drawn.
        ClearMmxState();
        if (!drawn) return;
    }
    Changed(area, kLineInfo);
}

// ---- frames ----

void TCustomBitmap32::FrameRectS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value) {
    // Right and bottom are exclusive, so an empty rectangle, or one wholly outside the clip
    // rectangle, ends here. This holds in measuring mode too.
    if (x1 >= x2 || y1 >= y2 || x1 >= FClipRect.Right || y1 >= FClipRect.Bottom || FClipRect.Left >= x2 ||
        FClipRect.Top >= y2)
        return;
    const std::int32_t r = x2 - 1;
    HorzLineS(x1, y1, r, value);
    // The corners belong to the horizontal sides and the vertical ones fill the rows between. A
    // frame from (0, 0) to (4, 3) draws columns 0 to 3 in rows 0 and 2, then row 1 at columns 0
    // and 3. The tests keep a frame one pixel high or wide from drawing the same side twice.
    if (y1 < y2 - 1) HorzLineS(x1, y2 - 1, r, value);
    if (y1 + 1 < y2 - 1) {
        VertLineS(x1, y1 + 1, y2 - 2, value);
        if (x1 < r) VertLineS(r, y1 + 1, y2 - 2, value);
    }
}

void TCustomBitmap32::FrameRectS(const TRect& rect, TColor32 value) {
    FrameRectS(rect.Left, rect.Top, rect.Right, rect.Bottom, value);
}

void TCustomBitmap32::FrameRectTS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                                  TColor32 value) {
    if (x1 >= x2 || y1 >= y2 || x1 >= FClipRect.Right || y1 >= FClipRect.Bottom || FClipRect.Left >= x2 ||
        FClipRect.Top >= y2)
        return;
    const std::int32_t r = x2 - 1;
    // Same division of the sides as in FrameRectS; here it matters more, because a corner blended
    // twice would show.
    HorzLineTS(x1, y1, r, value);
    if (y1 < y2 - 1) HorzLineTS(x1, y2 - 1, r, value);
    if (y1 + 1 < y2 - 1) {
        VertLineTS(x1, y1 + 1, y2 - 2, value);
        if (x1 < r) VertLineTS(r, y1 + 1, y2 - 2, value);
    }
}

void TCustomBitmap32::FrameRectTS(const TRect& rect, TColor32 value) {
    FrameRectTS(rect.Left, rect.Top, rect.Right, rect.Bottom, value);
}

void TCustomBitmap32::RaiseRectTS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                                  std::int32_t contrast) {
    if (x1 >= x2 || y1 >= y2 || x1 >= FClipRect.Right || y1 >= FClipRect.Bottom || FClipRect.Left >= x2 ||
        FClipRect.Top >= y2 || contrast == 0)
        return;
    TColor32 topLeft, bottomRight;
    // The sign of contrast chooses which sides are light, and its size is a percentage. White gets
    // about twice the alpha of black: contrast 20 gives white 102 and black 51. From 50 on, white
    // is held at 255 by the clamp.
    if (contrast > 0) {
        topLeft = AlphaColor(0x00FFFFFFu, contrast * 512 / 100);
        bottomRight = AlphaColor(0, contrast * 255 / 100);
    } else {
        const std::int32_t c = -contrast;
        topLeft = AlphaColor(0, c * 255 / 100);
        bottomRight = AlphaColor(0x00FFFFFFu, c * 512 / 100);
    }
    HorzLineTS(x1, y1, x2 - 1, topLeft);
    HorzLineTS(x1, y2 - 1, x2 - 1, bottomRight);
    // The vertical sides leave out the first and last rows, so the top right corner takes topLeft
    // and the bottom left corner takes bottomRight.
    VertLineTS(x1, y1 + 1, y2 - 2, topLeft);
    VertLineTS(x2 - 1, y1 + 1, y2 - 2, bottomRight);
}

void TCustomBitmap32::RaiseRectTS(const TRect& rect, std::int32_t contrast) {
    RaiseRectTS(rect.Left, rect.Top, rect.Right, rect.Bottom, contrast);
}

// ---- stipple patterns ----

void TCustomBitmap32::SetStipple(const TArrayOfColor32& newStipple) {
    SetStipple(std::span<const TColor32>(newStipple));
}

void TCustomBitmap32::SetStipple(std::span<const TColor32> newStipple) {
    // The new pattern starts at its first entry whatever position the old one had reached. The
    // entries are copied, so the caller's span need not outlive the call.
    StippleCounter = 0;
    StipplePattern.assign(newStipple.begin(), newStipple.end());
}

void TCustomBitmap32::AdvanceStippleCounter(float lengthPixels) {
    const float delta = lengthPixels * StippleStep;
    // An empty pattern must leave here, because the wrap below divides by its length.
    if (StipplePattern.empty() || delta == 0) return;
    const float n = static_cast<float>(StipplePattern.size());
    StippleCounter = StippleCounter + delta;
    // Using floor brings the counter back into the pattern from either side. With 4 entries, 5.5
    // becomes 1.5 and -0.5 becomes 3.5.
    StippleCounter = StippleCounter - n * std::floor(StippleCounter / n);
}

TColor32 TCustomBitmap32::GetStippleColor() {
    if (StipplePattern.empty()) return 0xFF000000u;
    const std::int32_t n = static_cast<std::int32_t>(StipplePattern.size());
    StippleCounter = WrapFloat(StippleCounter, static_cast<float>(n));
    // Rounds half to even; a counter that the wrap left a rounding error
    // short of the pattern length stands for the last entry's far end.
    std::int32_t i0 = static_cast<std::int32_t>(std::nearbyint(double(StippleCounter) - 0.5));
    if (i0 < 0) i0 = 0;
    if (i0 > n - 1) i0 = n - 1;
    const float frac = StippleCounter - static_cast<float>(i0);
    // w is the weight of entry i0, and the rest goes to the entry after it. A counter of 2.25
    // gives i0 = 2, a fraction of 0.25 and w = 255 - 64 = 191.
    std::int32_t w = 255 - static_cast<std::int32_t>(std::nearbyint(255.0f * frac));
    if (w < 0) w = 0;
    if (w > 255) w = 255;
    // The last entry blends into the first, so the pattern repeats without a seam.
    const std::int32_t i1 = i0 + 1 == n ? 0 : i0 + 1;
    TColor32 result;
    if (w == 255) {
        result = StipplePattern[i0];
    } else {
        result = MixPixel(StipplePattern[i0], StipplePattern[i1], static_cast<std::uint32_t>(w));
        ClearMmxState();
    }
    StippleCounter = StippleCounter + StippleStep;
    return result;
}

void TCustomBitmap32::HorzLineTSP(std::int32_t x1, std::int32_t y, std::int32_t x2) {
    // Measuring leaves the stipple counter alone, as does an empty bitmap below.
    if (FMeasuringMode) {
        Changed(RectFromCoords(x1, y, x2, Next(y)), AREA_RECT);
        return;
    }
    if (Empty()) return;
    // An empty clip rectangle (a zero-width one too) leaves nothing to draw:
    // the whole line is clipped away.
    if (y < FClipRect.Top || y >= FClipRect.Bottom || FClipRect.Left >= FClipRect.Right ||
        (x1 < FClipRect.Left && x2 < FClipRect.Left) || (x1 >= FClipRect.Right && x2 >= FClipRect.Right)) {
        // A line that is clipped away still uses up its share of the pattern, both end pixels
        // counted, so that a following line continues in the right phase.
        AdvanceStippleCounter(static_cast<float>(std::abs(std::int64_t(x2) - x1) + 1));
        return;
    }
    // The pattern runs from x1 to x2 in either direction, so pixels cut off before the visible
    // part advance the counter first. With columns 0 to 9 visible, a line from -3 to 12 skips 3
    // entries' worth of steps, draws 0 to 9 and has a rest of 3.
    if (x1 < FClipRect.Left) {
        AdvanceStippleCounter(static_cast<float>(std::int64_t(FClipRect.Left) - x1));
        x1 = FClipRect.Left;
    } else if (x1 >= FClipRect.Right) {
        AdvanceStippleCounter(static_cast<float>(std::int64_t(x1) - (FClipRect.Right - 1)));
        x1 = FClipRect.Right - 1;
    }
    // The cut-off tail is only measured here; applying it before the loop would shift the colours
    // of the visible pixels.
    std::int64_t rest = 0;
    if (x2 < FClipRect.Left) {
        rest = std::int64_t(FClipRect.Left) - x2;
        x2 = FClipRect.Left;
    } else if (x2 >= FClipRect.Right) {
        rest = std::int64_t(x2) - (FClipRect.Right - 1);
        x2 = FClipRect.Right - 1;
    }
    const std::int32_t step = x1 > x2 ? -1 : 1;
    for (std::int32_t x = x1;; x += step) {
        SetPixelT(x, y, GetStippleColor());
        // Testing after drawing lets a single-pixel line draw once and keeps x from stepping past
        // x2.
        if (x == x2) break;
    }
    Changed(RectFromCoords(x1, y, x2, Next(y)), AREA_RECT);
    if (rest > 0) AdvanceStippleCounter(static_cast<float>(rest));
}

void TCustomBitmap32::VertLineTSP(std::int32_t x, std::int32_t y1, std::int32_t y2) {
    if (FMeasuringMode) {
        Changed(RectFromCoords(x, y1, Next(x), y2), AREA_RECT);
        return;
    }
    if (Empty()) return;
    if (x < FClipRect.Left || x >= FClipRect.Right || FClipRect.Top >= FClipRect.Bottom ||
        (y1 < FClipRect.Top && y2 < FClipRect.Top) || (y1 >= FClipRect.Bottom && y2 >= FClipRect.Bottom)) {
        AdvanceStippleCounter(static_cast<float>(std::abs(std::int64_t(y2) - y1) + 1));
        return;
    }
    // Same scheme as in HorzLineTSP with the axes exchanged. With rows 5 to 19 visible, a line
    // from 25 up to 3 advances by 6, draws 19 down to 5 and leaves a rest of 2.
    if (y1 < FClipRect.Top) {
        AdvanceStippleCounter(static_cast<float>(std::int64_t(FClipRect.Top) - y1));
        y1 = FClipRect.Top;
    } else if (y1 >= FClipRect.Bottom) {
        AdvanceStippleCounter(static_cast<float>(std::int64_t(y1) - (FClipRect.Bottom - 1)));
        y1 = FClipRect.Bottom - 1;
    }
    std::int64_t rest = 0;
    if (y2 < FClipRect.Top) {
        rest = std::int64_t(FClipRect.Top) - y2;
        y2 = FClipRect.Top;
    } else if (y2 >= FClipRect.Bottom) {
        rest = std::int64_t(y2) - (FClipRect.Bottom - 1);
        y2 = FClipRect.Bottom - 1;
    }
    const std::int32_t step = y1 > y2 ? -1 : 1;
    for (std::int32_t y = y1;; y += step) {
        SetPixelT(x, y, GetStippleColor());
        if (y == y2) break;
    }
    Changed(RectFromCoords(x, y1, Next(x), y2), AREA_RECT);
    if (rest > 0) AdvanceStippleCounter(static_cast<float>(rest));
}

void TCustomBitmap32::FrameRectTSP(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
    // Compares with the bitmap and not the clip rectangle, since sides outside the clip rectangle
    // must still advance the pattern.
    if (x1 >= x2 || y1 >= y2 || x1 >= FWidth || y1 >= FHeight || x2 <= 0 || y2 <= 0) return;
    const std::int32_t r = x2 - 1;
    const std::int32_t b = y2 - 1;
    if (x1 == r && y1 == b) {
        // The single pixel may lie outside the clip rectangle.
        SetPixelTS(x1, y1, GetStippleColor());
        Changed(RectFromCoords(x1, y1, Next(x1), Next(y1)), AREA_RECT);
    } else if (x1 == r) {
        VertLineTSP(x1, y1, b);
    } else if (y1 == b) {
        HorzLineTSP(x1, y1, r);
    } else {
        // The sides run clockwise and each stops one pixel short of the corner where the next
        // begins, so the pattern flows round the frame and no pixel is blended twice. A 4 by 3
        // frame takes 3 + 2 + 3 + 2 = 10 pixels.
        HorzLineTSP(x1, y1, x2 - 2);
        VertLineTSP(r, y1, y2 - 2);
        HorzLineTSP(r, b, x1 + 1);
        VertLineTSP(x1, b, y1 + 1);
    }
}

// ---- pen ----

void TCustomBitmap32::MoveTo(std::int32_t x, std::int32_t y) {
    RasterX = x;
    RasterY = y;
}

void TCustomBitmap32::LineToS(std::int32_t x, std::int32_t y) {
    // The end pixel is left out because the next segment starts on it; the last point of a chain
    // therefore stays undrawn unless the caller sets it. The pen moves even when the line is
    // clipped away.
    LineS(RasterX, RasterY, x, y, PenColor, false);
    RasterX = x;
    RasterY = y;
}

void TCustomBitmap32::LineToTS(std::int32_t x, std::int32_t y) {
    // Leaving out the end pixel also keeps a translucent PenColor from being blended twice where
    // segments join.
    LineTS(RasterX, RasterY, x, y, PenColor, false);
    RasterX = x;
    RasterY = y;
}

}  // namespace tolvane::raster
