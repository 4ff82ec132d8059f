#include <gtest/gtest.h>

#include <cmath>

#include "Raster.h"

using namespace tolvane::raster;

namespace {

// A sampler that answers fixed-point requests only and records them.
class FixedProbe : public TCustomSampler {
public:
    TColor32 GetSampleFixed(TFixed x, TFixed y) override {
        lastX = x;
        lastY = y;
        // Packs the low byte of the whole part of x into green and that of y into blue, under full
        // alpha.
        return 0xFF000000u | static_cast<TColor32>((x >> 16) & 0xFF) << 8 | static_cast<TColor32>((y >> 16) & 0xFF);
    }
    TFixed lastX = 0, lastY = 0;
};

// A sampler that answers float requests only.
class FloatProbe : public TCustomSampler {
public:
    TColor32 GetSampleFloat(float x, float y) override {
        lastX = x;
        lastY = y;
        return 1;
    }
    float lastX = 0, lastY = 0;
};

// Resample draws nothing, so the tests exercise only the bookkeeping around a resampler. ClassName
// must match the name used at registration, because lookup by name compares against it.
class TestResampler : public TCustomResampler {
public:
    using TCustomResampler::TCustomResampler;
    std::string_view ClassName() const override { return "TTestResampler"; }
    void Resample(TCustomBitmap32&, const TRect&, const TRect&, TCustomBitmap32&, const TRect&, TDrawMode,
                  const TPixelCombineEvent&) override {}
};

class OtherResampler : public TestResampler {
public:
    using TestResampler::TestResampler;
    std::string_view ClassName() const override { return "TOtherResampler"; }
};

TEST(Sampler, CoordinateConversions) {
    FixedProbe fixed;
    fixed.GetSampleInt(3, -4);
    EXPECT_EQ(fixed.lastX, 3 << 16);
    EXPECT_EQ(fixed.lastY, -(4 << 16));
    // Scaling by 65536 turns 1.5 into 0x18000. The y values here and below land on 0.5, 2.5 and
    // 1.5 fixed steps, which must become 0, 2 and 2; rounding halves upward would give 1, 3 and 2.
    fixed.GetSampleFloat(1.5f, 0.5f / 65536.0f);
    EXPECT_EQ(fixed.lastX, 0x18000);
    EXPECT_EQ(fixed.lastY, 0) << "half a fixed-point step rounds to even";
    fixed.GetSampleFloat(-1.0f, 2.5f / 65536.0f);
    EXPECT_EQ(fixed.lastX, -0x10000);
    EXPECT_EQ(fixed.lastY, 2);
    fixed.GetSampleFloat(0, 1.5f / 65536.0f);
    EXPECT_EQ(fixed.lastY, 2);
    FloatProbe flt;
    flt.GetSampleInt(2, 3);
    EXPECT_FLOAT_EQ(flt.lastX, 2.0f);
    EXPECT_FLOAT_EQ(flt.lastY, 3.0f);
    flt.GetSampleFixed(0x8000, -0x4000);
    EXPECT_FLOAT_EQ(flt.lastX, 0.5f);
    EXPECT_FLOAT_EQ(flt.lastY, -0.25f);
    EXPECT_FALSE(fixed.HasBounds());
    // Without bounds the rectangle is infinite, so code that clips against it still works without
    // a special case.
    EXPECT_TRUE(std::isinf(fixed.GetSampleBounds().Left));
    EXPECT_LT(fixed.GetSampleBounds().Left, 0);
    EXPECT_GT(fixed.GetSampleBounds().Bottom, 0);
}

TEST(Resampler, InstallsItselfAndReportsBounds) {
    RegisterResampler({"TTestResampler", [](TCustomBitmap32& b) -> TCustomResampler* { return new TestResampler(&b); }});
    RegisterResampler({"TOtherResampler", [](TCustomBitmap32& b) -> TCustomResampler* { return new OtherResampler(&b); }});
    TCustomBitmap32 b;
    b.SetSize(10, 10);
    int changes = 0;
    b.OnChange = [&](TPersistent*) { ++changes; };
    auto* r = new TestResampler(&b);
    EXPECT_EQ(b.Resampler(), r);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(r->Bitmap(), &b);
    EXPECT_EQ(r->PixelAccessMode(), pamSafe);
    EXPECT_TRUE(r->HasBounds());
    TFloatRect bounds = r->GetSampleBounds();
    EXPECT_FLOAT_EQ(bounds.Left, 0);
    EXPECT_FLOAT_EQ(bounds.Right, 10);
    EXPECT_FLOAT_EQ(r->Width(), 0);

    r->SetPixelAccessMode(pamTransparentEdge);
    EXPECT_EQ(changes, 2) << "a resampler setting repaints its bitmap's users";
    // Setting the mode it already has must raise no further change, so the counter stays at 2.
    r->SetPixelAccessMode(pamTransparentEdge);
    EXPECT_EQ(changes, 2);
    bounds = r->GetSampleBounds();
    // This mode widens the 10x10 area by one pixel on each side, giving -1 to 11.
    EXPECT_FLOAT_EQ(bounds.Left, -1);
    EXPECT_FLOAT_EQ(bounds.Top, -1);
    EXPECT_FLOAT_EQ(bounds.Right, 11);
    EXPECT_FLOAT_EQ(bounds.Bottom, 11);
    r->SetPixelAccessMode(pamWrap);
    EXPECT_FALSE(r->HasBounds());

    b.SetClipRect({1, 2, 3, 4});
    r->PrepareSampling();
    bounds = r->GetSampleBounds();
    EXPECT_FLOAT_EQ(bounds.Top, 2);

    // By class name: the same name keeps the object, an unknown name changes
    // nothing, another registered name replaces it.
    b.SetResamplerClassName("TTestResampler");
    EXPECT_EQ(b.Resampler(), r);
    b.SetResamplerClassName("TNoSuchResampler");
    EXPECT_EQ(b.Resampler(), r);
    b.SetResamplerClassName("TOtherResampler");
    EXPECT_EQ(b.ResamplerClassName(), "TOtherResampler");
    EXPECT_EQ(b.Resampler()->Bitmap(), &b);

    TestResampler loose;
    // Differs from the pamSafe a new resampler reported above, so a match in loose shows that
    // AssignTo copied the mode.
    b.Resampler()->SetPixelAccessMode(pamUnsafe);
    b.Resampler()->AssignTo(loose);
    EXPECT_EQ(loose.PixelAccessMode(), pamUnsafe);
    // The registry is shared beyond this test, so the names added here are removed again.
    ClearResamplerClasses();
}

}  // namespace
