// Micro tiles and the repaint optimiser on a memory bitmap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Raster_Containers.h"
#include "Raster_Layers.h"
#include "Raster_MicroTiles.h"

namespace tolvane::raster {
namespace {

std::vector<TRect> Rects(const TRectList& list) {
    std::vector<TRect> out;
    for (std::int32_t i = 0; i < list.Count(); ++i) out.push_back(list[i]);
    return out;
}

TEST(MicroTiles, ResizeAndMarkEdgeCases) {
    TMicroTiles t;
    ResizeMicroTiles(t, {0, 0, 64, 64});
    EXPECT_EQ(t.Columns, 3);
    EXPECT_EQ(t.Rows, 3);
    EXPECT_EQ(t.Count, 16);
    EXPECT_EQ(t.BoundsUsedTiles, (TRect{3, 3, 0, 0}));

    MarkRectTiles(t, {10, 10, 20, 20});
    EXPECT_EQ(t.Tiles[0], MakeMicroTile(10, 10, 20, 20));
    EXPECT_EQ(t.BoundsUsedTiles, (TRect{0, 0, 0, 0}));

    TMicroTiles reversed;
    ResizeMicroTiles(reversed, {0, 0, 64, 64});
    MarkRectTiles(reversed, {20, 20, 10, 10});
    EXPECT_EQ(reversed.Tiles, t.Tiles);
    EXPECT_EQ(reversed.BoundsUsedTiles, t.BoundsUsedTiles);

    ResetMicroTiles(t);
    MarkRectTiles(t, {0, 0, 64, 32});
    EXPECT_EQ(t.Tiles[0], FullMicroTile);
    EXPECT_EQ(t.Tiles[1], FullMicroTile);
    EXPECT_EQ(t.Tiles[2], 0u);  // the column-2 part covers nothing
    EXPECT_EQ(t.Tiles[3], 0u);  // so does the row-1 part
    EXPECT_EQ(t.BoundsUsedTiles, (TRect{0, 0, 2, 1}));
}

TEST(MicroTiles, UniteRule) {
    TMicroTile d = 0;
    UniteMicroTile(d, MakeMicroTile(5, 5, 5, 9));  // covers nothing
    EXPECT_EQ(d, 0u);
    UniteMicroTile(d, MakeMicroTile(4, 6, 10, 12));
    UniteMicroTile(d, MakeMicroTile(2, 8, 6, 20));
    EXPECT_EQ(d, MakeMicroTile(2, 6, 10, 20));
    UniteMicroTile(d, FullMicroTile);
    EXPECT_EQ(d, FullMicroTile);
    UniteMicroTile(d, MakeMicroTile(1, 1, 2, 2));
    EXPECT_EQ(d, FullMicroTile);
}

TEST(MicroTiles, FullBlockBecomesOneRectangle) {
    TMicroTiles t;
    ResizeMicroTiles(t, {0, 0, 200, 200});
    MarkRectTiles(t, {32, 32, 96, 96});
    TRectList list;
    EXPECT_EQ(TilesToRects(t, &list), 1);
    EXPECT_EQ(Rects(list), (std::vector<TRect>{{32, 32, 96, 96}}));
    // Rounding widens exact parts to their tiles.
    ResetMicroTiles(t);
    MarkRectTiles(t, {40, 40, 50, 50});
    list.Clear();
    TilesToRects(t, &list, false, true);
    EXPECT_EQ(Rects(list), (std::vector<TRect>{{32, 32, 64, 64}}));
    EXPECT_EQ(TilesToRects(t, nullptr, true, false), 1);
}

TEST(MicroTiles, MarkedLinesCoverTheirPoints) {
    TMicroTiles t;
    ResizeMicroTiles(t, {0, 0, 300, 300});
    MarkLineTiles(t, 10, 20, 250, 130, 1);
    TRectList list;
    TilesToRects(t, &list);
    for (int i = 0; i <= 240; ++i) {
        const int x = 10 + i, y = 20 + (110 * i + 120) / 240;
        bool covered = false;
        for (const TRect& r : Rects(list))
            covered |= x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom;
        ASSERT_TRUE(covered) << x << "," << y;
    }
}

// Lines anywhere in the 32-bit range (as the areas of drawing far outside a
// buffer report them) mark the tiles they cross and nothing far from them;
// only the part that can reach the grid is walked, so each takes as long as
// a line across the grid.
TEST(MicroTiles, HugeLinesMarkTheTilesTheyCross) {
    std::mt19937 rng(2100);
    std::uniform_real_distribution<double> unit(0, 1);
    const int w = 300, h = 200;
    for (int trial = 0; trial < 400; ++trial) {
        TMicroTiles t;
        ResizeMicroTiles(t, {0, 0, w, h});
        // A line through a point of the grid, its ends far away (clamped to
        // the 32-bit range).
        const double px = unit(rng) * w, py = unit(rng) * h, angle = unit(rng) * 3.14159265358979;
        const double reach = trial % 2 ? 2.1e9 : 1e5 + unit(rng) * 1e8;
        auto end = [&](double v) { return std::int32_t(std::clamp(v, -2147483648.0, 2147483647.0)); };
        const std::int32_t x1 = end(px - reach * std::cos(angle)), y1 = end(py - reach * std::sin(angle));
        const std::int32_t x2 = end(px + reach * std::cos(angle)), y2 = end(py + reach * std::sin(angle));
        MarkLineTiles(t, x1, y1, x2, y2, 2);
        TRectList list;
        TilesToRects(t, &list);
        const std::vector<TRect> rects = Rects(list);
        const double dx = double(x2) - x1, dy = double(y2) - y1, length = std::hypot(dx, dy);
        auto distance = [&](double x, double y) { return std::abs((x - x1) * dy - (y - y1) * dx) / length; };
        // Points of the line inside the grid are covered...
        int sampled = 0;
        for (double s = -400; s <= 400; s += 0.5) {
            const double x = px + s * dx / length, y = py + s * dy / length;
            if (x < 0.5 || y < 0.5 || x > w - 0.5 || y > h - 0.5) continue;
            ++sampled;
            const int ix = int(x), iy = int(y);
            bool covered = false;
            for (const TRect& r : rects) covered |= ix >= r.Left && ix < r.Right && iy >= r.Top && iy < r.Bottom;
            ASSERT_TRUE(covered) << "trial " << trial << " point " << x << "," << y;
        }
        ASSERT_GT(sampled, 0);
        // ...and every marked pixel lies within a segment's box (32 pixels
        // along the line, widened by twice the width) of it.
        for (const TRect& r : rects)
            for (int y = r.Top; y < r.Bottom; ++y)
                for (int x = r.Left; x < r.Right; ++x)
                    ASSERT_LT(distance(x + 0.5, y + 0.5), 50.0) << "trial " << trial << " pixel " << x << "," << y;
    }
}

// Every dirty pixel is covered, and nothing lies outside the tiles that the
// dirty areas touch.
TEST(MicroTiles, RandomAreasAreCoveredWithinTheirTiles) {
    const int w = 200, h = 150;
    std::mt19937 rng(1234);
    for (int round = 0; round < 2; ++round) {
        for (int trial = 0; trial < 150; ++trial) {
            TMicroTiles t;
            ResizeMicroTiles(t, {0, 0, w, h});
            std::vector<bool> dirty(w * h), touched(static_cast<std::size_t>(t.Columns) * t.Rows);
            const int n = 1 + static_cast<int>(rng() % 6);
            std::string marked;
            for (int k = 0; k < n; ++k) {
                std::uniform_int_distribution<int> dx(-20, w + 20), dy(-20, h + 20), len(0, 90);
                TRect r{dx(rng), dy(rng), 0, 0};
                r.Right = r.Left + len(rng);
                r.Bottom = r.Top + len(rng);
                if (rng() % 4 == 0) std::swap(r.Left, r.Right);
                MarkRectTiles(t, r, round == 1);
                marked += " (" + std::to_string(r.Left) + "," + std::to_string(r.Top) + "," + std::to_string(r.Right) +
                          "," + std::to_string(r.Bottom) + ")";
                const int l = std::max(std::min(r.Left, r.Right), 0), rr = std::min(std::max(r.Left, r.Right), w);
                const int tp = std::max(r.Top, 0), b = std::min(r.Bottom, h);
                for (int y = tp; y < b; ++y)
                    for (int x = l; x < rr; ++x) dirty[y * w + x] = true;
                // Tiles reach past the buffer: areas there still mark them.
                const int gl = std::max(std::min(r.Left, r.Right), 0);
                const int gr = std::min(std::max(r.Left, r.Right), t.Columns * 32);
                const int gt = std::max(r.Top, 0), gb = std::min(r.Bottom, t.Rows * 32);
                // Rounding marks whole tiles even for an area without pixels.
                if (round == 1 ? (gr >= gl && gb >= gt) : (gr > gl && gb > gt)) {
                    const int lastCol = round == 1 ? gr >> 5 : (gr - 1) >> 5;
                    const int lastRow = round == 1 ? gb >> 5 : (gb - 1) >> 5;
                    for (int ty = gt >> 5; ty <= std::min(lastRow, t.Rows - 1); ++ty)
                        for (int tx = gl >> 5; tx <= std::min(lastCol, t.Columns - 1); ++tx)
                            touched[ty * t.Columns + tx] = true;
                }
            }
            TRectList list;
            TilesToRects(t, &list, false, round == 1);
            std::vector<bool> covered(w * h);
            for (const TRect& r : Rects(list)) {
                ASSERT_LE(0, r.Left);
                ASSERT_LE(r.Right, w);
                ASSERT_LE(r.Bottom, h);
                for (int y = r.Top; y < r.Bottom; ++y)
                    for (int x = r.Left; x < r.Right; ++x) {
                        ASSERT_TRUE(touched[(y >> 5) * t.Columns + (x >> 5)])
                            << "pixel " << x << "," << y << " round " << round << " rect " << r.Left << ","
                            << r.Top << "," << r.Right << "," << r.Bottom << " marked" << marked;
                        covered[y * w + x] = true;
                    }
            }
            for (int i = 0; i < w * h; ++i) ASSERT_TRUE(!dirty[i] || covered[i]) << "pixel " << i % w << "," << i / w;
        }
    }
}

TEST(MicroTiles, AreasBeyondTheGridStayWithinTheTileSlots) {
    // The used bounds reach one column and row past the grid; rectangles
    // come from every slot without reading or writing outside them.
    TMicroTiles t;
    ResizeMicroTiles(t, {0, 0, 70, 40});
    MarkRectTiles(t, {-100, -100, 10000, 10000}, false);
    EXPECT_EQ(t.BoundsUsedTiles, (TRect{0, 0, t.Columns, t.Rows}));
    TRectList list;
    TilesToRects(t, &list);
    MarkRectTiles(t, {0, 0, 10000, 10000}, true);
    TilesToRects(t, &list, false, true);
    for (const TRect& r : Rects(list)) {
        EXPECT_LE(r.Right, 70);
        EXPECT_LE(r.Bottom, 40);
    }
    TMicroTiles copy;
    DuplicateMicroTiles(copy, t);
    EXPECT_EQ(copy.Tiles, t.Tiles);
    JoinMicroTiles(copy, t, true);
    ResetUsedMicroTiles(copy);
    for (TMicroTile m : copy.Tiles) EXPECT_EQ(m, 0u);
}

// ---- the optimiser ----

class TBoxLayer : public TCustomLayer {
public:
    using TCustomLayer::TCustomLayer;
    static TCustomLayer* Make(TLayerCollection* c) { return new TBoxLayer(c); }
    static const TLayerClass Class;
    TRect Box{10, 10, 30, 30};
    void MoveTo(std::int32_t x, std::int32_t y) {
        Box = {x, y, x + (Box.Right - Box.Left), y + (Box.Bottom - Box.Top)};
        Changed();
    }
    void Paint(TCustomBitmap32* buffer) override { buffer->FillRectS(Box, 0xFFFF0000); }
};
const TLayerClass TBoxLayer::Class = {"TBoxLayer", TBoxLayer::Make};

class TTestOptimizer : public TMicroTilesRepaintOptimizer {
public:
    using TMicroTilesRepaintOptimizer::TMicroTilesRepaintOptimizer;
    std::int64_t Elapsed = 0;
    void SetLevel(std::int32_t level) { FPerformanceLevel = level; }
    std::int64_t NextCheck() const { return FNextCheck; }

protected:
    std::int64_t ElapsedMicroseconds() override { return Elapsed; }
};

class Optimizer : public ::testing::Test {
protected:
    void SetUp() override {
        buffer.SetSize(300, 200);
        opt.RegisterLayerCollection(&layers);
        opt.SetEnabled(true);
    }
    void TearDown() override { TMicroTilesRepaintOptimizer::TickSource = savedTicks; }
    // One repaint cycle of a control: optimise, paint, done. A full repaint
    // paints with an empty list.
    std::vector<TRect> Cycle(bool full = false) {
        rects.Clear();
        opt.PerformOptimization();
        auto out = Rects(rects);
        if (full) rects.Clear();
        opt.BeginPaintBuffer();
        opt.EndPaintBuffer();
        return out;
    }
    TCustomBitmap32 buffer;
    TRectList rects;
    TPersistent owner;
    TLayerCollection layers{&owner};
    TTestOptimizer opt{&buffer, &rects};
    std::int64_t (*savedTicks)() = TMicroTilesRepaintOptimizer::TickSource;
};

TEST_F(Optimizer, ResetRepaintsTheWholeBuffer) {
    ASSERT_TRUE(opt.UpdatesAvailable());
    const auto first = Cycle();
    // The forced tiles reach past the grid; the rectangles cover the buffer.
    std::vector<bool> covered(300 * 200);
    for (const TRect& r : first)
        for (int y = r.Top; y < r.Bottom; ++y)
            for (int x = r.Left; x < r.Right; ++x) covered[y * 300 + x] = true;
    for (bool c : covered) ASSERT_TRUE(c);
    EXPECT_FALSE(opt.UpdatesAvailable());
    opt.Reset();
    EXPECT_TRUE(opt.UpdatesAvailable());
    EXPECT_FALSE(Cycle().empty());
}

TEST_F(Optimizer, MovingLayerInvalidatesOldAndNewArea) {
    auto* layer = static_cast<TBoxLayer*>(layers.Add(TBoxLayer::Class));
    Cycle(true);
    layer->Changed();  // the new layer announces its first place
    Cycle();
    EXPECT_FALSE(opt.UpdatesAvailable());
    layer->MoveTo(200, 150);
    EXPECT_TRUE(opt.UpdatesAvailable());
    const auto got = Cycle();
    auto covers = [&](int x, int y) {
        for (const TRect& r : got)
            if (x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom) return true;
        return false;
    };
    EXPECT_TRUE(covers(10, 10));
    EXPECT_TRUE(covers(29, 29));
    EXPECT_TRUE(covers(200, 150));
    EXPECT_TRUE(covers(219, 169));
    EXPECT_FALSE(covers(100, 100));
    // Deleting the layer invalidates its last area.
    layers.Delete(0);
    const auto after = Cycle();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], (TRect{200, 150, 220, 170}));
}

TEST_F(Optimizer, AreaReportsAndLines) {
    Cycle();
    opt.AreaUpdateHandler(&buffer, {5, 6, 7, 8}, AREA_RECT);
    EXPECT_EQ(Cycle(), (std::vector<TRect>{{5, 6, 7, 8}}));
    // A line area of width 1 is widened around its end points.
    opt.AreaUpdateHandler(&buffer, {50, 40, 50, 90}, AREA_LINE | 1);
    const auto line = Cycle();
    for (int y = 40; y <= 90; ++y)
        for (int x = 49; x <= 51; ++x) {
            bool covered = false;
            for (const TRect& r : line) covered |= x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom;
            ASSERT_TRUE(covered) << x << "," << y;
        }
    for (const TRect& r : line) EXPECT_TRUE(r.Left >= 32 && r.Right <= 96 && r.Top >= 0 && r.Bottom <= 128);
}

TEST_F(Optimizer, LevelTwoWithoutImprovementRepaintsEverything) {
    Cycle();
    opt.SetLevel(2);
    TMicroTilesRepaintOptimizer::TickSource = [] { return std::int64_t{0}; };
    opt.AreaUpdateHandler(&buffer, {5, 6, 7, 8}, AREA_RECT);
    EXPECT_TRUE(Cycle().empty());
}

TEST_F(Optimizer, AdaptiveChecksSurviveLongUptimes) {
    // Just before 2^31 ms (24.8 days) of uptime; the next check lies beyond.
    static std::int64_t now;
    now = (std::int64_t{1} << 31) - 500;
    TMicroTilesRepaintOptimizer::TickSource = [] { return now; };
    opt.Elapsed = 100;
    Cycle(true);  // full repaint: 100 us
    // A slow partial repaint raises the level; the timed check falls due at once
    // (first check), lowers it and the next slow repaint schedules a check.
    opt.AreaUpdateHandler(&buffer, {5, 6, 7, 8}, AREA_RECT);
    opt.Elapsed = 500;
    Cycle();
    EXPECT_EQ(opt.PerformanceLevel(), 1);
    opt.AreaUpdateHandler(&buffer, {5, 6, 7, 8}, AREA_RECT);
    Cycle();  // the due check lowers the level, then the repaint raises it again
    EXPECT_EQ(opt.PerformanceLevel(), 1);
    EXPECT_EQ(opt.NextCheck(), now + 1250);
    EXPECT_GT(opt.NextCheck(), std::int64_t{1} << 31);
    // Until then the level holds.
    now += 1000;
    opt.AreaUpdateHandler(&buffer, {5, 6, 7, 8}, AREA_RECT);
    rects.Clear();
    opt.PerformOptimization();
    EXPECT_EQ(opt.PerformanceLevel(), 1);
    now += 300;
    opt.PerformOptimization();
    EXPECT_EQ(opt.PerformanceLevel(), 0);
}

TEST_F(Optimizer, DisableForgetsEverything) {
    layers.Add(TBoxLayer::Class);
    Cycle();
    opt.SetEnabled(false);
    EXPECT_FALSE(layers.OnLayerUpdated);
    EXPECT_FALSE(layers.OnListNotify);
    opt.SetEnabled(true);
    EXPECT_TRUE(layers.OnLayerUpdated);
    EXPECT_TRUE(opt.UpdatesAvailable());
}

}  // namespace
}  // namespace tolvane::raster
