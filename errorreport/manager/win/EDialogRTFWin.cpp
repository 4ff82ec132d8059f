/*
 * Feeds RTF text into a rich-edit control and prepares the settings that the RTF output needs for
 * the screen. Loading wraps the bytes in a memory stream, and the control then pulls them piece by
 * piece through a callback that turns exceptions into an error code. The settings combine the
 * system's code page and character set with a dash width measured in the requested font.
 */
#include "EDialogRTFWin.h"

#include <richedit.h>

#include "ECompatibilityWin.h"
#include "ESysInfo.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// The reader of EM_STREAMIN: nothing may leave it; any failure ends the
// stream with a non-zero answer.
DWORD CALLBACK ReadRichTextStream(DWORD_PTR cookie, LPBYTE buffer, LONG count, LONG* got) noexcept {
    try {
        *got = static_cast<LONG>(reinterpret_cast<TStream*>(cookie)->Read(buffer, count));
        return 0;
    } catch (...) {
        *got = 0;
        return 1;
    }
}

// Releases the screen's device context on every way out, including the exception for a failed one,
// where there is nothing to release.
struct TScreenDC {
    HDC Handle = GetDC(nullptr);
    ~TScreenDC() {
        if (Handle) ReleaseDC(nullptr, Handle);
    }
    TScreenDC() = default;
    TScreenDC(const TScreenDC&) = delete;
    TScreenDC& operator=(const TScreenDC&) = delete;
};

}  // namespace

void LoadRichText(HWND control, std::string_view rtf) {
    TMemoryStream stream{std::string(rtf)};
    StreamRichText(control, stream);
}

void StreamRichText(HWND control, TStream& stream) {
    EDITSTREAM edit{};
    edit.dwCookie = reinterpret_cast<DWORD_PTR>(&stream);
    edit.dwError = 0;
    edit.pfnCallback = ReadRichTextStream;
    SendMessageW(control, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&edit));
}

void SetRichTextBackground(HWND control, std::int32_t color) {
    // For example 0x80000005 is negative as a signed value, and its low byte asks for system
    // colour 5.
    if (color < 0) color = static_cast<std::int32_t>(GetSysColor(color & 0xFF));
    if (color < 0) throw ERangeError();
    SendMessageW(control, EM_SETBKGNDCOLOR, 0, static_cast<LPARAM>(color));
}

std::int32_t FixedFontDashWidth(std::u16string_view face, std::int32_t size) {
    const TScreenDC dc;
    if (!dc.Handle) RaiseLastOSError();
    // Points become pixels: 10 points at 96 dots per inch give 10 * 96 / 72 = 13.3, which MulDiv
    // rounds to 13.
    const int height = MulDiv(size, GetDeviceCaps(dc.Handle, LOGPIXELSY), 72);
    const HFONT font = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                                   CLIP_DEFAULT_PRECIS, DRAFT_QUALITY, FIXED_PITCH | FF_MODERN,
                                   ToWide(face).c_str());
    const HGDIOBJ old = SelectObject(dc.Handle, font);
    SIZE extent{};
    GetTextExtentPoint32W(dc.Handle, L"---------------------", 21, &extent);
    // The font must be out of the device context before it is deleted.
    SelectObject(dc.Handle, old);
    if (font) DeleteObject(font);
    return extent.cx;
}

TRTFSettings ScreenRTFSettings(std::u16string_view face, std::int32_t size) {
    TRTFSettings settings;
    settings.CodePage = GetACP();
    settings.Charset = GetOSCharset();
    settings.FontName.assign(face);
    settings.FontSize = size;
    settings.DashWidth = FixedFontDashWidth(face, size);
    return settings;
}

}  // namespace tolvane::errorreport
