/*
 * Backs the option-file interface with Win32 calls, each of which opens, uses and releases what it
 * needs, so that no state passes from one call to the next. Whole-file reads and writes throw when
 * the open or the transfer fails. Time stamps cross the interface as 64-bit numbers and are turned
 * back into FILETIME on the way out. Nothing goes through this class until its one instance is
 * handed to SetOptionFiles.
 */
#include "EClassesOptionFilesWin.h"

#include <windows.h>

#include <memory>

#include "EConfigWin.h"
#include "ELowLevelFiles.h"
#include "Streams.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// A file handle, closed at the end of its scope.
struct THandleCloser {
    void operator()(HANDLE h) const noexcept {
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so unique_ptr still calls
        // this deleter after a failed open.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using THandle = std::unique_ptr<void, THandleCloser>;

std::uint64_t ToNumber(const FILETIME& t) {
    // The cast comes before the shift, since a 32-bit value cannot be shifted by 32: high 1 and
    // low 2 give 0x100000002.
    return static_cast<std::uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

FILETIME ToFileTime(std::uint64_t v) {
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

}  // namespace

bool TWin32OptionFiles::FileExists(std::u16string_view name) {
    const DWORD attributes = GetFileAttributesW(ToWide(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string TWin32OptionFiles::ReadFile(std::u16string_view name) {
    // Others may read the file meanwhile, not write it.
    THandle file(CreateFileW(ToWide(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) throw EFOpenError(u"Cannot open file \"" + std::u16string(name) + u"\"");
    LARGE_INTEGER size{};
    // The limit keeps the size within the DWORD that the single read below takes.
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7FFFFFFF)
        throw EFOpenError(u"Cannot open file \"" + std::u16string(name) + u"\"");
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    // A short read counts as a failure, so a caller never gets a text padded with zeros.
    if (!bytes.empty() && (!::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
                           read != bytes.size()))
        throw EReadError("Stream read error");
    return bytes;
}

void TWin32OptionFiles::WriteFile(std::u16string_view name, std::string_view bytes) {
    THandle file(CreateFileW(ToWide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        throw EFCreateError(u"Cannot create file \"" + std::u16string(name) + u"\"");
    DWORD written = 0;
    // CREATE_ALWAYS has already emptied an existing file, so empty bytes need no write.
    if (!bytes.empty() && (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
                           written != bytes.size()))
        throw EWriteError("Stream write error");
}

void TWin32OptionFiles::RemoveFile(std::u16string_view name) { ::DeleteFileW(ToWide(name).c_str()); }

TOptionFileTimes TWin32OptionFiles::GetTimes(std::u16string_view name) {
    const TFileTimes times = SaveFileTimes(name);
    return TOptionFileTimes{ToNumber(times.CreationTime), ToNumber(times.LastAccessTime),
                            ToNumber(times.LastWriteTime), times.Success};
}

void TWin32OptionFiles::SetTimes(std::u16string_view name, const TOptionFileTimes& times) {
    TFileTimes t;
    t.CreationTime = ToFileTime(times.Creation);
    t.LastAccessTime = ToFileTime(times.LastAccess);
    t.LastWriteTime = ToFileTime(times.LastWrite);
    // The flag travels with the stamps, so RestoreFileTimes is told whether they were read.
    t.Success = times.Success;
    RestoreFileTimes(name, t);
}

std::vector<std::u16string> TWin32OptionFiles::ReadIniSection(std::u16string_view name,
                                                              std::u16string_view section) {
    std::vector<std::u16string> lines;
    std::wstring buffer(32768, L'\0');
    for (;;) {
        const DWORD n = GetPrivateProfileSectionW(ToWide(section).c_str(), buffer.data(),
                                                  static_cast<DWORD>(buffer.size()), ToWide(name).c_str());
        // A section that does not fit returns the buffer size less 2: 32766 of 32768 doubles the
        // buffer to 65536. At 2^24 characters the loop settles for what it got.
        if (n + 2 < buffer.size() || buffer.size() >= (1u << 24)) {
            buffer.resize(n);
            break;
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
    std::size_t start = 0;
    while (start < buffer.size()) {
        const std::size_t end = buffer.find(L'\0', start);
        const std::size_t stop = end == std::wstring::npos ? buffer.size() : end;
        // Entries are parted by nulls: "a=1", null, "b=2" yields 0 to 3, then 4 to 7, where the
        // end of the buffer closes the last one. Empty pieces are dropped.
        if (stop > start) lines.push_back(FromWide(std::wstring_view(buffer).substr(start, stop - start)));
        start = stop + 1;
    }
    return lines;
}

void TWin32OptionFiles::WriteIniValue(std::u16string_view name, std::u16string_view section,
                                      std::u16string_view key, std::u16string_view value) {
    CheckIniEntry(section, key, value);
    // Unqualified, the name would find this method, which hides the namespace's function.
    errorreport::WriteIniValue(name, section, key, value);
}

void InstallWin32OptionFiles() {
    // Static, because SetOptionFiles is given a bare address that must outlast this call.
    static TWin32OptionFiles files;
    SetOptionFiles(&files);
}

}  // namespace tolvane::errorreport
