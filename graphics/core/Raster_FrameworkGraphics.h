// Small stand-ins for the window framework's graphic classes that bitmaps
// convert from and to: a device-dependent bitmap, an icon, a metafile and a
// picture that holds one of them. Each draws itself stretched onto the
// pixels of a 32-bit surface the way the system's drawing calls do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Raster.h"
#include "Raster_DibReader.h"
#include "Streams.h"

namespace tolvane::raster {

TOLVANE_EXCEPTION(EInvalidGraphic, Exception);

class TGraphic : public TPersistent {
public:
    std::string_view ClassName() const override { return "TGraphic"; }
    virtual std::int32_t Width() const = 0;
    virtual std::int32_t Height() const = 0;
    virtual bool Empty() const { return Width() == 0 || Height() == 0; }
    // Draws the graphic stretched onto Rect of a 32-bit surface.
    virtual void Draw(TColor32* surface, std::int32_t surfaceWidth, std::int32_t surfaceHeight,
                      const TRect& rect) const = 0;
};

// Device-independent bitmap; its pixels are held as 32-bit values whatever
// the bits per pixel it was loaded with.
class TFrameworkBitmap : public TGraphic {
public:
    std::string_view ClassName() const override { return "TBitmap"; }
    std::int32_t Width() const override { return FWidth; }
    std::int32_t Height() const override { return FHeight; }
    std::int32_t BitsPerPixel() const { return FBitsPerPixel; }
    void SetFormat(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel);
    TColor32* Pixels() { return FPixels.data(); }
    const TColor32* Pixels() const { return FPixels.data(); }
    std::size_t PixelCount() const { return FPixels.size(); }
    bool Transparent = false;
    std::uint32_t TransparentColor = 0;  // system colour value
    // Reads a BMP of any kind (Raster_DibReader.h); a stream that is not one
    // raises EInvalidGraphic, a short stream the read error.
    void LoadFromStream(TStream& stream);
    // Takes a decoded bitmap (a bitmap resource's, for instance).
    void SetImage(TDibImage image);
    void Draw(TColor32* surface, std::int32_t surfaceWidth, std::int32_t surfaceHeight,
              const TRect& rect) const override;

private:
    std::int32_t FWidth = 0, FHeight = 0, FBitsPerPixel = 24;
    std::vector<TColor32> FPixels;  // top row first; alpha as the reader gives it
};

// Colour image and transparency mask; the image may carry alpha.
class TIcon : public TGraphic {
public:
    std::string_view ClassName() const override { return "TIcon"; }
    TIcon(std::int32_t width, std::int32_t height) : FWidth(width), FHeight(height), Image(std::size_t(width) * height),
                                                      Mask(std::size_t(width) * height, false) {}
    std::int32_t Width() const override { return FWidth; }
    std::int32_t Height() const override { return FHeight; }
    void Draw(TColor32* surface, std::int32_t surfaceWidth, std::int32_t surfaceHeight,
              const TRect& rect) const override;

private:
    std::int32_t FWidth, FHeight;

public:
    std::vector<TColor32> Image;
    std::vector<bool> Mask;  // true: transparent
};

// Recorded drawing: filled rectangles in logical units of its size.
class TMetafile : public TGraphic {
public:
    std::string_view ClassName() const override { return "TMetafile"; }
    TMetafile(std::int32_t width, std::int32_t height) : FWidth(width), FHeight(height) {}
    std::int32_t Width() const override { return FWidth; }
    std::int32_t Height() const override { return FHeight; }
    struct TRecord {
        TRect Rect;
        std::uint32_t Color;  // system colour value
    };
    std::vector<TRecord> Records;
    void Draw(TColor32* surface, std::int32_t surfaceWidth, std::int32_t surfaceHeight,
              const TRect& rect) const override;

private:
    std::int32_t FWidth, FHeight;
};

class TPicture : public TPersistent {
public:
    std::string_view ClassName() const override { return "TPicture"; }
    TGraphic* Graphic() const { return FGraphic.get(); }
    void SetGraphic(std::unique_ptr<TGraphic> graphic) { FGraphic = std::move(graphic); }
    // Loads the graphic formats known here (BMP) by content.
    void LoadFromFile(const std::string& fileName);

private:
    std::unique_ptr<TGraphic> FGraphic;
};

}  // namespace tolvane::raster
