// A password in the form the facility keeps it for the user: the hexadecimal
// text of a DPAPI blob of the user, as PowerShell's ConvertFrom-SecureString
// writes it. Empty when the system cannot seal it.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <string_view>

#include "Format.h"

namespace tolvane::errorreport::testing {

inline std::u16string SealForUser(std::u16string_view password) {
    DATA_BLOB in{static_cast<DWORD>(password.size() * 2),
                 reinterpret_cast<BYTE*>(const_cast<char16_t*>(password.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
    std::u16string hex;
    for (DWORD i = 0; i < out.cbData; ++i) hex += Format(u"%.2x", out.pbData[i]);
    LocalFree(out.pbData);
    return hex;
}

}  // namespace tolvane::errorreport::testing
