/*
 * Ties a bitmap to its section backend. Font, canvas, handle and bitmap requests each query the
 * backend for the matching interface and forward to it, so the bitmap keeps no copy of those
 * objects. SetBackend installs change handlers in a new backend and DetachBackend removes them,
 * which keeps the callbacks in step with the attachment.
 */
#include "Raster_Bitmap32.h"

#include "Raster_Backends_VCL.h"

namespace tolvane::raster {

// Virtual calls made in the base constructor cannot reach this class, so the default backend is
// created here, once the base part exists.
TBitmap32::TBitmap32() : TCustomBitmap32(TDeferBackend{}) { TBitmap32::CreateDefaultBackend(); }

// Called here because virtual calls still reach this class's overrides, such as DetachBackend,
// only until this destructor ends.
TBitmap32::~TBitmap32() { Destroy(); }

void TBitmap32::CreateDefaultBackend() {
    // The backend attaches itself and holds the bitmap's one reference.
    new TGDIBackend(this);
}

// The holder belongs to the caller and keeps the interface; the returned raw pointer must not be
// used after the holder is gone.
template <class I>
I* TBitmap32::Service(const TGUID& iid, TInterfacePtr<I>& holder) {
    if (!FBackend || FBackend->QueryInterface(iid, holder.Out()) != QI_OK) throw EIntfCastError();
    return holder.Get();
}

// Null or the current backend goes straight to the base. The handlers capture this bitmap, so they
// have to be cleared again on detaching.
void TBitmap32::SetBackend(TCustomBackend* backend) {
    if (backend && backend != FBackend) {
        TInterfacePtr<IBackendFont> font;
        if (backend->QueryInterface(IID_IBackendFont, font.Out()) == QI_OK)
            font->SetOnFontChange([this](TPersistent*) { FontChangeHandler(); });
        TInterfacePtr<IBackendCanvas> canvas;
        if (backend->QueryInterface(IID_IBackendCanvas, canvas.Out()) == QI_OK)
            canvas->SetCanvasChange([this](TPersistent*) { CanvasChangeHandler(); });
    }
    TCustomBitmap32::SetBackend(backend);
}

// Clears the handlers before the base call, while FBackend is still there to query; a backend that
// lives on must not call into this bitmap.
void TBitmap32::DetachBackend() {
    if (FBackend) {
        TInterfacePtr<IBackendFont> font;
        if (FBackend->QueryInterface(IID_IBackendFont, font.Out()) == QI_OK) font->SetOnFontChange(nullptr);
        TInterfacePtr<IBackendCanvas> canvas;
        if (FBackend->QueryInterface(IID_IBackendCanvas, canvas.Out()) == QI_OK) canvas->SetCanvasChange(nullptr);
    }
    TCustomBitmap32::DetachBackend();
}

void TBitmap32::HandleBackendChanging() {
    FontChangeHandler();
    TInterfacePtr<IBackendCanvas> canvas;
    if (FBackend && FBackend->QueryInterface(IID_IBackendCanvas, canvas.Out()) == QI_OK) canvas->DeleteCanvas();
}

void TBitmap32::HandleBackendChange() {
    TCustomBitmap32::HandleBackendChange();
    NotifyHandleChanged();
}

void TBitmap32::NotifyHandleChanged() {
    if (OnHandleChanged) OnHandleChanged(this);
}

TCanvas* TBitmap32::Canvas() {
    TInterfacePtr<IBackendCanvas> i;
    return Service(IID_IBackendCanvas, i)->GetCanvas();
}

bool TBitmap32::CanvasAllocated() {
    TInterfacePtr<IBackendCanvas> i;
    return Service(IID_IBackendCanvas, i)->CanvasAllocated();
}

// Unlike Canvas(), a missing backend or canvas service is ignored here, not raised.
void TBitmap32::DeleteCanvas() {
    TInterfacePtr<IBackendCanvas> i;
    if (FBackend && FBackend->QueryInterface(IID_IBackendCanvas, i.Out()) == QI_OK) i->DeleteCanvas();
}

BITMAPINFO TBitmap32::BitmapInfo() {
    TInterfacePtr<IBackendBitmapHandle> i;
    return Service(IID_IBackendBitmapHandle, i)->GetBitmapInfo();
}

HBITMAP TBitmap32::BitmapHandle() {
    TInterfacePtr<IBackendBitmapHandle> i;
    return Service(IID_IBackendBitmapHandle, i)->GetBitmapHandle();
}

HDC TBitmap32::Handle() {
    TInterfacePtr<IBackendDeviceContext> i;
    return Service(IID_IBackendDeviceContext, i)->GetHandle();
}

TFont* TBitmap32::Font() {
    TInterfacePtr<IBackendFont> i;
    return Service(IID_IBackendFont, i)->GetFont();
}

void TBitmap32::SetFont(const TFont& font) {
    TInterfacePtr<IBackendFont> i;
    Service(IID_IBackendFont, i)->SetFont(font);
}

}  // namespace tolvane::raster
