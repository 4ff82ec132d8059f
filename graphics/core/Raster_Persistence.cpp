/*
 * Moves pixels between a 32-bit bitmap and other graphics, BMP streams and files, and a binary
 * "Data" property. Assign picks a conversion by the source's type, and both loaders fall back on
 * it for images that the BMP reader does not take itself. Both stored forms share the same
 * little-endian pixel helpers, and their sizes are checked before the bitmap is resized. Assigning
 * and loading finish by calling Changed on the bitmap.
 */
#include "Raster_Persistence.h"

#include <cstring>
#include <limits>
#include <vector>

#include "Raster_LowLevel.h"
#include "Raster_Resamplers.h"

namespace tolvane::raster {

namespace {

void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
// The top byte is widened to unsigned before its shift, as 0x80 or more shifted by 24 would not
// fit a signed int.
std::uint32_t Get32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Pixels are stored as little-endian 32-bit values.
void WritePixels(TStream& stream, const TColor32* pixels, std::int64_t count) {
    std::vector<std::uint8_t> bytes(std::size_t(count) * 4);
    for (std::int64_t i = 0; i < count; ++i) Put32(&bytes[std::size_t(i) * 4], pixels[i]);
    stream.WriteBuffer(bytes.data(), std::int64_t(bytes.size()));
}
void ReadPixels(TStream& stream, TColor32* pixels, std::int64_t count) {
    std::vector<std::uint8_t> bytes(std::size_t(count) * 4);
    stream.ReadBuffer(bytes.data(), std::int64_t(bytes.size()));
    for (std::int64_t i = 0; i < count; ++i) pixels[i] = Get32(&bytes[std::size_t(i) * 4]);
}

// A width and height from outside: refused when the pixels could not be
// held, and a stream too short for them raises the read error before any
// memory is taken for them.
void CheckStoredSize(TStream& stream, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return;
    // Dividing the limit avoids forming a product that is too large: at height 20000 the widest
    // accepted row is 536870911 / 20000 = 26843 pixels.
    if (width > std::numeric_limits<std::int32_t>::max() / 4 / height) throw EBitmapSizeError("Bitmap size too large");
    const std::int64_t bytes = width * height * 4;
    if (stream.Size() - stream.Position() < bytes) throw EReadError("Stream read error");
}

// Holds one update level open for a scope. The destructor closes it on early returns and
// exceptions too, and calls Changed only after EndUpdate, so that this level is no longer open by
// then.
struct TUpdateBracket {
    explicit TUpdateBracket(TCustomBitmap32& b) : bitmap(b) { bitmap.BeginUpdate(); }
    ~TUpdateBracket() {
        bitmap.EndUpdate();
        bitmap.Changed();
    }
    TCustomBitmap32& bitmap;
};

// ---- graphic conversion ----

void PlainConversion(TCustomBitmap32& b, const TGraphic& graphic, TColor32 fillColor, bool resetAlpha) {
    // The bitmap takes the graphic's size and is filled before drawing, so fillColor remains
    // wherever the graphic paints nothing.
    b.SetSize(graphic.Width(), graphic.Height());
    if (b.Empty()) return;
    b.Clear(fillColor);
    graphic.Draw(b.Bits(), b.Width(), b.Height(), b.BoundsRect());
    if (resetAlpha) b.ResetAlpha();
}

// Derives alpha by drawing the graphic over white and over red. A pixel with the same colour in
// both hid the background and becomes opaque; one that differs let it through and gets alpha 0.
// Painted blue gives 0000FF twice and ends as FF0000FF; an untouched pixel gives FFFFFF and FF0000
// and ends as 00FFFFFF. Partly covered pixels also differ, so they end with alpha 0 and their
// blend with white.
void TwoBackgroundConversion(TCustomBitmap32& b, const TGraphic& graphic) {
    PlainConversion(b, graphic, 0xFFFFFFFFu, false);
    if (b.Empty()) return;
    TCustomBitmap32 red;
    PlainConversion(red, graphic, 0xFFFF0000u, false);
    TColor32* p = b.Bits();
    const TColor32* q = red.Bits();
    const std::int64_t n = std::int64_t(b.Width()) * b.Height();
    for (std::int64_t i = 0; i < n; ++i) {
        if ((p[i] & 0xFFFFFFu) == (q[i] & 0xFFFFFFu))
            p[i] |= 0xFF000000u;
        else
            p[i] &= 0xFFFFFFu;
    }
}

// A framework bitmap that holds all its pixels covers the whole bitmap when
// drawn unscaled: its pixels are taken over in one pass, with the alpha set
// on the way where the conversion resets it, rather than cleared, drawn and
// then gone over once more.
bool WholeFrameworkConversion(TCustomBitmap32& b, const TFrameworkBitmap& fb, bool resetAlpha) {
    b.SetSize(fb.Width(), fb.Height());
    // On false the bitmap is already resized but its pixels are not filled in; the caller then
    // runs PlainConversion, which does both.
    if (b.Empty() || b.MeasuringMode()) return false;
    const std::size_t count = PixelBufferBytes(b.Width(), b.Height()) / 4;
    // Both counts must agree before the copy, as it runs over source and destination with this
    // single length.
    if (fb.PixelCount() != count || std::size_t(b.Width()) * std::size_t(b.Height()) != count) return false;
    const TColor32* from = fb.Pixels();
    TColor32* to = b.Bits();
    if (!resetAlpha) {
        CopyDwords(from, to, static_cast<std::int32_t>(count));
    } else {
        // Two pixels per step.
        constexpr std::uint64_t opaque = 0xFF000000FF000000u;
        // With 5 pixels the loop handles 0 to 3 and the line after it handles pixel 4. The mask is
        // the same in both halves, so byte order within the pair does not matter.
        std::size_t i = 0;
        for (; i + 2 <= count; i += 2) {
            std::uint64_t pair;
            std::memcpy(&pair, from + i, sizeof pair);
            pair |= opaque;
            std::memcpy(to + i, &pair, sizeof pair);
        }
        if (i < count) to[i] = from[i] | 0xFF000000u;
    }
    return true;
}

void GraphicConversion(TCustomBitmap32& b, const TGraphic& graphic) {
    if (auto* fb = dynamic_cast<const TFrameworkBitmap*>(&graphic)) {
        // Only a 32-bit source keeps its own alpha; at other depths the alpha is reset after the
        // pixels are taken over.
        const bool resetAlpha = fb->BitsPerPixel() != 32;
        if (!WholeFrameworkConversion(b, *fb, resetAlpha)) PlainConversion(b, *fb, 0, resetAlpha);
        if (!b.Empty() && fb->Transparent) {
            // The key is compared without alpha, and matching pixels lose only their alpha,
            // keeping their colour bits.
            const TColor32 key = ToColor32(static_cast<std::int32_t>(fb->TransparentColor)) & 0xFFFFFFu;
            TColor32* p = b.Bits();
            const std::int64_t n = std::int64_t(b.Width()) * b.Height();
            for (std::int64_t i = 0; i < n; ++i)
                if ((p[i] & 0xFFFFFFu) == key) p[i] &= 0xFFFFFFu;
        }
    } else if (dynamic_cast<const TIcon*>(&graphic)) {
        PlainConversion(b, graphic, 0, false);
        if (b.Empty()) return;
        const TColor32* p = b.Bits();
        const std::int64_t n = std::int64_t(b.Width()) * b.Height();
        // A single non-zero alpha shows that the icon brought its own alpha, and the drawing
        // stands. If all are 0, alpha is derived from two backgrounds instead.
        for (std::int64_t i = 0; i < n; ++i)
            if (p[i] >> 24) return;
        TwoBackgroundConversion(b, graphic);
    } else if (dynamic_cast<const TMetafile*>(&graphic)) {
        TwoBackgroundConversion(b, graphic);
    } else {
        PlainConversion(b, graphic, 0xFFFFFFFFu, true);
    }
}

void FillFrameworkBitmap(const TCustomBitmap32& b, TFrameworkBitmap& fb) {
    // SetFormat comes first, since the copy writes Width * Height pixels into the storage it sets
    // up.
    fb.SetFormat(b.Width(), b.Height(), 32);
    if (!b.Empty()) CopyDwords(b.Bits(), fb.Pixels(), b.Width() * b.Height());
}

}  // namespace

// ---- copying ----

void (*CopyModesToEx)(const TCustomBitmap32& bitmap, TCustomBitmap32& dst) = nullptr;

void CopyPixelsTo(const TCustomBitmap32& b, TCustomBitmap32& dst) {
    dst.SetSize(b.Width(), b.Height());
    if (!b.Empty()) CopyDwords(b.Bits(), dst.Bits(), b.Width() * b.Height());
}

void CopyModesTo(const TCustomBitmap32& b, TCustomBitmap32& dst) {
    dst.SetDrawMode(b.DrawMode());
    dst.SetCombineMode(b.CombineMode());
    dst.SetWrapMode(b.WrapMode());
    dst.SetMasterAlpha(b.MasterAlpha());
    dst.OuterColor = b.OuterColor;
    // The resampler class is set before the settings are copied, so that AssignTo writes into the
    // resampler chosen here. Either bitmap may have none, hence the check on both.
    dst.SetResamplerClassName(b.ResamplerClassName());
    if (dst.Resampler() && b.Resampler()) b.Resampler()->AssignTo(*dst.Resampler());
    // Optional hook, null by default, run last so that it sees the modes already copied.
    if (CopyModesToEx) CopyModesToEx(b, dst);
}

void Assign(TCustomBitmap32& b, const TPersistent* source) {
    // Opened before the type checks, so Changed is called even for self-assignment and for a
    // source that is refused.
    TUpdateBracket bracket(b);
    if (!source) {
        b.SetSize(0, 0);
    } else if (auto* bitmap = dynamic_cast<const TCustomBitmap32*>(source)) {
        if (bitmap == &b) return;
        CopyPixelsTo(*bitmap, b);
        CopyModesTo(*bitmap, b);
    } else if (auto* graphic = dynamic_cast<const TGraphic*>(source)) {
        GraphicConversion(b, *graphic);
    } else if (auto* picture = dynamic_cast<const TPicture*>(source)) {
        if (picture->Graphic())
            GraphicConversion(b, *picture->Graphic());
        else
            b.SetSize(0, 0);
    } else {
        throw EConvertError("Cannot assign a " + std::string(source->ClassName()) + " to a " +
                            std::string(b.ClassName()));
    }
}

void AssignTo(const TCustomBitmap32& b, TPersistent& dst) {
    if (auto* picture = dynamic_cast<TPicture*>(&dst)) {
        auto fb = std::make_unique<TFrameworkBitmap>();
        FillFrameworkBitmap(b, *fb);
        // The picture takes over ownership of the new framework bitmap.
        picture->SetGraphic(std::move(fb));
    } else if (auto* fb = dynamic_cast<TFrameworkBitmap*>(&dst)) {
        FillFrameworkBitmap(b, *fb);
    } else {
        throw EConvertError("Cannot assign a " + std::string(b.ClassName()) + " to a " + std::string(dst.ClassName()));
    }
}

// ---- BMP streams ----

void SaveToStream(const TCustomBitmap32& b, TStream& stream, bool saveTopDown) {
    const std::int32_t w = b.Width(), h = b.Height();
    const std::uint32_t imageSize = static_cast<std::uint32_t>(PixelBufferBytes(w, h));
    // Zeroed first, so fields not set below stay 0; among them is the compression field at offset
    // 30, which LoadFromStream requires to be 0.
    std::uint8_t header[kBmpHeaderSize] = {};
    header[0] = 'B';
    header[1] = 'M';
    Put32(header + 2, kBmpHeaderSize + imageSize);
    Put32(header + 10, kBmpHeaderSize);
    Put32(header + 14, 40);
    Put32(header + 18, static_cast<std::uint32_t>(w));
    // A positive BMP height means that the bottom row comes first. With saveTopDown the height is
    // h and rows go out from last to first; without it the height is -h and the pixels go out in
    // memory order.
    Put32(header + 22, static_cast<std::uint32_t>(saveTopDown ? h : -h));
    Put16(header + 26, 1);
    Put16(header + 28, 32);
    Put32(header + 34, imageSize);
    stream.WriteBuffer(header, sizeof header);
    // An empty bitmap is stored as the header alone.
    if (imageSize == 0) return;
    if (saveTopDown) {
        for (std::int32_t y = h - 1; y >= 0; --y) WritePixels(stream, b.RowPtr(y), w);
    } else {
        WritePixels(stream, b.Bits(), std::int64_t(w) * h);
    }
}

void LoadFromStream(TCustomBitmap32& b, TStream& stream) {
    std::uint8_t h[kBmpHeaderSize];
    stream.ReadBuffer(h, sizeof h);
    if (h[0] == 'B' && h[1] == 'M' && Get16(h + 28) == 32 && Get16(h + 26) == 1 && Get32(h + 30) == 0) {
        // Our own files and every 32-bit file with the 40-byte header have
        // their pixels right after it. A longer header (V4, V5) ends past
        // the 54 bytes: the pixels are then where the file header says.
        const std::int64_t headerSize = Get32(h + 14), offset = Get32(h + 10);
        // The header is already consumed, so the skip is relative: a 108-byte header with pixels
        // at 122 skips 122 - 54 = 68 bytes. The offset test keeps the seek from going backwards.
        if (headerSize > 40 && offset >= 14 + headerSize) stream.Seek(offset - kBmpHeaderSize, soCurrent);
        // Size fields are signed 32-bit values widened to 64, so that negating the lowest possible
        // height does not overflow.
        const std::int64_t width = static_cast<std::int32_t>(Get32(h + 18));
        const std::int64_t height = static_cast<std::int32_t>(Get32(h + 22));
        const std::int64_t rows = height < 0 ? -height : height;
        CheckStoredSize(stream, width, rows);
        // Still needed after CheckStoredSize, which returns early for a width of 0 or less: a
        // height of -2147483648 gives 2147483648 rows, too many for the cast below.
        if (rows > std::numeric_limits<std::int32_t>::max()) throw EBitmapSizeError("Bitmap size too large");
        b.SetSize(static_cast<std::int32_t>(width), static_cast<std::int32_t>(rows));
        if (!b.Empty()) {
            if (height > 0) {
                for (std::int32_t y = b.Height() - 1; y >= 0; --y) ReadPixels(stream, b.RowPtr(y), b.Width());
            } else {
                ReadPixels(stream, b.Bits(), std::int64_t(b.Width()) * b.Height());
            }
        }
    } else {
        // Steps back over the header so that the framework bitmap reads the image from its start;
        // the stream must therefore be seekable.
        stream.Seek(-kBmpHeaderSize, soCurrent);
        TFrameworkBitmap fb;
        fb.LoadFromStream(stream);
        Assign(b, &fb);
    }
    b.Changed();
}

void SaveToFile(const TCustomBitmap32& b, const std::string& fileName, bool saveTopDown) {
    TFileStream file(fileName, fmCreate);
    SaveToStream(b, file, saveTopDown);
}

void LoadFromFile(TCustomBitmap32& b, const std::string& fileName) {
    bool isBmp = false;
    {
        TFileStream file(fileName, fmOpenRead);
        std::uint8_t h[kBmpHeaderSize];
        file.ReadBuffer(h, sizeof h);
        if (h[0] == 'B' && h[1] == 'M') {
            // LoadFromStream reads the header itself, so the probe is undone first.
            file.Seek(-kBmpHeaderSize, soCurrent);
            LoadFromStream(b, file);
            isBmp = true;
        }
    }
    if (isBmp) return;
    TPicture picture;
    picture.LoadFromFile(fileName);
    Assign(b, &picture);
}

// ---- "Data" ----

void WritePixelData(const TCustomBitmap32& b, TStream& stream) {
    // Layout is width, height, then the pixels in memory order: a 10 x 4 bitmap takes 8 + 160 =
    // 168 bytes.
    std::uint8_t size[8];
    Put32(size, static_cast<std::uint32_t>(b.Width()));
    Put32(size + 4, static_cast<std::uint32_t>(b.Height()));
    stream.WriteBuffer(size, sizeof size);
    if (!b.Empty()) WritePixels(stream, b.Bits(), std::int64_t(b.Width()) * b.Height());
}

void ReadPixelData(TCustomBitmap32& b, TStream& stream) {
    // Calls Changed on every way out, including a read error or a refused size.
    struct TChangedAtEnd {
        TCustomBitmap32& bitmap;
        ~TChangedAtEnd() { bitmap.Changed(); }
    } changed{b};
    std::uint8_t size[8];
    stream.ReadBuffer(size, sizeof size);
    const std::int32_t width = static_cast<std::int32_t>(Get32(size));
    const std::int32_t height = static_cast<std::int32_t>(Get32(size + 4));
    // Must precede SetSize, so that a bad size raises while the bitmap still has its old contents.
    CheckStoredSize(stream, width, height);
    b.SetSize(width, height);
    if (!b.Empty()) ReadPixels(stream, b.Bits(), std::int64_t(b.Width()) * b.Height());
}

bool EqualsAncestor(const TCustomBitmap32& b, const TPersistent* ancestor) {
    auto* other = dynamic_cast<const TCustomBitmap32*>(ancestor);
    if (!other) return false;
    if (b.Empty() && other->Empty()) return true;
    if (b.Empty() != other->Empty()) return false;
    if (b.ClassName() != other->ClassName()) return false;
    // Compares the complete BMP images. The header holds the dimensions, so 2 x 3 and 3 x 2
    // bitmaps differ even with equal pixels; draw modes and resampler play no part.
    TMemoryStream mine, theirs;
    SaveToStream(b, mine, false);
    SaveToStream(*other, theirs, false);
    return mine.Bytes() == theirs.Bytes();
}

void DefineProperties(TCustomBitmap32& b, TFiler& filer) {
    // Without an ancestor any non-empty bitmap is stored; with one, only a bitmap that differs
    // from it. An empty bitmap with a non-empty ancestor is thus written as its size alone.
    const bool hasData = filer.Ancestor ? !EqualsAncestor(b, filer.Ancestor) : !b.Empty();
    filer.DefineBinaryProperty(
        "Data", [&b](TStream& s) { ReadPixelData(b, s); }, [&b](TStream& s) { WritePixelData(b, s); }, hasData);
}

}  // namespace tolvane::raster
