// Copies opaque 32-bit ARGB pixels (rows top to bottom) to a device context.
#pragma once

#include <windows.h>

#include <cstdint>

namespace tolvane::plugin {

inline void BlitPixels(HDC dc, int x, int y, int w, int h, const uint32_t* px) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, x, y, static_cast<DWORD>(w), static_cast<DWORD>(h), 0, 0, 0, static_cast<UINT>(h), px,
                      &bi, DIB_RGB_COLORS);
}

}  // namespace tolvane::plugin
