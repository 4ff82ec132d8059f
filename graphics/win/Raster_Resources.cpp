#include "Raster_Resources.h"

#include <cstring>
#include <string>

#include "Raster_FrameworkGraphics.h"
#include "Raster_Persistence.h"

namespace tolvane::raster {

namespace {

// The resource is a packed device-independent bitmap; with a file header in
// front it is a BMP stream.
void LoadBitmapResource(TCustomBitmap32& bitmap, HINSTANCE instance, LPCWSTR name, const std::string& shownName) {
    struct TChangedAtEnd {
        TCustomBitmap32& b;
        ~TChangedAtEnd() { b.Changed(); }
    } changed{bitmap};
    HRSRC info = FindResourceW(instance, name, MAKEINTRESOURCEW(2) /* RT_BITMAP */);
    HGLOBAL handle = info ? LoadResource(instance, info) : nullptr;
    const void* data = handle ? LockResource(handle) : nullptr;
    const DWORD size = info ? SizeofResource(instance, info) : 0;
    if (!data || size < sizeof(BITMAPINFOHEADER)) throw EResNotFound("Resource " + shownName + " not found");
    BITMAPINFOHEADER header;
    std::memcpy(&header, data, sizeof header);
    std::uint32_t colours = header.biClrUsed;
    if (colours == 0 && header.biBitCount <= 8) colours = 1u << header.biBitCount;
    const std::uint32_t masks = header.biCompression == BI_BITFIELDS ? 12 : 0;
    const std::uint32_t offset = 14 + header.biSize + masks + colours * 4;
    std::string file(14, '\0');
    file[0] = 'B';
    file[1] = 'M';
    const std::uint32_t fileSize = 14 + size;
    std::memcpy(&file[2], &fileSize, 4);
    std::memcpy(&file[10], &offset, 4);
    file.append(static_cast<const char*>(data), size);
    TMemoryStream stream(std::move(file));
    TFrameworkBitmap framework;
    framework.LoadFromStream(stream);
    Assign(bitmap, &framework);
}

}  // namespace

void LoadFromResourceID(TCustomBitmap32& bitmap, HINSTANCE instance, std::int32_t resID) {
    LoadBitmapResource(bitmap, instance, MAKEINTRESOURCEW(resID), std::to_string(resID));
}

void LoadFromResourceName(TCustomBitmap32& bitmap, HINSTANCE instance, const std::wstring& resName) {
    std::string shown;
    for (wchar_t c : resName) shown += c < 128 ? char(c) : '?';
    LoadBitmapResource(bitmap, instance, resName.c_str(), shown);
}

}  // namespace tolvane::raster
