// Text output of the section backend: the font selected into the device
// context, text drawn straight into the pixels, and text extents.
#include <string>

#include "Raster_Backends_VCL.h"
#include "Raster_Bitmap32.h"

namespace tolvane::raster {

namespace {
// Converts in two passes: the call without a buffer returns the length needed, the second fills
// the string. The byte count is passed explicitly, so no terminator is counted. Empty text returns
// early because MultiByteToWideChar treats a zero length as an error.
std::wstring FromCodePage(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// A negative value stands for a system colour whose index is in the low byte: 0x80000005 gives
// GetSysColor(5). Other values lose their top byte, leaving a plain COLORREF.
COLORREF FontColorRef(std::int32_t color) {
    if (color < 0) return GetSysColor(color & 0xFF);
    return static_cast<COLORREF>(color) & 0x00FFFFFFu;
}
}  // namespace

// The first call with a device context selects the font and remembers its handle in FFontHandle;
// later calls select that handle again. Colour and background mode are set on both paths, so a
// changed colour takes effect without a new handle. Without a device context nothing happens.
void TGDIBackend::UpdateFont() {
    const HDC dc = FHDC.get();
    if (!FFontHandle && dc) {
        const HFONT font = FFont->Handle();
        SelectObject(dc, font);
        SetTextColor(dc, FontColorRef(FFont->Color));
        SetBkMode(dc, TRANSPARENT);
        FFontHandle = font;
    } else {
        if (dc && FFontHandle) SelectObject(dc, FFontHandle);
        if (dc) {
            SetTextColor(dc, FontColorRef(FFont->Color));
            SetBkMode(dc, TRANSPARENT);
        }
    }
}

SIZE TGDIBackend::TextExtentW(const std::wstring& text) {
    UpdateFont();
    SIZE size{0, 0};
    if (FHDC) {
        GetTextExtentPoint32W(FHDC.get(), text.c_str(), static_cast<int>(text.size()), &size);
        return size;
    }
    // No device context yet: measure with a screen-compatible context.
    const HDC dc = CreateCompatibleDC(nullptr);
    // A failed context yields a size of 0 x 0.
    if (!dc) return size;
    const HGDIOBJ previous = SelectObject(dc, FFont->Handle());
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    // The font has to leave the temporary context before DeleteDC, as GDI objects should not stay
    // selected in a deleted one.
    SelectObject(dc, previous);
    DeleteDC(dc);
    return size;
}

SIZE TGDIBackend::TextExtent(const std::string& text) { return TextExtentW(FromCodePage(text)); }

// In measuring mode nothing is drawn, yet the area is still reported below, so a caller can learn
// what the text would touch.
void TGDIBackend::TextoutW(std::int32_t x, std::int32_t y, const std::wstring& text) {
    UpdateFont();
    if (FOwner && !FOwner->MeasuringMode() && FHDC) {
        if (FOwner->Clipping()) {
            const TRect& c = FOwner->ClipRect();
            RECT r{c.Left, c.Top, c.Right, c.Bottom};
            ExtTextOutW(FHDC.get(), x, y, ETO_CLIPPED, &r, text.c_str(), static_cast<UINT>(text.size()), nullptr);
        } else {
            ExtTextOutW(FHDC.get(), x, y, 0, nullptr, text.c_str(), static_cast<UINT>(text.size()), nullptr);
        }
    }
    // The reported area is the unclipped extent plus one pixel on the right and bottom: x = 10
    // with a width of 50 gives a right edge of 61.
    const SIZE sz = TextExtentW(text);
    if (FOwner) FOwner->Changed({x, y, x + sz.cx + 1, y + sz.cy + 1}, AREA_RECT);
}

// The clip rectangle limits the drawing only; the reported area still covers the whole text.
void TGDIBackend::TextoutW(std::int32_t x, std::int32_t y, const TRect& clipRect, const std::wstring& text) {
    UpdateFont();
    if (FOwner && !FOwner->MeasuringMode() && FHDC) {
        RECT r{clipRect.Left, clipRect.Top, clipRect.Right, clipRect.Bottom};
        ExtTextOutW(FHDC.get(), x, y, ETO_CLIPPED, &r, text.c_str(), static_cast<UINT>(text.size()), nullptr);
    }
    const SIZE sz = TextExtentW(text);
    if (FOwner) FOwner->Changed({x, y, x + sz.cx + 1, y + sz.cy + 1}, AREA_RECT);
}

void TGDIBackend::TextoutW(TRect& dstRect, std::uint32_t flags, const std::wstring& text) {
    UpdateFont();
    if (FOwner && !FOwner->MeasuringMode() && FHDC) {
        RECT r{dstRect.Left, dstRect.Top, dstRect.Right, dstRect.Bottom};
        DrawTextW(FHDC.get(), text.c_str(), static_cast<int>(text.size()), &r, flags);
        // DrawTextW may alter the rectangle, for instance with DT_CALCRECT, so the result goes
        // back to the caller and is what gets reported. When drawing is skipped, the rectangle
        // stays as passed.
        dstRect = {r.left, r.top, r.right, r.bottom};
    }
    if (FOwner) FOwner->Changed(dstRect, AREA_RECT);
}

void TGDIBackend::Textout(std::int32_t x, std::int32_t y, const std::string& text) {
    TextoutW(x, y, FromCodePage(text));
}

void TGDIBackend::Textout(std::int32_t x, std::int32_t y, const TRect& clipRect, const std::string& text) {
    TextoutW(x, y, clipRect, FromCodePage(text));
}

void TGDIBackend::Textout(TRect& dstRect, std::uint32_t flags, const std::string& text) {
    TextoutW(dstRect, flags, FromCodePage(text));
}

}  // namespace tolvane::raster
