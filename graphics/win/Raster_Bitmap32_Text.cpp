// Text operations of the bitmap: forwarded to the backend's font and text
// services.
#include "Raster_Bitmap32.h"
#include "Raster_Backends_VCL.h"

namespace tolvane::raster {

namespace {
// Queries a backend service and holds it for one forwarded call: the temporary lives until the end
// of the full expression, so the interface stays held while the method runs. A null backend or an
// unsupported interface raises EIntfCastError.
template <class I>
class TService {
public:
    TService(TCustomBackend* backend, const TGUID& iid) {
        if (!backend || backend->QueryInterface(iid, FPtr.Out()) != QI_OK) throw EIntfCastError();
    }
    I* operator->() const { return FPtr.Get(); }

private:
    TInterfacePtr<I> FPtr;
};
}  // namespace

void TBitmap32::UpdateFont() {
    TService<IBackendFont>(FBackend, IID_IBackendFont)->UpdateFont();
}

SIZE TBitmap32::TextExtent(const std::string& text) { return TService<IBackendText>(FBackend, IID_IBackendText)->TextExtent(text); }

SIZE TBitmap32::TextExtentW(const std::wstring& text) {
    return TService<IBackendText>(FBackend, IID_IBackendText)->TextExtentW(text);
}

void TBitmap32::Textout(std::int32_t x, std::int32_t y, const std::string& text) {
    TService<IBackendText>(FBackend, IID_IBackendText)->Textout(x, y, text);
}

void TBitmap32::Textout(std::int32_t x, std::int32_t y, const TRect& clipRect, const std::string& text) {
    TService<IBackendText>(FBackend, IID_IBackendText)->Textout(x, y, clipRect, text);
}

void TBitmap32::Textout(const TRect& dstRect, std::uint32_t flags, const std::string& text) {
    // The backend's overload writes the laid-out rectangle back through its reference; the copy
    // takes that result and leaves the caller's rectangle unchanged.
    TRect r = dstRect;
    TService<IBackendText>(FBackend, IID_IBackendText)->Textout(r, flags, text);
}

void TBitmap32::TextoutW(std::int32_t x, std::int32_t y, const std::wstring& text) {
    TService<IBackendText>(FBackend, IID_IBackendText)->TextoutW(x, y, text);
}

void TBitmap32::TextoutW(std::int32_t x, std::int32_t y, const TRect& clipRect, const std::wstring& text) {
    TService<IBackendText>(FBackend, IID_IBackendText)->TextoutW(x, y, clipRect, text);
}

void TBitmap32::TextoutW(const TRect& dstRect, std::uint32_t flags, const std::wstring& text) {
    // A copy again, since the backend may modify the rectangle it is given.
    TRect r = dstRect;
    TService<IBackendText>(FBackend, IID_IBackendText)->TextoutW(r, flags, text);
}

}  // namespace tolvane::raster

// ---- rendered text ----

#include <algorithm>

#include "Raster_Drawing.h"

namespace tolvane::raster {

namespace {
// Recreates the font's handle with a rendering quality.
void SetFontQuality(TFont& font, std::uint8_t quality) {
    font.Quality = quality;
    font.Changed();
}

// Two-pass conversion from the ANSI code page; empty text skips the calls, which would fail on a
// zero length.
std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Draws white text on a black scratch bitmap, reads the low byte of each pixel as coverage, and
// turns that into the alpha of a pixel in the wanted colour. The result is then blended onto the
// target, so the text never goes through GDI on the target itself.
void Render(TBitmap32& target, std::int32_t x, std::int32_t y, const std::wstring& text, std::int32_t aaLevel,
            TColor32 color, bool wide) {
    if (target.Empty()) return;
    // The colour's alpha is split off and applied later as master alpha. With the top byte
    // cleared, coverage can be added there without a carry.
    const std::uint32_t alpha = color >> 24;
    color &= 0x00FFFFFFu;
    aaLevel = std::clamp(aaLevel, -1, 4);
    // The extra space is only measured, not drawn: it leaves room to the right of the last glyph.
    const std::wstring s = text + L" ";
    SetFontQuality(*target.Font(), aaLevel == -1 ? ANTIALIASED_QUALITY : NONANTIALIASED_QUALITY);
    struct TRestore {
        TBitmap32& t;
        ~TRestore() {
            try {
                // Runs on return and on an exception alike, and sets DEFAULT_QUALITY whatever the
                // quality was before. Errors are swallowed because an exception leaving a
                // destructor would end the program.
                SetFontQuality(*t.Font(), DEFAULT_QUALITY);
            } catch (...) {
                // The font stays with the last quality.
            }
        }
    } restore{target};

    TBitmap32 t;
    if (aaLevel <= 0) {
        SIZE sz = target.TextExtentW(s);
        // Narrow text limits the scratch bitmap to the target's size; wide text keeps its full
        // extent.
        if (!wide) {
            sz.cx = std::min<LONG>(sz.cx, target.Width());
            sz.cy = std::min<LONG>(sz.cy, target.Height());
        }
        t.SetSize(sz.cx, sz.cy);
        t.SetFont(*target.Font());
        t.Clear(0);
        // White on black makes every channel equal to the coverage, so reading the low byte is
        // enough.
        t.Font()->Color = 0xFFFFFF;
        t.Font()->Changed();
        t.TextoutW(0, 0, text);
        for (std::int32_t i = 0, n = t.Width() * t.Height(); i < n; ++i) {
            TColor32& p = t.Bits()[i];
            // With colour 0x00FF0000, a pixel 0x00808080 becomes 0x80FF0000. Untouched pixels stay
            // 0 and so remain fully transparent.
            if (p != 0) p = color + ((p & 0xFFu) << 24);
        }
    } else {
        // Level 2 gives a scale of 4: the font is drawn four times as large and each 4 x 4 block
        // becomes one pixel.
        const std::int32_t scale = 1 << aaLevel;
        TBitmap32 b;
        TFont big;
        big.Assign(*target.Font());
        // Multiplying keeps the sign, so a negative height keeps its meaning.
        big.Height *= scale;
        big.Color = 0xFFFFFF;
        b.SetFont(big);
        SIZE sz = b.TextExtentW(s);
        if (wide) {
            // Rounds up to the next multiple of the scale, adding a full step even when already
            // aligned. At scale 4, 101 becomes 104 and 100 also becomes 104.
            sz.cx = ((sz.cx >> aaLevel) + 1) << aaLevel;
            sz.cy = ((sz.cy >> aaLevel) + 1) << aaLevel;
        } else {
            // Gives the same final width as the wide branch: 101 + 4 = 105, and 105 >> 2 = 26,
            // just as 104 >> 2. In both branches the large bitmap covers every block read below.
            sz.cx += scale;
            sz.cy += scale;
        }
        b.SetSize(sz.cx, sz.cy);
        b.Clear(0);
        b.TextoutW(0, 0, text);
        t.SetSize(sz.cx >> aaLevel, sz.cy >> aaLevel);
        for (std::int32_t ty = 0; ty < t.Height(); ++ty)
            for (std::int32_t tx = 0; tx < t.Width(); ++tx) {
                std::uint32_t sum = 0;
                for (std::int32_t yy = 0; yy < scale; ++yy) {
                    const TColor32* row = b.PixelPtr(tx * scale, ty * scale + yy);
                    for (std::int32_t xx = 0; xx < scale; ++xx) sum += row[xx] & 0xFFu;
                }
                // The shift divides by the number of samples. At level 2, 8 white pixels out of 16
                // sum to 2040, and 2040 >> 4 = 127; a full block gives 4080 >> 4 = 255, so the
                // alpha fits its byte.
                t.SetPixel(tx, ty, color + ((sum >> (2 * aaLevel)) << 24));
            }
    }
    t.SetDrawMode(dmBlend);
    // The caller's alpha scales the whole text here, on top of the coverage held in each pixel.
    t.SetMasterAlpha(alpha);
    t.SetCombineMode(target.CombineMode());
    DrawTo(t, target, x, y);
}
}  // namespace

void TBitmap32::RenderText(std::int32_t x, std::int32_t y, const std::string& text, std::int32_t aaLevel,
                           TColor32 color) {
    Render(*this, x, y, Widen(text), aaLevel, color, false);
}

void TBitmap32::RenderTextW(std::int32_t x, std::int32_t y, const std::wstring& text, std::int32_t aaLevel,
                            TColor32 color) {
    Render(*this, x, y, text, aaLevel, color, true);
}

}  // namespace tolvane::raster
