// The zip archive's file system and random source outside Windows (the
// native build that runs the tests): the C++ library's files and folders,
// the C library's time zone, getrandom. Files are not locked against others.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "EZip.h"
#include "EZipEncryption.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Day number of 1970-01-01 in date-time values, which count days from 1899-12-30.
constexpr double kUnixEpochDays = 25569;

// Owns the C file handle and closes it on destruction; copying is deleted because two owners would
// close it twice.
class TStdFileStream : public TStream {
    TOLVANE_CLASS(TStdFileStream, TStream)

public:
    explicit TStdFileStream(std::FILE* file) : FFile(file) {}
    ~TStdFileStream() override { std::fclose(FFile); }
    TStdFileStream(const TStdFileStream&) = delete;
    TStdFileStream& operator=(const TStdFileStream&) = delete;
    std::int64_t Read(void* buffer, std::int64_t count) override {
        // A negative count would turn into a huge size_t, so it is answered with 0. A result below
        // count means end of file or an error.
        return count <= 0 ? 0 : std::int64_t(std::fread(buffer, 1, std::size_t(count), FFile));
    }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        // On a file opened for both directions, the C library requires a seek or flush between
        // reading and writing.
        return count <= 0 ? 0 : std::int64_t(std::fwrite(buffer, 1, std::size_t(count), FFile));
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        fseeko(FFile, offset, origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END);
        // fseeko reports only success or failure, so the resulting position is asked for
        // separately.
        return ftello(FFile);
    }

private:
    std::FILE* FFile;
};

// The local time's offset from UTC in days at a moment (seconds since 1970).
double LocalOffsetDays(std::time_t moment) {
    // The offset is the one in force at that moment, daylight saving included: two hours east of
    // UTC gives 7200 / 86400, about 0.0833. A moment that cannot be converted counts as UTC.
    std::tm local{};
    if (!localtime_r(&moment, &local)) return 0;
    return double(local.tm_gmtoff) / 86400.0;
}

// For example, 129600 seconds are 1.5 days and give 25570.5, noon on 1970-01-02.
double TimespecToUtc(const statx_timestamp& t) {
    return kUnixEpochDays + (double(t.tv_sec) + t.tv_nsec / 1e9) / 86400.0;
}

class TStdZipFileSystem : public IZipFileSystem {
public:
    std::unique_ptr<TStream> OpenFile(const std::u16string& fileName, TZipFileAccess access) override {
        const std::string name = Utf16ToUtf8(fileName);
        // Read and ReadWrite need an existing file and keep its contents; Create makes the file or
        // empties an existing one.
        const char* mode = access == TZipFileAccess::Read ? "rb" : access == TZipFileAccess::ReadWrite ? "r+b" : "w+b";
        std::FILE* file = std::fopen(name.c_str(), mode);
        if (!file) {
            if (access == TZipFileAccess::Create) throw EFCreateError("Cannot create file \"" + name + "\"");
            throw EFOpenError("Cannot open file \"" + name + "\"");
        }
        // From here on the stream is responsible for closing the handle.
        return std::make_unique<TStdFileStream>(file);
    }

    bool GetFileTimes(const std::u16string& fileName, double& creation, double& lastWrite,
                      double& lastAccess) override {
        struct statx st {};
        if (statx(AT_FDCWD, Utf16ToUtf8(fileName).c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
            creation = lastWrite = lastAccess = 0;
            return false;
        }
        // Not every file system records a birth time; the returned mask tells whether the field
        // was filled, and 0 stands for unknown.
        creation = (st.stx_mask & STATX_BTIME) ? UtcToLocal(TimespecToUtc(st.stx_btime)) : 0;
        lastWrite = UtcToLocal(TimespecToUtc(st.stx_mtime));
        lastAccess = UtcToLocal(TimespecToUtc(st.stx_atime));
        return true;
    }

    // The result tells whether the name is free afterwards, so a file that never existed counts as
    // removed.
    bool RemoveFile(const std::u16string& fileName) override {
        std::error_code error;
        std::filesystem::remove(std::filesystem::path(fileName), error);
        return !std::filesystem::exists(std::filesystem::path(fileName), error);
    }

    bool ForceDirectories(const std::u16string& path) override {
        std::error_code error;
        const std::filesystem::path p(path);
        std::filesystem::create_directories(p, error);
        // create_directories returns false for a folder that already exists, so the outcome is
        // tested instead of its result.
        return std::filesystem::is_directory(p, error);
    }

    void ListFiles(const std::u16string& path, std::vector<std::u16string>& files) override {
        std::vector<std::u16string> found;
        // Only regular files are collected, so empty folders leave no trace. This iterator
        // overload throws when the folder cannot be read.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(path)))
            if (entry.is_regular_file()) found.push_back(entry.path().u16string());
        // Directory order is unspecified; sorting makes the list repeatable. Only the new names
        // are sorted, and entries already in the caller's list stay in front.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }

    char16_t PathDelimiter() const override { return u'/'; }

    double Now() override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const double seconds = std::chrono::duration<double>(since).count();
        return UtcToLocal(kUnixEpochDays + seconds / 86400.0);
    }

    double UtcToLocal(double utc) override {
        // The cast drops fractions of a second for the offset lookup only; the returned value
        // keeps them.
        return utc + LocalOffsetDays(static_cast<std::time_t>((utc - kUnixEpochDays) * 86400.0));
    }

    double LocalToUtc(double local) override {
        return local - LocalOffsetDays(static_cast<std::time_t>((local - kUnixEpochDays) * 86400.0));
    }
};

}  // namespace

IZipFileSystem& DefaultZipFileSystem() {
    // Built on the first call, which the language makes thread-safe, and shared by all callers;
    // the class holds no state of its own.
    static TStdZipFileSystem fileSystem;
    return fileSystem;
}

void ZipSystemRandomBytes(std::uint8_t* buffer, std::size_t count) {
    while (count > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until the buffer is full. Any other error throws, so a normal return means every
        // byte was filled.
        const ssize_t got = getrandom(buffer, count, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw EOSError(u"getrandom failed", static_cast<std::uint32_t>(errno));
        }
        buffer += got;
        count -= std::size_t(got);
    }
}

}  // namespace tolvane::errorreport
