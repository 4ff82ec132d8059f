// TZipFile: the facility's zip reader and writer. The report run packs the
// report, its XML copy, the screenshot and the minidump into one archive
// (".elp") with it, optionally with the traditional encryption of
// EZipEncryption; developers open those packages with any zip tool. Stored
// and deflated entries, UTF-8 or code page 437 names, the Info-ZIP Unicode
// and NTFS time extra fields, data descriptors, comments, single-disk
// archives up to 4 GB. Files and folders are reached through
// IZipFileSystem (Win32 in the Windows builds, the C++ library natively).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EZipRecords.h"
#include "Exception.h"
#include "Streams.h"
#include "TObject.h"

namespace tolvane::errorreport {

TOLVANE_EXCEPTION(EZIPException, Exception);
TOLVANE_EXCEPTION(EZIPInvalidCompression, EZIPException);
TOLVANE_EXCEPTION(EZIPCorruptedFile, EZIPException);
TOLVANE_EXCEPTION(EZIPReadError, EZIPCorruptedFile);
TOLVANE_EXCEPTION(EZIPWriteError, EZIPCorruptedFile);
TOLVANE_EXCEPTION(EZIPInvalidHeaders, EZIPCorruptedFile);
TOLVANE_EXCEPTION(EZIPInvalidPassword, EZIPException);
TOLVANE_EXCEPTION(EZIPEmpty, EZIPException);
TOLVANE_EXCEPTION(EZIPInvalidOp, EZIPException);
TOLVANE_EXCEPTION(EZIPClosed, EZIPException);
TOLVANE_EXCEPTION(EZIPInvalidIndex, EZIPException);

enum TZipMode { zmClosed, zmRead, zmReadWrite, zmWrite };

using TZipHeaderArray = std::vector<PZipHeader>;
using TStringArray = std::vector<std::u16string>;

// How the archive and its companions open files.
enum class TZipFileAccess {
    Read,       // an existing file, others may read it too
    ReadWrite,  // an existing file, exclusively
    Create,     // created or truncated, exclusively
};

// The file system as TZipFile sees it. File names are full paths; times are
// local date-times (days since 1899-12-30).
class IZipFileSystem {
public:
    virtual ~IZipFileSystem() = default;
    // Raises EFOpenError (EFCreateError for Create) when it cannot.
    virtual std::unique_ptr<TStream> OpenFile(const std::u16string& fileName, TZipFileAccess access) = 0;
    // Each time that cannot be read is 0; False when the file is not found.
    virtual bool GetFileTimes(const std::u16string& fileName, double& creation, double& lastWrite,
                              double& lastAccess) = 0;
    // Deletes a file; True when it is gone.
    virtual bool RemoveFile(const std::u16string& fileName) = 0;
    // Creates the folder and its missing parents; True when it exists then.
    virtual bool ForceDirectories(const std::u16string& path) = 0;
    // The full names of the files below Path, in every subfolder.
    virtual void ListFiles(const std::u16string& path, std::vector<std::u16string>& files) = 0;
    virtual char16_t PathDelimiter() const = 0;
    virtual double Now() = 0;
    virtual double UtcToLocal(double utc) = 0;
    virtual double LocalToUtc(double local) = 0;
};

// The operating system's file system of this build (Win32 on Windows).
IZipFileSystem& DefaultZipFileSystem();

// Method 0: hands everything to the inner stream unchanged.
class TStoredStream : public TStream {
    TOLVANE_CLASS(TStoredStream, TStream)

public:
    explicit TStoredStream(TStream& stream) : FStream(stream) {}
    std::int64_t Read(void* buffer, std::int64_t count) override { return FStream.Read(buffer, count); }
    std::int64_t Write(const void* buffer, std::int64_t count) override { return FStream.Write(buffer, count); }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return FStream.Seek(offset, origin); }

private:
    TStream& FStream;
};

class TZipFile {
public:
    TZipFile();
    explicit TZipFile(IZipFileSystem& fileSystem);
    ~TZipFile();
    TZipFile(const TZipFile&) = delete;
    TZipFile& operator=(const TZipFile&) = delete;

    void Open(const std::u16string& zipFileName, TZipMode openMode);
    // The stream stays the caller's; the archive starts at its position.
    void Open(TStream& zipFileStream, TZipMode openMode);
    void Close();

    // The core writer: Data from its position to its end becomes one entry.
    // Without CentralHeader the local header serves as the central one.
    void Add(TStream& data, TZipHeader localHeader, PZipHeader centralHeader = nullptr);
    // Archive name: default the file's name without its folder.
    void Add(const std::u16string& fileName, std::u16string archiveFileName = {}, std::uint16_t compression = 8);
    void Add(const std::string& data, const std::u16string& archiveFileName, std::uint16_t compression = 8);
    void Add(TStream& data, const std::u16string& archiveFileName, std::uint16_t compression = 8);

    void SetFileComment(std::int32_t index, const std::u16string& comment);
    std::int32_t IndexOf(const std::u16string& fileName) const;

    // A stream of the entry's uncompressed bytes (the caller owns it) and
    // its local header. Every read path gives an entry's exact bytes or
    // refuses it: the central directory's CRC-32 and sizes count, and the
    // local header and data descriptor must agree with them (the local
    // header gets them); the stream ends at the entry's size, and the read
    // that reaches it checks the CRC-32 and that the stored data ends there
    // (EZIPCorruptedFile). An entry whose local header is ZIP64 (Info-ZIP's
    // zip streaming standard input) is read; one whose central record needs
    // ZIP64 is refused (EZIPException), and so is a ZIP64 archive on Open.
    void Read(std::int32_t index, std::unique_ptr<TStream>& stream, TZipHeader& localHeader);
    void Read(const std::u16string& fileName, std::unique_ptr<TStream>& stream, TZipHeader& localHeader);
    void Read(std::int32_t index, std::string& bytes);
    void Read(const std::u16string& fileName, std::string& bytes);

    void Extract(std::int32_t index, const std::u16string& path, bool createSubdirs = true);
    void Extract(const std::u16string& fileName, const std::u16string& path, bool createSubdirs = true);
    void ExtractAll(const std::u16string& path);

    static bool IsValid(const std::u16string& zipFileName, IZipFileSystem& fileSystem = DefaultZipFileSystem());
    // Extracts every entry below Path; returns the archive comment.
    static std::u16string ExtractZipFile(const std::u16string& zipFileName, const std::u16string& path,
                                         const std::u16string& password = {},
                                         IZipFileSystem& fileSystem = DefaultZipFileSystem());
    // Packs every file below Path, named by its path relative to Path.
    static void ZipDirectoryContents(const std::u16string& zipFileName, const std::u16string& path,
                                     std::uint16_t compression = 8, const std::u16string& password = {},
                                     IZipFileSystem& fileSystem = DefaultZipFileSystem());

    const std::u16string& Password() const noexcept { return FPassword; }
    void SetPassword(std::u16string password) { FPassword = std::move(password); }
    // Overwrites the password where it is kept; it is empty afterwards.
    void WipePassword() noexcept;
    TZipMode Mode() const noexcept { return FMode; }
    std::int32_t FileCount() const;
    TStringArray FileNames() const;
    TZipHeaderArray FileInfos() const;
    std::u16string Comment() const;
    void SetComment(const std::u16string& comment);
    bool UTF8Support() const noexcept { return FUTF8Support; }
    void SetUTF8Support(bool value);

private:
    void CheckReading() const;
    void CheckWriting() const;
    void CheckIndex(std::int32_t index) const;
    void CheckClosed() const;
    void ReadCentralHeader();
    void WriteCentralHeader();
    void AddNamed(TStream& data, const std::u16string& archiveFileName, std::uint16_t compression, double create,
                  double change, double access);
    void ExtractChecked(std::int32_t index, const std::u16string& path, bool createSubdirs);
    std::u16string CheckedExtractName(std::int32_t index) const;
    static double UtcToLocal(double utc, void* self);
    static double LocalToUtc(double local, void* self);

    IZipFileSystem& FFileSystem;
    TZipMode FMode = zmClosed;
    TStream* FStream = nullptr;
    std::unique_ptr<TStream> FFileStream;
    std::int64_t FStartFileData = 0;
    std::int64_t FEndFileData = 0;
    std::vector<std::unique_ptr<TZipHeader>> FFiles;
    std::string FComment;
    std::u16string FPassword;
    bool FUTF8Support = true;
};

}  // namespace tolvane::errorreport
