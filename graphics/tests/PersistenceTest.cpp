/*
 * Checks how 32-bit bitmaps are stored, loaded and copied, by comparing exact bytes and pixels.
 * Bitmaps go through memory streams or temporary files as BMP, or through the bare pixel form that
 * the Data property uses, and are read back into a second bitmap. Malformed headers and truncated
 * input must raise the particular error named by each check. Other tests assign framework bitmaps,
 * icons and metafiles, where the main question is which alpha each pixel ends up with. The helpers
 * build or decode little-endian bytes by hand, so the expected layout does not depend on the
 * library's own writer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Raster.h"
#include "Raster_Persistence.h"
#include "Raster_Resamplers.h"

using namespace tolvane::raster;

namespace {

// Reads four bytes as a little-endian number, so 33 22 11 80 gives 0x80112233. Each char passes
// through uint8_t because a signed char would spread its sign bit over the higher bytes. The top
// byte is also widened to 32 unsigned bits before its shift, which would otherwise go through the
// sign bit of int. The caller must make sure that i + 3 lies inside the string.
std::uint32_t U32At(const std::string& s, std::size_t i) {
    return std::uint8_t(s[i]) | std::uint8_t(s[i + 1]) << 8 | std::uint8_t(s[i + 2]) << 16 |
           std::uint32_t(std::uint8_t(s[i + 3])) << 24;
}

std::string TempPath(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("tolvane_") + name)).string();
}

TEST(Bmp, TwoPixelsTopDownBytes) {
    TCustomBitmap32 b;
    b.SetSize(2, 1);
    b.SetPixel(0, 0, 0x80112233u);
    // Alpha zero with a non-zero colour: the colour must survive saving and loading even though
    // the pixel is invisible.
    b.SetPixel(1, 0, 0x00FFEEDDu);
    TMemoryStream s;
    SaveToStream(b, s, false);
    const std::string& bytes = s.Bytes();
    // 54 header bytes plus two pixels of 4 bytes. This is an ASSERT because the reads below index
    // up to byte 61.
    ASSERT_EQ(bytes.size(), 62u);
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    EXPECT_EQ(U32At(bytes, 2), 62u);
    EXPECT_EQ(U32At(bytes, 6), 0u);
    EXPECT_EQ(U32At(bytes, 10), 54u);
    EXPECT_EQ(U32At(bytes, 14), 40u);
    EXPECT_EQ(U32At(bytes, 18), 2u);
    // A negative height marks rows stored from the top down.
    EXPECT_EQ(std::int32_t(U32At(bytes, 22)), -1);
    // Two 16-bit fields read at once: one plane in the low half, 32 bits per pixel in the high
    // half.
    EXPECT_EQ(U32At(bytes, 26), 1u | 32u << 16);
    EXPECT_EQ(U32At(bytes, 30), 0u);
    EXPECT_EQ(U32At(bytes, 34), 8u);
    for (std::size_t i = 38; i < 54; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(U32At(bytes, 54), 0x80112233u);
    EXPECT_EQ(U32At(bytes, 58), 0x00FFEEDDu);

    TCustomBitmap32 back;
    TMemoryStream in(bytes);
    LoadFromStream(back, in);
    ASSERT_EQ(back.Width(), 2);
    EXPECT_EQ(back.Pixel(0, 0), 0x80112233u);
    EXPECT_EQ(back.Pixel(1, 0), 0x00FFEEDDu);
}

TEST(Bmp, BottomUpLayoutAndFiles) {
    TCustomBitmap32 b;
    b.SetSize(2, 3);
    // Gives each pixel its own value, from 0x01000000 to 0x06000005, so that swapped rows or
    // columns cannot go unnoticed.
    for (std::int32_t i = 0; i < 6; ++i) b.Bits()[i] = 0x01000000u * (i + 1) + i;
    TMemoryStream s;
    SaveToStream(b, s, true);
    EXPECT_EQ(std::int32_t(U32At(s.Bytes(), 22)), 3);
    // Pixel (0, 2) has index 4 and holds 0x05000004; a top-down file would have 0x01000000 here.
    EXPECT_EQ(U32At(s.Bytes(), 54), b.Pixel(0, 2)) << "bottom row first";
    const std::string path = TempPath("bottomup.bmp");
    SaveToFile(b, path, true);
    TCustomBitmap32 back;
    LoadFromFile(back, path);
    // Compares all six pixels in memory order, which shows that loading turns the bottom-up rows
    // round again.
    EXPECT_EQ(std::vector<TColor32>(back.Bits(), back.Bits() + 6), std::vector<TColor32>(b.Bits(), b.Bits() + 6));
    std::filesystem::remove(path);
    EXPECT_THROW(LoadFromFile(back, path), EFOpenError);
    // Shorter than a header: the read error, whatever the content.
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs("GIF89a", f);
        std::fclose(f);
    }
    EXPECT_THROW(LoadFromFile(back, path), EReadError);
    std::filesystem::remove(path);
}

// A 24-bit BMP, written here byte by byte.
std::string Bmp24(std::int32_t w, std::int32_t h, const std::vector<std::uint32_t>& rgbTopDown) {
    // Rows are padded to a multiple of 4 bytes: three pixels take 9 bytes and occupy 12.
    const std::int32_t rowBytes = (w * 3 + 3) / 4 * 4;
    // The zero fill also supplies the row padding and every header field not set below, including
    // compression 0 for plain pixels.
    std::string s(54 + rowBytes * h, '\0');
    auto put32 = [&](std::size_t i, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) s[i + k] = char(v >> (8 * k));
    };
    s[0] = 'B';
    s[1] = 'M';
    put32(2, std::uint32_t(s.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, std::uint32_t(w));
    put32(22, std::uint32_t(h));
    s[26] = 1;
    s[28] = 24;
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            const std::uint32_t c = rgbTopDown[y * w + x];
            // The rows go in from the bottom up, to match the positive height. With w = 3 and h =
            // 2, the top row starts at 54 + 12 = 66 and the bottom one at 54.
            const std::size_t at = 54 + std::size_t(h - 1 - y) * rowBytes + x * 3;
            // Blue, green, red is the byte order of 24-bit pixels; the top byte of c is dropped.
            s[at] = char(c);
            s[at + 1] = char(c >> 8);
            s[at + 2] = char(c >> 16);
        }
    return s;
}

TEST(Bmp, OtherFormatsArriveOpaqueThroughTheFrameworkBitmap) {
    TMemoryStream s(Bmp24(3, 2, {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0, 0x010203}));
    TCustomBitmap32 b;
    LoadFromStream(b, s);
    ASSERT_EQ(b.Width(), 3);
    ASSERT_EQ(b.Height(), 2);
    EXPECT_EQ(b.Pixel(0, 0), 0xFF102030u);
    EXPECT_EQ(b.Pixel(2, 1), 0xFF010203u);
    // At 60 bytes this is longer than the 54 header bytes, so the content has to be refused, not
    // the length.
    TMemoryStream bad(std::string(60, 'x'));
    EXPECT_THROW(LoadFromStream(b, bad), EInvalidGraphic);
}

// A framework bitmap's pixels arrive whole: opaque unless it has 32 bits
// per pixel, the colours kept, every pixel of any count (odd ones too).
TEST(Assign, FrameworkBitmapsArriveWhole) {
    struct Case {
        std::int32_t width, height, bitsPerPixel;
    };
    for (const Case c : {Case{1, 1, 8}, Case{3, 1, 24}, Case{5, 3, 8}, Case{4, 2, 32}, Case{3, 3, 32}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.bitsPerPixel << " bits");
        TFrameworkBitmap fb;
        fb.SetFormat(c.width, c.height, c.bitsPerPixel);
        const std::size_t n = std::size_t(c.width) * c.height;
        // The first value is 0x01234567, whose top byte is neither 0 nor 255. It must arrive
        // unchanged from 32 bits and as 0xFF234567 from fewer.
        for (std::size_t i = 0; i < n; ++i) fb.Pixels()[i] = std::uint32_t(0x01234567u * (i + 1));
        TCustomBitmap32 b;
        // The target starts with another size and a fill colour, so leftovers of its old content
        // would show.
        b.SetSize(7, 7);
        b.Clear(0x55AA55AAu);
        Assign(b, &fb);
        ASSERT_EQ(b.Width(), c.width);
        ASSERT_EQ(b.Height(), c.height);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t want = c.bitsPerPixel == 32 ? fb.Pixels()[i] : fb.Pixels()[i] | 0xFF000000u;
            EXPECT_EQ(b.Bits()[i], want) << "pixel " << i;
        }
    }
    // A decoded image with fewer pixels than its size: what it holds
    // arrives, the rest is black, and nothing is read beyond it.
    TFrameworkBitmap shortImage;
    TDibImage image;
    image.Width = 2;
    image.Height = 2;
    image.BitsPerPixel = 8;
    // One pixel for an image of four.
    image.Pixels = {0x00102030u};
    shortImage.SetImage(image);
    TCustomBitmap32 b;
    Assign(b, &shortImage);
    ASSERT_EQ(b.Width(), 2);
    EXPECT_EQ(b.Pixel(0, 0), 0xFF102030u);
    EXPECT_EQ(b.Pixel(1, 1), 0xFF000000u);
}

TEST(Bmp, OversizedAndShortInputIsRefused) {
    TCustomBitmap32 sample;
    sample.SetSize(1, 1);
    TMemoryStream s;
    SaveToStream(sample, s, false);
    // Patches width and height into a fresh copy of a valid 1x1 file, so the size is the only
    // thing wrong with each input.
    auto withSize = [&](std::uint32_t w, std::uint32_t h) {
        std::string bytes = s.Bytes();
        for (int k = 0; k < 4; ++k) {
            bytes[18 + k] = char(w >> (8 * k));
            bytes[22 + k] = char(h >> (8 * k));
        }
        return bytes;
    };
    TCustomBitmap32 b;
    b.SetSize(2, 2);
    TMemoryStream huge(withSize(0x7FFFFFFF, 0x7FFFFFFF));
    EXPECT_THROW(LoadFromStream(b, huge), EBitmapSizeError);
    // As a signed height this is -2147483648, which has no positive counterpart in 32 bits.
    TMemoryStream minHeight(withSize(1, 0x80000000u));
    EXPECT_THROW(LoadFromStream(b, minHeight), EStreamError);
    // 100 x 100 pixels need 40,000 bytes, but only the 4 of the sample's single pixel follow the
    // header.
    TMemoryStream shortStream(withSize(100, 100));
    EXPECT_THROW(LoadFromStream(b, shortStream), EReadError);
    EXPECT_EQ(b.Width(), 2) << "refused before the bitmap changes";
}

TEST(Data, StoredFormAndLimits) {
    TCustomBitmap32 b;
    b.SetSize(2, 1);
    b.SetPixel(0, 0, 0x01020304u);
    b.SetPixel(1, 0, 0xA0B0C0D0u);
    TMemoryStream s;
    WritePixelData(b, s);
    // Width and height as 32-bit little-endian numbers, then the pixels with their low byte first.
    // The explicit length 16 is needed because the text contains zero bytes.
    EXPECT_EQ(s.Bytes(), std::string("\x02\0\0\0\x01\0\0\0\x04\x03\x02\x01\xD0\xC0\xB0\xA0", 16));
    TCustomBitmap32 back;
    int changes = 0;
    back.OnChange = [&](TPersistent*) { ++changes; };
    s.Seek(0, soBeginning);
    ReadPixelData(back, s);
    EXPECT_EQ(back.Pixel(1, 0), 0xA0B0C0D0u);
    EXPECT_GT(changes, 0);

    // A negative side gives an empty bitmap and reads no pixels.
    TMemoryStream negative(std::string("\xFE\xFF\xFF\xFF\x03\0\0\0", 8));
    ReadPixelData(back, negative);
    EXPECT_TRUE(back.Empty());
    // 65535 x 65535 is 4,294,836,225 pixels, more than a signed 32-bit count can hold.
    TMemoryStream overflow(std::string("\xFF\xFF\0\0\xFF\xFF\0\0", 8));
    EXPECT_THROW(ReadPixelData(back, overflow), EBitmapSizeError);
    // The 2x2 size calls for 16 bytes of pixels and only 3 follow.
    TMemoryStream truncated(std::string("\x02\0\0\0\x02\0\0\0\1\2\3", 11));
    changes = 0;
    EXPECT_THROW(ReadPixelData(back, truncated), EReadError);
    EXPECT_EQ(changes, 1) << "the change is reported also on failure";
}

// Stands in for a form writer: it runs the write callback into a memory stream and notes the name
// with the byte count, such as "Data:24". A property with hasData false leaves no entry, so the
// list shows exactly what would have been stored.
struct RecordingFiler : TFiler {
    std::vector<std::string> written;
    void DefineBinaryProperty(const std::string& name, const std::function<void(TStream&)>&,
                              const std::function<void(TStream&)>& writeData, bool hasData) override {
        if (!hasData) return;
        TMemoryStream s;
        writeData(s);
        written.push_back(name + ":" + std::to_string(s.Bytes().size()));
    }
};

TEST(Data, WrittenOnlyWhenDifferentFromTheAncestor) {
    TCustomBitmap32 b, same, other;
    RecordingFiler none;
    DefineProperties(b, none);
    EXPECT_TRUE(none.written.empty()) << "empty without ancestor: no Data";
    b.SetSize(2, 2);
    b.Clear(0xFF00FF00u);
    RecordingFiler plain;
    DefineProperties(b, plain);
    // 8 bytes of size plus four pixels of 4 bytes.
    EXPECT_EQ(plain.written, std::vector<std::string>{"Data:24"});
    same.SetSize(2, 2);
    same.Clear(0xFF00FF00u);
    other.SetSize(2, 2);
    // Differs from b only in the lowest blue bit, so the pixels have to be compared exactly.
    other.Clear(0xFF00FF01u);
    RecordingFiler withSame, withOther;
    withSame.Ancestor = &same;
    withOther.Ancestor = &other;
    DefineProperties(b, withSame);
    DefineProperties(b, withOther);
    EXPECT_TRUE(withSame.written.empty());
    EXPECT_EQ(withOther.written.size(), 1u);
}

TEST(Assign, BitmapsGraphicsAndNil) {
    TCustomBitmap32 a, b;
    a.SetSize(2, 2);
    a.Clear(0x80FF0000u);
    a.SetDrawMode(dmBlend);
    a.SetMasterAlpha(99);
    a.OuterColor = 0x12345678u;
    a.SetResamplerClassName("TKernelResampler");
    static_cast<TKernelResampler*>(a.Resampler())->SetKernelClassName("TCubicKernel");
    Assign(b, &a);
    EXPECT_EQ(b.Pixel(1, 1), 0x80FF0000u);
    EXPECT_EQ(b.DrawMode(), dmBlend);
    EXPECT_EQ(b.MasterAlpha(), 99u);
    EXPECT_EQ(b.OuterColor, 0x12345678u);
    // Must stop the test on a mismatch, since the next line casts the resampler without a check.
    ASSERT_EQ(b.ResamplerClassName(), "TKernelResampler");
    EXPECT_EQ(static_cast<TKernelResampler*>(b.Resampler())->KernelClassName(), "TCubicKernel");

    int changes = 0;
    b.OnChange = [&](TPersistent*) { ++changes; };
    Assign(b, nullptr);
    EXPECT_TRUE(b.Empty());
    EXPECT_GT(changes, 0);

    // A transparent 24-bit framework bitmap: its key colour loses alpha.
    TFrameworkBitmap fb;
    fb.SetFormat(2, 1, 24);
    // The key colour reads the same in both byte orders, so it matches this pixel with red and
    // blue either way round.
    fb.Pixels()[0] = 0x00FF00FFu;
    fb.Pixels()[1] = 0x00123456u;
    fb.Transparent = true;
    fb.TransparentColor = 0x00FF00FFu;  // 0x00BBGGRR of magenta
    Assign(b, &fb);
    EXPECT_EQ(b.Pixel(0, 0), 0x00FF00FFu);
    EXPECT_EQ(b.Pixel(1, 0), 0xFF123456u);

    // An icon without alpha and a metafile recover transparency from two
    // backgrounds.
    TIcon icon(2, 1);
    // Neither pixel has alpha; the mask decides. The first is unmasked and becomes opaque, the
    // second is masked and becomes transparent.
    icon.Image = {0x00AABBCCu, 0x00000000u};
    icon.Mask = {false, true};
    Assign(b, &icon);
    EXPECT_EQ(b.Pixel(0, 0), 0xFFAABBCCu);
    EXPECT_EQ(b.Pixel(1, 0) >> 24, 0u);
    TMetafile meta(4, 4);
    // The record covers only the left half, x from 0 to 1. Its colour has red in the low byte,
    // hence 0xFFFF0000 below, and pixel (3, 3) stays uncovered.
    meta.Records.push_back({{0, 0, 2, 4}, 0x000000FFu});
    Assign(b, &meta);
    EXPECT_EQ(b.Pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(b.Pixel(3, 3) >> 24, 0u);

    TFrameworkBitmap out;
    AssignTo(a, out);
    EXPECT_EQ(out.BitsPerPixel(), 32);
    EXPECT_EQ(out.Pixels()[3], 0x80FF0000u);
    // Belongs to none of the kinds assigned above, so the conversion must be refused.
    TPersistent unrelated;
    EXPECT_THROW(Assign(b, &unrelated), EConvertError);
}

}  // namespace
