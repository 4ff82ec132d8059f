// Painting of a paint box from its back buffer (the paint support of the
// section backend).
#include "Raster_Backends_VCL.h"
#include "Raster_Containers.h"
#include "Raster_Image.h"

namespace tolvane::raster {

void TGDIBackend::DoPaint(TBitmap32*, TRectList* invalidRects, TCanvas* canvas, TCustomPaintBox32* paintBox) {
    const HDC dst = canvas->Handle();
    const HDC src = FHDC.get();
    if (!dst || !src) return;
    if (invalidRects->Count() > 0) {
        for (std::int32_t i = 0; i < invalidRects->Count(); ++i) {
            const TRect* r = invalidRects->RectItem(i);
            BitBlt(dst, r->Left, r->Top, r->Right - r->Left, r->Bottom - r->Top, src, r->Left, r->Top, SRCCOPY);
        }
    } else {
        const TRect r = paintBox->GetViewportRect();
        BitBlt(dst, r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top, src, r.Left, r.Top, SRCCOPY);
    }
}

}  // namespace tolvane::raster
