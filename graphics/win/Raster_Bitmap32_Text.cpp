// Text operations of the bitmap: forwarded to the backend's font and text
// services.
#include "Raster_Bitmap32.h"
#include "Raster_Backends_VCL.h"

namespace tolvane::raster {

namespace {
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
    TRect r = dstRect;
    TService<IBackendText>(FBackend, IID_IBackendText)->TextoutW(r, flags, text);
}

}  // namespace tolvane::raster
