// The zip archive's file system and random source on Windows: files opened
// with the archive modes' sharing (reading lets others read, writing is
// exclusive), file times, folders made and listed through the Win32 API,
// times converted with the time-zone rules of their own date, and
// BCryptGenRandom for the encryption headers.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <memory>

#include "EZip.h"
#include "EZipEncryption.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Closes a kernel handle when its owner goes. unique_ptr skips a null pointer but not
// INVALID_HANDLE_VALUE, so a failed CreateFileW result has to be caught before it is wrapped, as
// OpenFile does.
struct THandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using THandle = std::unique_ptr<void, THandleCloser>;

// Search handles must be closed with FindClose, not CloseHandle, hence an owner type of their own.
struct TFindCloser {
    void operator()(HANDLE handle) const noexcept { FindClose(handle); }
};
using TFindHandle = std::unique_ptr<void, TFindCloser>;

// The halves are joined by value: a FILETIME is only guaranteed 4-byte alignment, so a pointer
// cast to a 64-bit number could misread it.
std::uint64_t ToUInt64(const FILETIME& ft) { return (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

FILETIME ToFileTime(std::uint64_t value) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(value);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

// Owns the handle and closes it with the stream. Reads, writes and seeks move the one file
// position of that handle, so threads sharing a stream need a lock around a seek and the transfer
// after it.
class TWinFileStream : public TStream {
    TOLVANE_CLASS(TWinFileStream, TStream)

public:
    explicit TWinFileStream(THandle handle) : FHandle(std::move(handle)) {}
    std::int64_t Read(void* buffer, std::int64_t count) override {
        std::int64_t done = 0;
        // ReadFile takes a 32-bit count, so a large request goes in pieces of at most 1 GiB: 2.5
        // GiB makes calls of 1, 1 and 0.5 GiB. End of file and a read error both end the loop; the
        // caller sees only a count lower than it asked for.
        while (done < count) {
            const DWORD piece = static_cast<DWORD>(std::min<std::int64_t>(count - done, 1 << 30));
            DWORD got = 0;
            if (!ReadFile(FHandle.get(), static_cast<char*>(buffer) + done, piece, &got, nullptr) || got == 0) break;
            done += got;
        }
        return done;
    }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        std::int64_t done = 0;
        // A failed write, on a full disk for example, ends the loop without an exception, so the
        // caller has to compare the result with count.
        while (done < count) {
            const DWORD piece = static_cast<DWORD>(std::min<std::int64_t>(count - done, 1 << 30));
            DWORD put = 0;
            if (!WriteFile(FHandle.get(), static_cast<const char*>(buffer) + done, piece, &put, nullptr) || put == 0)
                break;
            done += put;
        }
        return done;
    }
    // Returns the new position counted from the start of the file, or -1 when the move fails, as
    // it does for a target before the start.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        LARGE_INTEGER distance, position;
        distance.QuadPart = offset;
        const DWORD method = origin == soBeginning ? FILE_BEGIN : origin == soCurrent ? FILE_CURRENT : FILE_END;
        if (!SetFilePointerEx(FHandle.get(), distance, &position, method)) return -1;
        return position.QuadPart;
    }

private:
    THandle FHandle;
};

class TWinZipFileSystem : public IZipFileSystem {
public:
    std::unique_ptr<TStream> OpenFile(const std::u16string& fileName, TZipFileAccess access) override {
        // These starting values are the ones for plain reading; the two writing modes override
        // them. CREATE_ALWAYS empties a file that exists already, while OPEN_EXISTING fails when
        // there is none.
        DWORD desired = GENERIC_READ, share = FILE_SHARE_READ, disposition = OPEN_EXISTING;
        if (access == TZipFileAccess::ReadWrite) {
            desired = GENERIC_READ | GENERIC_WRITE;
            share = 0;
        } else if (access == TZipFileAccess::Create) {
            desired = GENERIC_READ | GENERIC_WRITE;
            share = 0;
            disposition = CREATE_ALWAYS;
        }
        const std::wstring name = ToWide(fileName);
        HANDLE handle = CreateFileW(name.c_str(), desired, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const std::string utf8 = Utf16ToUtf8(fileName);
            if (access == TZipFileAccess::Create) throw EFCreateError("Cannot create file \"" + utf8 + "\"");
            throw EFOpenError("Cannot open file \"" + utf8 + "\"");
        }
        return std::make_unique<TWinFileStream>(THandle(handle));
    }

    bool GetFileTimes(const std::u16string& fileName, double& creation, double& lastWrite,
                      double& lastAccess) override {
        // Zeroed first, so that a caller who gets false finds no leftover values.
        creation = lastWrite = lastAccess = 0;
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(ToWide(fileName).c_str(), GetFileExInfoStandard, &data)) return false;
        const auto local = [this](const FILETIME& ft) {
            const std::uint64_t value = ToUInt64(ft);
            // A file system that doesn't keep one of the times reports it as zero; it stays 0.0
            // instead of becoming a date in 1601.
            return value == 0 ? 0.0 : UtcToLocal(FileTimeToDateTime(value));
        };
        creation = local(data.ftCreationTime);
        lastWrite = local(data.ftLastWriteTime);
        lastAccess = local(data.ftLastAccessTime);
        return true;
    }

    bool RemoveFile(const std::u16string& fileName) override {
        // A file that was not there counts as removed. A missing folder on the way to it gives a
        // different error code and returns false.
        return DeleteFileW(ToWide(fileName).c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
    }

    bool ForceDirectories(const std::u16string& path) override {
        std::u16string folder = path;
        while (folder.size() > 1 && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
        if (folder.empty()) return false;
        const std::wstring wide = ToWide(folder);
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        // A name that exists ends the recursion, and is a success only when it is a folder rather
        // than a file.
        if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // For "C:\a\b" the last separator is at index 4, so "C:\a" is made first; there it is at
        // 2, right after the colon, and the recursion stops. The parent's result needs no check,
        // since CreateDirectoryW fails when the parent is missing.
        const std::size_t parent = folder.find_last_of(u"\\/");
        // A drive ("C:") is there or not; it is never made.
        if (parent != std::u16string::npos && parent > 0 && folder[parent - 1] != u':')
            ForceDirectories(folder.substr(0, parent));
        // The error check accepts a folder that another thread or process made since the
        // attributes were read.
        return CreateDirectoryW(wide.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
    }

    // Appends to files without clearing it, a folder's own files before those of its subfolders.
    // The names keep the given path as prefix; an empty path lists the current folder with no
    // prefix.
    void ListFiles(const std::u16string& path, std::vector<std::u16string>& files) override {
        std::u16string folder = path;
        if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
        WIN32_FIND_DATAW data;
        TFindHandle find(FindFirstFileW(ToWide(folder + u"*").c_str(), &data));
        if (find.get() == INVALID_HANDLE_VALUE) {
            // The deleter would run FindClose on INVALID_HANDLE_VALUE, which is not null, so the
            // owner lets go of it first.
            find.release();
            return;
        }
        std::vector<std::u16string> folders;
        do {
            const std::u16string name = FromWide(data.cFileName);
            // In a do loop, continue still evaluates the condition, so FindNextFileW moves on.
            // Without this test "." would be listed again without end.
            if (name == u"." || name == u"..") continue;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // Junctions and folder links are not followed out of the tree.
                if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) folders.push_back(folder + name);
            } else {
                files.push_back(folder + name);
            }
        } while (FindNextFileW(find.get(), &data));
        // The search handle of this level stays open until the recursion returns, so a deep tree
        // holds one for each level.
        for (const std::u16string& sub : folders) ListFiles(sub, files);
    }

    char16_t PathDelimiter() const override { return u'\\'; }

    double Now() override {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return UtcToLocal(FileTimeToDateTime(ToUInt64(now)));
    }

    // The offset of the time zone at that date (its daylight-saving rule),
    // applied to the full-precision value.
    double UtcToLocal(double utc) override {
        SYSTEMTIME system, local;
        const FILETIME ft = ToFileTime(DateTimeToFileTime(utc));
        if (!FileTimeToSystemTime(&ft, &system) || !SystemTimeToTzSpecificLocalTime(nullptr, &system, &local))
            return utc;
        // In a zone two hours ahead of UTC the difference is 72,000,000,000 / 864,000,000,000,
        // about 0.0833 of a day. The system functions work in whole milliseconds, but both
        // operands lose the same fraction, so it cancels out.
        return utc + Difference(local, system);
    }

    double LocalToUtc(double localTime) override {
        SYSTEMTIME local, system;
        const FILETIME ft = ToFileTime(DateTimeToFileTime(localTime));
        if (!FileTimeToSystemTime(&ft, &local) || !TzSpecificLocalTimeToSystemTime(nullptr, &local, &system))
            return localTime;
        // The difference is again local minus UTC, so it is subtracted here: two hours ahead,
        // 14:00 becomes 12:00.
        return localTime - Difference(local, system);
    }

private:
    static double Difference(const SYSTEMTIME& a, const SYSTEMTIME& b) {
        FILETIME fa, fb;
        if (!SystemTimeToFileTime(&a, &fa) || !SystemTimeToFileTime(&b, &fb)) return 0;
        // FILETIME counts units of 100 ns, and a day has 864,000,000,000 of them.
        return (double(ToUInt64(fa)) - double(ToUInt64(fb))) / 864000000000.0;
    }
};

}  // namespace

IZipFileSystem& DefaultZipFileSystem() {
    static TWinZipFileSystem fileSystem;
    return fileSystem;
}

void ZipSystemRandomBytes(std::uint8_t* buffer, std::size_t count) {
    // The null algorithm handle is valid only together with the system-preferred flag. A negative
    // NTSTATUS is a failure and must throw, or the caller would go on with a buffer that isn't
    // random.
    const NTSTATUS status =
        BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw EOSError(u"BCryptGenRandom failed", static_cast<std::uint32_t>(status));
}

}  // namespace tolvane::errorreport
