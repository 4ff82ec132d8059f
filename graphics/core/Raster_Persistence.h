// Assignment between bitmaps and the framework's graphics, 32-bit BMP
// streams and files, and the stored "Data" property of forms.
#pragma once

#include <functional>
#include <string>

#include "Raster.h"
#include "Raster_FrameworkGraphics.h"
#include "Streams.h"

namespace tolvane::raster {

// A stored width and height whose pixels no bitmap can hold.
TOLVANE_EXCEPTION(EBitmapSizeError, EStreamError);
// The framework's conversion error for unsupported assignments.
using tolvane::EConvertError;

// Dst takes the bitmap's size and pixels.
void CopyPixelsTo(const TCustomBitmap32& bitmap, TCustomBitmap32& dst);
// Dst takes draw mode, combine mode, wrap mode, master alpha, outer colour
// and the resampler's class and settings, then what CopyModesToEx adds.
void CopyModesTo(const TCustomBitmap32& bitmap, TCustomBitmap32& dst);
// Replaceable: copies the settings a derived bitmap class adds (the Windows
// bitmap's font); nil copies nothing more.
extern void (*CopyModesToEx)(const TCustomBitmap32& bitmap, TCustomBitmap32& dst);

// Bitmap from nil (empties it), another bitmap, a framework graphic or a
// picture; anything else raises the conversion error. Runs in an update
// bracket and reports the change, also when it fails.
void Assign(TCustomBitmap32& bitmap, const TPersistent* source);
// Framework bitmap (or a picture's) from the bitmap.
void AssignTo(const TCustomBitmap32& bitmap, TPersistent& dst);

constexpr std::int32_t kBmpHeaderSize = 54;
void SaveToStream(const TCustomBitmap32& bitmap, TStream& stream, bool saveTopDown = true);
void LoadFromStream(TCustomBitmap32& bitmap, TStream& stream);
void SaveToFile(const TCustomBitmap32& bitmap, const std::string& fileName, bool saveTopDown = true);
void LoadFromFile(TCustomBitmap32& bitmap, const std::string& fileName);

// The "Data" property: width, height, pixels.
void WritePixelData(const TCustomBitmap32& bitmap, TStream& stream);
void ReadPixelData(TCustomBitmap32& bitmap, TStream& stream);

// The part of a form filer that bitmaps use.
class TFiler {
public:
    virtual ~TFiler() = default;
    const TPersistent* Ancestor = nullptr;
    virtual void DefineBinaryProperty(const std::string& name, const std::function<void(TStream&)>& readData,
                                      const std::function<void(TStream&)>& writeData, bool hasData) = 0;
};
void DefineProperties(TCustomBitmap32& bitmap, TFiler& filer);
// Equality with a filer's ancestor: same class and the same saved bytes.
bool EqualsAncestor(const TCustomBitmap32& bitmap, const TPersistent* ancestor);

}  // namespace tolvane::raster
