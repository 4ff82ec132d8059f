// File routines of the low-level services (see the header).
#include "ELowLevelFiles.h"

#include <memory>
#include <string>

#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

// An open file, closed with its owner; empty when the open failed.
using TFileHandle = std::unique_ptr<void, decltype(&CloseHandle)>;

TFileHandle Open(const std::wstring& name, DWORD access, DWORD share, DWORD disposition) {
    const HANDLE file = CreateFileW(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, which the owner would take for an open
    // file and try to close; null makes it empty.
    return TFileHandle(file == INVALID_HANDLE_VALUE ? nullptr : file, &CloseHandle);
}

// Opens Name for reading and writing and closes it again; Created tells
// whether the open made the file.
bool OpenAndClose(const std::wstring& name, DWORD disposition, bool& created) {
    const TFileHandle file = Open(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition);
    // With OPEN_ALWAYS, CreateFileW succeeds either way and tells an existing file only by the
    // last error, so no other system call may come between the open and this test.
    created = file && disposition == OPEN_ALWAYS && GetLastError() != ERROR_ALREADY_EXISTS;
    return file != nullptr;
}

}  // namespace

bool ForceDeleteFile(std::u16string_view name) {
    const std::wstring wide = ToWide(name);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    const DWORD cleared = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    // DeleteFileW refuses a read-only file, so the attributes go first. For example 0x21 (archive,
    // read-only) becomes 0x20, while 0x01 leaves 0 and is set as FILE_ATTRIBUTE_NORMAL.
    if (cleared != attributes) SetFileAttributesW(wide.c_str(), cleared ? cleared : FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(wide.c_str()) != FALSE;
}

TFileTimes SaveFileTimes(std::u16string_view name) {
    TFileTimes times;
    const TFileHandle file =
        Open(ToWide(name), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (file)
        times.Success = GetFileTime(file.get(), &times.CreationTime, &times.LastAccessTime, &times.LastWriteTime) != FALSE;
    return times;
}

void RestoreFileTimes(std::u16string_view name, const TFileTimes& times) {
    if (!times.Success) return;
    const TFileHandle file =
        Open(ToWide(name), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (file) SetFileTime(file.get(), &times.CreationTime, &times.LastAccessTime, &times.LastWriteTime);
}

bool CanWriteFile(std::u16string_view name) {
    const std::wstring wide = ToWide(name);
    // Taken before the test opens the file, since the point is to put back the times from before
    // it.
    const TFileTimes times = SaveFileTimes(name);
    bool created = false;
    // Opening an existing file comes first, so that creation is tried only when that fails;
    // `created` can become true only in the second call.
    if (!OpenAndClose(wide, OPEN_EXISTING, created) && !OpenAndClose(wide, OPEN_ALWAYS, created)) return false;
    RestoreFileTimes(name, times);  // nothing for a file this call made
    if (created) {
        Sleep(200);
        // The test handle is closed by now. It did not share deletion, so deleting while it was
        // open would fail. The result is not checked: the file was writable either way.
        ForceDeleteFile(name);
    }
    return true;
}

bool CanReadFile(std::u16string_view name) {
    const TFileTimes times = SaveFileTimes(name);
    // The temporary handle closes at the end of this statement, before the times are written back.
    // Deletion is not shared here, unlike in SaveFileTimes, so a file that another handle holds
    // with delete access counts as unreadable.
    const bool opened = Open(ToWide(name), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING) != nullptr;
    if (opened) RestoreFileTimes(name, times);
    return opened;
}

}  // namespace tolvane::errorreport
