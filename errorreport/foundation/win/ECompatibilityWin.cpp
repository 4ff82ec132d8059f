/*
 * Win32 helpers for folders, whole-file access and raising system errors. The file routines hold
 * their handle in a TOwnedHandle, so it is closed even when an exception leaves them. A failed
 * open goes through RaiseFileStreamError, which adds the text from SysErrorMessage. The
 * operating-system errors all end in RaiseOSErrorEx, and its wrappers pass their own return
 * address so that the error appears at their caller.
 */
#include "ECompatibilityWin.h"

#include <algorithm>
#include <exception>

#include "ETools.h"
#include "Exception.h"
#include "Format.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// A plain file of that name gives false, because the directory attribute is tested too.
bool DirectoryExists(std::u16string_view dir) {
    const DWORD attributes = GetFileAttributesW(ToWide(dir).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// WriteFile takes a 32-bit length, so data goes out in pieces of at most 1 GiB: 2.5 GiB takes at
// least three writes. A successful write of 0 bytes counts as an error, otherwise the loop would
// never end.
void WriteAll(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, data.data(), piece, &written, nullptr) || written == 0)
            throw EWriteError("Stream write error");
        data.remove_prefix(written);
    }
}

}  // namespace

// Works from the inside out: for "C:\a\b" on a bare drive it first calls itself for "C:\a", whose
// parent "C:" ends the recursion, then makes "a" and after it "b".
bool ForceDirectoriesEx(std::u16string_view dir) {
    if (dir.empty()) return false;
    const std::u16string name = RemoveTrailingBackslash(dir);
    if (name.size() == 2 && name[1] == u':') return true;
    const std::u16string parent = RemoveTrailingBackslash(ExtractFilePath(name));
    // A name that is its own parent cannot be shortened further; without this test the recursion
    // would not end.
    if (DirectoryExists(name) || parent == name) return true;
    if (!parent.empty() && !ForceDirectoriesEx(parent)) return false;
    // The second look covers a folder that another thread or process made since the first test.
    return CreateDirectoryW(ToWide(name).c_str(), nullptr) || DirectoryExists(name);
}

std::string LoadFileToAnsiString(std::u16string_view fileName) {
    const TOwnedHandle file(CreateFileW(ToWide(fileName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) RaiseFileStreamError(false, fileName, GetLastError());
    std::string data;
    LARGE_INTEGER size{};
    // The size only saves reallocations; the loop below reads until no more bytes come.
    if (GetFileSizeEx(file.Get(), &size) && size.QuadPart > 0) data.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) data.append(buffer, got);
    return data;
}

void SaveAnsiStringToFile(std::u16string_view fileName, std::string_view data, bool append) {
    const std::wstring name = ToWide(fileName);
    // Append to a missing file falls through to the creating branch.
    if (append && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) {
        const TOwnedHandle file(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.Valid()) RaiseFileStreamError(false, fileName, GetLastError());
        LARGE_INTEGER end{};
        // A distance of 0 from FILE_END puts the write position just behind the last byte.
        if (!SetFilePointerEx(file.Get(), end, nullptr, FILE_END))
            RaiseFileStreamError(false, fileName, GetLastError());
        WriteAll(file.Get(), data);
        return;
    }
    // Share mode 0: nobody else can open the file while it is being rewritten.
    const TOwnedHandle file(
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) RaiseFileStreamError(true, fileName, GetLastError());
    WriteAll(file.Get(), data);
}

void RaiseFileStreamError(bool create, std::u16string_view fileName, std::uint32_t error) {
    const std::u16string reason = SysErrorMessage(error);
    if (create) throw EFCreateError(Format(u"Cannot create file \"%s\". %s", fileName, reason));
    throw EFOpenError(Format(u"Cannot open file \"%s\". %s", fileName, reason));
}

std::u16string SysErrorMessage(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // Inserts are ignored because no arguments are passed; a "%1" in the system's text stays as it
    // is. The system allocates the buffer, which must go back through LocalFree.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::u16string text;
    if (buffer) {
        text.assign(reinterpret_cast<const char16_t*>(buffer), length);
        LocalFree(buffer);
    }
    while (!text.empty() && text.back() <= u' ') text.pop_back();
    return text;
}

void RaiseOSErrorEx(std::uint32_t code, std::span<const TFormatArg> args, const void* returnAddress,
                    std::u16string_view text) {
    if (!returnAddress) returnAddress = __builtin_return_address(0);
    // Code 0 means no system error, so no system text is looked up for it.
    const std::u16string systemText = code != 0 ? SysErrorMessage(code) : std::u16string();
    OSErrorClass(code).Raise(BuildOSErrorMessage(code, systemText, args, text), code, returnAddress);
    std::terminate();  // a class's raising routine that returned
}

// The return address is taken here, since inside RaiseOSErrorEx it would point into this wrapper.
void RaiseLastOSError(std::uint32_t code) { RaiseOSErrorEx(code, {}, __builtin_return_address(0)); }

void RaiseLastOSError() { RaiseOSErrorEx(GetLastError(), {}, __builtin_return_address(0)); }

void OSCheck(bool ok) {
    if (!ok) RaiseOSErrorEx(GetLastError(), {}, __builtin_return_address(0));
}

}  // namespace tolvane::errorreport
