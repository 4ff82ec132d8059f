// The creator of the system's MultiLanguage object (unit EMLang, Win32
// part), kept for callers that want the service itself; the library's own
// code-page conversions go through the system's code-page functions
// (EEncodingWin.h). The ANSI helpers are in core/EMLang.h.
#pragma once

#include <windows.h>
#include <mlang.h>
#include <wrl/client.h>

#include <cstdint>
#include <string_view>

#include "EMLang.h"
#include "Exception.h"

namespace tolvane::errorreport {

// The runtime's error of a failed COM call, with its HRESULT.
class EOleSysError : public Exception {
    TOLVANE_CLASS(EOleSysError, Exception)

public:
    EOleSysError(std::u16string message, HRESULT errorCode) : Exception(std::move(message)), FErrorCode(errorCode) {}
    HRESULT ErrorCode() const noexcept { return FErrorCode; }

private:
    HRESULT FErrorCode;
};

inline constexpr GUID CLASS_CMultiLanguage{
    0x275C23E2, 0x3747, 0x11D0, {0x9F, 0xEA, 0x00, 0xAA, 0x00, 0x3F, 0x86, 0x46}};
inline constexpr GUID IID_IMultiLanguageInterface{
    0x275C23E1, 0x3747, 0x11D0, {0x9F, 0xEA, 0x00, 0xAA, 0x00, 0x3F, 0x86, 0x46}};

// Makes the MultiLanguage object in this process (Create) or on another
// machine (CreateRemote); EOleSysError when it cannot be made (for instance
// without COM on the calling thread).
struct CoCMultiLanguage {
    static Microsoft::WRL::ComPtr<IMultiLanguage> Create();
    static Microsoft::WRL::ComPtr<IMultiLanguage> CreateRemote(std::u16string_view machineName);
};

// TrimAnsiString of a text: converted to ANSI first.
std::string TrimAnsiString(std::u16string_view s);

}  // namespace tolvane::errorreport
