/*
 * Makes mode copies between bitmaps carry the font too, by placing CopyBitmap32Font in the global
 * CopyModesToEx hook while the unit is started. Start saves the earlier hook and Stop puts it
 * back, so the two must run as a pair.
 */
#include "Raster_TransferWinUnits.h"

#include "Raster_Backends.h"
#include "Raster_Bitmap32.h"
#include "Raster_Persistence.h"

namespace tolvane::raster {

void CopyBitmap32Font(const TCustomBitmap32& bitmap, TCustomBitmap32& dst) {
    auto* src = dynamic_cast<TBitmap32*>(const_cast<TCustomBitmap32*>(&bitmap));
    auto* target = dynamic_cast<TBitmap32*>(&dst);
    // Font() is reached only once both backends are known to offer one; other pairs are left as
    // they are.
    if (!src || !target || !src->Backend() || !target->Backend()) return;
    if (!Supports(src->Backend(), IID_IBackendFont) || !Supports(target->Backend(), IID_IBackendFont)) return;
    target->SetFont(*src->Font());
}

namespace {
void (*gPreviousCopyModesToEx)(const TCustomBitmap32&, TCustomBitmap32&) = nullptr;

void Start() {
    gPreviousCopyModesToEx = CopyModesToEx;
    CopyModesToEx = CopyBitmap32Font;
}
void Stop() { CopyModesToEx = gPreviousCopyModesToEx; }

constexpr TUnitEntry kUnits[] = {{"Raster_Bitmap32Modes", Start, Stop}};
}  // namespace

std::span<const TUnitEntry> RasterTransferWinUnits() { return kUnits; }

}  // namespace tolvane::raster
