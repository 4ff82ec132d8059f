// The PNG writer and the screenshot's saving rule on pictures built here;
// the files themselves are checked by check_png.py with independent tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "EPNG.h"
#include "EScreenShotImage.h"
#include "EZLib.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// A memory stream whose writes fail once the stream would pass Limit bytes.
class TLimitedStream : public TMemoryStream {
public:
    explicit TLimitedStream(std::int64_t limit) : FLimit(limit) {}
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        // A write ending exactly on the limit still passes, so a stream limited to the size of a
        // file can take that whole file. Any refused write leaves the contents as they were.
        if (Position() + count > FLimit) return 0;
        return TMemoryStream::Write(buffer, count);
    }

private:
    std::int64_t FLimit;
};

TIndexedPicture Gradient(std::int32_t w, std::int32_t h) {
    TIndexedPicture p;
    p.Width = w;
    p.Height = h;
    p.Bits.assign(p.Stride() * std::size_t(h), 0);
    // The values wrap at 256. As 7 is odd, 256 bytes in a row hold every index once. Padding bytes
    // are filled too.
    for (std::size_t i = 0; i < p.Bits.size(); ++i) p.Bits[i] = std::uint8_t(i * 7);
    return p;
}

// The colour arguments come in memory order, blue first: Solid(8, 8, 0, 0, 255) is red.
TRGBPicture Solid(std::int32_t w, std::int32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    TRGBPicture p;
    p.Width = w;
    p.Height = h;
    p.Bits.assign(p.Stride() * std::size_t(h), 0);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            // Rows are stepped by Stride(), not Width * 3, because a row may end in padding.
            std::uint8_t* q = p.Bits.data() + std::size_t(y) * p.Stride() + std::size_t(x) * 3;
            q[0] = b, q[1] = g, q[2] = r;
        }
    return p;
}

std::uint32_t BE32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

// For the bitmap's header fields, which are stored low byte first, unlike the PNG's.
std::uint32_t LE32(const std::string& s, std::size_t at) {
    return std::uint8_t(s[at]) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

}  // namespace

TEST(PNGWriter, PicturesItCannotDescribeRaiseBeforeWritingAnything) {
    const TColourTable colours{};
    // Sixteen bytes back all the cases; those that ask for more, such as 4 by 5 with stride 4 (20
    // bytes), have to be refused from the sizes alone, before a row is read.
    const std::uint8_t bits[16] = {};
    struct Case {
        const char* name;
        std::int32_t width, height;
        const std::uint8_t* bits;
        std::size_t stride, size;
    } cases[] = {
        {"zero width", 0, 1, bits, 4, 16},
        {"zero height", 1, 0, bits, 4, 16},
        {"negative height (a top-down picture)", 4, -2, bits, 4, 16},
        {"no bits", 1, 1, nullptr, 4, 16},
        {"rows shorter than the width", 5, 1, bits, 4, 16},
        {"one row too few", 4, 5, bits, 4, 16},
        {"the top row cut short", 4, 4, bits, 4, 15},
        {"fewer bytes than one row", 8, 1, bits, 8, 7},
    };
    for (const Case& c : cases) {
        TMemoryStream out;
        EXPECT_THROW(WriteIndexedPNG(out, c.width, c.height, colours, c.bits, c.stride, c.size), EPNGError) << c.name;
        // The checks must all run before the signature goes out, or a refused picture would leave
        // the start of a file behind.
        EXPECT_EQ(out.Bytes().size(), 0u) << c.name;
    }
    // The exact fit is accepted: the last row needs only Width bytes.
    TMemoryStream out;
    // Three full strides and one bare row: 3 * 4 + 3 = 15 bytes, one less than four whole strides.
    WriteIndexedPNG(out, 3, 4, colours, bits, 4, 15);
    EXPECT_GT(out.Bytes().size(), 8u);
}

TEST(PNGWriter, WritesAtTheStreamPositionAndLeavesWhatWasBefore) {
    TMemoryStream out(std::string("prefix"));
    // Puts the position behind the six bytes; the writer has to start there and must not rewind.
    out.Seek(0, soEnd);
    WriteIndexedPNG(out, Gradient(3, 2));
    // Six bytes of prefix and eight of signature; the check also keeps the substr calls below in
    // range.
    ASSERT_GT(out.Bytes().size(), 14u);
    EXPECT_EQ(out.Bytes().substr(0, 6), "prefix");
    EXPECT_EQ(out.Bytes().substr(6, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IEND has no data, so its type and CRC are the same in every PNG and can be compared as
    // constants.
    EXPECT_EQ(out.Bytes().substr(out.Bytes().size() - 8), std::string("IEND\xAE\x42\x60\x82", 8));
}

TEST(PNGWriter, AFailingStreamRaisesWhereverItFails) {
    TMemoryStream whole;
    const TIndexedPicture picture = Gradient(700, 800);
    WriteIndexedPNG(whole, picture);
    // The unlimited run supplies the size from which the late limits are taken.
    const std::int64_t size = std::int64_t(whole.Bytes().size());
    // Inside the signature, a chunk head, the palette, the first IDAT, its
    // CRC, the last bytes of IEND.
    for (std::int64_t limit : {std::int64_t(0), std::int64_t(5), std::int64_t(12), std::int64_t(40),
                               std::int64_t(900), size / 2, size - 4, size - 1}) {
        TLimitedStream out(limit);
        EXPECT_THROW(WriteIndexedPNG(out, picture), EWriteError) << limit;
    }
    // The counter-check: with exactly enough room the same picture goes through, so the failures
    // above come from the limit alone.
    TLimitedStream exact(size);
    WriteIndexedPNG(exact, picture);
    EXPECT_EQ(exact.Bytes(), whole.Bytes());
}

TEST(ColourReduction, KeepsUpTo256ColoursExactlyAndCutsMore) {
    // 255, 256 and 257 sit around the palette's size, where exact colours have to give way to
    // reduced ones.
    for (int distinct : {1, 2, 255, 256, 257, 4096}) {
        TRGBPicture p = Solid(64, 70, 0, 0, 0);
        for (std::int32_t y = 0; y < p.Height; ++y)
            for (std::int32_t x = 0; x < p.Width; ++x) {
                // 64 by 70 gives 4480 pixels, so even with 4096 colours every n occurs.
                const int n = (y * p.Width + x) % distinct;
                std::uint8_t* q = p.Bits.data() + std::size_t(y) * p.Stride() + std::size_t(x) * 3;
                // Each n gets its own colour: n * 37 fixes the low eight bits of n, since 37 is
                // odd, and n >> 4 fixes the rest. For n = 0 and n = 256 blue and red are both 0,
                // but green is 0 and 16.
                q[0] = std::uint8_t(n * 37), q[1] = std::uint8_t(n >> 4), q[2] = std::uint8_t(n * 11);
            }
        const TIndexedPicture r = ReduceTo256Colours(p);
        int differing = 0, worst = 0;
        for (std::int32_t y = 0; y < p.Height; ++y)
            for (std::int32_t x = 0; x < p.Width; ++x) {
                const std::uint8_t* q = p.Bits.data() + std::size_t(y) * p.Stride() + std::size_t(x) * 3;
                const TPaletteEntry& e = r.Colours[r.Bits[std::size_t(y) * r.Stride() + std::size_t(x)]];
                // The error of a pixel is its largest channel difference, not a sum, so the bound
                // below holds for each channel.
                const int d = std::max({std::abs(q[0] - e.Blue), std::abs(q[1] - e.Green), std::abs(q[2] - e.Red)});
                differing += d != 0;
                worst = std::max(worst, d);
            }
        if (distinct <= 256) {
            EXPECT_EQ(differing, 0) << distinct;
        } else {
            EXPECT_GT(differing, 0) << distinct;
            // A loose bound: some loss is expected, but no channel may be off by half its range.
            EXPECT_LT(worst, 128) << distinct;
        }
    }
}

TEST(ScreenshotSaving, PNGWhenTheWriterWorksWithOrWithoutReduce) {
    for (bool reduce : {false, true}) {
        TMemoryStream out;
        // No writer is passed, so the default one runs. It takes an indexed picture in either
        // case, so reduce must not change the file format when the PNG succeeds.
        WriteScreenshotPicture(Solid(9, 5, 10, 20, 30), out, reduce);
        ASSERT_GE(out.Bytes().size(), 8u);
        EXPECT_EQ(out.Bytes().substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << reduce;
    }
}

namespace {
void FailAtOnce(TStream&, const TIndexedPicture&) { throw EZCompressionError(u"insufficient memory"); }
// Leaves 100000 bytes in the stream before failing, far more than the bitmap that has to replace
// them.
void FailAfterMuch(TStream& s, const TIndexedPicture&) {
    const std::string junk(100000, 'P');
    s.WriteBuffer(junk.data(), std::int64_t(junk.size()));
    throw EWriteError("Stream write error");
}
// A standard library exception, to show that the fallback is not tied to errors of the PNG or zlib
// code.
void FailWithStd(TStream&, const TIndexedPicture&) { throw std::bad_alloc(); }
}  // namespace

TEST(ScreenshotSaving, AFailingPNGWriterLeavesOneBitmapFromTheRememberedPosition) {
    struct Case {
        const char* name;
        TPNGWriterProc writer;
        bool reduce;
        std::uint16_t bitCount;
    } cases[] = {
        {"at once, reduced", &FailAtOnce, true, 8},
        {"after many bytes, reduced", &FailAfterMuch, true, 8},
        {"after many bytes, 24-bit", &FailAfterMuch, false, 24},
        {"out of memory", &FailWithStd, true, 8},
    };
    const TRGBPicture picture = Solid(7, 3, 1, 2, 3);
    for (const Case& c : cases) {
        // Old content reaches far past the bitmap, so overwriting is not enough and the stream
        // must also be cut. Behind the four bytes of "head" the 7 by 3 bitmap takes 14 + 40 + 1024
        // + 3 * 8 = 1102 bytes reduced, or 54 + 3 * 24 = 126 with 24 bits.
        TMemoryStream out(std::string("head") + std::string(300000, 'x'));
        out.Seek(4, soBeginning);
        WriteScreenshotPicture(picture, out, c.reduce, c.writer);
        const std::string& b = out.Bytes();
        // 4 bytes of "head" and 54 of bitmap headers, so the reads below stay in range.
        ASSERT_GT(b.size(), 58u) << c.name;
        EXPECT_EQ(b.substr(0, 6), "headBM") << c.name;
        // The file's size says where it ends, and the stream ends there.
        EXPECT_EQ(LE32(b, 6), b.size() - 4) << c.name;
        // The bit count is at offset 28 of the bitmap, 14 bytes into the info header. Its low byte
        // is enough for 8 and 24.
        EXPECT_EQ(std::uint8_t(b[4 + 28]), c.bitCount) << c.name;
        EXPECT_EQ(out.Position(), std::int64_t(b.size())) << c.name;
    }
}

TEST(ScreenshotSaving, AFileIsCutBehindTheBitmap) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "tolvane-screenshot-cut.bmp";
    {
        // The inner block closes the file before its size is taken and before it is removed.
        TFileStream file(path.string(), fmCreate);
        WriteScreenshotPicture(Solid(8, 8, 0, 0, 255), file, true, &FailAfterMuch);
    }
    // 14 + 40 + 1024 + 8 rows of 8 bytes.
    EXPECT_EQ(std::filesystem::file_size(path), 14u + 40u + 1024u + 64u);
    std::filesystem::remove(path);
}

TEST(ScreenshotSaving, TheIHDRCarriesTheSizeBigEndian) {
    struct Case {
        std::int32_t w, h;
    } cases[] = {{1, 1}, {5, 3}, {256, 1}, {1, 65537}};
    for (const Case& c : cases) {
        TMemoryStream out;
        WriteIndexedPNG(out, Gradient(c.w, c.h));
        // Behind the 8 signature bytes come IHDR's length at 8, its type at 12, the width at 16
        // and the height at 20. Sizes such as 256 and 65537 need more than the lowest byte, so a
        // wrong byte order or a cut value shows.
        EXPECT_EQ(BE32(out.Bytes(), 8), 13u);
        EXPECT_EQ(BE32(out.Bytes(), 16), std::uint32_t(c.w));
        EXPECT_EQ(BE32(out.Bytes(), 20), std::uint32_t(c.h));
    }
}
