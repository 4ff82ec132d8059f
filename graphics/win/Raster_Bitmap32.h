// The bitmap whose backend is a device-independent section: it answers for
// a canvas, a font, a device context and the section's handle.
#pragma once

#include <windows.h>

#include <string>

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

    // Text output in the font's colour on a transparent background; each
    // call reports the area it touched.
    void UpdateFont();
    SIZE TextExtent(const std::string& text);
    std::int32_t TextWidth(const std::string& text) { return TextExtent(text).cx; }
    std::int32_t TextHeight(const std::string& text) { return TextExtent(text).cy; }
    SIZE TextExtentW(const std::wstring& text);
    std::int32_t TextWidthW(const std::wstring& text) { return TextExtentW(text).cx; }
    std::int32_t TextHeightW(const std::wstring& text) { return TextExtentW(text).cy; }
    void Textout(std::int32_t x, std::int32_t y, const std::string& text);
    void Textout(std::int32_t x, std::int32_t y, const TRect& clipRect, const std::string& text);
    void Textout(const TRect& dstRect, std::uint32_t flags, const std::string& text);
    void TextoutW(std::int32_t x, std::int32_t y, const std::wstring& text);
    void TextoutW(std::int32_t x, std::int32_t y, const TRect& clipRect, const std::wstring& text);
    void TextoutW(const TRect& dstRect, std::uint32_t flags, const std::wstring& text);
    // Text in Color (its alpha included) blended onto the bitmap, smoothed by
    // supersampling 2^AALevel times (1..4), by the system (-1) or not (0).
    void RenderText(std::int32_t x, std::int32_t y, const std::string& text, std::int32_t aaLevel, TColor32 color);
    void RenderTextW(std::int32_t x, std::int32_t y, const std::wstring& text, std::int32_t aaLevel, TColor32 color);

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
