/*
 * Moves pixels between a bitmap and Windows device contexts by forwarding to the device-context
 * service of the bitmap's backend, or of a scratch tile when scaling.
 */
#include "Raster_DrawingDC.h"

#include "Raster_Backends.h"
#include "Raster_Drawing.h"

namespace tolvane::raster {

namespace {
IBackendDeviceContext* DeviceContextOf(TCustomBitmap32& bitmap, TInterfacePtr<IBackendDeviceContext>& holder) {
    if (!bitmap.Backend() || bitmap.Backend()->QueryInterface(IID_IBackendDeviceContext, holder.Out()) != QI_OK)
        throw EIntfCastError();
    return holder.Get();
}
}  // namespace

void Draw(TBitmap32& bitmap, const TRect& dstRect, const TRect& srcRect, HDC hSrc) {
    TInterfacePtr<IBackendDeviceContext> dc;
    DeviceContextOf(bitmap, dc)->Draw(dstRect, srcRect, hSrc);  // reports DstRect itself
}

void DrawTo(TBitmap32& bitmap, HDC hDst, std::int32_t dstX, std::int32_t dstY) {
    TInterfacePtr<IBackendDeviceContext> dc;
    // The service is looked up before the empty test, so a backend without one raises even for an
    // empty bitmap.
    IBackendDeviceContext* context = DeviceContextOf(bitmap, dc);
    if (bitmap.Empty()) return;
    context->DrawTo(hDst, dstX, dstY);
}

void DrawTo(TBitmap32& bitmap, HDC hDst, const TRect& dstRect, const TRect& srcRect) {
    TInterfacePtr<IBackendDeviceContext> dc;
    IBackendDeviceContext* context = DeviceContextOf(bitmap, dc);
    if (bitmap.Empty()) return;
    context->DrawTo(hDst, dstRect, srcRect);
}

void TileTo(TBitmap32& bitmap, HDC hDst, const TRect& dstRect, const TRect& srcRect) {
    TBitmap32 tile;
    // Each finished piece lies at the tile's top left corner, while r is its place on the
    // destination; hence the source rectangle starts at 0, 0 with r's size.
    TileTo(bitmap, dstRect, srcRect, tile, [&](TCustomBitmap32&, const TRect& r) {
        TInterfacePtr<IBackendDeviceContext> dc;
        DeviceContextOf(tile, dc)->DrawTo(hDst, r, {0, 0, r.Right - r.Left, r.Bottom - r.Top});
    });
}

}  // namespace tolvane::raster
