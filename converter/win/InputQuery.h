// A modal text-input dialog: caption, prompt, an edit field with an initial
// text, OK and Cancel.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace tolvane::converter {

// The entered text, or nullopt on Cancel.
std::optional<std::wstring> InputQuery(HWND owner, const std::wstring& caption, const std::wstring& prompt,
                                       const std::wstring& initial);

}  // namespace tolvane::converter
