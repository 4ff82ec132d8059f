#include "Raster_DibReader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "Raster_FrameworkGraphics.h"
#include "Raster_Persistence.h"

namespace tolvane::raster {

namespace {

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

constexpr std::uint32_t kCoreHeaderSize = 12;

// The largest bitmap this library loads: 256 Mpixel (16384 x 16384 or any
// other shape of as many pixels), 1 GiB as 32-bit pixels. The windows and
// skins it serves are a few thousand pixels a side; a 32-bit process could
// not hold much more in one piece.
constexpr std::int64_t kMaxPixels = std::int64_t(1) << 28;

// RLE data paints at most 255 pixels per two bytes (one run); line ends,
// moves and an early end of the bitmap leave pixels out without data. A
// compressed bitmap may have up to 16 times as many pixels as its data could
// paint, and up to 256 x 256 pixels whatever its data (a blank one is two
// bytes); beyond that its data cannot describe it, and it is refused before
// its pixels are allocated.
constexpr std::int64_t kRleSkippedShare = 16;
constexpr std::int64_t kRlePixelsPerRun = 255;
constexpr std::int64_t kRleAlwaysAllowed = 256 * 256;
constexpr std::uint32_t kFileHeaderSize = 14;

[[noreturn]] void Invalid() { throw EInvalidGraphic("Bitmap image is not valid"); }
[[noreturn]] void ReadShort() { throw EReadError("Stream read error"); }

std::uint32_t U32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool KnownHeaderSize(std::uint32_t size) {
    return size == kCoreHeaderSize || size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

struct THeader {
    std::uint32_t Size = 0;
    std::int32_t Width = 0;
    std::int32_t Rows = 0;
    bool TopDown = false;
    std::uint32_t BitCount = 0;
    std::uint32_t Compression = BI_RGB;
    std::uint32_t SizeImage = 0;
    std::uint32_t ClrUsed = 0;
    std::array<std::uint32_t, 4> Masks{};  // red, green, blue, alpha

    bool Core() const { return Size == kCoreHeaderSize; }
    bool HasMasks() const { return Compression == BI_BITFIELDS || Compression == BI_ALPHABITFIELDS; }
    bool Rle() const { return Compression == BI_RLE8 || Compression == BI_RLE4; }
    std::uint32_t MaskCount() const { return Compression == BI_ALPHABITFIELDS ? 4 : 3; }
    // Colour masks stored after the header (a header of 52 bytes or more
    // holds red, green and blue, one of 56 or more the alpha mask too).
    std::uint32_t MaskBytesAfter() const {
        if (!HasMasks() || Core()) return 0;
        const std::uint32_t inside = Size >= 56 ? 4 : Size >= 52 ? 3 : 0;
        return inside >= MaskCount() ? 0 : (MaskCount() - inside) * 4;
    }
    std::uint32_t PaletteEntrySize() const { return Core() ? 3 : 4; }
    // Entries stored in the file; a core header always has the full set.
    std::uint64_t PaletteStored() const {
        if (Core()) return BitCount <= 8 ? 1u << BitCount : 0;
        if (ClrUsed != 0) return ClrUsed;
        return BitCount <= 8 ? 1u << BitCount : 0;
    }
    // Entries the pixels can name.
    std::uint32_t PaletteUsable() const {
        if (BitCount > 8) return 0;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(PaletteStored(), 1u << BitCount));
    }
    std::int64_t Stride() const { return (std::int64_t(Width) * BitCount + 31) / 32 * 4; }
};

// Parses and checks the bitmap header of Size bytes at p.
THeader ParseHeader(const std::uint8_t* p, std::uint32_t size) {
    THeader h;
    h.Size = size;
    std::uint32_t planes;
    std::int64_t height;
    if (size == kCoreHeaderSize) {
        h.Width = U16(p + 4);
        height = U16(p + 6);
        planes = U16(p + 8);
        h.BitCount = U16(p + 10);
        if (h.BitCount != 1 && h.BitCount != 4 && h.BitCount != 8 && h.BitCount != 24) Invalid();
    } else {
        h.Width = static_cast<std::int32_t>(U32(p + 4));
        height = static_cast<std::int32_t>(U32(p + 8));
        planes = U16(p + 12);
        h.BitCount = U16(p + 14);
        h.Compression = U32(p + 16);
        h.SizeImage = U32(p + 20);
        h.ClrUsed = U32(p + 32);
        for (std::uint32_t k = 0; k < 4 && 40 + 4 * k + 4 <= size; ++k) h.Masks[k] = U32(p + 40 + 4 * k);
        const std::uint32_t bpp = h.BitCount;
        bool fits;
        switch (h.Compression) {
            case BI_RGB: fits = bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32; break;
            case BI_RLE8: fits = bpp == 8; break;
            case BI_RLE4: fits = bpp == 4; break;
            case BI_BITFIELDS:
            case BI_ALPHABITFIELDS: fits = bpp == 16 || bpp == 32; break;
            default: fits = false;
        }
        if (!fits) Invalid();
    }
    if (planes != 1 || h.Width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) Invalid();
    h.TopDown = height < 0;
    h.Rows = static_cast<std::int32_t>(height < 0 ? -height : height);
    // Compressed bitmaps are stored bottom-up only.
    if (h.TopDown && h.Rle()) Invalid();
    if (std::int64_t(h.Width) * h.Rows > kMaxPixels) throw EBitmapSizeError("Bitmap size too large");
    return h;
}

void ReadMasksAfter(THeader& h, const std::uint8_t* p) {
    const std::uint32_t first = h.MaskCount() - h.MaskBytesAfter() / 4;
    for (std::uint32_t k = first; k < h.MaskCount(); ++k) h.Masks[k] = U32(p + 4 * (k - first));
}

// The 256 colours a pixel index can name; entries the file does not hold
// are black.
std::array<TColor32, 256> Palette(const THeader& h, const std::uint8_t* p, std::size_t bytes) {
    std::array<TColor32, 256> palette{};
    const std::size_t es = h.PaletteEntrySize();
    const std::size_t n = std::min<std::size_t>(h.PaletteUsable(), bytes / es);
    for (std::size_t i = 0; i < n; ++i, p += es) palette[i] = TColor32(p[0]) | TColor32(p[1]) << 8 | TColor32(p[2]) << 16;
    return palette;
}

// One colour mask: the masked bits scaled to 0..255.
class TChannel {
public:
    TChannel(std::uint32_t mask, std::uint8_t absent) : FMask(mask), FAbsent(absent) {
        if (mask == 0) return;
        FShift = std::countr_zero(mask);
        FMax = mask >> FShift;
        if (FMax <= 0xFFFF) {
            FTable.resize(std::size_t(FMax) + 1);
            for (std::uint32_t v = 0; v <= FMax; ++v) FTable[v] = Scale(v);
        }
    }
    std::uint32_t operator()(std::uint32_t pixel) const {
        if (FMask == 0) return FAbsent;
        const std::uint32_t v = (pixel & FMask) >> FShift;
        return FTable.empty() ? Scale(v) : FTable[v];
    }

private:
    std::uint8_t Scale(std::uint32_t v) const { return static_cast<std::uint8_t>(std::uint64_t(v) * 255 / FMax); }
    std::uint32_t FMask;
    std::uint8_t FAbsent;
    int FShift = 0;
    std::uint32_t FMax = 0;
    std::vector<std::uint8_t> FTable;
};

// Row by row into a row of its own, appended to Out top row first: the
// pixels are written once, without clearing them first.
void DecodeRows(const THeader& h, const std::uint8_t* data, const std::array<TColor32, 256>& palette,
                std::vector<TColor32>& out) {
    const std::int32_t w = h.Width;
    const std::int64_t stride = h.Stride();
    std::array<std::uint32_t, 4> masks = h.Masks;
    if (!h.HasMasks() && h.BitCount == 16) masks = {0x7C00, 0x03E0, 0x001F, 0};
    const TChannel red(masks[0], 0), green(masks[1], 0), blue(masks[2], 0), alpha(masks[3], 255);
    std::vector<TColor32> row(static_cast<std::size_t>(w));
    TColor32* const d = row.data();
    for (std::int32_t top = 0; top < h.Rows; ++top) {
        const std::int64_t r = h.TopDown ? top : h.Rows - 1 - top;
        const std::uint8_t* s = data + r * stride;
        switch (h.BitCount) {
            case 1:
                for (std::int32_t x = 0; x < w; ++x) d[x] = palette[(s[x >> 3] >> (7 - (x & 7))) & 1];
                break;
            case 4:
                for (std::int32_t x = 0; x < w; ++x) d[x] = palette[(s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15];
                break;
            case 8: {
                // Four indices per load.
                std::int32_t x = 0;
                for (; x + 4 <= w; x += 4) {
                    const std::uint32_t four = U32(s + x);
                    d[x] = palette[four & 0xFF];
                    d[x + 1] = palette[(four >> 8) & 0xFF];
                    d[x + 2] = palette[(four >> 16) & 0xFF];
                    d[x + 3] = palette[four >> 24];
                }
                for (; x < w; ++x) d[x] = palette[s[x]];
                break;
            }
            case 16:
                for (std::int32_t x = 0; x < w; ++x) {
                    const std::uint32_t v = U16(s + 2 * x);
                    d[x] = alpha(v) << 24 | red(v) << 16 | green(v) << 8 | blue(v);
                }
                break;
            case 24:
                for (std::int32_t x = 0; x < w; ++x, s += 3) d[x] = TColor32(s[0]) | TColor32(s[1]) << 8 | TColor32(s[2]) << 16;
                break;
            default:
                if (!h.HasMasks()) {
                    for (std::int32_t x = 0; x < w; ++x) d[x] = U32(s + 4 * x);
                } else {
                    for (std::int32_t x = 0; x < w; ++x) {
                        const std::uint32_t v = U32(s + 4 * x);
                        d[x] = alpha(v) << 24 | red(v) << 16 | green(v) << 8 | blue(v);
                    }
                }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
}

// Runs of one index, absolute runs, line ends, moves and the end of the
// bitmap, from the bottom row up. A run that would leave its row or the
// bitmap is refused; data that ends inside an instruction is short; data
// that ends between instructions ends the bitmap.
void DecodeRle(const THeader& h, const std::uint8_t* d, std::size_t n, const std::array<TColor32, 256>& palette,
               TColor32* out) {
    const bool four = h.Compression == BI_RLE4;
    const std::int64_t w = h.Width, rows = h.Rows;
    std::int64_t x = 0, y = 0;
    std::size_t i = 0;
    auto row = [&](std::int64_t count) {
        if (y >= rows || x + count > w) Invalid();
        return out + (rows - 1 - y) * w + x;
    };
    while (i < n) {
        if (n - i < 2) ReadShort();
        const std::uint8_t a = d[i], b = d[i + 1];
        i += 2;
        if (a > 0) {
            TColor32* p = row(a);
            if (four) {
                const TColor32 hi = palette[b >> 4], lo = palette[b & 15];
                for (std::uint32_t k = 0; k < a; ++k) p[k] = (k & 1) ? lo : hi;
            } else {
                std::fill_n(p, a, palette[b]);
            }
            x += a;
        } else if (b == 0) {
            x = 0;
            ++y;
        } else if (b == 1) {
            return;
        } else if (b == 2) {
            if (n - i < 2) ReadShort();
            x += d[i];
            y += d[i + 1];
            i += 2;
        } else {
            const std::size_t bytes = four ? (b + 1u) / 2 : b;
            if (n - i < bytes) ReadShort();
            TColor32* p = row(b);
            for (std::uint32_t k = 0; k < b; ++k)
                p[k] = palette[four ? (d[i + k / 2] >> ((k & 1) ? 0 : 4)) & 15 : d[i + k]];
            x += b;
            i += std::min(n - i, (bytes + 1) & ~std::size_t(1));  // runs are padded to whole words
        }
    }
}

TDibImage Decode(const THeader& h, const std::array<TColor32, 256>& palette, const std::uint8_t* data,
                 std::size_t size) {
    if (h.Rle()) {
        const std::int64_t pixels = std::int64_t(h.Width) * h.Rows;
        const std::int64_t paintable = std::int64_t(size / 2) * kRlePixelsPerRun;
        if (pixels > kRleAlwaysAllowed && pixels > kRleSkippedShare * paintable)
            throw EBitmapSizeError("Bitmap size too large");
    }
    TDibImage image;
    image.Width = h.Width;
    image.Height = h.Rows;
    image.BitsPerPixel = static_cast<std::int32_t>(h.BitCount);
    const std::size_t pixels = std::size_t(h.Width) * std::size_t(h.Rows);
    if (h.Rle()) {
        image.Pixels.assign(pixels, 0);
        DecodeRle(h, data, size, palette, image.Pixels.data());
    } else {
        image.Pixels.reserve(pixels);
        DecodeRows(h, data, palette, image.Pixels);
    }
    return image;
}

// Bytes of pixel data the header asks for; for compressed bitmaps the image
// size when it is given, else what is there.
std::int64_t PixelBytes(const THeader& h, std::int64_t available) {
    if (!h.Rle()) return h.Stride() * h.Rows;
    return h.SizeImage != 0 ? std::int64_t(h.SizeImage) : available;
}

}  // namespace

TDibImage ReadBitmapFile(TStream& stream) {
    const std::int64_t start = stream.Position();
    std::uint8_t fileHeader[kFileHeaderSize + 4];
    stream.ReadBuffer(fileHeader, sizeof fileHeader);
    if (fileHeader[0] != 'B' || fileHeader[1] != 'M') Invalid();
    const std::uint32_t offset = U32(fileHeader + 10);
    const std::uint32_t headerSize = U32(fileHeader + kFileHeaderSize);
    if (!KnownHeaderSize(headerSize)) Invalid();
    std::vector<std::uint8_t> header(headerSize);
    std::copy_n(fileHeader + kFileHeaderSize, 4, header.begin());
    stream.ReadBuffer(header.data() + 4, headerSize - 4);
    THeader h = ParseHeader(header.data(), headerSize);
    if (const std::uint32_t maskBytes = h.MaskBytesAfter()) {
        std::uint8_t masks[16];
        stream.ReadBuffer(masks, maskBytes);
        ReadMasksAfter(h, masks);
    }
    // The pixels cannot start inside the headers; the palette lies between.
    const std::int64_t headersEnd = kFileHeaderSize + std::int64_t(headerSize) + h.MaskBytesAfter();
    if (offset < headersEnd) Invalid();
    std::vector<std::uint8_t> paletteBytes(
        std::min<std::int64_t>(std::int64_t(h.PaletteUsable()) * h.PaletteEntrySize(), offset - headersEnd));
    stream.ReadBuffer(paletteBytes.data(), std::int64_t(paletteBytes.size()));
    const auto palette = Palette(h, paletteBytes.data(), paletteBytes.size());

    stream.Seek(start + offset, soBeginning);
    const std::int64_t available = stream.Size() - stream.Position();
    const std::int64_t bytes = PixelBytes(h, std::max<std::int64_t>(available, 0));
    if (bytes > available) ReadShort();
    std::vector<std::uint8_t> data(static_cast<std::size_t>(bytes));
    stream.ReadBuffer(data.data(), bytes);
    return Decode(h, palette, data.data(), data.size());
}

TDibImage DecodePackedDib(const std::uint8_t* data, std::size_t size) {
    if (size < 4) ReadShort();
    const std::uint32_t headerSize = U32(data);
    if (!KnownHeaderSize(headerSize)) Invalid();
    if (size < headerSize) ReadShort();
    THeader h = ParseHeader(data, headerSize);
    std::uint64_t at = headerSize;
    if (const std::uint32_t maskBytes = h.MaskBytesAfter()) {
        if (size - at < maskBytes) ReadShort();
        ReadMasksAfter(h, data + at);
        at += maskBytes;
    }
    const std::uint64_t paletteBytes = h.PaletteStored() * h.PaletteEntrySize();
    if (size - at < paletteBytes) ReadShort();
    const auto palette = Palette(h, data + at, static_cast<std::size_t>(paletteBytes));
    at += paletteBytes;
    const std::int64_t available = static_cast<std::int64_t>(size - at);
    const std::int64_t bytes = PixelBytes(h, available);
    if (bytes > available) ReadShort();
    return Decode(h, palette, data + at, static_cast<std::size_t>(bytes));
}

}  // namespace tolvane::raster
