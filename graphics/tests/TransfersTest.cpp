/*
 * Checks how pixels are copied, scaled and blended between 32-bit bitmaps, from the plain block
 * transfer to the nearest, bilinear, kernel and draft scalers and the samplers that read single
 * points. Most tests fill a small source, run one routine and compare the destination with a value
 * worked out by simple arithmetic or by the row and block routines. Change notifications and the
 * measuring mode are checked through the rectangles they report. The sampler tests put
 * PrepareSampling before the reads and call it again after a change of access mode.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Raster.h"
#include "Raster_Resamplers.h"
#include "Raster_SubPixel.h"
#include "Raster_Transfers.h"

using namespace tolvane::raster;

namespace {

// The fixed seed gives the same pixels on every run, so a failure can be repeated. With opaque
// set, alpha is forced to 255 and only the colour channels vary; otherwise alpha is random too.
void FillRandom(TCustomBitmap32& b, std::int32_t w, std::int32_t h, unsigned seed, bool opaque = true) {
    b.SetSize(w, h);
    std::mt19937 rng(seed);
    for (std::int32_t i = 0; i < w * h; ++i) b.Bits()[i] = rng() | (opaque ? 0xFF000000u : 0);
}

// Counts change reports and keeps the last rectangle. The callback holds a pointer to this object,
// so it must stay in place for as long as the bitmap can report changes.
struct Notes {
    int count = 0;
    TRect last;
    void Attach(TCustomBitmap32& b) {
        b.OnAreaChanged = [this](TPersistent*, const TRect& r, std::uint32_t) {
            ++count;
            last = r;
        };
    }
};

TEST(Nearest, ScalingEqualsFloorMapping) {
    struct Case {
        std::int32_t sw, sh, dw, dh;
        TRect src;
    };
    // Enlarging, reducing, a source part at an offset, a change in height alone and a single row.
    // Floor mapping in the first case takes the last column, x = 18, to 18 * 7 / 19 = 6, the last
    // source column, so no index runs past the rectangle.
    const Case cases[] = {{7, 5, 19, 11, {0, 0, 7, 5}}, {40, 30, 13, 9, {0, 0, 40, 30}},
                          {9, 9, 20, 3, {2, 1, 8, 7}},  {5, 3, 5, 7, {0, 0, 5, 3}},
                          {64, 1, 3, 1, {0, 0, 64, 1}}};
    for (const Case& c : cases) {
        TCustomBitmap32 src, dst;
        FillRandom(src, c.sw, c.sh, 11);
        dst.SetSize(c.dw, c.dh);
        ResampleNearest(dst, dst.BoundsRect(), dst.BoundsRect(), src, c.src, dmOpaque, nullptr);
        const std::int32_t w = c.src.Right - c.src.Left, h = c.src.Bottom - c.src.Top;
        for (std::int32_t y = 0; y < c.dh; ++y)
            for (std::int32_t x = 0; x < c.dw; ++x)
                ASSERT_EQ(dst.Pixel(x, y), src.Pixel(c.src.Left + x * w / c.dw, c.src.Top + y * h / c.dh))
                    << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " at " << x << "," << y;
    }
    // A 1 x 1 source fills the destination.
    TCustomBitmap32 one, dst;
    one.SetSize(1, 1);
    one.SetPixel(0, 0, 0xFF123456u);
    dst.SetSize(6, 4);
    one.SetResamplerClassName("TNearestResampler");
    TransferStretched(&dst, dst.BoundsRect(), dst.BoundsRect(), &one, one.BoundsRect(), one.Resampler(), dmOpaque,
                      nullptr);
    for (std::int32_t i = 0; i < 24; ++i) EXPECT_EQ(dst.Bits()[i], 0xFF123456u);
    // The rectangle is 2 wide on a source 1 wide: the call must throw instead of reading past the
    // row.
    EXPECT_THROW(ResampleNearest(dst, dst.BoundsRect(), dst.BoundsRect(), one, {0, 0, 2, 1}, dmOpaque, nullptr),
                 Exception);
}

TEST(Nearest, ClippedAndBlendedRows) {
    TCustomBitmap32 src, dst;
    // Alpha is random here, so the blend meets transparent, partly covered and nearly opaque
    // pixels.
    FillRandom(src, 10, 10, 5, false);
    dst.SetSize(20, 20);
    dst.Clear(0xFF336699u);
    src.SetMasterAlpha(200);
    const TRect clip{3, 4, 15, 9};
    ResampleNearest(dst, dst.BoundsRect(), clip, src, src.BoundsRect(), dmBlend, nullptr);
    for (std::int32_t y = 0; y < 20; ++y)
        for (std::int32_t x = 0; x < 20; ++x) {
            const bool inside = x >= clip.Left && x < clip.Right && y >= clip.Top && y < clip.Bottom;
            TColor32 expect = 0xFF336699u;
            // 10 pixels stretched to 20 make every source pixel two wide and two high, so x / 2
            // finds it. The mapping counts from the full destination and not from the clip: column
            // 3 reads source column 1.
            const TColor32 f = src.Pixel(x / 2, y / 2);
            if (inside) BlendRowAlpha(&f, &expect, 1, 200);  // rows go through the row routine
            ASSERT_EQ(dst.Pixel(x, y), expect) << x << "," << y;
        }
}

TEST(TransferBlock, PlacementClippingAndNotification) {
    TCustomBitmap32 src, dst;
    FillRandom(src, 4, 4, 1);
    dst.SetSize(8, 8);
    dst.Clear(0);
    Notes notes;
    notes.Attach(dst);
    TransferBlock(&dst, 20, 0, dst.ClipRect(), &src, src.BoundsRect(), dmOpaque, nullptr);
    EXPECT_EQ(notes.count, 0) << "a block entirely outside draws and reports nothing";
    // The 4 x 4 block would cover columns -1 to 2 and rows 6 to 9. Clipping to 8 x 8 leaves {0, 6,
    // 3, 8}, and the source start moves by the column cut off, so destination (0, 6) shows source
    // (1, 0).
    TransferBlock(&dst, -1, 6, dst.ClipRect(), &src, src.BoundsRect(), dmOpaque, nullptr);
    EXPECT_EQ(notes.count, 1);
    EXPECT_EQ(notes.last, (TRect{0, 6, 3, 8}));
    EXPECT_EQ(dst.Pixel(0, 6), src.Pixel(1, 0));
    EXPECT_EQ(dst.Pixel(2, 7), src.Pixel(3, 1));
    EXPECT_EQ(dst.Pixel(3, 6), 0u);
    EXPECT_THROW(TransferBlock(nullptr, 0, 0, {}, &src, {}, dmOpaque, nullptr), EBitmapException);
    EXPECT_THROW(TransferBlock(&dst, 0, 0, {}, nullptr, {}, dmOpaque, nullptr), EBitmapException);

    // Measuring: nothing drawn, the clipped area reported.
    dst.Clear(0);
    std::vector<TRect> measured;
    // While measuring, the transfer calls this function with the area it would change and leaves
    // the pixels alone.
    dst.BeginMeasuring([&](TPersistent*, const TRect& r, std::uint32_t) { measured.push_back(r); });
    TransferBlock(&dst, 2, 2, dst.ClipRect(), &src, src.BoundsRect(), dmOpaque, nullptr);
    dst.EndMeasuring();
    ASSERT_EQ(measured.size(), 1u);
    EXPECT_EQ(measured[0], (TRect{2, 2, 6, 6}));
    EXPECT_EQ(dst.Pixel(3, 3), 0u);
}

TEST(TransferBlock, DrawModes) {
    TCustomBitmap32 src, dst;
    src.SetSize(3, 1);
    src.SetPixel(0, 0, 0x80FF0000u);
    src.SetPixel(1, 0, 0x11223344u);
    // Differs from the outer colour in the lowest bit only, which shows that the transparent mode
    // compares the whole value exactly.
    src.SetPixel(2, 0, 0x11223345u);
    src.OuterColor = 0x11223344u;
    dst.SetSize(3, 1);
    auto reset = [&] { dst.Clear(0xFF0000FFu); };

    reset();
    TransferBlock(&dst, 0, 0, dst.ClipRect(), &src, src.BoundsRect(), dmTransparent, nullptr);
    EXPECT_EQ(dst.Pixel(0, 0), 0x80FF0000u);
    EXPECT_EQ(dst.Pixel(1, 0), 0xFF0000FFu) << "the outer colour, alpha included, is skipped";
    EXPECT_EQ(dst.Pixel(2, 0), 0x11223345u);

    reset();
    TransferBlock(&dst, 0, 0, dst.ClipRect(), &src, src.BoundsRect(), dmCustom, nullptr);
    EXPECT_EQ(dst.Pixel(1, 0), 0x11223344u) << "custom without a callback copies";

    reset();
    src.SetMasterAlpha(77);
    std::vector<TColor32> masters;
    // The callback gets the source pixel unchanged and the master alpha as a separate value;
    // applying it is left to the callback. For the first pixel 0x80FF0000 ^ 0xFF gives 0x80FF00FF.
    TransferBlock(&dst, 0, 0, dst.ClipRect(), &src, src.BoundsRect(), dmCustom,
                  [&](TColor32 f, TColor32& b, TColor32 m) {
                      masters.push_back(m);
                      b = f ^ 0xFFu;
                  });
    EXPECT_EQ(masters, (std::vector<TColor32>{77, 77, 77}));
    EXPECT_EQ(dst.Pixel(0, 0), 0x80FF00FFu);

    reset();
    TransferBlock(&dst, 0, 0, dst.ClipRect(), &src, src.BoundsRect(), dmBlend, nullptr);
    TColor32 expect = 0xFF0000FFu;
    const TColor32 f = 0x80FF0000u;
    // The expected value comes from the row routine itself, so the test checks that the pixel and
    // master alpha reach it and not the blend formula.
    BlendRowAlpha(&f, &expect, 1, 77);
    EXPECT_EQ(dst.Pixel(0, 0), expect);

    reset();
    // With a master alpha of 0 even the half-covered red pixel must leave the destination
    // unchanged.
    src.SetMasterAlpha(0);
    TransferBlock(&dst, 0, 0, dst.ClipRect(), &src, src.BoundsRect(), dmBlend, nullptr);
    EXPECT_EQ(dst.Pixel(0, 0), 0xFF0000FFu);
}

// Draws nothing and counts its calls, so a test can tell whether a transfer went through the
// resampler or took the plain copy.
class SpyResampler : public TCustomResampler {
public:
    using TCustomResampler::TCustomResampler;
    std::string_view ClassName() const override { return "TSpyResampler"; }
    void Resample(TCustomBitmap32&, const TRect&, const TRect&, TCustomBitmap32&, const TRect&, TDrawMode,
                  const TPixelCombineEvent&) override {
        ++calls;
    }
    int calls = 0;
};

TEST(TransferStretched, EqualSizesBypassTheResamplerAndSourceLimits) {
    TCustomBitmap32 src, dst;
    FillRandom(src, 6, 6, 9);
    dst.SetSize(10, 10);
    dst.Clear(0);
    auto* spy = new SpyResampler(&src);
    // Both rectangles are 4 x 4, so the block copy does the work: (2, 2) takes (1, 1), and (5, 5)
    // takes (4, 4).
    TransferStretched(&dst, {2, 2, 6, 6}, dst.ClipRect(), &src, {1, 1, 5, 5}, spy, dmOpaque, nullptr);
    EXPECT_EQ(spy->calls, 0);
    EXPECT_EQ(dst.Pixel(2, 2), src.Pixel(1, 1));
    EXPECT_EQ(dst.Pixel(5, 5), src.Pixel(4, 4));
    // 6 pixels onto 10 need scaling, so this time the resampler is called, once for the whole
    // transfer.
    TransferStretched(&dst, {0, 0, 10, 10}, dst.ClipRect(), &src, {0, 0, 6, 6}, spy, dmOpaque, nullptr);
    EXPECT_EQ(spy->calls, 1);

    // A source rectangle reaching left of the source moves the destination
    // start right by the scaled overhang: 2 source pixels at scale 2.
    Notes notes;
    notes.Attach(dst);
    // The source is 8 wide for 16 destination pixels, hence the scale of 2 and a new left edge of
    // 0 + 2 * 2 = 4. The reported rectangle is not cut to the clip: 16 and 12 lie beyond the 10 x
    // 10 destination.
    TransferStretched(&dst, {0, 0, 16, 12}, dst.ClipRect(), &src, {-2, 0, 6, 6}, src.Resampler(), dmOpaque, nullptr);
    EXPECT_EQ(notes.last, (TRect{4, 0, 16, 12}));
    // An empty source rectangle outside the source: nothing at all.
    const int before = notes.count;
    TransferStretched(&dst, {0, 0, 16, 12}, dst.ClipRect(), &src, {-3, 0, -3, 6}, src.Resampler(), dmOpaque, nullptr);
    EXPECT_EQ(notes.count, before);
}

TEST(Bilinear, StaysInsideTheSourceRectangle) {
    TCustomBitmap32 src, dst;
    src.SetSize(5, 5);
    src.Clear(0xFF00FF00u);
    // Red fills column 4 and row 4, just outside the rectangle {0, 0, 4, 4}. The green inside has
    // no red part, so any red in the result means that the interpolation read a neighbour beyond
    // the rectangle.
    for (std::int32_t i = 0; i < 5; ++i) {
        src.SetPixel(4, i, 0xFFFF0000u);
        src.SetPixel(i, 4, 0xFFFF0000u);
    }
    dst.SetSize(17, 13);
    ResampleBilinear(dst, dst.BoundsRect(), dst.BoundsRect(), src, {0, 0, 4, 4}, dmOpaque, nullptr);
    for (std::int32_t i = 0; i < 17 * 13; ++i) ASSERT_EQ(dst.Bits()[i] & 0x00FF0000u, 0u) << i;
}

// Weights are fixed-point numbers with 256 standing for one. A cluster with another sum would make
// an area of one colour lighter or darker, so the rounded weights must add up exactly for every
// kernel.
TEST(KernelMap, ClustersSumTo256WithinTheSource) {
    TLinearKernel linear;
    TCubicKernel cubic;
    TLanczosKernel lanczos;
    TBoxKernel box;
    const TCustomKernel* kernels[] = {&linear, &cubic, &lanczos, &box};
    struct Case {
        std::int32_t dstLo, dstHi, clipLo, clipHi, srcLo, srcHi;
    };
    // Enlarging, a strong reduction from 100 to 3, a clip inside the destination, a source of one
    // pixel and equal sizes. The small sources make clusters reach past the edges, where positions
    // must still stay within the source.
    const Case cases[] = {{0, 10, 0, 10, 0, 3}, {0, 3, 0, 3, 0, 100}, {5, 50, 10, 40, 3, 9}, {0, 7, 0, 7, 2, 3},
                          {0, 33, 0, 33, 0, 33}};
    for (const TCustomKernel* k : kernels)
        for (const Case& c : cases) {
            const TMappingTable map = BuildKernelMap(c.dstLo, c.dstHi, c.clipLo, c.clipHi, c.srcLo, c.srcHi, *k);
            // One cluster for each clipped destination position: the third case spans 5 to 50 but
            // its clip of 10 to 40 gives 30 entries.
            ASSERT_EQ(map.size(), std::size_t(c.clipHi - c.clipLo));
            for (const TCluster& cl : map) {
                std::int32_t sum = 0;
                ASSERT_FALSE(cl.empty());
                // Positions are source coordinates, not offsets from srcLo; srcHi itself is
                // already outside.
                for (const TPointRec& p : cl) {
                    EXPECT_GE(p.Pos, c.srcLo);
                    EXPECT_LT(p.Pos, c.srcHi);
                    sum += p.Weight;
                }
                EXPECT_EQ(sum, 256) << k->ClassName();
            }
        }
    // Same size with the linear kernel: each destination takes its own pixel.
    const TMappingTable same = BuildKernelMap(0, 8, 0, 8, 0, 8, linear);
    for (std::int32_t i = 0; i < 8; ++i) {
        ASSERT_EQ(same[i].size(), 1u);
        EXPECT_EQ(same[i][0].Pos, i);
    }
    // An empty source range leaves no pixel to weigh, so the whole table is empty, not a table of
    // empty clusters.
    EXPECT_TRUE(BuildKernelMap(0, 8, 0, 8, 4, 4, linear).empty());
}

TEST(Draft, WideSourcesAndStrongReductions) {
    // 3 x 70000 source pixels into 3 x 1: the offset product passes 2^31 and
    // each block is far wider than the vector sum can take.
    const std::int32_t w = 69999;
    TCustomBitmap32 src, dst;
    src.SetSize(w, 2);
    const TColor32 colours[3] = {0xFF102030u, 0xFF405060u, 0xFF708090u};
    for (std::int32_t y = 0; y < 2; ++y)
        for (std::int32_t x = 0; x < w; ++x) src.SetPixel(x, y, colours[x / (w / 3)]);
    dst.SetSize(3, 1);
    TLinearKernel linear;
    ResampleDraft(dst, dst.BoundsRect(), dst.BoundsRect(), src, src.BoundsRect(), linear, dmOpaque, nullptr);
    // Each block holds one colour: its average is that colour.
    for (std::int32_t k = 0; k < 3; ++k) EXPECT_EQ(dst.Pixel(k, 0), colours[k]) << k;
}

TEST(Draft, OpaqueSourcesStayOpaque) {
    // Blocks of 9, 12 and 16 pixels; 350 x 3 (wider than the vector sums
    // take); a single block of 7 x 5. Every destination pixel of an opaque
    // source is opaque, and a source of one colour gives that colour.
    struct Case {
        std::int32_t sw, sh, dw, dh;
    };
    const Case cases[] = {{100, 90, 30, 27}, {61, 47, 20, 15}, {700, 9, 2, 3}, {7, 5, 1, 1}};
    TLinearKernel linear;
    for (const Case& c : cases) {
        TCustomBitmap32 src, dst;
        FillRandom(src, c.sw, c.sh, 17);
        dst.SetSize(c.dw, c.dh);
        ResampleDraft(dst, dst.BoundsRect(), dst.BoundsRect(), src, src.BoundsRect(), linear, dmOpaque, nullptr);
        for (std::int32_t y = 0; y < c.dh; ++y)
            for (std::int32_t x = 0; x < c.dw; ++x)
                ASSERT_EQ(dst.Pixel(x, y) >> 24, 255u) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh
                                                       << " at " << x << "," << y;
        // The average of equal values has to come back exactly. White shows any rounding down, as
        // 255 would become 254; the second colour has a different value in each channel, so
        // mixed-up channels would show as well.
        for (const TColor32 colour : {0xFFFFFFFFu, 0xFF7F0180u}) {
            for (std::int32_t i = 0; i < c.sw * c.sh; ++i) src.Bits()[i] = colour;
            ResampleDraft(dst, dst.BoundsRect(), dst.BoundsRect(), src, src.BoundsRect(), linear, dmOpaque,
                          nullptr);
            for (std::int32_t y = 0; y < c.dh; ++y)
                for (std::int32_t x = 0; x < c.dw; ++x)
                    ASSERT_EQ(dst.Pixel(x, y), colour) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh
                                                       << " at " << x << "," << y;
        }
    }
}

// 12 x 9 onto 4 x 3 divides evenly into blocks of 3 x 3, so each result must equal the block
// average taken directly. The last argument, 48, matches a source row in bytes: 12 pixels of 4
// bytes.
TEST(Draft, AveragesBlocks) {
    TCustomBitmap32 src, dst;
    FillRandom(src, 12, 9, 4);
    dst.SetSize(4, 3);
    TLinearKernel linear;
    ResampleDraft(dst, dst.BoundsRect(), dst.BoundsRect(), src, src.BoundsRect(), linear, dmOpaque, nullptr);
    for (std::int32_t y = 0; y < 3; ++y)
        for (std::int32_t x = 0; x < 4; ++x)
            EXPECT_EQ(dst.Pixel(x, y), AverageBlock(3, 3, src.PixelPtr(3 * x, 3 * y), 48));
}

TEST(KernelResampler, Properties) {
    TCustomBitmap32 b;
    b.SetSize(4, 4);
    // Constructing the resampler with a bitmap makes it that bitmap's resampler, as the next check
    // shows; the test does not delete it.
    auto* r = new TKernelResampler(&b);
    EXPECT_EQ(b.ResamplerClassName(), "TKernelResampler");
    EXPECT_EQ(r->KernelClassName(), "TBoxKernel");
    TCustomKernel* k = r->Kernel();
    // Setting the current name again keeps the same kernel object, and so does an unknown name,
    // which is ignored without an error. A kernel pointer taken earlier therefore stays usable in
    // both cases.
    r->SetKernelClassName("TBoxKernel");
    EXPECT_EQ(r->Kernel(), k);
    r->SetKernelClassName("TNoSuchKernel");
    EXPECT_EQ(r->Kernel(), k);
    // A different known name replaces the kernel, so the pointer k must not be used from here on.
    r->SetKernelClassName("TLanczosKernel");
    EXPECT_EQ(r->KernelClassName(), "TLanczosKernel");
    EXPECT_FLOAT_EQ(r->Width(), 3);
    // A table needs at least two entries; smaller requests are raised to 2.
    r->SetTableSize(1);
    EXPECT_EQ(r->TableSize(), 2);

    TCustomBitmap32 other;
    other.SetResamplerClassName("TKernelResampler");
    // The cast relies on the kernel name set above. Width 4 differs from the default of 3, so the
    // check on the copy cannot pass by accident.
    static_cast<TLanczosKernel*>(r->Kernel())->SetWidth(4);
    r->SetKernelMode(kmTableLinear);
    // Copies the kernel's class, its width and the kernel mode into the other bitmap's resampler,
    // which already has the same class.
    r->AssignTo(*other.Resampler());
    auto* copy = static_cast<TKernelResampler*>(other.Resampler());
    EXPECT_EQ(copy->KernelClassName(), "TLanczosKernel");
    EXPECT_FLOAT_EQ(copy->Width(), 4);
    EXPECT_EQ(copy->KernelMode(), kmTableLinear);
}

TEST(KernelResampler, SamplingModesAndEdges) {
    TCustomBitmap32 b;
    FillRandom(b, 6, 5, 21);
    b.OuterColor = 0xFF00FF00u;
    auto* r = new TKernelResampler(&b);
    r->SetKernelClassName("TCubicKernel");
    // The three modes obtain their weights differently but must agree at whole coordinates and
    // outside the bitmap. Each change of settings is followed by PrepareSampling, and each run is
    // closed with FinalizeSampling.
    for (TKernelMode mode : {kmDynamic, kmTableNearest, kmTableLinear}) {
        r->SetKernelMode(mode);
        r->SetPixelAccessMode(pamSafe);
        r->PrepareSampling();
        // Whole pixels give the pixel itself in every mode.
        EXPECT_EQ(r->GetSampleFloat(2, 3), b.Pixel(2, 3)) << mode;
        EXPECT_EQ(r->GetSampleInt(4, 1), b.Pixel(4, 1)) << mode;
        // Far outside: the outer colour.
        EXPECT_EQ(r->GetSampleFloat(20, 2), b.OuterColor);
        r->FinalizeSampling();
        r->SetPixelAccessMode(pamTransparentEdge);
        r->PrepareSampling();
        // The bitmap is 6 wide and 6.2 rounds up to 7, past the right edge, so the result is fully
        // transparent and not the outer colour.
        EXPECT_EQ(r->GetSampleFloat(6.2f, 2), 0u) << "ceiling right of the clip rectangle";
        r->FinalizeSampling();
    }
    // Table modes stay close to the dynamic weights between pixels.
    r->SetPixelAccessMode(pamSafe);
    r->SetKernelMode(kmDynamic);
    r->PrepareSampling();
    const TColor32 dynamic = r->GetSampleFloat(2.37f, 2.81f);
    r->FinalizeSampling();
    r->SetKernelMode(kmTableLinear);
    // A finer table brings its weights closer to those computed directly; the comparison below
    // allows a difference of 3.
    r->SetTableSize(256);
    r->PrepareSampling();
    const TColor32 table = r->GetSampleFloat(2.37f, 2.81f);
    r->FinalizeSampling();
    // The shifts 0, 8, 16 and 24 compare the four channels one by one; comparing whole values
    // would let a difference in a high channel hide the others.
    for (int c = 0; c < 32; c += 8) EXPECT_NEAR(int((dynamic >> c) & 0xFF), int((table >> c) & 0xFF), 3);
}

TEST(NearestResampler, TransparentEdgeAndRounding) {
    TCustomBitmap32 b;
    FillRandom(b, 3, 3, 8);
    // A new bitmap already has a resampler, and it is the nearest one, so the cast needs no setup.
    auto* r = static_cast<TNearestResampler*>(b.Resampler());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ClassName(), "TNearestResampler");
    r->SetPixelAccessMode(pamTransparentEdge);
    r->PrepareSampling();
    // Column -4 is held at column 0, and the pixel comes back with its colour but with alpha 0.
    EXPECT_EQ(r->GetSampleInt(-4, 1), b.Pixel(0, 1) & 0x00FFFFFFu);
    EXPECT_EQ(r->GetSampleInt(2, 2), b.Pixel(2, 2));
    // Column: 0x17FFF + 0x7FFF = 0x1FFFE, which gives 1. Row: 0x8000 + 0x7FFF = 0xFFFF, which
    // gives 0, so an exact half goes down. The next check lies just above the halves: 0x18001
    // gives 2 and 0x8001 gives 1.
    EXPECT_EQ(r->GetSampleFixed(0x17FFF, 0x8000), b.Pixel(1, 0)) << "(v + 0x7FFF) >> 16";
    EXPECT_EQ(r->GetSampleFixed(0x18001, 0x8001), b.Pixel(2, 1));
    // 0.5 goes to 0 and 1.5 to 2, so floating-point halves follow another rule than the
    // fixed-point ones above.
    EXPECT_EQ(r->GetSampleFloat(0.5f, 1.5f), b.Pixel(0, 2)) << "halves to even";
    r->SetPixelAccessMode(pamWrap);
    r->PrepareSampling();
    b.SetWrapMode(wmRepeat);
    // On a 3 x 3 bitmap, repeating takes column 4 to 1 and row -1 to 2.
    EXPECT_EQ(r->GetSampleInt(4, -1), b.Pixel(1, 2));
}

TEST(LinearResampler, TransparentEdgeBand) {
    TCustomBitmap32 b;
    b.SetSize(3, 3);
    b.Clear(0xFF808080u);
    TLinearResampler* r = new TLinearResampler(&b);
    r->SetPixelAccessMode(pamTransparentEdge);
    r->PrepareSampling();
    // Coordinates have 16 fraction bits, so this is column -3 in row 1, too far out for any edge
    // pixel to count.
    EXPECT_EQ(r->GetSampleFixed(-0x30000, 0x10000), 0u);
    // 0x18000 is 1.5 and becomes 0x180 with 8 fraction bits. Inside the bitmap the sampler must
    // equal the plain interpolation.
    EXPECT_EQ(r->GetSampleFixed(0x18000, 0x18000), GetPixel256T(b, 0x180, 0x180));
    // Half a pixel left of the clip: the edge column fades out.
    const TColor32 c = r->GetSampleFixed(-0x8000, 0x10000);
    EXPECT_LT(c >> 24, 255u);
    EXPECT_EQ(c & 0xFFFFFFu, 0x808080u);
    r->FinalizeSampling();
}

}  // namespace
