// The backend that keeps a bitmap's pixels in a device-independent section
// selected into a memory device context, with a canvas and a font.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "Raster.h"
#include "Raster_Backends.h"

namespace tolvane::raster {

// A drawing surface on a device context; drawing code calls Changed.
class TCanvas : public TPersistent {
public:
    std::string_view ClassName() const override { return "TCanvas"; }
    HDC Handle() const { return FHandle; }
    void SetHandle(HDC handle) { FHandle = handle; }
    void Changed() {
        if (OnChange) OnChange(this);
    }
    TNotifyEvent OnChange;

private:
    HDC FHandle = nullptr;
};

// The attributes of a font; the owner lock serialises changes with the
// object that owns it.
class TFont : public TPersistent {
public:
    std::string_view ClassName() const override { return "TFont"; }
    std::wstring Name = L"Tahoma";
    std::int32_t Height = -11;
    std::int32_t Color = 0;  // framework colour 0x00BBGGRR or a negative system colour
    std::uint32_t Style = 0; // bit 0 bold, 1 italic, 2 underline, 3 strike-out
    std::uint8_t Charset = DEFAULT_CHARSET;
    std::int32_t Orientation = 0;  // tenths of a degree
    std::int32_t Pitch = 0;        // 0 default, 1 fixed, 2 variable
    std::uint8_t Quality = DEFAULT_QUALITY;  // rendering quality of the handle
    std::recursive_mutex* OwnerCriticalSection = nullptr;
    TNotifyEvent OnChange;
    // Takes the attributes of another font and announces the change.
    void Assign(const TFont& source);
    void Changed();
    // Size in points at 96 pixels per inch (a negative Height is a pixel size).
    std::int32_t Size() const { return -MulDiv(Height, 72, 96); }
    void SetSize(std::int32_t points) {
        Height = -MulDiv(points, 96, 72);
        Changed();
    }
    // The font handle: made from the attributes on first use; a change of
    // any attribute (Changed) drops it after the owners have let it go.
    HFONT Handle();
    // Replaces the handle by one made elsewhere (the font owns it).
    void SetHandle(HFONT handle);
    ~TFont() override;

private:
    HFONT FHandle = nullptr;
};

struct TGdiObjectDeleter {
    void operator()(HBITMAP h) const { DeleteObject(h); }
};
struct TDcDeleter {
    void operator()(HDC h) const { DeleteDC(h); }
};
using TBitmapHandle = std::unique_ptr<std::remove_pointer_t<HBITMAP>, TGdiObjectDeleter>;
using TDcHandle = std::unique_ptr<std::remove_pointer_t<HDC>, TDcDeleter>;

class TGDIBackend : public TCustomBackend,
                    public IBackendCanvas,
                    public IBackendFont,
                    public IBackendDeviceContext,
                    public IBackendBitmapHandle,
                    public IBackendText,
                    public IPaintSupport {
public:
    TGDIBackend();
    // Attaches itself to the owner, which then holds its reference.
    explicit TGDIBackend(TCustomBitmap32* owner);
    ~TGDIBackend() override;
    std::string_view ClassName() const override { return "TGDIBackend"; }

    std::int32_t QueryInterface(const TGUID& iid, void** obj) override { return TCustomBackend::QueryInterface(iid, obj); }
    std::int32_t _AddRef() override { return TCustomBackend::_AddRef(); }
    std::int32_t _Release() override { return TCustomBackend::_Release(); }

    bool Empty() const override;
    void Changed() override;
    using TCustomBackend::Changed;

    // IBackendCanvas
    TNotifyEvent GetCanvasChange() override { return FOnCanvasChange; }
    void SetCanvasChange(TNotifyEvent handler) override { FOnCanvasChange = std::move(handler); }
    TCanvas* GetCanvas() override;
    void DeleteCanvas() override;
    bool CanvasAllocated() override { return FCanvas != nullptr; }

    // IBackendFont
    TNotifyEvent GetOnFontChange() override { return FOnFontChange; }
    void SetOnFontChange(TNotifyEvent handler) override { FOnFontChange = std::move(handler); }
    TFont* GetFont() override { return FFont.get(); }
    void SetFont(const TFont& font) override;
    // Selects the font into the device context (text operations call it).
    void UpdateFont() override;

    // IBackendText (text output of the owner bitmap)
    void Textout(std::int32_t x, std::int32_t y, const std::string& text) override;
    void Textout(std::int32_t x, std::int32_t y, const TRect& clipRect, const std::string& text) override;
    void Textout(TRect& dstRect, std::uint32_t flags, const std::string& text) override;
    SIZE TextExtent(const std::string& text) override;
    void TextoutW(std::int32_t x, std::int32_t y, const std::wstring& text) override;
    void TextoutW(std::int32_t x, std::int32_t y, const TRect& clipRect, const std::wstring& text) override;
    void TextoutW(TRect& dstRect, std::uint32_t flags, const std::wstring& text) override;
    SIZE TextExtentW(const std::wstring& text) override;

    // IPaintSupport
    void ImageNeeded() override {}
    void CheckPixmap() override {}
    void DoPaint(TBitmap32* buffer, TRectList* invalidRects, TCanvas* canvas, TCustomPaintBox32* paintBox) override;

    // IBackendDeviceContext
    HDC GetHandle() override { return FHDC.get(); }
    void Draw(const TRect& dstRect, const TRect& srcRect, HDC hSrc) override;
    void DrawTo(HDC hDst, std::int32_t dstX, std::int32_t dstY) override;
    void DrawTo(HDC hDst, const TRect& dstRect, const TRect& srcRect) override;

    // IBackendBitmapHandle
    BITMAPINFO GetBitmapInfo() override { return FBitmapInfo; }
    HBITMAP GetBitmapHandle() override { return FBitmapHandle.get(); }

    HFONT FontHandle() const { return FFontHandle; }

protected:
    bool GetInterface(const TGUID& iid, void** obj) override;
    void AllocateSurface(std::int32_t newWidth, std::int32_t newHeight, bool clearBuffer) override;
    void ReleaseSurface() override;
    virtual void PrepareMapping(std::int32_t newWidth, std::int32_t newHeight);
    void FontChanged();

    BITMAPINFO FBitmapInfo{};
    TBitmapHandle FBitmapHandle;
    TDcHandle FHDC;
    std::unique_ptr<TFont> FFont;
    std::unique_ptr<TCanvas> FCanvas;
    HFONT FFontHandle = nullptr;
    HANDLE FMapHandle = nullptr;
    TNotifyEvent FOnFontChange;
    TNotifyEvent FOnCanvasChange;
};

// The stock system font, kept by the unit's start step.
extern HFONT StockFont;

void Raster_Backends_VCL_Start();
void Raster_Backends_VCL_Stop();

}  // namespace tolvane::raster
