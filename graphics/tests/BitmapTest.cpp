/*
 * Exercises the bitmap class through its public calls: size, clipping, pixel access, fills,
 * notifications, locking and the reference-counted backend that holds its pixels. A Recorder hooks
 * the three notification handlers and turns their calls into strings, so a test compares whole
 * logs and checks the order of events along with their content. Where a test needs a translucent
 * result it calls the library's bound pixel routine with the same arguments, since the exact
 * rounding depends on the form bound for the processor. The last test covers the rectangle and
 * colour helpers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "Raster.h"
#include "Raster_Backends_Generic.h"

using namespace tolvane::raster;

namespace {

// Records every notification of a bitmap.
// Declared after its bitmap; detaches itself first.
struct Recorder {
    std::vector<std::string> log;
    TCustomBitmap32* bitmap = nullptr;
    // The handlers hold a pointer to this recorder, so a bitmap that outlives it must not keep
    // them. A recorder that was never attached has no bitmap to touch.
    ~Recorder() {
        if (!bitmap) return;
        bitmap->OnChange = nullptr;
        bitmap->OnAreaChanged = nullptr;
        bitmap->OnResize = nullptr;
    }
    void Attach(TCustomBitmap32& b) {
        bitmap = &b;
        b.OnChange = [this](TPersistent*) { log.push_back("change"); };
        b.OnAreaChanged = [this](TPersistent*, const TRect& r, std::uint32_t info) { log.push_back(Area(r, info)); };
        b.OnResize = [this](TPersistent*) { log.push_back("resize"); };
    }
    // The rectangle {0, 0, 4, 3} becomes "area 0,0,4,3". An info other than AREA_RECT adds a
    // question mark, so the wrong kind of report fails the string comparison.
    static std::string Area(const TRect& r, std::uint32_t info) {
        return "area " + std::to_string(r.Left) + "," + std::to_string(r.Top) + "," + std::to_string(r.Right) + "," +
               std::to_string(r.Bottom) + (info == AREA_RECT ? "" : " ?");
    }
};

// An empty bitmap gives an empty vector: its null Bits() is advanced by a product of 0.
std::vector<TColor32> Pixels(const TCustomBitmap32& b) {
    return std::vector<TColor32>(b.Bits(), b.Bits() + b.Width() * b.Height());
}

TEST(Bitmap, NewBitmapIsEmptyWithDefaults) {
    TCustomBitmap32 b;
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_EQ(b.Bits(), nullptr);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.ClipRect(), TRect{});
    EXPECT_FALSE(b.Clipping());
    EXPECT_EQ(b.MasterAlpha(), 255u);
    EXPECT_EQ(b.PenColor, 0xFFFFFFFFu);
    EXPECT_EQ(b.OuterColor, 0u);
    EXPECT_EQ(b.CombineMode(), cmBlend);
    EXPECT_EQ(b.BlendProc(), BlendPixelInto);
    EXPECT_EQ(b.WrapProcHorz(), &ClampMaxFirst);
    EXPECT_NE(dynamic_cast<TMemoryBackend*>(b.Backend()), nullptr);
    EXPECT_EQ(b.Backend()->RefCount(), 1);
}

TEST(Bitmap, SetSizeAllocatesFillsAndNotifies) {
    TCustomBitmap32 b;
    Recorder rec;
    rec.Attach(b);
    EXPECT_TRUE(b.SetSize(4, 3));
    EXPECT_EQ(rec.log, (std::vector<std::string>{"area 0,0,4,3", "change", "resize"}));
    EXPECT_EQ(Pixels(b), std::vector<TColor32>(12, 0xFF000000u));
    EXPECT_EQ(b.ClipRect(), (TRect{0, 0, 4, 3}));
    rec.log.clear();
    EXPECT_FALSE(b.SetSize(4, 3));
    EXPECT_TRUE(rec.log.empty());

    // A negative width counts as 0 while the height stays, so the bitmap is empty yet 10 high;
    // SetWidth(2) then gives 2 * 10 = 20 pixels.
    EXPECT_TRUE(b.SetSize(-5, 10));
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 10);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Bits(), nullptr);
    EXPECT_EQ(b.ClipRect(), (TRect{0, 0, 0, 10}));

    b.SetWidth(2);
    EXPECT_EQ(Pixels(b).size(), 20u);
    b.Delete();
    EXPECT_EQ(b.Bits(), nullptr);
    EXPECT_EQ(b.Width(), 0);
}

TEST(Bitmap, OversizedBufferIsRefusedAndLeavesTheBitmapEmpty) {
    // At 4 bytes a pixel each size passes 0x7FFFFFFF bytes: 30000 * 30000 * 4 is 3,600,000,000.
    // For 65536 * 65536 a 32-bit product would wrap to 0, so the size has to be worked out in
    // wider arithmetic before it is compared.
    for (auto [w, h] : {std::pair{65536, 65536}, std::pair{30000, 30000}, std::pair{0x7FFFFFFF, 2}}) {
        TCustomBitmap32 b;
        b.SetSize(8, 8);
        Recorder rec;
        rec.Attach(b);
        EXPECT_THROW(b.SetSize(w, h), std::bad_alloc) << w << " x " << h;
        EXPECT_EQ(b.Width(), 0);
        EXPECT_EQ(b.Height(), 0);
        EXPECT_TRUE(b.Empty());
        EXPECT_EQ(b.Bits(), nullptr);
        EXPECT_EQ(b.ClipRect(), TRect{});
        // The backend reported the change; SetSize's own Changed and Resized did not run.
        EXPECT_EQ(rec.log, (std::vector<std::string>{}));
        b.SetSize(3, 3);
        EXPECT_EQ(Pixels(b).size(), 9u);
    }
    // The exact border: 536,870,911 pixels take 2,147,483,644 bytes and pass, one pixel more takes
    // 2,147,483,648 and is refused.
    EXPECT_NO_THROW(PixelBufferBytes(0x7FFFFFFF / 4, 1));
    EXPECT_THROW(PixelBufferBytes(0x7FFFFFFF / 4 + 1, 1), std::bad_alloc);
}

TEST(Bitmap, ClipRectangle) {
    TCustomBitmap32 b;
    b.SetSize(10, 10);
    // The rectangle is cut to the bitmap, and the two scaled copies follow it with 16 and 8
    // fraction bits: the edge 5 becomes 327680 and 1280. A rectangle wholly outside becomes all
    // zeros rather than an inverted one.
    b.SetClipRect({-10, -10, 5, 5});
    EXPECT_EQ(b.ClipRect(), (TRect{0, 0, 5, 5}));
    EXPECT_TRUE(b.Clipping());
    EXPECT_EQ(b.FixedClipRect(), (TFixedRect{0, 0, 5 << 16, 5 << 16}));
    EXPECT_EQ(b.ClipRect256(), (TRect{0, 0, 5 << 8, 5 << 8}));
    b.SetClipRect({20, 20, 30, 30});
    EXPECT_EQ(b.ClipRect(), TRect{});
    b.SetClipRect({0, 0, 10, 10});
    EXPECT_FALSE(b.Clipping());
    b.SetClipRect({2, 2, 5, 5});
    b.SetSize(6, 6);
    EXPECT_EQ(b.ClipRect(), (TRect{0, 0, 6, 6})) << "a size change resets the clip rectangle";
}

TEST(Bitmap, PixelAccess) {
    TCustomBitmap32 b;
    b.SetSize(4, 4);
    b.OuterColor = 0x12345678;
    b.SetClipRect({1, 1, 3, 3});
    b.SetPixel(0, 0, 0xFFAABBCC);
    EXPECT_EQ(b.Pixel(0, 0), 0xFFAABBCCu);
    EXPECT_EQ(b.PixelS(0, 0), 0x12345678u) << "outside the clip rectangle";
    EXPECT_EQ(b.PixelS(3, 1), 0x12345678u) << "right edge is exclusive";
    b.SetPixelS(0, 1, 0xFF00FF00);
    EXPECT_EQ(b.Pixel(0, 1), 0xFF000000u);
    b.SetPixelS(2, 2, 0xFF00FF00);
    EXPECT_EQ(b.PixelS(2, 2), 0xFF00FF00u);
    EXPECT_EQ(b.RowPtr(2) + 2, b.PixelPtr(2, 2));

    b.SetPixelT(1, 1, 0x80FFFFFF);
    // Opaque black is what SetSize left at (1, 1); the expected value comes from the bound
    // routine, so the check holds whichever form is bound.
    TColor32 want = 0xFF000000u;
    BlendPixelInto(0x80FFFFFF, want);
    EXPECT_EQ(b.Pixel(1, 1), want);
    TColor32* p = b.PixelPtr(0, 3);
    // The pointer overload moves its argument on by one pixel, here from column 0 to column 1 of
    // row 3.
    b.SetPixelT(p, 0xFF0000FF);
    EXPECT_EQ(p, b.PixelPtr(1, 3));
    EXPECT_EQ(b.Pixel(0, 3), 0xFF0000FFu);
    b.SetPixelTS(0, 0, 0xFF0000FF);
    EXPECT_EQ(b.Pixel(0, 0), 0xFFAABBCCu);

    b.SetCombineMode(cmMerge);
    EXPECT_EQ(b.BlendProc(), MergePixelInto);
}

TEST(Bitmap, PixelWrappedFollowsWrapModeAndClip) {
    TCustomBitmap32 b;
    b.SetSize(4, 4);
    // Each pixel holds y * 4 + x, so a result names the place it was read from: clamping (-3, 9)
    // gives (0, 3), value 12, and repeating (5, -1) gives (1, 3), value 13.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) b.SetPixel(x, y, TColor32(y * 4 + x));
    EXPECT_EQ(b.PixelWrapped(-3, 9), 12u) << "clamped";
    b.SetWrapMode(wmRepeat);
    EXPECT_EQ(b.WrapProcHorz(), &WrapRangePow2);
    EXPECT_EQ(b.PixelWrapped(5, -1), 13u);
    b.SetClipRect({0, 0, 3, 3});
    // Wrapping works within the clip rectangle: its width 3 is not a power of two, so the general
    // routine takes over and (3, 4) reads (0, 1), value 4. Mirroring repeats the edge, so column 3
    // reads column 2.
    EXPECT_EQ(b.WrapProcHorz(), &WrapRange);
    EXPECT_EQ(b.PixelWrapped(3, 4), 4u);
    b.SetWrapMode(wmMirror);
    EXPECT_EQ(b.PixelWrapped(3, 0), 2u);
}

TEST(Bitmap, ClearAndFills) {
    TCustomBitmap32 b;
    b.SetSize(5, 4);
    Recorder rec;
    rec.Attach(b);
    b.SetClipRect({1, 1, 3, 3});
    b.Clear(0xFF112233);
    EXPECT_EQ(b.Pixel(1, 1), 0xFF112233u);
    EXPECT_EQ(b.Pixel(2, 2), 0xFF112233u);
    EXPECT_EQ(b.Pixel(0, 0), 0xFF000000u);
    EXPECT_EQ(b.Pixel(3, 1), 0xFF000000u);
    EXPECT_EQ(rec.log.back(), "change");
    EXPECT_EQ(rec.log[rec.log.size() - 2], "area 0,0,5,4") << "Clear reports the whole bitmap";

    rec.log.clear();
    // Empty, as left equals right, yet still reported once, with the coordinates as given. The
    // next rectangle covers pixels, so it is cut to the clip rectangle first and reported twice.
    b.FillRectS(4, 0, 4, 3, 0xFFFFFFFF);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"area 4,0,4,3", "change"}));
    rec.log.clear();
    b.FillRectS(-5, -5, 2, 2, 0xFFFFFFFF);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"area 1,1,2,2", "change", "area 1,1,2,2", "change"}));
    EXPECT_EQ(b.Pixel(1, 1), 0xFFFFFFFFu);
    EXPECT_EQ(b.Pixel(0, 0), 0xFF000000u);

    b.SetClipRect(b.BoundsRect());
    b.Clear();
    EXPECT_EQ(Pixels(b), std::vector<TColor32>(20, 0xFF000000u));
    b.FillRect(1, 1, 3, 2, 0xFF00FF00);
    EXPECT_EQ(b.Pixel(1, 1), 0xFF00FF00u);
    EXPECT_EQ(b.Pixel(2, 1), 0xFF00FF00u);
    EXPECT_EQ(b.Pixel(3, 1), 0xFF000000u);

    rec.log.clear();
    b.FillRectT(0, 0, 5, 4, 0x00FFFFFF);
    EXPECT_TRUE(rec.log.empty()) << "fully transparent fill reports nothing";
    b.FillRectTS(0, 0, 1, 1, 0xFF0000FF);
    EXPECT_EQ(b.Pixel(0, 0), 0xFF0000FFu);
    b.FillRectT(0, 3, 5, 4, 0x80FF0000);
    TColor32 want = 0xFF000000u;
    MixPixelInto(0x80FF0000, want, 0x80);
    EXPECT_EQ(b.Pixel(4, 3), want);
    b.SetCombineMode(cmMerge);
    b.Clear(0x40000080);
    b.FillRectTS({2, 2, 3, 3}, 0x80FF0000);
    EXPECT_EQ(b.Pixel(2, 2), MergePixel(0x80FF0000, 0x40000080));
    EXPECT_EQ(b.Pixel(1, 2), 0x40000080u);

    TCustomBitmap32 empty;
    Recorder rec2;
    rec2.Attach(empty);
    empty.Clear();
    EXPECT_TRUE(rec2.log.empty()) << "clearing an empty bitmap does nothing at all";
}

TEST(Bitmap, ResetAlphaKeepsColours) {
    TCustomBitmap32 b;
    b.SetSize(37, 1);
    // Alpha runs from 0x00 to 0xF0 and the low byte holds x, so a changed colour shows: pixel 17
    // goes from 0x10000011 to 0x7F000011.
    for (int x = 0; x < 37; ++x) b.SetPixel(x, 0, 0x10000000u * (x & 15) + TColor32(x));
    b.ResetAlpha(0x7F);
    for (int x = 0; x < 37; ++x) ASSERT_EQ(b.Pixel(x, 0), 0x7F000000u + TColor32(x));
    b.ResetAlpha();
    EXPECT_EQ(b.Pixel(36, 0), 0xFF000024u);
}

TEST(Bitmap, MeasuringReportsAreasAndChangesNoPixel) {
    TCustomBitmap32 b;
    b.SetSize(4, 4);
    std::vector<std::string> measured;
    int changes = 0;
    b.OnChange = [&](TPersistent*) { ++changes; };
    b.OnAreaChanged = [&](TPersistent*, const TRect&, std::uint32_t) { measured.push_back("old handler"); };
    // Area reports must reach the measuring handler even while updates are held back. Measuring
    // takes the place of OnAreaChanged, so EndMeasuring has to come before the final Changed call,
    // which expects the old handler again.
    b.BeginUpdate();
    b.BeginMeasuring([&](TPersistent*, const TRect& r, std::uint32_t info) { measured.push_back(Recorder::Area(r, info)); });
    EXPECT_TRUE(b.MeasuringMode());
    b.FillRectS(1, 1, 3, 3, 0xFFFFFFFF);
    b.FillRectS(TRect{0, 0, 2, 2}, 0xFFFFFFFF);
    b.Clear(0xFFFFFFFF);
    b.ResetAlpha(0);
    b.EndMeasuring();
    b.EndUpdate();
    EXPECT_EQ(measured, (std::vector<std::string>{"area 1,1,3,3", "area 0,0,2,2", "area 0,0,4,4", "area 0,0,4,4"}));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(Pixels(b), std::vector<TColor32>(16, 0xFF000000u));
    b.Changed();
    EXPECT_EQ(measured.back(), "old handler") << "the saved handler is back";
    EXPECT_EQ(changes, 1);
}

TEST(Bitmap, UpdateCountingSuppressesWithoutReplay) {
    TCustomBitmap32 b;
    b.SetSize(2, 2);
    Recorder rec;
    rec.Attach(b);
    b.BeginUpdate();
    b.BeginUpdate();
    b.FillRect(0, 0, 1, 1, 0);
    b.SetMasterAlpha(10);
    b.EndUpdate();
    b.EndUpdate();
    EXPECT_TRUE(rec.log.empty());
    EXPECT_EQ(b.MasterAlpha(), 10u);
    EXPECT_THROW(b.EndUpdate(), EAssertionFailed);
    EXPECT_EQ(b.UpdateCount(), 0);

    // Setters notify only on a change; the stored master alpha stays as set.
    b.SetMasterAlpha(10);
    b.SetDrawMode(dmOpaque);
    EXPECT_TRUE(rec.log.empty());
    b.SetMasterAlpha(300);
    EXPECT_EQ(b.MasterAlpha(), 300u);
    b.SetDrawMode(dmBlend);
    b.PropertyChanged();
    // The two setters report the whole area and a change; the bare PropertyChanged adds a change
    // without an area.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"area 0,0,2,2", "change", "area 0,0,2,2", "change", "change"}));
}

TEST(Bitmap, LockIsPerObjectAndCounted) {
    TCustomBitmap32 b;
    b.Lock();
    b.Lock();
    EXPECT_EQ(b.LockCount(), 2);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        b.Lock();
        entered = true;
        b.Unlock();
    });
    // The wait lets the other thread reach Lock. The count is 2, so it cannot pass until both
    // Unlock calls have run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    b.Unlock();
    b.Unlock();
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(b.LockCount(), 0);
}

TEST(Bitmap, BackendSwitchKeepsPixelsAndReleasesTheOldOne) {
    TCustomBitmap32 b;
    b.SetSize(10, 10);
    for (int i = 0; i < 100; ++i) b.Bits()[i] = TColor32(i * 7919);
    // ReleaseBackend adds a reference for the caller and leaves the bitmap attached, hence the
    // count of 2. The caller must give it back with _Release, which returns 0 when the last
    // reference goes.
    TCustomBackend* old = b.ReleaseBackend();
    EXPECT_EQ(old->RefCount(), 2);
    Recorder rec;
    rec.Attach(b);
    // The constructor installs the new backend in the bitmap, which then holds the one reference,
    // so the test must not release it. The pixels are copied across into a separate buffer.
    auto* fresh = new TMemoryBackend(&b);
    EXPECT_EQ(b.Backend(), fresh);
    EXPECT_EQ(fresh->RefCount(), 1);
    EXPECT_EQ(old->RefCount(), 1);
    EXPECT_EQ(old->Owner(), nullptr);
    EXPECT_NE(b.Bits(), old->Bits());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(b.Bits()[i], TColor32(i * 7919));
    EXPECT_EQ(rec.log, (std::vector<std::string>{"area 0,0,10,10", "change"}));
    EXPECT_EQ(old->_Release(), 0);

    // Switching to the same backend or to nil changes nothing.
    rec.log.clear();
    b.SetBackend(nullptr);
    b.SetBackend(b.Backend());
    EXPECT_TRUE(rec.log.empty());

    // A backend kept alive by its own reference survives its bitmap.
    TCustomBackend* kept;
    {
        TCustomBitmap32 c;
        c.SetSize(2, 2);
        kept = c.ReleaseBackend();
    }
    EXPECT_EQ(kept->Owner(), nullptr);
    EXPECT_EQ(kept->Bits(), nullptr) << "the size went to 0 x 0 with its bitmap";
    EXPECT_EQ(kept->_Release(), 0);
}

TEST(Bitmap, SetSizeFrom) {
    TCustomBitmap32 a, b;
    a.SetSize(3, 7);
    EXPECT_TRUE(b.SetSizeFrom(&a));
    EXPECT_EQ(b.Width(), 3);
    EXPECT_EQ(b.Height(), 7);
    EXPECT_TRUE(b.SetSizeFrom(nullptr));
    EXPECT_EQ(b.Width(), 0);
    TMemoryBackend stray;
    try {
        b.SetSizeFrom(&stray);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Can't set size from 'TMemoryBackend'");
    }
}

TEST(RectHelpers, Table) {
    TRect r;
    EXPECT_TRUE(IntersectRects(r, {0, 0, 5, 5}, {5, 0, 9, 9})) << "zero-width overlap counts";
    EXPECT_EQ(r, (TRect{5, 0, 5, 5}));
    EXPECT_FALSE(IntersectRects(r, {0, 0, 5, 5}, {6, 0, 9, 9}));
    EXPECT_EQ(r, TRect{});
    EXPECT_TRUE(RectIsEmpty({0, 0, 0, 5}));
    EXPECT_FALSE(RectIsEmpty({0, 0, 1, 1}));
    EXPECT_EQ(ShiftRect({1, 2, 3, 4}, 10, -1), (TRect{11, 1, 13, 3}));
    // The edges are 1.5, just over 1, just under 3, and 2.5. Mode 0 rounds to the nearest with
    // halves going down, so 1.5 gives 1 and 2.5 gives 2; mode 1 rounds outwards to 1, 1, 3, 3;
    // mode 2 rounds inwards to 2, 2, 2, 2.
    const TFixedRect f{0x18000, 0x10001, 0x2FFFF, 0x28000};
    EXPECT_EQ(FixedRectToRect(f, 0), (TRect{1, 1, 3, 2}));
    EXPECT_EQ(FixedRectToRect(f, 1), (TRect{1, 1, 3, 3}));
    EXPECT_EQ(FixedRectToRect(f, 2), (TRect{2, 2, 2, 2}));
    EXPECT_EQ(IntToFixed(-1), -65536);
    EXPECT_EQ(ToColor32(0x000000FF), 0xFFFF0000u);
    EXPECT_EQ(ToColor32(0x7F332211), 0xFF112233u) << "the top byte is dropped";
    // The lookup is a global hook, so it is saved and put back for later tests. It answers 0 for
    // other indices, which shows that 0xFF000005 is looked up as index 5; the result then has its
    // red and blue bytes swapped.
    auto* saved = SystemColorLookup;
    SystemColorLookup = [](std::int32_t index) -> std::uint32_t { return index == 5 ? 0x00C0B0A0u : 0u; };
    EXPECT_EQ(ToColor32(static_cast<std::int32_t>(0xFF000005u)), 0xFFA0B0C0u);
    SystemColorLookup = saved;
}

}  // namespace
