#include "EZip.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "EHash.h"
#include "EStrConsts.h"
#include "EZLib.h"
#include "EZipEncryption.h"
#include "Format.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr char16_t kErrorReadingZip[] = u"Error reading zip file";
constexpr char16_t kStreamReadError[] = u"Stream read error";
constexpr char16_t kOpenForReading[] = u"File must be open for reading";
constexpr char16_t kOpenForWriting[] = u"File must be open for writing";
constexpr char16_t kInvalidCentralSignature[] = u"Invalid Zip Central Header signature";
constexpr char16_t kInvalidLocalSignature[] = u"Invalid Zip Local Header signature";
constexpr char16_t kInvalidPassword[] = u"ZIP: Invalid Password";
constexpr char16_t kMustBeEmpty[] = u"Zip file must be empty";
constexpr char16_t kInvalidArgument[] = u"Invalid argument";
constexpr char16_t kMustBeOpen[] = u"File must be open";
constexpr char16_t kFileNotFound[] = u"The specified file was not found";
constexpr char16_t kMethodNotRegistered[] = u"Support for compression method not registered: %s";
constexpr char16_t kUnsupportedCipher[] = u"Zip file entry \"%s\" is enciphered with %s, which is not supported";
constexpr char16_t kUnsafeName[] = u"Unsafe file name in zip file: \"%s\"";
constexpr char16_t kCrcMismatch[] = u"CRC error in zip file entry \"%s\"";
constexpr char16_t kLocalMismatch[] =
    u"The local header of zip file entry \"%s\" does not match the central directory";
constexpr char16_t kDescriptorMismatch[] =
    u"The data descriptor of zip file entry \"%s\" does not match the central directory";
constexpr char16_t kSizeMismatch[] = u"The data of zip file entry \"%s\" does not match its sizes";
constexpr char16_t kZip64Entry[] = u"Zip file entry \"%s\" needs ZIP64, which is not supported";
constexpr char16_t kZip64Archive[] = u"ZIP64 archives are not supported";

// The end record is searched for in this many bytes at the end: the record
// and the longest comment.
constexpr std::int64_t kEndSearchWindow = 65535 + 22;
constexpr std::size_t kMaxComment = 65535;
constexpr std::int64_t kCrcBlock = 16385;
constexpr std::int64_t kCopyBlock = 65536;
constexpr std::int64_t kMaxDeflateRatio = 1032;
// Whole entries are read in pieces of this size (see Read into bytes).
constexpr std::int64_t kReadPiece = 262144;
constexpr std::uint32_t kMax32 = UINT32_MAX;
// The ZIP64 extra field and the records of a ZIP64 archive's end.
constexpr std::uint16_t kZipExtraZip64 = 0x0001;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::int64_t kEncryptionHeaderSize = 12;

std::uint16_t Checked16(std::size_t value) {
    if (value > 0xFFFF) throw ERangeError();
    return static_cast<std::uint16_t>(value);
}

std::uint32_t Checked32(std::int64_t value) {
    if (value < 0 || value > std::int64_t(kMax32)) throw ERangeError();
    return static_cast<std::uint32_t>(value);
}

bool IsDelimiter(char16_t c) { return c == u'/' || c == u'\\'; }

std::string ReadBytes(TStream& stream, std::size_t count) {
    std::string out(count, '\0');
    stream.ReadBuffer(out.data(), std::int64_t(count));
    return out;
}

// One entry's stored bytes inside the archive stream: reads end at the
// entry's end, wherever the archive stream was moved in between.
class TZipWindowStream : public TStream {
    TOLVANE_CLASS(TZipWindowStream, TStream)

public:
    TZipWindowStream(TStream& stream, std::int64_t start, std::int64_t size)
        : FStream(stream), FMemory(dynamic_cast<const TMemoryStream*>(&stream)), FStart(start), FSize(size) {}
    // The window's bytes from its position on, as far as the archive holds
    // them, when the archive is a memory stream (empty otherwise): the
    // inflater reads them there instead of copying them out first.
    std::string_view InPlace() const {
        if (!FMemory) return {};
        const std::string& bytes = FMemory->Bytes();
        const std::int64_t at = FStart + FPosition;
        const std::int64_t end = std::min<std::int64_t>(FStart + FSize, std::int64_t(bytes.size()));
        if (at < 0 || at >= end) return {};
        return std::string_view(bytes.data() + at, std::size_t(end - at));
    }
    std::int64_t Read(void* buffer, std::int64_t count) override {
        const std::int64_t n = std::min(count, FSize - FPosition);
        if (n <= 0) return 0;
        if (FStream.Position() != FStart + FPosition) FStream.Seek(FStart + FPosition, soBeginning);
        const std::int64_t got = FStream.Read(buffer, n);
        if (got > 0) FPosition += got;
        return got;
    }
    std::int64_t Write(const void*, std::int64_t) override { throw EZIPWriteError(kOpenForWriting); }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        const std::int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FSize;
        FPosition = std::clamp<std::int64_t>(base + offset, 0, FSize);
        return FPosition;
    }

private:
    TStream& FStream;
    const TMemoryStream* FMemory;
    std::int64_t FStart;
    std::int64_t FSize;
    std::int64_t FPosition = 0;
};

// Where an entry's data lies and what it must be: the central directory's
// CRC and sizes, checked against the local header and data descriptor.
struct TEntryData {
    std::u16string Name;
    std::int64_t Start = 0;  // stream position of the stored bytes
    std::uint32_t Crc = 0;
    std::int64_t CompressedSize = 0;  // with the encryption header
    std::int64_t UncompressedSize = 0;
    std::uint16_t Method = 0;
    bool Encrypted = false;
    std::vector<std::uint32_t> CheckValues;  // of the encryption header, in the order they are tried
    std::string Password;
};

// The stream Read hands out: the entry's stored bytes (a window on the
// archive stream) through its decipherer and decompressor, all owned here
// and released with it. It gives exactly the entry's uncompressed size and
// reads in order from the start: a seek reads up to its target (one back
// starts again from the first byte). The read that completes the entry
// checks its CRC-32 and that its stored data ends there, and raises
// EZIPCorruptedFile when not; data that ends before the size raises too.
// So no damaged or short data passes for the entry.
class TZipEntryStream : public TStream {
    TOLVANE_CLASS(TZipEntryStream, TStream)

public:
    TZipEntryStream(TStream& archive, TEntryData data) : FArchive(archive), FData(std::move(data)) {
        Open();
        if (FData.UncompressedSize == 0) Verify();
    }

    std::int64_t Read(void* buffer, std::int64_t count) override {
        const std::int64_t n = std::min(count, FData.UncompressedSize - FPosition);
        if (n <= 0) return 0;
        auto* at = static_cast<char*>(buffer);
        for (std::int64_t got = 0; got < n;) {
            const std::int64_t piece = FTop->Read(at + got, n - got);
            if (piece <= 0) throw EZIPCorruptedFile(Format(kSizeMismatch, FData.Name));
            got += piece;
        }
        FCrc = ContinueCRC32(FCrc, buffer, std::size_t(n));
        FPosition += n;
        if (FPosition == FData.UncompressedSize) Verify();
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { throw EZIPReadError(kOpenForReading); }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        const std::int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FData.UncompressedSize;
        const std::int64_t target = std::clamp<std::int64_t>(base + offset, 0, FData.UncompressedSize);
        if (target < FPosition) Open();
        std::vector<char> scratch(static_cast<std::size_t>(std::min(target - FPosition, kCopyBlock)));
        while (FPosition < target) Read(scratch.data(), std::min<std::int64_t>(target - FPosition, kCopyBlock));
        return FPosition;
    }

private:
    // The layers from the entry's first stored byte.
    void Open() {
        FDecompression.reset();
        FDecryption.reset();
        FWindow = std::make_unique<TZipWindowStream>(FArchive, FData.Start, FData.CompressedSize);
        TStream* source = FWindow.get();
        if (FData.Encrypted) {
            bool valid = false;
            for (const std::uint32_t check : FData.CheckValues) {
                FDecryption = std::make_unique<TZipBasicDecryptionStream>(*source, check, FData.Password);
                if ((valid = FDecryption->IsValid())) break;
            }
            if (!valid) throw EZIPInvalidPassword(TranslatedText(kInvalidPassword));
            source = FDecryption.get();
        }
        if (FData.Method == 8 && FData.CompressedSize > (FData.Encrypted ? kEncryptionHeaderSize : 0)) {
            auto inflater = std::make_unique<TZDecompressionStream>(*source, -15);
            if (source == FWindow.get()) inflater->InPlaceSource = [window = FWindow.get()] { return window->InPlace(); };
            FDecompression = std::move(inflater);
        } else {
            FDecompression = std::make_unique<TStoredStream>(*source);
        }
        FTop = FDecompression.get();
        FPosition = 0;
        FCrc = 0;
    }

    // The whole entry has been read: its CRC-32, and no stored byte before
    // or after its end.
    void Verify() {
        if (FCrc != FData.Crc) throw EZIPCorruptedFile(Format(kCrcMismatch, FData.Name));
        char byte;
        if (FTop->Read(&byte, 1) != 0 || FWindow->Position() != FData.CompressedSize)
            throw EZIPCorruptedFile(Format(kSizeMismatch, FData.Name));
    }

    TStream& FArchive;
    TEntryData FData;
    std::unique_ptr<TZipWindowStream> FWindow;
    std::unique_ptr<TZipBasicDecryptionStream> FDecryption;
    std::unique_ptr<TStream> FDecompression;
    TStream* FTop = nullptr;
    std::int64_t FPosition = 0;
    std::uint32_t FCrc = 0;
};

// The sizes of a ZIP64 extra field in a local header (original, then
// compressed); False when there is no such field or it is too short.
bool LocalZip64Sizes(const std::string& extraField, std::uint64_t& uncompressed, std::uint64_t& compressed) {
    const auto* extra = reinterpret_cast<const std::uint8_t*>(extraField.data());
    const std::size_t length = extraField.size();
    for (std::size_t pos = 0; pos + 4 <= length;) {
        const std::uint16_t tag = GetLE16(extra + pos);
        const std::size_t size = GetLE16(extra + pos + 2);
        if (size > length - pos - 4) return false;
        if (tag == kZipExtraZip64) {
            if (size < 16) return false;
            uncompressed = GetLE64(extra + pos + 4);
            compressed = GetLE64(extra + pos + 12);
            return true;
        }
        pos += 4 + size;
    }
    return false;
}

// True when the data descriptor at the stream's position holds CRC and
// sizes: with or without its signature, with 4-byte sizes or (after a
// ZIP64 local header) 8-byte ones.
bool DescriptorMatches(TStream& stream, std::uint32_t crc, std::uint64_t compressed, std::uint64_t uncompressed,
                       bool zip64) {
    std::uint8_t d[24] = {};
    const std::int64_t got = stream.Read(d, sizeof d);
    const int width = zip64 ? 8 : 4;
    for (const int at : {4, 0}) {
        if (at == 4 && GetLE32(d) != kZipDescriptorSignature) continue;
        if (got < at + 4 + 2 * width) continue;
        const std::uint64_t c = zip64 ? GetLE64(d + at + 4) : GetLE32(d + at + 4);
        const std::uint64_t u = zip64 ? GetLE64(d + at + 4 + width) : GetLE32(d + at + 4 + width);
        if (GetLE32(d + at) == crc && c == compressed && u == uncompressed) return true;
    }
    return false;
}

// Copies Count bytes from Source into Dest; a source that ends first raises
// "Stream read error".
void CopyBytes(TStream& source, TStream& dest, std::int64_t count) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min(count, kCopyBlock)));
    for (std::int64_t left = count; left > 0;) {
        const std::int64_t n = std::min(left, kCopyBlock);
        source.ReadBuffer(buffer.data(), n);
        dest.WriteBuffer(buffer.data(), n);
        left -= n;
    }
}

}  // namespace

TZipFile::TZipFile() : TZipFile(DefaultZipFileSystem()) {}

TZipFile::TZipFile(IZipFileSystem& fileSystem) : FFileSystem(fileSystem) {}

TZipFile::~TZipFile() {
    try {
        Close();
    } catch (...) {
        // An archive that cannot be completed here has no one to tell.
    }
}

double TZipFile::UtcToLocal(double utc, void* self) { return static_cast<TZipFile*>(self)->FFileSystem.UtcToLocal(utc); }

double TZipFile::LocalToUtc(double local, void* self) {
    return static_cast<TZipFile*>(self)->FFileSystem.LocalToUtc(local);
}

// ---- state

void TZipFile::CheckReading() const {
    if (FMode != zmRead && FMode != zmReadWrite) throw EZIPReadError(kOpenForReading);
}

void TZipFile::CheckWriting() const {
    if (FMode != zmWrite && FMode != zmReadWrite) throw EZIPWriteError(kOpenForWriting);
}

void TZipFile::CheckIndex(std::int32_t index) const {
    if (index < 0 || std::size_t(index) >= FFiles.size()) throw EZIPInvalidIndex(kFileNotFound);
}

void TZipFile::CheckClosed() const {
    if (FMode == zmClosed) throw EZIPClosed(kMustBeOpen);
}

std::int32_t TZipFile::FileCount() const {
    CheckClosed();
    return static_cast<std::int32_t>(FFiles.size());
}

TStringArray TZipFile::FileNames() const {
    CheckClosed();
    TStringArray names;
    for (const auto& f : FFiles) names.push_back(f->FileName);
    return names;
}

TZipHeaderArray TZipFile::FileInfos() const {
    CheckClosed();
    TZipHeaderArray infos;
    for (const auto& f : FFiles) infos.push_back(f.get());
    return infos;
}

std::u16string TZipFile::Comment() const { return ZipDecodeText(FComment, FUTF8Support); }

void TZipFile::SetComment(const std::u16string& comment) {
    FComment = ZipCutText(ZipEncodeText(comment, FUTF8Support), kMaxComment, FUTF8Support);
}

void TZipFile::WipePassword() noexcept {
    WipeSecret(FPassword);
    FPassword.clear();
}

void TZipFile::SetUTF8Support(bool value) {
    if (value == FUTF8Support) return;
    CheckWriting();
    if (!FFiles.empty()) throw EZIPEmpty(kMustBeEmpty);
    FUTF8Support = value;
}

std::int32_t TZipFile::IndexOf(const std::u16string& fileName) const {
    for (std::size_t i = 0; i < FFiles.size(); ++i)
        if (FFiles[i]->FileName == fileName) return static_cast<std::int32_t>(i);
    return -1;
}

// ---- opening and closing

void TZipFile::Open(const std::u16string& zipFileName, TZipMode openMode) {
    Close();
    if (openMode != zmRead && openMode != zmReadWrite && openMode != zmWrite) throw EZIPInvalidOp(kInvalidArgument);
    const TZipFileAccess access = openMode == zmRead        ? TZipFileAccess::Read
                                  : openMode == zmReadWrite ? TZipFileAccess::ReadWrite
                                                            : TZipFileAccess::Create;
    std::unique_ptr<TStream> file = FFileSystem.OpenFile(zipFileName, access);
    Open(*file, openMode);
    FFileStream = std::move(file);
}

void TZipFile::Open(TStream& zipFileStream, TZipMode openMode) {
    Close();
    if (openMode != zmRead && openMode != zmReadWrite && openMode != zmWrite) throw EZIPInvalidOp(kInvalidArgument);
    if (openMode == zmRead && zipFileStream.Size() == 0) throw EZIPReadError(kStreamReadError);
    FStream = &zipFileStream;
    FStartFileData = zipFileStream.Position();
    FEndFileData = FStartFileData;
    FComment.clear();
    if (openMode == zmRead || openMode == zmReadWrite) {
        try {
            ReadCentralHeader();
        } catch (...) {
            FStream = nullptr;
            FFiles.clear();
            FComment.clear();
            throw;
        }
    }
    FMode = openMode;
}

void TZipFile::Close() {
    struct TReset {
        TZipFile& Zip;
        ~TReset() {
            Zip.FMode = zmClosed;
            Zip.FFiles.clear();
            Zip.FStream = nullptr;
            Zip.FFileStream.reset();
        }
    } reset{*this};
    if (FStream && (FMode == zmReadWrite || FMode == zmWrite)) WriteCentralHeader();
}

// ---- the central directory

void TZipFile::ReadCentralHeader() {
    FFiles.clear();
    const std::int64_t size = FStream->Size();
    const std::int64_t available = size - FStartFileData;
    if (available <= 0) return;

    // The end record: the one nearest to the end whose comment ends exactly
    // at the end of the stream, else the one nearest to the end.
    const std::int64_t windowSize = std::min(available, kEndSearchWindow);
    std::string window(static_cast<std::size_t>(windowSize), '\0');
    FStream->Seek(size - windowSize, soBeginning);
    FStream->ReadBuffer(window.data(), windowSize);
    const auto* w = reinterpret_cast<const std::uint8_t*>(window.data());
    std::int64_t found = -1;
    for (std::int64_t i = windowSize - 22; i >= 0; --i) {
        if (GetLE32(w + i) != kZipEndSignature) continue;
        const std::int64_t commentLength = GetLE16(w + i + 20);
        if (i + 22 + commentLength == windowSize) {
            found = i;
            break;
        }
        if (found < 0) found = i;
    }
    if (found < 0) throw EZIPReadError(kErrorReadingZip);
    const TZipEndRecord end = ReadEndRecordFields(w + found + 4);
    // A ZIP64 archive keeps what does not fit here in records of its own
    // before this one, found through the locator right before it.
    if ((end.DirectoryOffset == kMax32 || end.DirectorySize == kMax32 || end.TotalEntries == 0xFFFF) && found >= 20 &&
        GetLE32(w + found - 20) == kZip64LocatorSignature)
        throw EZIPException(kZip64Archive);
    const std::size_t commentStart = static_cast<std::size_t>(found + 22);
    FComment = window.substr(commentStart, std::min<std::size_t>(end.CommentLength, window.size() - commentStart));

    FEndFileData = FStartFileData + end.DirectoryOffset;
    FStream->Seek(FEndFileData, soBeginning);
    for (unsigned n = 0; n < end.TotalEntries; ++n) {
        std::uint8_t signature[4];
        FStream->ReadBuffer(signature, 4);
        if (GetLE32(signature) != kZipCentralSignature) throw EZIPInvalidHeaders(kInvalidCentralSignature);
        std::uint8_t fields[kZipCentralFieldsSize];
        FStream->ReadBuffer(fields, sizeof fields);
        auto h = std::make_unique<TZipHeader>();
        ReadCentralHeaderFields(fields, *h);
        h->FileNameRAW = ReadBytes(*FStream, h->FileNameLength);
        h->ExtraField = ReadBytes(*FStream, h->ExtraFieldLength);
        h->FileCommentRAW = ReadBytes(*FStream, h->FileCommentLength);
        const bool utf8 = (h->Flag & kZipFlagUTF8) != 0;
        if (!utf8) FUTF8Support = false;
        h->FileName = ZipDecodeText(h->FileNameRAW, utf8);
        h->FileComment = ZipDecodeText(h->FileCommentRAW, utf8);
        CompleteZipHeader(*h, &TZipFile::UtcToLocal, this);
        FFiles.push_back(std::move(h));
    }
}

void TZipFile::WriteCentralHeader() {
    FStream->Seek(FEndFileData, soBeginning);
    const std::uint16_t count = Checked16(FFiles.size());
    for (const auto& f : FFiles) {
        TZipHeader& h = *f;
        h.FileNameLength = Checked16(h.FileNameRAW.size());
        h.ExtraFieldLength = Checked16(h.ExtraField.size());
        h.FileCommentLength = Checked16(h.FileCommentRAW.size());
        std::string record;
        PutLE32(record, kZipCentralSignature);
        record += CentralHeaderFields(h);
        record += h.FileNameRAW;
        record += h.ExtraField;
        record += h.FileCommentRAW;
        FStream->WriteBuffer(record.data(), std::int64_t(record.size()));
    }
    const std::string comment = ZipCutText(FComment, kMaxComment, FUTF8Support);
    TZipEndRecord end;
    end.DiskEntries = end.TotalEntries = count;
    end.DirectorySize = Checked32(FStream->Position() - FEndFileData);
    end.DirectoryOffset = Checked32(FEndFileData - FStartFileData);
    end.CommentLength = static_cast<std::uint16_t>(comment.size());
    std::string record;
    PutLE32(record, kZipEndSignature);
    record += EndRecordFields(end);
    record += comment;
    FStream->WriteBuffer(record.data(), std::int64_t(record.size()));
}

// ---- writing entries

void TZipFile::Add(TStream& data, TZipHeader localHeader, PZipHeader centralHeader) {
    CheckWriting();
    TZipHeader& local = localHeader;
    if (local.CompressionMethod != 0 && local.CompressionMethod != 8)
        throw EZIPInvalidCompression(Format(kMethodNotRegistered, ZipMethodName(local.CompressionMethod)));
    if (local.FileNameRAW.empty()) throw ERangeError();

    const std::uint32_t offset = Checked32(FEndFileData - FStartFileData);
    FStream->Seek(FEndFileData, soBeginning);
    const auto complete = [&](TZipHeader& h) {
        h.LocalHeaderOffset = offset;
        h.MadeByVersion = std::max(h.MadeByVersion, kZipVersion);
        h.RequiredVersion = std::max<std::uint16_t>(h.RequiredVersion, kZipVersion);
        h.HostOS = kZipHostNTFS;
    };
    complete(local);
    if (local.TimeCreate == 0) local.TimeCreate = FFileSystem.Now();
    if (local.TimeChange == 0) local.TimeChange = local.TimeCreate;
    if (local.TimeAccess == 0) local.TimeAccess = local.TimeCreate;
    if (local.ModifiedDateTime == 0) local.ModifiedDateTime = DateTimeToDosDateTime(local.TimeChange);
    if (local.ExtraField.empty()) local.ExtraField = BuildZipExtraFields(local, &TZipFile::LocalToUtc, this);
    local.FileNameLength = Checked16(local.FileNameRAW.size());
    local.ExtraFieldLength = Checked16(local.ExtraField.size());

    TZipHeader separate;
    if (centralHeader) {
        separate = *centralHeader;
        complete(separate);
        separate.TimeCreate = local.TimeCreate;
        separate.TimeChange = local.TimeChange;
        separate.TimeAccess = local.TimeAccess;
        if (separate.ExtraField.empty()) separate.ExtraField = BuildZipExtraFields(separate, &TZipFile::LocalToUtc, this);
    }
    TZipHeader& central = centralHeader ? separate : local;

    // The local header; with a data descriptor to follow it keeps zeros.
    TZipHeader written = local;
    if (local.Flag & kZipFlagDescriptor) written.CRC32 = written.CompressedSize = written.UncompressedSize = 0;
    std::string record;
    PutLE32(record, kZipLocalSignature);
    record += LocalHeaderFields(written);
    record += local.FileNameRAW;
    record += local.ExtraField;
    FStream->WriteBuffer(record.data(), std::int64_t(record.size()));
    const std::int64_t dataStart = FStream->Position();

    // Size and CRC of the data, which is then read again from where it stood.
    const std::int64_t dataPosition = data.Position();
    const std::uint32_t size = Checked32(std::max<std::int64_t>(0, data.Size() - dataPosition));
    std::uint32_t crc = 0;
    {
        std::vector<char> block(static_cast<std::size_t>(kCrcBlock));
        for (std::int64_t left = size; left > 0;) {
            const std::int64_t n = std::min(left, kCrcBlock);
            data.ReadBuffer(block.data(), n);
            crc = ZLibCRC32(crc, block.data(), static_cast<std::uint32_t>(n));
            left -= n;
        }
    }
    data.Seek(dataPosition, soBeginning);

    {
        std::unique_ptr<TZipBasicEncryptionStream> encryption;
        TStream* target = FStream;
        if (local.Flag & kZipFlagEncrypted) {
            std::string passphrase = Utf16ToUtf8(FPassword);
            encryption = std::make_unique<TZipBasicEncryptionStream>(*FStream, crc, passphrase);
            WipeSecret(passphrase);
            target = encryption.get();
        }
        if (local.CompressionMethod == 8) {
            TZCompressionStream compressor(*target, zcDefault, -15);
            CopyBytes(data, compressor, size);
            compressor.Finish();
        } else {
            TStoredStream stored(*target);
            CopyBytes(data, stored, size);
        }
    }

    const std::uint32_t compressedSize = Checked32(FStream->Position() - dataStart);
    for (TZipHeader* h : {&local, &central}) {
        h->CRC32 = crc;
        h->CompressedSize = compressedSize;
        h->UncompressedSize = size;
    }
    if (central.Flag & kZipFlagDescriptor) {
        std::string descriptor;
        PutLE32(descriptor, kZipDescriptorSignature);
        PutLE32(descriptor, crc);
        PutLE32(descriptor, compressedSize);
        PutLE32(descriptor, size);
        FStream->WriteBuffer(descriptor.data(), std::int64_t(descriptor.size()));
    }
    const std::int64_t end = FStream->Position();
    if (!(local.Flag & kZipFlagDescriptor)) {
        FStream->Seek(FStartFileData + offset + 4, soBeginning);
        const std::string fields = LocalHeaderFields(local);
        FStream->WriteBuffer(fields.data(), std::int64_t(fields.size()));
    }
    FEndFileData = end;
    FFiles.push_back(std::make_unique<TZipHeader>(central));
}

void TZipFile::AddNamed(TStream& data, const std::u16string& archiveFileName, std::uint16_t compression,
                        double create, double change, double access) {
    CheckWriting();
    if (compression != 0 && compression != 8)
        throw EZIPInvalidCompression(Format(kMethodNotRegistered, ZipMethodName(compression)));
    TZipHeader h;
    h.Flag = FUTF8Support ? kZipFlagUTF8 : 0;
    // With a password every entry is enciphered, stored ones too: otherwise a
    // stored file would travel readable by anybody in a package its sender
    // thinks protected. No data descriptor (flag 0x0801, not 0x0809): the
    // archive can seek, so the local header gets CRC and sizes afterwards, and
    // with a descriptor readers such as unzip test the password against the
    // time's high byte, while the cipher header carries the CRC's, so they
    // would refuse the right password.
    if (!FPassword.empty()) h.Flag |= kZipFlagEncrypted;
    h.CompressionMethod = compression;
    h.FileName = archiveFileName;
    h.FileNameRAW = ZipEncodeText(archiveFileName, FUTF8Support);
    h.TimeCreate = create;
    h.TimeChange = change;
    h.TimeAccess = access;
    h.ModifiedDateTime = DateTimeToDosDateTime(change);
    Add(data, std::move(h));
}

void TZipFile::Add(const std::u16string& fileName, std::u16string archiveFileName, std::uint16_t compression) {
    CheckWriting();
    if (archiveFileName.empty()) {
        const auto slash = std::find_if(fileName.rbegin(), fileName.rend(), IsDelimiter);
        archiveFileName.assign(slash.base(), fileName.end());
    }
    double create = 0, change = 0, access = 0;
    FFileSystem.GetFileTimes(fileName, create, change, access);
    const double now = FFileSystem.Now();
    std::unique_ptr<TStream> file = FFileSystem.OpenFile(fileName, TZipFileAccess::Read);
    AddNamed(*file, archiveFileName, compression, create != 0 ? create : now, change != 0 ? change : now,
             access != 0 ? access : now);
}

void TZipFile::Add(const std::string& data, const std::u16string& archiveFileName, std::uint16_t compression) {
    TMemoryStream stream(data);
    Add(stream, archiveFileName, compression);
}

void TZipFile::Add(TStream& data, const std::u16string& archiveFileName, std::uint16_t compression) {
    CheckWriting();
    const double now = FFileSystem.Now();
    AddNamed(data, archiveFileName, compression, now, now, now);
}

void TZipFile::SetFileComment(std::int32_t index, const std::u16string& comment) {
    CheckWriting();
    CheckIndex(index);
    TZipHeader& h = *FFiles[std::size_t(index)];
    const std::u16string text = comment.substr(0, kMaxComment);
    h.FileCommentRAW = ZipCutText(ZipEncodeText(text, FUTF8Support), kMaxComment, FUTF8Support);
    h.FileComment = ZipDecodeText(h.FileCommentRAW, FUTF8Support);
    h.FileCommentLength = static_cast<std::uint16_t>(h.FileCommentRAW.size());
}

// ---- reading entries

void TZipFile::Read(std::int32_t index, std::unique_ptr<TStream>& stream, TZipHeader& localHeader) {
    CheckReading();
    CheckIndex(index);
    const TZipHeader& central = *FFiles[std::size_t(index)];
    // The central directory holds the entry's CRC and sizes; 0xFFFFFFFF
    // there stands for values of a ZIP64 extra field.
    if (central.CompressedSize == kMax32 || central.UncompressedSize == kMax32 || central.LocalHeaderOffset == kMax32)
        throw EZIPException(Format(kZip64Entry, central.FileName));
    FStream->Seek(FStartFileData + central.LocalHeaderOffset, soBeginning);
    std::uint8_t signature[4];
    FStream->ReadBuffer(signature, 4);
    if (GetLE32(signature) != kZipLocalSignature) throw EZIPInvalidHeaders(kInvalidLocalSignature);
    std::uint8_t fields[kZipLocalFieldsSize];
    FStream->ReadBuffer(fields, sizeof fields);
    TZipHeader local;
    ReadLocalHeaderFields(fields, local);
    local.FileNameRAW = ReadBytes(*FStream, local.FileNameLength);
    local.ExtraField = ReadBytes(*FStream, local.ExtraFieldLength);
    local.FileName = ZipDecodeText(local.FileNameRAW, (local.Flag & kZipFlagUTF8) != 0);
    CompleteZipHeader(local, &TZipFile::UtcToLocal, this);
    const std::int64_t dataStart = FStream->Position();
    // WinZip's AES names itself as a method of its own; the strong
    // encryption of PKWARE sets a flag. Either is a cipher this reader lacks,
    // whatever compression lies beneath.
    if (central.CompressionMethod == kZipMethodAES)
        throw EZIPInvalidCompression(Format(kUnsupportedCipher, central.FileName, u"AES"));
    if (central.Flag & kZipFlagStrongEncryption)
        throw EZIPInvalidCompression(Format(kUnsupportedCipher, central.FileName, u"strong encryption"));
    if (central.CompressionMethod != 0 && central.CompressionMethod != 8)
        throw EZIPInvalidCompression(Format(kMethodNotRegistered, ZipMethodName(central.CompressionMethod)));

    const auto refuse = [&central](const char16_t* text) { throw EZIPCorruptedFile(Format(text, central.FileName)); };
    if (local.CompressionMethod != central.CompressionMethod ||
        (local.Flag & kZipFlagEncrypted) != (central.Flag & kZipFlagEncrypted))
        refuse(kLocalMismatch);
    // A ZIP64 local header (Info-ZIP's zip writes one for data of unknown
    // size, such as standard input) keeps its sizes in the extra field.
    std::uint64_t localCompressed = local.CompressedSize, localUncompressed = local.UncompressedSize;
    const bool zip64 = local.CompressedSize == kMax32 || local.UncompressedSize == kMax32;
    if (zip64 && !LocalZip64Sizes(local.ExtraField, localUncompressed, localCompressed)) refuse(kLocalMismatch);
    // With a data descriptor the local header may hold zeros for the sizes
    // and anything for the CRC (Info-ZIP's zip puts the check value of the
    // encryption header there); the descriptor after the data must then
    // hold the central values.
    const bool descriptor = (local.Flag & kZipFlagDescriptor) != 0;
    const auto agrees = [descriptor](std::uint64_t localValue, std::uint64_t centralValue) {
        return localValue == centralValue || (descriptor && localValue == 0);
    };
    if ((!descriptor && local.CRC32 != central.CRC32) || !agrees(localCompressed, central.CompressedSize) ||
        !agrees(localUncompressed, central.UncompressedSize))
        refuse(kLocalMismatch);
    if (descriptor) {
        FStream->Seek(dataStart + central.CompressedSize, soBeginning);
        if (!DescriptorMatches(*FStream, central.CRC32, central.CompressedSize, central.UncompressedSize, zip64))
            refuse(kDescriptorMismatch);
    }
    const bool encrypted = (central.Flag & kZipFlagEncrypted) != 0;
    const std::int64_t header = encrypted ? kEncryptionHeaderSize : 0;
    if (central.CompressedSize < header ||
        (central.CompressionMethod == 0 && central.CompressedSize - header != central.UncompressedSize))
        refuse(kSizeMismatch);

    TEntryData data;
    data.Name = central.FileName;
    data.Start = dataStart;
    data.Crc = central.CRC32;
    data.CompressedSize = central.CompressedSize;
    data.UncompressedSize = central.UncompressedSize;
    data.Method = central.CompressionMethod;
    data.Encrypted = encrypted;
    if (encrypted) {
        data.Password = Utf16ToUtf8(FPassword);
        data.CheckValues.push_back(central.CRC32);
        // Writers that stream an entry check it by the high byte of its MS-DOS time instead.
        if (descriptor) data.CheckValues.push_back((local.ModifiedDateTime & 0xFF00) << 16);
    }
    local.CRC32 = central.CRC32;
    local.CompressedSize = central.CompressedSize;
    local.UncompressedSize = central.UncompressedSize;
    stream = std::make_unique<TZipEntryStream>(*FStream, std::move(data));
    localHeader = std::move(local);
}

void TZipFile::Read(const std::u16string& fileName, std::unique_ptr<TStream>& stream, TZipHeader& localHeader) {
    CheckReading();
    const std::int32_t index = IndexOf(fileName);
    if (index < 0) throw EZIPInvalidIndex(kFileNotFound);
    Read(index, stream, localHeader);
}

void TZipFile::Read(std::int32_t index, std::string& bytes) {
    std::unique_ptr<TStream> stream;
    TZipHeader local;
    Read(index, stream, local);
    // The stored size is trusted with memory only as far as the stored
    // bytes can make it (deflate expands at most 1,032 times); beyond that
    // the string grows as the data arrives.
    const std::int64_t stored = std::min<std::int64_t>(local.CompressedSize, FStream->Size());
    const std::int64_t possible =
        (FFiles[std::size_t(index)]->CompressionMethod == 8 ? kMaxDeflateRatio : 1) * stored + kCopyBlock;
    std::string out;
    out.reserve(std::size_t(std::min<std::int64_t>(local.UncompressedSize, possible)));
    // The entry comes out in pieces small enough to stay in the processor's
    // cache, where the stream's CRC check reads them, and each is appended:
    // the string is written once, where a string filled first and read
    // into would be written twice.
    const std::int64_t pieceSize = std::min<std::int64_t>(local.UncompressedSize, kReadPiece);
    const auto piece = std::make_unique_for_overwrite<char[]>(std::size_t(pieceSize));
    for (std::int64_t left = local.UncompressedSize; left > 0;) {
        const std::int64_t n = std::min(left, pieceSize);
        stream->ReadBuffer(piece.get(), n);
        out.append(piece.get(), std::size_t(n));
        left -= n;
    }
    bytes = std::move(out);
}

void TZipFile::Read(const std::u16string& fileName, std::string& bytes) {
    CheckReading();
    const std::int32_t index = IndexOf(fileName);
    if (index < 0) throw EZIPInvalidIndex(kFileNotFound);
    Read(index, bytes);
}

// ---- extracting

// The entry's name as a path below the target folder, with this system's
// delimiter; a folder entry ends with it. Names that could leave the folder
// or name a device are refused.
std::u16string TZipFile::CheckedExtractName(std::int32_t index) const {
    CheckIndex(index);
    const std::u16string& name = FFiles[std::size_t(index)]->FileName;
    const auto refuse = [&name] { throw EZIPCorruptedFile(Format(kUnsafeName, name)); };
    if (!name.empty() && IsDelimiter(name.front())) refuse();
    std::u16string path;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t stop = start;
        while (stop < name.size() && !IsDelimiter(name[stop])) ++stop;
        const std::u16string_view part(name.data() + start, stop - start);
        for (const char16_t c : part)
            if (c < 0x20 || c == u':' || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*')
                refuse();
        // Windows drops trailing dots and blanks: ".." and ". ." are the parent.
        const std::size_t kept = part.find_last_not_of(u". ");
        if (kept == std::u16string_view::npos && !part.empty() && part != u".") refuse();
        // Device names, with or without an extension.
        std::u16string base(part.substr(0, std::min(part.find(u'.'), part.size())));
        while (!base.empty() && base.back() == u' ') base.pop_back();
        for (char16_t& c : base)
            if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        static constexpr std::u16string_view kDevices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
        for (const auto device : kDevices)
            if (base == device) refuse();
        if (base.size() == 4 && (base.starts_with(u"COM") || base.starts_with(u"LPT")) &&
            ((base[3] >= u'0' && base[3] <= u'9') || base[3] == 0xB9 || base[3] == 0xB2 || base[3] == 0xB3))
            refuse();
        if (!part.empty() && part != u".") {
            if (!path.empty() && path.back() != FFileSystem.PathDelimiter()) path += FFileSystem.PathDelimiter();
            path += part;
        }
        if (stop < name.size() && stop + 1 == name.size() && !path.empty()) path += FFileSystem.PathDelimiter();
        start = stop + 1;
    }
    return path;
}

void TZipFile::ExtractChecked(std::int32_t index, const std::u16string& path, bool createSubdirs) {
    const char16_t delimiter = FFileSystem.PathDelimiter();
    std::u16string relative = CheckedExtractName(index);
    if (relative.empty()) return;
    std::u16string target = path;
    if (!target.empty() && !IsDelimiter(target.back())) target += delimiter;
    if (createSubdirs) {
        target += relative;
        const std::size_t folderEnd = target.find_last_of(delimiter);
        if (folderEnd != std::u16string::npos && folderEnd > 0) FFileSystem.ForceDirectories(target.substr(0, folderEnd));
    } else {
        const std::size_t last = relative.find_last_of(delimiter);
        target += last == std::u16string::npos ? relative : relative.substr(last + 1);
    }
    if (IsDelimiter(target.back())) return;

    std::unique_ptr<TStream> entry;
    TZipHeader local;
    Read(index, entry, local);
    std::unique_ptr<TStream> file = FFileSystem.OpenFile(target, TZipFileAccess::Create);
    try {
        CopyBytes(*entry, *file, local.UncompressedSize);
    } catch (...) {
        // An entry that does not come out whole and sound leaves no file.
        file.reset();
        FFileSystem.RemoveFile(target);
        throw;
    }
}

void TZipFile::Extract(std::int32_t index, const std::u16string& path, bool createSubdirs) {
    CheckReading();
    ExtractChecked(index, path, createSubdirs);
}

void TZipFile::Extract(const std::u16string& fileName, const std::u16string& path, bool createSubdirs) {
    CheckReading();
    const std::int32_t index = IndexOf(fileName);
    if (index < 0) throw EZIPInvalidIndex(kFileNotFound);
    ExtractChecked(index, path, createSubdirs);
}

void TZipFile::ExtractAll(const std::u16string& path) {
    CheckReading();
    // Every name is checked before anything is written.
    const auto count = static_cast<std::int32_t>(FFiles.size());
    for (std::int32_t i = 0; i < count; ++i) CheckedExtractName(i);
    for (std::int32_t i = 0; i < count; ++i) ExtractChecked(i, path, true);
}

// ---- whole archives

bool TZipFile::IsValid(const std::u16string& zipFileName, IZipFileSystem& fileSystem) {
    try {
        TZipFile zip(fileSystem);
        zip.Open(zipFileName, zmRead);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::u16string TZipFile::ExtractZipFile(const std::u16string& zipFileName, const std::u16string& path,
                                        const std::u16string& password, IZipFileSystem& fileSystem) {
    TZipFile zip(fileSystem);
    zip.SetPassword(password);
    zip.Open(zipFileName, zmRead);
    zip.ExtractAll(path);
    return zip.Comment();
}

void TZipFile::ZipDirectoryContents(const std::u16string& zipFileName, const std::u16string& path,
                                    std::uint16_t compression, const std::u16string& password,
                                    IZipFileSystem& fileSystem) {
    std::vector<std::u16string> files;
    fileSystem.ListFiles(path, files);
    TZipFile zip(fileSystem);
    zip.SetPassword(password);
    zip.Open(zipFileName, zmWrite);
    std::size_t prefix = path.size();
    if (!path.empty() && !IsDelimiter(path.back())) ++prefix;
    for (const std::u16string& file : files) {
        std::u16string name = file.size() > prefix ? file.substr(prefix) : file;
        std::replace(name.begin(), name.end(), u'\\', u'/');
        zip.Add(file, name, compression);
    }
    zip.Close();
}

}  // namespace tolvane::errorreport
