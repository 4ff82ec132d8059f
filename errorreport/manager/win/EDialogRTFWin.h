// The RTF output of report sections, Win32 part (unit EDialog): streams an
// RTF document into a rich-edit control, sets the control's background and
// measures the tab stop of the CPU section's stack columns in the dialog's
// fixed font. The detailed dialog's text pages use it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "EDialogRTF.h"
#include "Streams.h"

namespace tolvane::errorreport {

// The bytes of RTF from position 0 of a memory stream into Control.
void LoadRichText(HWND control, std::string_view rtf);
// EM_STREAMIN with SF_RTF from the stream's position. A read that fails
// ends the stream: the control keeps what it received.
void StreamRichText(HWND control, TStream& stream);
// A negative Color names a system colour by its low byte (GetSysColor); a
// colour still negative then is a range error.
void SetRichTextBackground(HWND control, std::int32_t color);
// Width in pixels of 21 dashes in the face at Size points on the screen; the
// last OS error when the screen's device context cannot be had.
std::int32_t FixedFontDashWidth(std::u16string_view face, std::int32_t size);
// The system's code page and character set, the face and size, and the dash
// width measured.
TRTFSettings ScreenRTFSettings(std::u16string_view face, std::int32_t size);

}  // namespace tolvane::errorreport
