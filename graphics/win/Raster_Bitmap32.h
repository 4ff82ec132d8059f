// The bitmap whose backend is a device-independent section: it answers for
// a canvas, a font, a device context and the section's handle.
#pragma once

#include <windows.h>

#include "Raster.h"
#include "Raster_Backends.h"

namespace tolvane::raster {

class TBitmap32 : public TCustomBitmap32 {
public:
    TBitmap32();
    ~TBitmap32() override;
    std::string_view ClassName() const override { return "TBitmap32"; }

    void SetBackend(TCustomBackend* backend) override;

    // Answered by the backend; raise EIntfCastError when it lacks the service.
    TCanvas* Canvas();
    bool CanvasAllocated();
    void DeleteCanvas();
    BITMAPINFO BitmapInfo();
    HBITMAP BitmapHandle();
    HDC Handle();
    TFont* Font();
    void SetFont(const TFont& font);

    TNotifyEvent OnHandleChanged;

protected:
    void HandleBackendChange() override;
    void HandleBackendChanging() override;
    void CreateDefaultBackend() override;
    void DetachBackend() override;
    virtual void NotifyHandleChanged();
    void FontChangeHandler() {}
    void CanvasChangeHandler() { Changed(); }

private:
    template <class I>
    I* Service(const TGUID& iid, TInterfacePtr<I>& holder);
};

}  // namespace tolvane::raster
