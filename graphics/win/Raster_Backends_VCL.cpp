/*
 * Backs a bitmap with a 32-bit DIB section selected into a memory device context, so GDI calls and
 * direct access through FBits reach the same pixels. AllocateSurface builds the pair, and Changed
 * hands the current context to the canvas. A font edit runs from TFont::Changed through OnChange
 * to FontChanged, which takes the old font out of the context before TFont deletes it.
 * Raster_Backends_VCL_Start has to run before that, because StockFont is null until then.
 */
#include "Raster_Backends_VCL.h"

namespace tolvane::raster {

HFONT StockFont = nullptr;

void TFont::Assign(const TFont& source) {
    Name = source.Name;
    Height = source.Height;
    Color = source.Color;
    Style = source.Style;
    Charset = source.Charset;
    Orientation = source.Orientation;
    Pitch = source.Pitch;
    Quality = source.Quality;
    Changed();
}

void TFont::Changed() {
    // The owners let go of the old handle first; it is deleted afterwards.
    const HFONT old = FHandle;
    // Cleared before the handlers run, so one that asks for Handle() gets a font built from the
    // new attributes, not the one about to be deleted.
    FHandle = nullptr;
    if (OwnerCriticalSection) {
        std::lock_guard<std::recursive_mutex> guard(*OwnerCriticalSection);
        if (OnChange) OnChange(this);
    } else if (OnChange) {
        OnChange(this);
    }
    if (old) DeleteObject(old);
}

TFont::~TFont() {
    if (FHandle) DeleteObject(FHandle);
}

HFONT TFont::Handle() {
    if (!FHandle) {
        LOGFONTW lf{};
        // A negative height measures the characters without internal leading: -11 is about 8
        // points at 96 pixels per inch.
        lf.lfHeight = Height;
        lf.lfEscapement = Orientation;
        lf.lfOrientation = Orientation;
        lf.lfWeight = (Style & 1) ? FW_BOLD : FW_NORMAL;
        lf.lfItalic = (Style & 2) ? 1 : 0;
        lf.lfUnderline = (Style & 4) ? 1 : 0;
        lf.lfStrikeOut = (Style & 8) ? 1 : 0;
        lf.lfCharSet = Charset;
        // Raster fonts cannot be turned freely, so rotated text is limited to TrueType faces.
        lf.lfOutPrecision = Orientation != 0 ? OUT_TT_ONLY_PRECIS : OUT_DEFAULT_PRECIS;
        lf.lfPitchAndFamily = static_cast<BYTE>(Pitch == 2 ? VARIABLE_PITCH : Pitch == 1 ? FIXED_PITCH : DEFAULT_PITCH);
        lf.lfQuality = Quality;
        // "Default" stands for the framework's default face.
        lstrcpynW(lf.lfFaceName, lstrcmpiW(Name.c_str(), L"Default") == 0 ? L"Tahoma" : Name.c_str(), LF_FACESIZE);
        FHandle = CreateFontIndirectW(&lf);
    }
    return FHandle;
}

void TFont::SetHandle(HFONT handle) {
    // Without this return, the handle to keep would be deleted as the old one.
    if (handle == FHandle) return;
    const HFONT old = FHandle;
    FHandle = nullptr;
    // FHandle is null here, so Changed only tells the owners to let go; the old font is deleted
    // below.
    Changed();
    FHandle = handle;
    if (old) DeleteObject(old);
}

TGDIBackend::TGDIBackend() {
    FBitmapInfo.bmiHeader.biSize = 40;
    FBitmapInfo.bmiHeader.biPlanes = 1;
    FBitmapInfo.bmiHeader.biBitCount = 32;
    FBitmapInfo.bmiHeader.biCompression = BI_RGB;
    FMapHandle = nullptr;
    FFont = std::make_unique<TFont>();
    FFont->OnChange = [this](TPersistent*) { FontChanged(); };
    FFont->OwnerCriticalSection = &FLock;
}

TGDIBackend::TGDIBackend(TCustomBitmap32* owner) : TGDIBackend() {
    FOwner = owner;
    AttachToOwner();
}

TGDIBackend::~TGDIBackend() {
    DeleteCanvas();
    // A GDI object must not be deleted while selected, so the font leaves the context before FFont
    // goes.
    if (FFontHandle && FHDC) SelectObject(FHDC.get(), StockFont);
    FFontHandle = nullptr;
    FFont.reset();
    try {
        Clear();
    } catch (...) {
        // A notification handler that throws while the backend goes away is ignored.
    }
}

bool TGDIBackend::GetInterface(const TGUID& iid, void** obj) {
    if (iid == IID_IBackendCanvas) *obj = static_cast<IBackendCanvas*>(this);
    else if (iid == IID_IBackendFont) *obj = static_cast<IBackendFont*>(this);
    else if (iid == IID_IBackendDeviceContext) *obj = static_cast<IBackendDeviceContext*>(this);
    else if (iid == IID_IBackendBitmapHandle) *obj = static_cast<IBackendBitmapHandle*>(this);
    else if (iid == IID_IBackendText) *obj = static_cast<IBackendText*>(this);
    else if (iid == IID_IPaintSupport) *obj = static_cast<IPaintSupport*>(this);
    else return false;
    return true;
}

// Runs after the header is filled and before the section is created, so an override can set
// FMapHandle to back the pixels with a file mapping.
void TGDIBackend::PrepareMapping(std::int32_t, std::int32_t) {}

void TGDIBackend::AllocateSurface(std::int32_t newWidth, std::int32_t newHeight, bool) {
    const std::size_t bytes = PixelBufferBytes(newWidth, newHeight);
    FBitmapInfo.bmiHeader.biWidth = newWidth;
    // A negative height makes the rows run top-down: for 50 by 23 it is -23, and FBits[0] is the
    // top left pixel.
    FBitmapInfo.bmiHeader.biHeight = -newHeight;
    FBitmapInfo.bmiHeader.biSizeImage = static_cast<DWORD>(bytes);
    PrepareMapping(newWidth, newHeight);

    void* bits = nullptr;
    // Section and context stay in locals until the selection has worked; a throw before that frees
    // them and leaves FBitmapHandle and FHDC as they were.
    TBitmapHandle section(CreateDIBSection(nullptr, &FBitmapInfo, DIB_RGB_COLORS, &bits, FMapHandle, 0));
    if (!section || !bits) {
        FBits = nullptr;
        throw Exception("Can't allocate the DIB handle");
    }
    TDcHandle dc(CreateCompatibleDC(nullptr));
    if (!dc) throw Exception("Can't create compatible DC");
    const HGDIOBJ previous = SelectObject(dc.get(), section.get());
    if (!previous || previous == HGDI_ERROR) throw Exception("Can't select an object into DC");
    FBitmapHandle = std::move(section);
    FHDC = std::move(dc);
    FBits = static_cast<TColor32*>(bits);
}

void TGDIBackend::ReleaseSurface() {
    // The context goes first because the bitmap is still selected into it.
    FHDC.reset();
    FBitmapHandle.reset();
    FBits = nullptr;
}

bool TGDIBackend::Empty() const { return !FBitmapHandle; }

void TGDIBackend::Changed() {
    // A reallocation replaces the context, so the canvas gets the current one before the base
    // class is told of the change.
    if (FCanvas) FCanvas->SetHandle(FHDC.get());
    TCustomBackend::Changed();
}

TCanvas* TGDIBackend::GetCanvas() {
    if (!FCanvas) {
        FCanvas = std::make_unique<TCanvas>();
        FCanvas->SetHandle(FHDC.get());
        FCanvas->OnChange = [this](TPersistent*) {
            if (FOnCanvasChange) FOnCanvasChange(this);
        };
    }
    return FCanvas.get();
}

void TGDIBackend::DeleteCanvas() {
    if (!FCanvas) return;
    FCanvas->SetHandle(nullptr);
    FCanvas.reset();
}

void TGDIBackend::SetFont(const TFont& font) {
    FFont->Assign(font);
    if (FOnFontChange) FOnFontChange(this);
}

// The next text operation selects the changed font again.
void TGDIBackend::FontChanged() {
    if (FFontHandle) {
        if (FHDC) SelectObject(FHDC.get(), StockFont);
        FFontHandle = nullptr;
    }
    if (FOnFontChange) FOnFontChange(this);
}

void TGDIBackend::Draw(const TRect& dstRect, const TRect& srcRect, HDC hSrc) {
    if (!FOwner || FOwner->Empty()) return;
    // Measuring mode skips the pixels but still reports the area below.
    if (!FOwner->MeasuringMode())
        StretchBlt(FHDC.get(), dstRect.Left, dstRect.Top, dstRect.Right - dstRect.Left, dstRect.Bottom - dstRect.Top,
                   hSrc, srcRect.Left, srcRect.Top, srcRect.Right - srcRect.Left, srcRect.Bottom - srcRect.Top,
                   SRCCOPY);
    FOwner->Changed(dstRect, AREA_RECT);
}

void TGDIBackend::DrawTo(HDC hDst, std::int32_t dstX, std::int32_t dstY) {
    const std::int32_t w = FOwner ? FOwner->Width() : 0;
    const std::int32_t h = FOwner ? FOwner->Height() : 0;
    StretchDIBits(hDst, dstX, dstY, w, h, 0, 0, w, h, FBits, &FBitmapInfo, DIB_RGB_COLORS, SRCCOPY);
}

void TGDIBackend::DrawTo(HDC hDst, const TRect& dstRect, const TRect& srcRect) {
    // Right and Bottom are exclusive: 10 to 60 is 50 pixels wide. Differing sizes are scaled.
    StretchBlt(hDst, dstRect.Left, dstRect.Top, dstRect.Right - dstRect.Left, dstRect.Bottom - dstRect.Top,
               FHDC.get(), srcRect.Left, srcRect.Top, srcRect.Right - srcRect.Left, srcRect.Bottom - srcRect.Top,
               SRCCOPY);
}

namespace {
std::uint32_t SysColor(std::int32_t index) { return GetSysColor(index); }
}  // namespace

void Raster_Backends_VCL_Start() {
    StockFont = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    SystemColorLookup = SysColor;
}

void Raster_Backends_VCL_Stop() {
    // Stock objects belong to the system, so the font is only forgotten, not deleted.
    SystemColorLookup = nullptr;
    StockFont = nullptr;
}

}  // namespace tolvane::raster
