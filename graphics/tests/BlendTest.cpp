// Every form of every blend operation against a model of its arithmetic
// written here from the definitions, not from the library's code.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Raster_Bindings.h"
#include "Raster_Blend.h"
#include "Raster_BlendForms.h"

using namespace tolvane::raster;
using namespace tolvane::raster::blend_forms;

namespace {

// ---- the model ----

int Ch(TColor32 c, int k) { return static_cast<int>((c >> (8 * k)) & 0xFF); }
// Takes the channels in the order of their bits from the top, so Make(0x80, 0xFF, 0, 0) is
// 0x80FF0000. Nothing is masked: a value outside 0 to 255 would spill into the channels above it.
TColor32 Make(int a, int r, int g, int b) {
    return (TColor32(a) << 24) | (TColor32(r) << 16) | (TColor32(g) << 8) | TColor32(b);
}
template <class F>
TColor32 Channels(F f) {  // f(k) for k = 0 (blue) .. 3 (alpha)
    return Make(f(3), f(2), f(1), f(0));
}

// round(i * j / 255): never a half, so floor((2ij + 255) / 510).
int Product(int i, int j) { return (2 * i * j + 255) / 510; }
// round(255 * i / j), halves to even, low byte.
int Quotient(int j, int i) {
    // Dividing by 0 is defined as 0. For j 2 and i 3, 765 / 2 gives 382 with a remainder of
    // exactly half; 382 is even and stays, and its low byte is 126. For i 1, 127 is odd and goes
    // up to 128.
    if (j == 0) return 0;
    int q = 255 * i / j;
    const int twiceRem = 2 * (255 * i % j);
    if (twiceRem > j || (twiceRem == j && (q & 1))) ++q;
    return q & 0xFF;
}

// The forms fall into three families that round differently, so each has its own model: Table for
// the portable forms, Integer for the x86 ones, Vector for MMX and SSE2. With 200 over 200 at
// weight 128 the results are 200, 199 and 200; with 255 over 0 at weight 200 they are 200, 199 and
// 199.
enum Kind { Table, Integer, Vector };

int TableCh(int fc, int bc, int w) { return Product(w, fc) + Product(255 - w, bc); }
int IntegerCh(int fc, int bc, int w) { return ((fc * w + 128) >> 8) + ((bc * (255 - w) + 128) >> 8); }
// Rounds once, on the sum. At weight 0 the result is exactly bc, but at weight 255 a channel of
// 255 over 0 gives 65153 / 256 = 254, so an opaque source is not copied exactly unless a form has
// a shortcut for it.
int VectorCh(int fc, int bc, int w) { return (bc * 256 + 128 + (fc - bc) * w) / 256; }

// The caller names the alpha because the table forms do not mix it: blending passes the
// background's, mixing the first colour's.
TColor32 TableRGB(TColor32 f, TColor32 b, int w, int alpha) {
    return Channels([&](int k) { return k == 3 ? alpha : TableCh(Ch(f, k), Ch(b, k), w); });
}
TColor32 Int4(TColor32 f, TColor32 b, int w) { return Channels([&](int k) { return IntegerCh(Ch(f, k), Ch(b, k), w); }); }
TColor32 Vec4(TColor32 f, TColor32 b, int w) { return Channels([&](int k) { return VectorCh(Ch(f, k), Ch(b, k), w); }); }

// The vector case comes before the shortcuts because the form that returns its result has none.
// Its alpha is mixed like a colour: 0x80 over 0xFF gives 0xC0.
TColor32 ModelBlendPixel(Kind kind, TColor32 f, TColor32 b) {
    const int a = Ch(f, 3);
    if (kind == Vector) return Vec4(f, b, a);
    if (a == 0) return b;
    if (a == 255) return f;
    return kind == Table ? TableRGB(f, b, a, Ch(b, 3)) : Int4(f, b, a);
}

// Writing in place, the vector forms do take the shortcuts, so an opaque source lands exactly: 255
// over 0 is 255 and not 254.
TColor32 ModelBlendPixelInto(Kind kind, TColor32 f, TColor32 b) {
    const int a = Ch(f, 3);
    if (a == 0) return b;
    if (a == 255) return f;
    if (kind == Table) return TableRGB(f, b, a, Ch(b, 3));
    return kind == Integer ? Int4(f, b, a) : Vec4(f, b, a);
}

// Folds the master alpha into the weight in two ways: the table form rounds m * a / 255, the
// others take ((m + 1) * a) >> 8, which leaves a as it is at m 255. A weight of 0 returns the
// background whole, alpha included; past that the integer form clears the alpha byte of its
// result.
TColor32 ModelBlendPixelAlpha(Kind kind, TColor32 f, TColor32 b, int m, bool into) {
    const int a = Ch(f, 3);
    if (kind == Table) {
        const int w = Product(m, a);
        if (w == 0) return b;
        if (w == 255) return f;
        return TableRGB(f, b, w, Ch(b, 3));
    }
    const int w = ((m + 1) * a) >> 8;
    if (kind == Integer) {
        if (a == 0 || w == 0) return b;
        return Int4(f, b, w) & 0x00FFFFFFu;
    }
    if (w == 0 || (into && a == 0)) return b;
    return Vec4(f, b, w);
}

// The weight comes from the caller, so the alpha of x is just another channel: the table form
// passes it through, the others mix it. The vector form that returns its result skips the
// shortcuts, as in ModelBlendPixel.
TColor32 ModelMixPixel(Kind kind, TColor32 x, TColor32 y, int w, bool into) {
    if (kind == Table) {
        if (w == 0) return y;
        if (w >= 255) return x;
        return TableRGB(x, y, w, Ch(x, 3));
    }
    if (kind == Integer || into) {
        if (w == 0) return y;
        if (w == 255) return x;
    }
    return kind == Integer ? Int4(x, y, w) : Vec4(x, y, w);
}

// ---- inputs ----

// Colours whose channels cover all values of one channel pair; the other
// channels move along so that all four lanes see varied values.
TColor32 ForeColour(int a, int c) { return Make(a, c, 255 - c, (c * 37) & 255); }
TColor32 BackColour(int c) { return Make((c * 53 + 7) & 255, c, (c * 91) & 255, 255 - c); }
const int kSome[] = {0, 1, 2, 15, 16, 63, 64, 100, 127, 128, 129, 170, 200, 239, 240, 253, 254, 255};

// Crosses each alpha with all 256 values of one side and the 18 of kSome on the other, then the
// other way round: 256 * 2 * 256 * 18 = 2,359,296 calls, against 16,777,216 for the full cube.
template <class Check>
void ForPixelTriples(Check check) {
    for (int a = 0; a < 256; ++a) {
        for (int fc = 0; fc < 256; ++fc)
            for (int bc : kSome) check(ForeColour(a, fc), BackColour(bc));
        for (int bc = 0; bc < 256; ++bc)
            for (int fc : kSome) check(ForeColour(a, fc), BackColour(bc));
    }
}

struct Form {
    const char* name;
    Kind kind;
};

// The operands are evaluated once, into locals, and the text is built only on a mismatch, which
// matters over millions of calls. The return leaves the enclosing function: inside a check lambda
// it ends that one check, in a test body the whole test. As the text is streamed before std::hex,
// inputs print in decimal and the two results in hexadecimal.
#define EXPECT_COLOUR(actual, expected, what)                                                            \
    do {                                                                                                \
        const TColor32 a_ = (actual), e_ = (expected);                                                  \
        if (a_ != e_) {                                                                                 \
            ADD_FAILURE() << what << std::hex << ": got " << a_ << " expected " << e_;                  \
            return;                                                                                     \
        }                                                                                               \
    } while (0)

// ---- tables ----

TEST(BlendTables, MatchTheDefinitions) {
    for (int j = 0; j < 256; ++j)
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(ProductTable[j][i], Product(i, j)) << j << "," << i;
            ASSERT_EQ(QuotientTable[j][i], Quotient(j, i)) << j << "," << i;
        }
    EXPECT_EQ(QuotientTable[2][3], 126);
    EXPECT_EQ(ProductTable[255][77], 77);
    EXPECT_EQ(ProductTable[128][255], 128);
    // The step from 0 to 1 lies between these two: 128 / 255 is just over a half, 127 / 255 just
    // under.
    EXPECT_EQ(ProductTable[1][128], 1);
    EXPECT_EQ(ProductTable[1][127], 0);
}

// Row n repeats n in eight words, so one load can give several lanes the same weight; aligned SSE
// loads need the 16-byte boundary. RampBias is row 128, the amount VectorCh adds for rounding.
TEST(BlendTables, AlphaRampIsAlignedWords) {
    ASSERT_NE(AlphaRamp, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(AlphaRamp) % 16, 0u);
    for (int n = 0; n < 256; ++n)
        for (int k = 0; k < 8; ++k) ASSERT_EQ(AlphaRamp[n][k], n);
    EXPECT_EQ(RampBias, AlphaRamp[128]);
}

// ---- blend ----

// The forms are called here directly, so each case clears the MMX state
// afterwards as every caller of pixel work must: in the 32-bit build the MMX
// registers are the x87 registers, and x87 arithmetic after MMX work gives
// NaN until the state is cleared.
class BlendForms : public ::testing::Test {
protected:
    // The framework runs this after a failed ASSERT too, so a case that stops early still clears
    // the state.
    void TearDown() override { ClearMmxState_MMX(); }
};

template <class FormT>
struct Entry {
    FormT* fn;
    Kind kind;
    const char* name;
};

TEST_F(BlendForms, BlendPixel) {
    // MMX and SSE2 share one model and must match it bit for bit, so a choice between them does
    // not change the result.
    std::vector<Entry<TBlendReg>> forms = {{BlendPixel_Pas, Table, "portable"},
                                           {BlendPixel_X86, Integer, "x86"},
                                           {BlendPixel_MMX, Vector, "MMX"}};
#if defined(RASTER_HAS_SSE2_FORMS)
    forms.push_back({BlendPixel_SSE2, Vector, "SSE2"});
#endif
    for (auto& form : forms)
        ForPixelTriples([&](TColor32 f, TColor32 b) {
            EXPECT_COLOUR(form.fn(f, b), ModelBlendPixel(form.kind, f, b), form.name << " F " << f << " B " << b);
        });
}

TEST_F(BlendForms, BlendPixelIntoAndRow) {
    std::vector<Entry<TBlendMem>> forms = {{BlendPixelInto_Pas, Table, "portable"},
                                           {BlendPixelInto_X86, Integer, "x86"},
                                           {BlendPixelInto_MMX, Vector, "MMX"}};
    std::vector<Entry<TBlendLine>> rows = {{BlendRow_X86, Integer, "x86"}, {BlendRow_MMX, Vector, "MMX"}};
#if defined(RASTER_HAS_SSE2_FORMS)
    forms.push_back({BlendPixelInto_SSE2, Vector, "SSE2"});
    rows.push_back({BlendRow_SSE2, Vector, "SSE2"});
#endif
    for (auto& form : forms)
        ForPixelTriples([&](TColor32 f, TColor32 b) {
            TColor32 d = b;
            form.fn(f, d);
            EXPECT_COLOUR(d, ModelBlendPixelInto(form.kind, f, b), form.name << " F " << f << " B " << b);
        });
    // Rows: every alpha against every background channel value, in runs of
    // odd lengths so that block and remainder paths both run.
    for (auto& row : rows) {
        for (int count : {0, 1, 3, 4, 7, 37}) {
            for (int start = 0; start < 256 * 256; start += 4099) {
                std::vector<TColor32> src(count), dst(count), want(count);
                for (int i = 0; i < count; ++i) {
                    const int n = start + i * 613;
                    src[i] = ForeColour((n * 7) & 255, (n >> 8) & 255);
                    // runs of opaque and transparent sources too
                    if ((n / 5) % 4 == 1) src[i] |= 0xFF000000u;
                    // The colour bits stay in place, so a form that writes a transparent pixel
                    // instead of skipping it is caught.
                    if ((n / 5) % 4 == 2) src[i] &= 0x00FFFFFFu;
                    dst[i] = BackColour(n & 255);
                    want[i] = ModelBlendPixelInto(row.kind, src[i], dst[i]);
                }
                row.fn(src.data(), dst.data(), count);
                ASSERT_EQ(dst, want) << row.name << " count " << count;
            }
        }
        // Whole blocks of opaque and of transparent sources.
        std::vector<TColor32> src, dst, want;
        // Pixels 0 to 7 are opaque, 8 to 15 transparent, 16 to 19 opaque and 20 to 23 transparent,
        // then the alphas vary. A group of eight starting at 16 is thus half and half and must not
        // be taken as uniform; 43 leaves a tail of three after blocks of four.
        for (int i = 0; i < 43; ++i) {
            const int alpha = i < 8 ? 255 : i < 16 ? 0 : i < 20 ? 255 : i < 24 ? 0 : (i * 97) & 255;
            src.push_back(ForeColour(alpha, (i * 53) & 255));
            dst.push_back(BackColour((i * 31) & 255));
            want.push_back(ModelBlendPixelInto(row.kind, src.back(), dst.back()));
        }
        row.fn(src.data(), dst.data(), 43);
        EXPECT_EQ(dst, want) << row.name;
        // A negative count must write nothing, so a form has to treat the count as signed.
        TColor32 untouched = 0x12345678;
        const TColor32 s = 0xFF000000;
        row.fn(&s, &untouched, -1);
        EXPECT_EQ(untouched, 0x12345678u) << row.name;
    }
}

// A row form may copy or skip a whole group of opaque or transparent
// sources at once: rows of one alpha with a single pixel just off it, at
// every place of groups of eight, of a last group of four and of the tail.
TEST_F(BlendForms, BlendRowShortcutsOnlyForWholeGroups) {
    std::vector<Entry<TBlendLine>> rows = {{BlendRow_X86, Integer, "x86"}, {BlendRow_MMX, Vector, "MMX"}};
#if defined(RASTER_HAS_SSE2_FORMS)
    rows.push_back({BlendRow_SSE2, Vector, "SSE2"});
#endif
    struct Case {
        int uniform;  // the alpha of every source pixel but one
        int odd;      // the alpha of the one, or -1 for none
    };
    // 254 among 255 and 1 among 0 are the nearest misses: at alpha 254 a channel of 255 over 0
    // gives 253, so copying the whole group would show. The pairs of 255 and 0 catch a group test
    // that takes both extremes for one kind.
    const Case cases[] = {{255, -1}, {255, 254}, {255, 1}, {255, 0}, {0, -1}, {0, 1}, {0, 254}, {0, 255}};
    for (auto& row : rows)
        for (const Case& c : cases)
            for (int count : {4, 5, 8, 12, 15, 16, 20, 31}) {
                for (int at = 0; at < (c.odd < 0 ? 1 : count); ++at) {
                    std::vector<TColor32> src(count), dst(count), want(count);
                    for (int i = 0; i < count; ++i) {
                        src[i] = ForeColour(i == at && c.odd >= 0 ? c.odd : c.uniform, (i * 41 + 3) & 255);
                        dst[i] = BackColour((i * 29 + 11) & 255);
                        want[i] = ModelBlendPixelInto(row.kind, src[i], dst[i]);
                    }
                    row.fn(src.data(), dst.data(), count);
                    ASSERT_EQ(dst, want) << row.name << " count " << count << " alpha " << c.uniform << ", "
                                         << c.odd << " at " << at;
                }
            }
}

const int kMasters[] = {0, 1, 2, 64, 127, 128, 200, 254, 255};

TEST_F(BlendForms, BlendPixelAlphaAndInto) {
    struct F {
        TBlendRegEx* reg;
        TBlendMemEx* mem;
        Kind kind;
        const char* name;
    };
    std::vector<F> forms = {{BlendPixelAlpha_Pas, BlendPixelAlphaInto_Pas, Table, "portable"},
                            {BlendPixelAlpha_X86, BlendPixelAlphaInto_X86, Integer, "x86"},
                            {BlendPixelAlpha_MMX, BlendPixelAlphaInto_MMX, Vector, "MMX"}};
#if defined(RASTER_HAS_SSE2_FORMS)
    forms.push_back({BlendPixelAlpha_SSE2, BlendPixelAlphaInto_SSE2, Vector, "SSE2"});
#endif
    for (auto& form : forms)
        for (int m : kMasters)
            for (int a = 0; a < 256; ++a)
                for (int fc = 0; fc < 256; fc += 3)
                    for (int bc : {0, 1, 128, 254, 255}) {
                        const TColor32 f = ForeColour(a, fc), b = BackColour(bc);
                        EXPECT_COLOUR(form.reg(f, b, m), ModelBlendPixelAlpha(form.kind, f, b, m, false),
                                      form.name << " M " << m << " F " << f << " B " << b);
                        TColor32 d = b;
                        form.mem(f, d, m);
                        const TColor32 want = ModelBlendPixelAlpha(form.kind, f, b, m, true);
                        // The portable in-place form keeps the destination's alpha.
                        EXPECT_COLOUR(d, want, form.name << " into, M " << m << " F " << f << " B " << b);
                    }
}

TEST_F(BlendForms, BlendRowAlphaVectorWeight) {
    std::vector<Entry<TBlendLineEx>> rows = {{BlendRowAlpha_MMX, Vector, "MMX"}};
#if defined(RASTER_HAS_SSE2_FORMS)
    rows.push_back({BlendRowAlpha_SSE2, Vector, "SSE2"});
#endif
    for (auto& row : rows)
        for (int m : kMasters)
            for (int count : {1, 4, 5, 37}) {
                for (int start = 0; start < 256 * 256; start += 3001) {
                    std::vector<TColor32> src(count), dst(count), want(count);
                    for (int i = 0; i < count; ++i) {
                        const int n = start + i * 1031;
                        src[i] = ForeColour(n & 255, (n >> 8) & 255);
                        dst[i] = BackColour((n * 13) & 255);
                        const int a = Ch(src[i], 3);
                        // The row adds 1 to the pixel's alpha, the single-pixel vector forms add
                        // it to the master. With alpha 128 and master 127 the row gets (129 * 127)
                        // >> 8 = 63 and the pixel form (128 * 128) >> 8 = 64, so
                        // ModelBlendPixelAlpha cannot serve here.
                        const int w = ((a + 1) * m) >> 8;  // not ((M + 1) * A) >> 8
                        want[i] = (a == 0 || w == 0) ? dst[i] : Vec4(src[i], dst[i], w);
                    }
                    row.fn(src.data(), dst.data(), count, m);
                    ASSERT_EQ(dst, want) << row.name << " M " << m;
                }
            }
}

// The portable rows call the bound pixel form; check them under every form.
TEST_F(BlendForms, PortableRowsFollowTheBoundPixelForm) {
    TFunctionRegistry& r = *BlendRegistry();
    // Static, so that the lambda below can read it without a capture and still convert to a plain
    // function pointer.
    static TProc wanted;
    auto only = [](PFunctionInfo info) { return info->Proc == wanted ? 0 : INVALID_PRIORITY; };
    for (const auto& item : r.Items()) {
        if (item->FunctionID != FID_BLENDPIXELALPHAINTO && item->FunctionID != FID_BLENDPIXELINTO &&
            item->FunctionID != FID_MIXPIXELINTO)
            continue;
        wanted = item->Proc;
        // Binds the pixel form under test. The portable row reaches it through the bound variable,
        // so the row and the pixel loop must give the same pixels whichever form it is.
        r.Rebind(item->FunctionID, only);
        std::vector<TColor32> src, dst;
        for (int i = 0; i < 300; ++i) {
            src.push_back(ForeColour((i * 29) & 255, (i * 7) & 255));
            dst.push_back(BackColour((i * 11) & 255));
        }
        std::vector<TColor32> rowOut = dst, pixelOut = dst;
        for (std::size_t i = 0; i < src.size(); ++i) {
            if (item->FunctionID == FID_BLENDPIXELINTO) BlendPixelInto(src[i], pixelOut[i]);
            if (item->FunctionID == FID_BLENDPIXELALPHAINTO) BlendPixelAlphaInto(src[i], pixelOut[i], 150);
            if (item->FunctionID == FID_MIXPIXELINTO) MixPixelInto(src[i], pixelOut[i], 99);
        }
        if (item->FunctionID == FID_BLENDPIXELINTO) BlendRow_Pas(src.data(), rowOut.data(), 300);
        if (item->FunctionID == FID_BLENDPIXELALPHAINTO) BlendRowAlpha_Pas(src.data(), rowOut.data(), 300, 150);
        if (item->FunctionID == FID_MIXPIXELINTO) MixRow_Pas(src.data(), rowOut.data(), 300, 99);
        // EXPECT rather than ASSERT: the test must go on to the Rebind below, or later tests would
        // run with the forced form.
        EXPECT_EQ(rowOut, pixelOut);
        r.Rebind(item->FunctionID);
    }
}

TEST_F(BlendForms, MasterAlphaAboveRangeActsAs255) {
    std::vector<TBlendRegEx*> forms = {BlendPixelAlpha_Pas, BlendPixelAlpha_X86, BlendPixelAlpha_MMX};
#if defined(RASTER_HAS_SSE2_FORMS)
    forms.push_back(BlendPixelAlpha_SSE2);
#endif
    // 0xFFFFFFFF is the hard case: adding 1 to it wraps to 0 in 32 bits, so the limit to 255 has
    // to come before that sum.
    for (auto* form : forms)
        for (std::uint32_t m : {256u, 300u, 0xFFFFFFFFu})
            for (int a : {0, 1, 128, 255}) {
                const TColor32 f = ForeColour(a, 200), b = BackColour(30);
                EXPECT_EQ(form(f, b, m), form(f, b, 255));
            }
    const TColor32 f = ForeColour(100, 200), b = BackColour(30);
    EXPECT_EQ(MergePixelAlpha_Pas(f, b, 1000), MergePixelAlpha_Pas(f, b, 255));
    EXPECT_EQ(EffectiveMasterAlpha(1000), 255u);
    EXPECT_EQ(EffectiveMasterAlpha(17), 17u);
}

// ---- mix ----

TEST_F(BlendForms, MixPixelAndInto) {
    struct F {
        TCombineReg* reg;
        TCombineMem* mem;
        Kind kind;
        const char* name;
    };
    std::vector<F> forms = {{MixPixel_Pas, MixPixelInto_Pas, Table, "portable"},
                            {MixPixel_X86, MixPixelInto_X86, Integer, "x86"},
                            {MixPixel_MMX, MixPixelInto_MMX, Vector, "MMX"}};
#if defined(RASTER_HAS_SSE2_FORMS)
    forms.push_back({MixPixel_SSE2, MixPixelInto_SSE2, Vector, "SSE2"});
#endif
    for (auto& form : forms)
        ForPixelTriples([&](TColor32 x, TColor32 y) {
            // The weight runs through all values with the alpha; the two
            // shortcuts are checked on every eighth background.
            const bool edges = (Ch(y, 0) & 7) == 0;
            // A weight of -1 marks a round to leave out; 0 and 255 run for backgrounds whose blue
            // is a multiple of 8, such as BackColour(7) with blue 248.
            for (int w : {Ch(x, 3), edges ? 0 : -1, edges ? 255 : -1}) {
                if (w < 0) continue;
                EXPECT_COLOUR(form.reg(x, y, w), ModelMixPixel(form.kind, x, y, w, false),
                              form.name << " W " << w << " X " << x << " Y " << y);
                TColor32 d = y;
                form.mem(x, d, w);
                EXPECT_COLOUR(d, ModelMixPixel(form.kind, x, y, w, true),
                              form.name << " into, W " << w << " X " << x << " Y " << y);
            }
        });
}

TEST_F(BlendForms, MixRowVector) {
    std::vector<Entry<TCombineLine>> rows = {{MixRow_MMX, Vector, "MMX"}};
#if defined(RASTER_HAS_SSE2_FORMS)
    rows.push_back({MixRow_SSE2, Vector, "SSE2"});
#endif
    for (auto& row : rows)
        for (int w = 0; w < 256; ++w) {
            std::vector<TColor32> src, dst, want;
            for (int i = 0; i < 39; ++i) {
                src.push_back(ForeColour((i * 41 + w) & 255, (i * 19 + w) & 255));
                dst.push_back(BackColour((i * 23 + 3 * w) & 255));
                // The weight holds for the whole row, so 0 and 255 decide it at once: 0 leaves dst
                // alone, 255 copies src. The 39 pixels make nine blocks of four and a tail of
                // three.
                want.push_back(w == 0 ? dst.back() : w == 255 ? src.back() : Vec4(src.back(), dst.back(), w));
            }
            row.fn(src.data(), dst.data(), 39, w);
            ASSERT_EQ(dst, want) << row.name << " W " << w;
        }
}

// ---- merge ----

TColor32 ModelMerge(TColor32 f, TColor32 b) {
    // The order of the cases matters: a transparent source returns the background whatever its
    // alpha, and an opaque background goes to the bound BlendPixel, whose rounding depends on the
    // processor, with alpha set to 255 because the vector forms would mix it. Past these cases
    // both alphas lie between 1 and 254, so ra is at least 1 and the division is defined.
    const int fa = Ch(f, 3), ba = Ch(b, 3);
    if (fa == 0) return b;
    if (ba == 255) return BlendPixel(f, b) | 0xFF000000u;
    if (fa == 255 || ba == 0) return f;
    // For alphas 100 and 50, ra is 100 + 50 - 20 = 130. With red 10 over 90, bp is 18 and d is -8,
    // so t is 18 - Product(100, 8) = 18 - 3 = 15, and Quotient(130, 15) gives 29.
    const int ra = fa + ba - Product(ba, fa);
    return Channels([&](int k) {
        if (k == 3) return ra;
        const int bp = Product(ba, Ch(b, k));
        const int d = Ch(f, k) - bp;
        // Product rounds correctly for factors that are not negative, since integer division
        // truncates towards zero, so the sign is handled outside it.
        const int t = d >= 0 ? bp + Product(fa, d) : bp - Product(fa, -d);
        return Quotient(ra, t);
    });
}

TEST_F(BlendForms, MergePixelBoundForm) {
    ForPixelTriples([&](TColor32 f, TColor32 b) {
        EXPECT_COLOUR(MergePixel_X86(f, b), ModelMerge(f, b), "F " << f << " B " << b);
    });
    // Derived merges build on the bound MergePixel.
    const TColor32 f = Make(100, 10, 200, 30), b = Make(50, 90, 80, 70);
    TColor32 d = b;
    MergePixelInto(f, d);
    EXPECT_EQ(d, ModelMerge(f, b));
    // The master scales the source alpha before the merge: Product(128, 100) is 50, and for the 77
    // used below it is 30.
    EXPECT_EQ(MergePixelAlpha(f, b, 128), ModelMerge(Make(Product(128, 100), 10, 200, 30), b));
    d = b;
    MergePixelAlphaInto(f, d, 128);
    EXPECT_EQ(d, ModelMerge(Make(Product(128, 100), 10, 200, 30), b));
    std::vector<TColor32> src = {f, f, 0}, dst = {b, 0xFF000000u, b};
    MergeRow(src.data(), dst.data(), 3);
    EXPECT_EQ(dst, (std::vector<TColor32>{ModelMerge(f, b), ModelMerge(f, 0xFF000000u), b}));
    dst = {b, b};
    MergeRowAlpha(src.data(), dst.data(), 2, 77);
    EXPECT_EQ(dst[1], ModelMerge(Make(Product(77, 100), 10, 200, 30), b));
}

// ---- channel arithmetic ----

int Clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

TEST_F(BlendForms, ChannelArithmeticAllForms) {
    struct Op {
        const char* name;
        std::vector<TColorOp*> forms;
        std::function<int(int, int)> model;
    };
    // The models act on alpha as on the colours. Modulate divides by 256, so 255 times 255 gives
    // 254; Divide takes its first operand as the divisor, and 0 there gives 255. Average and
    // Divide are listed with their portable form alone.
    std::vector<Op> ops = {
        {"Add", {AddColor_Pas, AddColor_MMX}, [](int x, int y) { return Clamp(x + y); }},
        {"Subtract", {SubtractColor_Pas, SubtractColor_MMX}, [](int x, int y) { return Clamp(x - y); }},
        {"Modulate", {ModulateColor_Pas, ModulateColor_MMX}, [](int x, int y) { return x * y / 256; }},
        {"Max", {MaxColor_Pas, MaxColor_EMMX}, [](int x, int y) { return x > y ? x : y; }},
        {"Min", {MinColor_Pas, MinColor_EMMX}, [](int x, int y) { return x < y ? x : y; }},
        {"Difference", {DifferenceColor_Pas, DifferenceColor_MMX}, [](int x, int y) { return x > y ? x - y : y - x; }},
        {"Exclusion", {ExclusionColor_Pas, ExclusionColor_MMX}, [](int x, int y) { return x + y - x * y / 128; }},
        {"Average", {AverageColor_Pas}, [](int x, int y) { return (x + y) / 2; }},
        {"Divide", {DivideColor_Pas}, [](int x, int y) { return x == 0 ? 255 : y * 256 / x > 255 ? 255 : y * 256 / x; }},
    };
#if defined(RASTER_HAS_SSE2_FORMS)
    ops[0].forms.push_back(AddColor_SSE2);
    ops[1].forms.push_back(SubtractColor_SSE2);
    ops[2].forms.push_back(ModulateColor_SSE2);
    ops[3].forms.push_back(MaxColor_SSE2);
    ops[4].forms.push_back(MinColor_SSE2);
    ops[5].forms.push_back(DifferenceColor_SSE2);
    ops[6].forms.push_back(ExclusionColor_SSE2);
#endif
    for (auto& op : ops)
        for (auto* form : op.forms)
            for (int x = 0; x < 256; ++x)
                for (int y = 0; y < 256; ++y) {
                    // The alpha lane sees (x, y) and the red lane (y, x), so one call tries the
                    // operands both ways round, which matters for Subtract and Divide.
                    const TColor32 c1 = Make(x, y, (x * 7) & 255, 255 - y);
                    const TColor32 c2 = Make(y, x, (y * 3) & 255, x ^ 0x5A);
                    const TColor32 want = Channels([&](int k) { return op.model(Ch(c1, k), Ch(c2, k)); });
                    EXPECT_COLOUR(form(c1, c2), want, op.name << " " << c1 << " " << c2);
                }
    EXPECT_EQ(DivideColor(0, 0x12345678), 0xFFFFFFFFu);
}

TEST_F(BlendForms, ScaleAndShiftBrightness) {
    std::vector<TScaleOp*> scales = {ScaleColor_Pas, ScaleColor_MMX};
    std::vector<TShiftOp*> shifts = {ShiftBrightness_Pas, ShiftBrightness_MMX};
#if defined(RASTER_HAS_SSE2_FORMS)
    scales.push_back(ScaleColor_SSE2);
    shifts.push_back(ShiftBrightness_SSE2);
#endif
    for (auto* form : scales)
        for (int w = 0; w < 256; ++w)
            for (int c = 0; c < 256; ++c) {
                const TColor32 col = Make(c, 255 - c, (c * 5) & 255, c ^ 0xA5);
                EXPECT_COLOUR(form(col, w), Channels([&](int k) { return Ch(col, k) * w / 256; }), "W " << w);
            }
    // Alpha is left out of the shift, unlike in scaling, where it shrinks with the colours: at
    // weight 255 a channel of 255 becomes 254.
    for (auto* form : shifts)
        for (int amount = -255; amount <= 255; ++amount)
            for (int c = 0; c < 256; c += 5) {
                const TColor32 col = Make(c ^ 0x33, c, 255 - c, (c * 5) & 255);
                const TColor32 want = Channels([&](int k) { return k == 3 ? Ch(col, 3) : Clamp(Ch(col, k) + amount); });
                EXPECT_COLOUR(form(col, amount), want, "amount " << amount);
            }
}

// ---- named cases ----

TEST_F(BlendForms, NamedCases) {
    const TColor32 red128 = 0x80FF0000u, blue = 0xFF0000FFu;
    // Red is (128 + 255 * 128) / 256 = 128 and blue (65408 - 255 * 128) / 256 = 128; alpha is
    // mixed too, (65408 - 127 * 128) / 256 = 192, which is 0xC0.
    EXPECT_EQ(BlendPixel_MMX(red128, blue), 0xC0800080u);
#if defined(RASTER_HAS_SSE2_FORMS)
    EXPECT_EQ(BlendPixel_SSE2(red128, blue), 0xC0800080u);
#endif
    for (auto* form : {BlendPixelInto_Pas, BlendPixelInto_X86, BlendPixelInto_MMX}) {
        TColor32 d = 0x7F123456u;
        form(0x00FFFFFFu, d);
        EXPECT_EQ(d, 0x7F123456u);
    }
    for (auto* form : {MixPixel_Pas, MixPixel_X86, MixPixel_MMX}) EXPECT_EQ(form(0x11223344u, 0x55667788u, 0), 0x55667788u);
    for (auto* form : {MixPixelInto_Pas, MixPixelInto_X86, MixPixelInto_MMX}) {
        TColor32 d = 0x55667788u;
        form(0x11223344u, d, 255);
        EXPECT_EQ(d, 0x11223344u);
    }
    EXPECT_EQ(MergePixel(0x80FF0000u, 0xFF0000FFu) >> 24, 0xFFu);
    EXPECT_EQ(MergePixel(0x00FF0000u, 0x400000FFu), 0x400000FFu);
    // A background of alpha 0 gives the source as it is, although its blue channel is 0xFF.
    EXPECT_EQ(MergePixel(0x80FF0000u, 0x000000FFu), 0x80FF0000u);
}

TEST_F(BlendForms, ByModeTablesReachTheBoundRoutines) {
    // The tables are indexed by combine mode, so each entry must sit at the place of its mode.
    EXPECT_EQ(*BlendIntoByMode[cmBlend], BlendPixelInto);
    EXPECT_EQ(*BlendIntoByMode[cmMerge], MergePixelInto);
    EXPECT_EQ(*BlendRowByMode[cmMerge], MergeRow);
    EXPECT_EQ(*BlendRowAlphaByMode[cmBlend], BlendRowAlpha);
    EXPECT_EQ(*BlendAlphaIntoByMode[cmMerge], MergePixelAlphaInto);
}

}  // namespace
