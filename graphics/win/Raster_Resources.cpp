/*
 * Loads a bitmap resource of a module into a TCustomBitmap32. Lookup by number and by name share
 * one helper, which finds, locks and decodes the resource into a temporary framework bitmap and
 * then assigns that to the target.
 */
#include "Raster_Resources.h"

#include <cstdint>
#include <string>

#include "Raster_FrameworkGraphics.h"
#include "Raster_Persistence.h"

namespace tolvane::raster {

namespace {

// The resource is a packed device-independent bitmap: header, masks,
// palette and pixels, decoded like a bitmap file.
void LoadBitmapResource(TCustomBitmap32& bitmap, HINSTANCE instance, LPCWSTR name, const std::string& shownName) {
    // Declared first so that it runs last: after Assign on success, during unwinding when a step
    // below throws.
    struct TChangedAtEnd {
        TCustomBitmap32& b;
        ~TChangedAtEnd() { b.Changed(); }
    } changed{bitmap};
    // A null from one step carries through the next ones to the single check of data.
    HRSRC info = FindResourceW(instance, name, MAKEINTRESOURCEW(2) /* RT_BITMAP */);
    HGLOBAL handle = info ? LoadResource(instance, info) : nullptr;
    const void* data = handle ? LockResource(handle) : nullptr;
    const DWORD size = info ? SizeofResource(instance, info) : 0;
    if (!data) throw EResNotFound("Resource " + shownName + " not found");
    TFrameworkBitmap framework;
    framework.SetImage(DecodePackedDib(static_cast<const std::uint8_t*>(data), size));
    Assign(bitmap, &framework);
}

}  // namespace

// resID must fit in 16 bits, as MAKEINTRESOURCEW keeps only the low word.
void LoadFromResourceID(TCustomBitmap32& bitmap, HINSTANCE instance, std::int32_t resID) {
    LoadBitmapResource(bitmap, instance, MAKEINTRESOURCEW(resID), std::to_string(resID));
}

void LoadFromResourceName(TCustomBitmap32& bitmap, HINSTANCE instance, const std::wstring& resName) {
    std::string shown;
    // Only the error text loses characters outside ASCII; the lookup uses the wide name.
    for (wchar_t c : resName) shown += c < 128 ? char(c) : '?';
    LoadBitmapResource(bitmap, instance, resName.c_str(), shown);
}

}  // namespace tolvane::raster
