// The service interfaces a backend may offer, and the routines that give a
// bitmap a backend with the services an operation needs for its duration.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "Raster.h"

namespace tolvane::raster {

class TCanvas;
class TFont;
class TRectList;
class TCustomPaintBox32;
class TBitmap32;

// {5ACFEEC7-0123-4AD8-8AE6-145718438E01}
constexpr TGUID IID_IBackendCanvas = {0x5ACFEEC7, 0x0123, 0x4AD8, {0x8A, 0xE6, 0x14, 0x57, 0x18, 0x43, 0x8E, 0x01}};
// {67C73044-1EFF-4FDE-AEA2-56BFADA50A48}
constexpr TGUID IID_IBackendFont = {0x67C73044, 0x1EFF, 0x4FDE, {0xAE, 0xA2, 0x56, 0xBF, 0xAD, 0xA5, 0x0A, 0x48}};
// {225997CC-958A-423E-8B60-9EDE0D3B53B5}
constexpr TGUID IID_IBackendText = {0x225997CC, 0x958A, 0x423E, {0x8B, 0x60, 0x9E, 0xDE, 0x0D, 0x3B, 0x53, 0xB5}};
// {DD1109DA-4019-4A5C-A450-3631A73CF288}
constexpr TGUID IID_IBackendDeviceContext = {0xDD1109DA, 0x4019, 0x4A5C, {0xA4, 0x50, 0x36, 0x31, 0xA7, 0x3C, 0xF2, 0x88}};
// {DF0F9475-BA13-4C6B-81C3-D138624C4D08}
constexpr TGUID IID_IBackendBitmapHandle = {0xDF0F9475, 0xBA13, 0x4C6B, {0x81, 0xC3, 0xD1, 0x38, 0x62, 0x4C, 0x4D, 0x08}};
// {CE64DBEE-C4A9-4E8E-ABCA-1B1FD6F45924}
constexpr TGUID IID_IPaintSupport = {0xCE64DBEE, 0xC4A9, 0x4E8E, {0xAB, 0xCA, 0x1B, 0x1F, 0xD6, 0xF4, 0x59, 0x24}};

class IBackendCanvas : public IInterface {
public:
    virtual TNotifyEvent GetCanvasChange() = 0;
    virtual void SetCanvasChange(TNotifyEvent handler) = 0;
    virtual TCanvas* GetCanvas() = 0;
    virtual void DeleteCanvas() = 0;
    virtual bool CanvasAllocated() = 0;

protected:
    ~IBackendCanvas() = default;
};

class IBackendFont : public IInterface {
public:
    virtual TNotifyEvent GetOnFontChange() = 0;
    virtual void SetOnFontChange(TNotifyEvent handler) = 0;
    virtual TFont* GetFont() = 0;
    virtual void SetFont(const TFont& font) = 0;
    virtual void UpdateFont() = 0;

protected:
    ~IBackendFont() = default;
};

class IBackendDeviceContext : public IInterface {
public:
    virtual HDC GetHandle() = 0;
    virtual void Draw(const TRect& dstRect, const TRect& srcRect, HDC hSrc) = 0;
    virtual void DrawTo(HDC hDst, std::int32_t dstX, std::int32_t dstY) = 0;
    virtual void DrawTo(HDC hDst, const TRect& dstRect, const TRect& srcRect) = 0;

protected:
    ~IBackendDeviceContext() = default;
};

class IBackendBitmapHandle : public IInterface {
public:
    virtual BITMAPINFO GetBitmapInfo() = 0;
    virtual HBITMAP GetBitmapHandle() = 0;

protected:
    ~IBackendBitmapHandle() = default;
};

class IBackendText : public IInterface {
public:
    // 8-bit text is in the system code page; the W forms take UTF-16.
    virtual void Textout(std::int32_t x, std::int32_t y, const std::string& text) = 0;
    virtual void Textout(std::int32_t x, std::int32_t y, const TRect& clipRect, const std::string& text) = 0;
    virtual void Textout(TRect& dstRect, std::uint32_t flags, const std::string& text) = 0;
    virtual SIZE TextExtent(const std::string& text) = 0;
    virtual void TextoutW(std::int32_t x, std::int32_t y, const std::wstring& text) = 0;
    virtual void TextoutW(std::int32_t x, std::int32_t y, const TRect& clipRect, const std::wstring& text) = 0;
    virtual void TextoutW(TRect& dstRect, std::uint32_t flags, const std::wstring& text) = 0;
    virtual SIZE TextExtentW(const std::wstring& text) = 0;

protected:
    ~IBackendText() = default;
};

// Painting of a paint box from its back buffer.
class IPaintSupport : public IInterface {
public:
    virtual void ImageNeeded() = 0;
    virtual void CheckPixmap() = 0;
    virtual void DoPaint(TBitmap32* buffer, TRectList* invalidRects, TCanvas* canvas, TCustomPaintBox32* paintBox) = 0;

protected:
    ~IPaintSupport() = default;
};

// The failure of a checked interface cast.
using tolvane::EIntfCastError;

// Whether the object answers the interface (takes no reference).
bool Supports(IInterface* object, const TGUID& iid);

// Mode 0: all interfaces required; mode 1: any one suffices.
void EnsureBackendSupport(TCustomBitmap32& bitmap, const std::vector<TGUID>& requiredInterfaces, int mode,
                          bool destructiveSwitch, TCustomBackend*& releasedBackend);
void RestoreSwappedBackend(TCustomBitmap32& bitmap, TCustomBackend* releasedBackend);

}  // namespace tolvane::raster
