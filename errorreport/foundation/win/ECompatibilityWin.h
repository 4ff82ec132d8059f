// General routines of the exception-reporting library that need the system
// (unit ECompatibility, Win32 part): folders made with their parents,
// whole-file reads and writes of byte strings, and raising an operating-
// system error with its context. The platform-free part (searching,
// replacing, the error texts and class) is in core/ECompatibility.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ECompatibility.h"

namespace tolvane::errorreport {

// The owner of a kernel handle (files, searches are owned elsewhere); an
// invalid or nil handle is not closed.
class TOwnedHandle {
public:
    explicit TOwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    ~TOwnedHandle() { Close(); }
    TOwnedHandle(const TOwnedHandle&) = delete;
    TOwnedHandle& operator=(const TOwnedHandle&) = delete;
    HANDLE Get() const noexcept { return handle_; }
    bool Valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    void Close() noexcept {
        if (Valid()) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    // Owns Handle from now on, the one owned before closed.
    void Reset(HANDLE handle) noexcept {
        Close();
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

// True when Dir exists or was made with every missing parent; False for an
// empty Dir. A drive ("X:") counts as existing.
bool ForceDirectoriesEx(std::u16string_view dir);
// The whole file as bytes (others may read it meanwhile, not write).
// EFOpenError when it cannot be opened.
std::string LoadFileToAnsiString(std::u16string_view fileName);
// Append and an existing file: Data written at its end; otherwise the file
// is created or emptied and Data written. EFOpenError / EFCreateError when
// the file cannot be opened or made, EWriteError when not all was written.
void SaveAnsiStringToFile(std::u16string_view fileName, std::string_view data, bool append);

// The runtime's file-stream error for a file that could not be opened
// (EFOpenError) or made (EFCreateError), with the system's reason.
[[noreturn]] void RaiseFileStreamError(bool create, std::u16string_view fileName, std::uint32_t error);

// The system's text for an OS error code (its line breaks at the end cut).
std::u16string SysErrorMessage(std::uint32_t code);
// Raises the OS error of Code (class from OSErrorClass, message from
// BuildOSErrorMessage) as if at ReturnAddress (nil: the caller's return
// address).
[[noreturn]] void RaiseOSErrorEx(std::uint32_t code, std::span<const TFormatArg> args = {},
                                 const void* returnAddress = nullptr, std::u16string_view text = {});
// The runtime's OS error for Code (GetLastError when not given), raised at the caller.
[[noreturn]] void RaiseLastOSError(std::uint32_t code);
[[noreturn]] void RaiseLastOSError();
// When Ok is False: the OS error of the thread's last error at the caller.
void OSCheck(bool ok);

}  // namespace tolvane::errorreport
