/*
 * Lends a bitmap a GDI backend for an operation its own backend cannot serve, and puts the old one
 * back afterwards.
 */
#include "Raster_Backends.h"

#include "Raster_Backends_VCL.h"

namespace tolvane::raster {

bool Supports(IInterface* object, const TGUID& iid) {
    if (!object) return false;
    void* p = nullptr;
    if (object->QueryInterface(iid, &p) != QI_OK) return false;
    // The query's own reference is given back at once, so the count ends unchanged.
    static_cast<IInterface*>(p)->_Release();
    return true;
}

void EnsureBackendSupport(TCustomBitmap32& bitmap, const std::vector<TGUID>& requiredInterfaces, int mode,
                          bool destructiveSwitch, TCustomBackend*& releasedBackend) {
    // The last answer decides: mode 0 stops at the first missing interface, mode 1 at the first
    // present one; an empty list switches.
    bool supported = false;
    for (const TGUID& iid : requiredInterfaces) {
        supported = Supports(bitmap.Backend(), iid);
        if (mode == 0 && !supported) break;
        if (mode == 1 && supported) break;
    }
    releasedBackend = nullptr;
    if (supported) return;
    // Emptied first, so no pixels are carried over.
    if (destructiveSwitch) bitmap.SetSize(0, 0);
    releasedBackend = bitmap.ReleaseBackend();
    // The new backend attaches itself and copies size and pixels.
    new TGDIBackend(&bitmap);
}

void RestoreSwappedBackend(TCustomBitmap32& bitmap, TCustomBackend* releasedBackend) {
    if (!releasedBackend) return;
    // The bitmap takes over the reference the caller held.
    bitmap.SetBackend(releasedBackend);
}

}  // namespace tolvane::raster
