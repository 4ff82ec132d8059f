/*
 * Checks the drawing primitives against hand-worked values: dword fills and copies, clamping and
 * wrapping, 16.16 fixed point, rounded multiply-divide and segment clipping. The tests share no
 * state, so each can run alone. Expected numbers sit mostly at limits, ties and negative inputs,
 * where truncating, flooring and rounding part ways. Several routines return results through
 * reference arguments, so those tests check the changed variables as well as the return value.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Raster_DrawingEx.h"
#include "Raster_LowLevel.h"
#include "Raster_Math.h"

using namespace tolvane::raster;

namespace {

std::vector<TFillDwordsProc*> FillForms() {
    std::vector<TFillDwordsProc*> forms = {lowlevel_forms::FillDwords_Pas, lowlevel_forms::FillDwords_X86,
                                           lowlevel_forms::FillDwords_MMX};
#if defined(RASTER_HAS_SSE2_FORMS)
    forms.push_back(lowlevel_forms::FillDwords_SSE2);
#endif
    return forms;
}

TEST(FillDwords, EveryFormFillsExactlyCountSlots) {
    for (auto* fill : FillForms()) {
        // Each offset moves the start by 4 bytes, so the four together meet every position within
        // a 16-byte block, however the vector itself is aligned.
        for (int offset : {0, 1, 2, 3}) {
            // Zero and negative counts must write nothing. The furthest fill ends at slot 3 + 100
            // = 103, which leaves slots 103 to 119 to reveal an overrun.
            for (int count : {-5, -1, 0, 1, 2, 3, 4, 5, 15, 16, 17, 33, 100}) {
                std::vector<std::uint32_t> buf(120, 0xDEADBEEF);
                fill(buf.data() + offset, count, 0x12345678);
                lowlevel_forms::EmptyMmxState();  // after the MMX form, as its callers do
                for (int i = 0; i < 120; ++i) {
                    const bool inside = i >= offset && i < offset + count;
                    ASSERT_EQ(buf[i], inside ? 0x12345678u : 0xDEADBEEFu)
                        << "form " << reinterpret_cast<void*>(fill) << " offset " << offset << " count " << count
                        << " slot " << i;
                }
            }
        }
    }
}

TEST(CopyDwords, MovesOverlappingRuns) {
    std::vector<std::uint32_t> buf = {1, 2, 3, 4, 5, 6};
    // Source comes first, destination second. A plain ascending copy would read slots it had just
    // overwritten and smear the first value, giving 1,1,1,1,1,6.
    CopyDwords(buf.data(), buf.data() + 1, 4);
    EXPECT_EQ(buf, (std::vector<std::uint32_t>{1, 1, 2, 3, 4, 6}));
    // Here the destination lies below the source, so a copy that always ran from the top down
    // would fail.
    CopyDwords(buf.data() + 2, buf.data(), 3);
    EXPECT_EQ(buf, (std::vector<std::uint32_t>{2, 3, 4, 3, 4, 6}));
    CopyDwords(buf.data(), buf.data() + 3, 0);
    CopyDwords(buf.data(), buf.data() + 3, -2);
    EXPECT_EQ(buf, (std::vector<std::uint32_t>{2, 3, 4, 3, 4, 6}));
}

TEST(LimitsAndWraps, Table) {
    EXPECT_EQ(ClampByte(-1), 0);
    EXPECT_EQ(ClampByte(256), 255);
    EXPECT_EQ(ClampByte(77), 77);
    EXPECT_EQ(WrapRange(-1, 0, 9), 9);
    EXPECT_EQ(WrapRange(10, 0, 9), 0);
    EXPECT_EQ(WrapRange(-11, 0, 9), 9);
    EXPECT_EQ(MirrorRange(10, 0, 9), 9);
    EXPECT_EQ(MirrorRange(-1, 0, 9), 0);
    // Mirroring repeats the edge value, so 0..9 has a period of 20: 10 gives 9, 19 gives 0, and 21
    // gives 1.
    EXPECT_EQ(MirrorRange(21, 0, 9), 1);
    EXPECT_EQ(WrapRangePow2(17, 0, 15), 1);
    EXPECT_EQ(WrapRangePow2(-1, 0, 15), 15);
    EXPECT_EQ(MirrorRangePow2(16, 0, 15), 15);
    EXPECT_EQ(MirrorRangePow2(-1, 0, 15), 0);
    // With the limits reversed (minimum 10, maximum 0) the three clamps differ: the limit tested
    // first wins, while the ordered form still accepts 5 as lying between them.
    EXPECT_EQ(ClampMinFirst(5, 10, 0), 10);
    EXPECT_EQ(ClampOrdered(5, 10, 0), 5);
    EXPECT_EQ(ClampMaxFirst(5, 10, 0), 0);
    // Division truncates toward zero; a bare arithmetic shift would turn -1 into -1 instead of 0.
    EXPECT_EQ(DivBy256(-1), 0);
    EXPECT_EQ(DivBy256(-256), -1);
    EXPECT_EQ(DivBy512(1023), 1);
    std::int32_t rem = 0;
    EXPECT_EQ(DivModInt(-7, 2, rem), -3);
    EXPECT_EQ(rem, -1);
    EXPECT_FLOAT_EQ(WrapFloat(7.5f, 2.0f), 1.5f);
    EXPECT_FLOAT_EQ(WrapFloat(-0.5f, 2.0f), 1.5f);

    std::int32_t a = 10, b = 5;
    // The ends may arrive in either order and come back sorted. The upper limit 8 is exclusive, so
    // 10..5 becomes 5..7.
    EXPECT_TRUE(ClipSpan(a, b, 0, 8));
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 7);
    a = 9, b = 12;
    EXPECT_FALSE(ClipSpan(a, b, 0, 8));
}

TEST(LimitsAndWraps, WrapProcChoice) {
    EXPECT_EQ(OptimalWrapProcFor(wmRepeat, 0, 15), &WrapRangePow2);
    EXPECT_EQ(OptimalWrapProcFor(wmRepeat, 0, 14), &WrapRange);
    // Both mirror ranges here hold eight values, but the one starting at -4 must get the general
    // form: a power-of-two size alone is not enough.
    EXPECT_EQ(OptimalWrapProcFor(wmMirror, 4, 11), &MirrorRangePow2);
    EXPECT_EQ(OptimalWrapProcFor(wmMirror, -4, 3), &MirrorRange);
    EXPECT_EQ(OptimalWrapProcFor(wmClamp, 0, 15), &ClampMaxFirst);
    EXPECT_EQ(OptimalWrapProcFor(wmClamp, 0, 14), &ClampMaxFirst);
    EXPECT_EQ(WrapProcFor(wmMirror), &MirrorRange);
}

TEST(FixedPoint, RoundingAndProducts) {
    EXPECT_EQ(FixedFloorToInt(-1), -1);
    EXPECT_EQ(FixedCeilToInt(0x10001), 2);
    EXPECT_EQ(FixedRoundToInt(0x18000), 1) << "(A + 0x7FFF) >> 16 rounds a half down";
    EXPECT_EQ(FixedRoundToInt(0x18001), 2);
    EXPECT_EQ(FixedMultiply(3 << 16, -(2 << 16)), -(6 << 16));
    EXPECT_EQ(FixedDivide(1 << 16, 3 << 16), 21845);
    // The quotient is about -21845.33, so flooring would give -21846 and break the symmetry with
    // the positive case.
    EXPECT_EQ(FixedDivide(-(1 << 16), 3 << 16), -21845);
    EXPECT_EQ(HypotRounded(3, 4), 5);
    EXPECT_FLOAT_EQ(HypotSingle(3, 4), 5.0f);
}

TEST(RoundedMulDiv, Cases) {
    EXPECT_EQ(RoundedMulDiv(7, 1, 2), 4);
    EXPECT_EQ(RoundedMulDiv(-7, 1, 2), -4);
    EXPECT_EQ(RoundedMulDiv(7, -1, -2), 4);
    // A zero divisor yields -1, the same value as an overflow, so a caller cannot tell either from
    // a true quotient of -1.
    EXPECT_EQ(RoundedMulDiv(1, 1, 0), -1);
    EXPECT_EQ(RoundedMulDiv(5, 1, 3), 2);
    EXPECT_EQ(RoundedMulDiv(0x40000000, 4, 1), -1) << "quotient does not fit";
    // The product 10^12 needs more than 32 bits although the quotient fits.
    EXPECT_EQ(RoundedMulDiv(1000000, 1000000, 1000), 1000000000);
}

TEST(ClipSegment, Cases) {
    struct Case {
        int x1, y1, x2, y2;
        bool visible;
        int ex1, ey1, ex2, ey2;
    };
    const Case cases[] = {
        {1, 1, 5, 5, true, 1, 1, 5, 5},          // inside
        {-5, -5, -1, -1, false, -5, -5, -1, -1}, // both left and above: unchanged
        {-10, 5, 20, 5, true, 0, 5, 10, 5},      // horizontal through
        {5, -10, 5, 20, true, 5, 0, 5, 10},      // vertical through
        {-10, -10, 20, 20, true, 0, 0, 10, 10},  // diagonal through corners
        {5, 5, 30, 5, true, 5, 5, 10, 5},        // one end outside right
    };
    for (const Case& c : cases) {
        // The clipper rewrites its endpoints in place, so it works on copies and the table row
        // stays intact for the message.
        int x1 = c.x1, y1 = c.y1, x2 = c.x2, y2 = c.y2;
        EXPECT_EQ(ClipSegmentToRect(x1, y1, x2, y2, 0, 0, 10, 10), c.visible) << c.x1 << "," << c.y1;
        EXPECT_EQ(x1, c.ex1);
        EXPECT_EQ(y1, c.ey1);
        EXPECT_EQ(x2, c.ex2);
        EXPECT_EQ(y2, c.ey2);
    }
}

}  // namespace
