// The records of a zip archive as TZipFile writes and reads them: one entry's
// header with its fixed fields in their stored order, the byte forms of the
// local header, central-directory entry and end record, the extra fields the
// packer writes (Info-ZIP Unicode path and comment, NTFS times) and reads,
// the MS-DOS and FILETIME time forms, and the two text codings of names and
// comments (UTF-8 and code page 437). All integers are little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::errorreport {

inline constexpr std::uint32_t kZipLocalSignature = 0x04034B50;
inline constexpr std::uint32_t kZipDescriptorSignature = 0x08074B50;
inline constexpr std::uint32_t kZipCentralSignature = 0x02014B50;
inline constexpr std::uint32_t kZipEndSignature = 0x06054B50;

// Bytes after the signature: local header, central entry, end record.
inline constexpr std::size_t kZipLocalFieldsSize = 26;
inline constexpr std::size_t kZipCentralFieldsSize = 42;
inline constexpr std::size_t kZipEndFieldsSize = 18;

inline constexpr std::uint16_t kZipFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kZipFlagDescriptor = 0x0008;
inline constexpr std::uint16_t kZipFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kZipMethodAES = 99;
inline constexpr std::uint16_t kZipFlagUTF8 = 0x0800;

inline constexpr std::uint16_t kZipExtraUnicodePath = 0x7075;
inline constexpr std::uint16_t kZipExtraUnicodeComment = 0x6375;
inline constexpr std::uint16_t kZipExtraNTFS = 0x000A;

inline constexpr std::uint8_t kZipVersion = 20;
inline constexpr std::uint8_t kZipHostNTFS = 10;

// One entry. The fields up to LocalHeaderOffset are the 42 bytes of its
// central-directory entry in stored order; the times are local date-times
// (days since 1899-12-30), 0 when unknown.
struct TZipHeader {
    std::uint8_t MadeByVersion = 0;
    std::uint8_t HostOS = 0;
    std::uint16_t RequiredVersion = 0;
    std::uint16_t Flag = 0;
    std::uint16_t CompressionMethod = 0;
    std::uint32_t ModifiedDateTime = 0;  // MS-DOS time (low word) and date (high word)
    std::uint32_t CRC32 = 0;
    std::uint32_t CompressedSize = 0;  // with the 12-byte encryption header
    std::uint32_t UncompressedSize = 0;
    std::uint16_t FileNameLength = 0;
    std::uint16_t ExtraFieldLength = 0;
    std::uint16_t FileCommentLength = 0;
    std::uint16_t DiskNumberStart = 0;
    std::uint16_t InternalAttributes = 0;
    std::uint32_t ExternalAttributes = 0;
    std::uint32_t LocalHeaderOffset = 0;
    std::u16string FileName;    // "/" separates folders
    std::string FileNameRAW;    // as stored: UTF-8 or code page 437
    std::string ExtraField;
    std::u16string FileComment;
    std::string FileCommentRAW;
    double TimeCreate = 0;
    double TimeChange = 0;
    double TimeAccess = 0;
};
using PZipHeader = TZipHeader*;

// The byte forms of the fixed fields (without signature). Reading takes the
// lengths as stored; the variable parts are read by the caller.
std::string LocalHeaderFields(const TZipHeader& header);
void ReadLocalHeaderFields(const std::uint8_t (&fields)[kZipLocalFieldsSize], TZipHeader& header) noexcept;
std::string CentralHeaderFields(const TZipHeader& header);
void ReadCentralHeaderFields(const std::uint8_t (&fields)[kZipCentralFieldsSize], TZipHeader& header) noexcept;

struct TZipEndRecord {
    std::uint16_t DiskNumber = 0;
    std::uint16_t DirectoryDisk = 0;
    std::uint16_t DiskEntries = 0;
    std::uint16_t TotalEntries = 0;
    std::uint32_t DirectorySize = 0;
    std::uint32_t DirectoryOffset = 0;
    std::uint16_t CommentLength = 0;
};
std::string EndRecordFields(const TZipEndRecord& record);
TZipEndRecord ReadEndRecordFields(const std::uint8_t* fields) noexcept;

// Appends the little-endian bytes of a value.
void PutLE16(std::string& out, std::uint16_t value);
void PutLE32(std::string& out, std::uint32_t value);
void PutLE64(std::string& out, std::uint64_t value);
std::uint16_t GetLE16(const std::uint8_t* p) noexcept;
std::uint32_t GetLE32(const std::uint8_t* p) noexcept;
std::uint64_t GetLE64(const std::uint8_t* p) noexcept;

// The extra fields the packer writes for an entry: Unicode path (the name is
// not empty), Unicode comment (the comment is not empty), NTFS times (a
// creation time is known). The times are taken as local date-times and
// stored as UTC FILETIMEs through LocalToUtc.
using TZipTimeConvert = double (*)(double, void* context);
std::string BuildZipExtraFields(const TZipHeader& header, TZipTimeConvert localToUtc, void* context);

// Completes a header read from an archive: the times from the MS-DOS value,
// then the extra fields it knows (a Unicode path or comment of version 1
// whose CRC matches the raw text replaces the text; an NTFS field with
// reserved 0 and first tag 1 replaces the times, through UtcToLocal). Every
// field is skipped by its size; a field that runs past the extra data ends
// the walk.
void CompleteZipHeader(TZipHeader& header, TZipTimeConvert utcToLocal, void* context);

// MS-DOS date and time (local) and date-times. Invalid MS-DOS values give 0;
// date-times outside 1980-2107 give the nearest end of that range.
double DosDateTimeToDateTime(std::uint32_t dos) noexcept;
std::uint32_t DateTimeToDosDateTime(double dateTime) noexcept;
// Windows FILETIME (100 ns since 1601, UTC) and UTC date-times.
double FileTimeToDateTime(std::uint64_t fileTime) noexcept;
std::uint64_t DateTimeToFileTime(double dateTime) noexcept;

// Names and comments: UTF-8 (code page 65001) or code page 437; characters
// that 437 lacks become "?".
std::u16string ZipDecodeText(std::string_view bytes, bool utf8);
std::string ZipEncodeText(std::u16string_view text, bool utf8);
// Text bytes cut to at most Limit bytes; UTF-8 only between characters.
std::string ZipCutText(std::string bytes, std::size_t limit, bool utf8);

// The name of a compression method for messages ("Deflated", "Unknown").
std::u16string ZipMethodName(std::uint16_t method);

}  // namespace tolvane::errorreport
