/*
 * Converts zip header structures to and from their little-endian bytes, and the times and texts
 * they carry to and from the program's own forms. The fixed-field writers and readers are mirror
 * images, so a change of order or width in one must be made in the other. Central directory fields
 * embed the local ones, and both build on the PutLE and GetLE helpers. BuildZipExtraFields adds
 * what the fixed fields cannot hold, Unicode texts and finer times, and CompleteZipHeader reads it
 * back over the coarser values. Times are doubles counting days, converted to DOS and FILETIME
 * values through whole-day arithmetic.
 */
#include "EZipRecords.h"

#include <cmath>
#include <cstring>

#include "EHash.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Code page 437 from 0x80 on; below it is ASCII.
constexpr char16_t kCodePage437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
};

struct TMethodName {
    std::uint16_t Method;
    const char16_t* Name;
};
// Numbers without a row, such as 11 or 13, come out as "Unknown". ZipMethodName compares only the
// low seven bits, so a row above 127 could never match.
constexpr TMethodName kMethodNames[] = {
    {0, u"Stored"},       {1, u"Shrunk"},          {2, u"Reduced1"}, {3, u"Reduced2"}, {4, u"Reduced3"},
    {5, u"Reduced4"},     {6, u"Imploded"},        {7, u"Tokenized"}, {8, u"Deflated"}, {9, u"Deflated64"},
    {10, u"Imploded(TERSE)"}, {12, u"BZIP2"},      {14, u"LZMA"},    {18, u"TERSE"},    {19, u"LZ77"},
    {97, u"WavPack"},     {98, u"PPMd version I, Rev 1"},
};

// Days from 1899-12-30 (the date-time epoch) to 1970-01-01, and from
// 1601-01-01 (the FILETIME epoch) to 1899-12-30.
constexpr std::int64_t kUnixEpochDays = 25569;
constexpr std::int64_t kFileTimeEpochDays = 109205;
// 86400 seconds of ten million 100-ns units each; a double holds this value exactly.
constexpr double kFileTimePerDay = 864000000000.0;
constexpr std::int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March, which puts the leap day at the very end. 1980-01-01 thus
    // belongs to year 1979, and the result is 3652.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to get the floor.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0 for
    // March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Undoes DaysFromCivil step by step: 3652 gives era 4, year 379 of the era and day 306 of the
// March-based year, which is 1980-01-01.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The leap days passed so far are taken out before dividing by 365; otherwise the last day of
    // a leap year would fall into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// The month must be 1 to 12, as it indexes the table. 2000 is a leap year, 2100 is not.
unsigned DaysInMonth(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Builds tag, size, a version byte of 1, the CRC-32 of the raw text and then the UTF-8 text. A
// text of 6 UTF-8 bytes gives a size of 11 and 15 bytes in all. The size is a 16-bit value, so the
// text may take at most 65530 bytes.
std::string UnicodeExtraField(std::uint16_t tag, const std::string& raw, std::u16string_view text) {
    const std::string utf8 = Utf16ToUtf8(text);
    std::string out;
    PutLE16(out, tag);
    PutLE16(out, static_cast<std::uint16_t>(utf8.size() + 5));
    out.push_back(1);
    PutLE32(out, CalcCRC32(raw.data(), static_cast<std::int32_t>(raw.size())));
    out += utf8;
    return out;
}

// The UTF-8 text of a Unicode path or comment field whose version and CRC
// match the raw text.
bool TakeUnicodeField(const std::uint8_t* data, std::size_t size, const std::string& raw, std::u16string& text) {
    if (size < 5 || data[0] != 1) return false;
    // The CRC ties the field to the raw text it was made for. If the raw text was changed without
    // the field, the two disagree and the caller's text stays as it was.
    if (GetLE32(data + 1) != CalcCRC32(raw.data(), static_cast<std::int32_t>(raw.size()))) return false;
    text = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data + 5), size - 5));
    return true;
}

}  // namespace

// ---- little-endian values

void PutLE16(std::string& out, std::uint16_t value) {
    // The low byte goes first: 0x1234 becomes 34 12. The wider writers split their value into
    // halves and keep the same order.
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void PutLE32(std::string& out, std::uint32_t value) {
    PutLE16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    PutLE16(out, static_cast<std::uint16_t>(value >> 16));
}

void PutLE64(std::string& out, std::uint64_t value) {
    PutLE32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
    PutLE32(out, static_cast<std::uint32_t>(value >> 32));
}

// Reading byte by byte works at any alignment and on any host byte order; the caller must make
// sure that enough bytes are there.
std::uint16_t GetLE16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The upper half is widened before the shift, since a promoted 16-bit value of 0x8000 or more
// would overflow a signed int.
std::uint32_t GetLE32(const std::uint8_t* p) noexcept { return GetLE16(p) | (std::uint32_t(GetLE16(p + 2)) << 16); }

std::uint64_t GetLE64(const std::uint8_t* p) noexcept { return GetLE32(p) | (std::uint64_t(GetLE32(p + 4)) << 32); }

// ---- fixed fields

std::string LocalHeaderFields(const TZipHeader& h) {
    // Yields 26 bytes without a signature, at the offsets ReadLocalHeaderFields uses.
    std::string out;
    PutLE16(out, h.RequiredVersion);
    PutLE16(out, h.Flag);
    PutLE16(out, h.CompressionMethod);
    PutLE32(out, h.ModifiedDateTime);
    PutLE32(out, h.CRC32);
    PutLE32(out, h.CompressedSize);
    PutLE32(out, h.UncompressedSize);
    PutLE16(out, h.FileNameLength);
    PutLE16(out, h.ExtraFieldLength);
    return out;
}

void ReadLocalHeaderFields(const std::uint8_t (&f)[kZipLocalFieldsSize], TZipHeader& h) noexcept {
    h.RequiredVersion = GetLE16(f + 0);
    h.Flag = GetLE16(f + 2);
    h.CompressionMethod = GetLE16(f + 4);
    h.ModifiedDateTime = GetLE32(f + 6);
    h.CRC32 = GetLE32(f + 10);
    h.CompressedSize = GetLE32(f + 14);
    h.UncompressedSize = GetLE32(f + 18);
    h.FileNameLength = GetLE16(f + 22);
    h.ExtraFieldLength = GetLE16(f + 24);
}

std::string CentralHeaderFields(const TZipHeader& h) {
    std::string out;
    out.push_back(static_cast<char>(h.MadeByVersion));
    out.push_back(static_cast<char>(h.HostOS));
    // The shared 26 bytes land at offsets 2 to 27, so the remaining fields start at 28 and the
    // whole is 42 bytes.
    out += LocalHeaderFields(h);
    PutLE16(out, h.FileCommentLength);
    PutLE16(out, h.DiskNumberStart);
    PutLE16(out, h.InternalAttributes);
    PutLE32(out, h.ExternalAttributes);
    PutLE32(out, h.LocalHeaderOffset);
    return out;
}

void ReadCentralHeaderFields(const std::uint8_t (&f)[kZipCentralFieldsSize], TZipHeader& h) noexcept {
    h.MadeByVersion = f[0];
    h.HostOS = f[1];
    std::uint8_t local[kZipLocalFieldsSize];
    // ReadLocalHeaderFields takes an array of exact size, to which a pointer into the middle of f
    // cannot bind.
    std::memcpy(local, f + 2, sizeof local);
    ReadLocalHeaderFields(local, h);
    h.FileCommentLength = GetLE16(f + 28);
    h.DiskNumberStart = GetLE16(f + 30);
    h.InternalAttributes = GetLE16(f + 32);
    h.ExternalAttributes = GetLE32(f + 34);
    h.LocalHeaderOffset = GetLE32(f + 38);
}

std::string EndRecordFields(const TZipEndRecord& r) {
    std::string out;
    PutLE16(out, r.DiskNumber);
    PutLE16(out, r.DirectoryDisk);
    PutLE16(out, r.DiskEntries);
    PutLE16(out, r.TotalEntries);
    PutLE32(out, r.DirectorySize);
    PutLE32(out, r.DirectoryOffset);
    PutLE16(out, r.CommentLength);
    return out;
}

// Needs 18 readable bytes, the length EndRecordFields produces; unlike the header readers, the
// parameter type does not enforce it.
TZipEndRecord ReadEndRecordFields(const std::uint8_t* f) noexcept {
    TZipEndRecord r;
    r.DiskNumber = GetLE16(f + 0);
    r.DirectoryDisk = GetLE16(f + 2);
    r.DiskEntries = GetLE16(f + 4);
    r.TotalEntries = GetLE16(f + 6);
    r.DirectorySize = GetLE32(f + 8);
    r.DirectoryOffset = GetLE32(f + 12);
    r.CommentLength = GetLE16(f + 16);
    return r;
}

// ---- extra fields

std::string BuildZipExtraFields(const TZipHeader& h, TZipTimeConvert localToUtc, void* context) {
    std::string out;
    if (!h.FileName.empty()) out += UnicodeExtraField(kZipExtraUnicodePath, h.FileNameRAW, h.FileName);
    if (!h.FileComment.empty()) out += UnicodeExtraField(kZipExtraUnicodeComment, h.FileCommentRAW, h.FileComment);
    // A creation time of 0 means unknown, and the whole time field is then left out.
    if (h.TimeCreate != 0) {
        PutLE16(out, kZipExtraNTFS);
        // The 32 data bytes are 4 reserved ones, an attribute tag and its size of 2 bytes each,
        // and three 8-byte times.
        PutLE16(out, 32);
        PutLE32(out, 0);
        PutLE16(out, 1);
        PutLE16(out, 24);
        PutLE64(out, DateTimeToFileTime(localToUtc(h.TimeChange, context)));
        PutLE64(out, DateTimeToFileTime(localToUtc(h.TimeAccess, context)));
        PutLE64(out, DateTimeToFileTime(localToUtc(h.TimeCreate, context)));
    }
    return out;
}

void CompleteZipHeader(TZipHeader& h, TZipTimeConvert utcToLocal, void* context) {
    // The DOS time, exact to two seconds, serves for all three until an NTFS field replaces it.
    h.TimeCreate = h.TimeChange = h.TimeAccess = DosDateTimeToDateTime(h.ModifiedDateTime);
    const auto* extra = reinterpret_cast<const std::uint8_t*>(h.ExtraField.data());
    const std::size_t length = h.ExtraField.size();
    // Walks tag and size pairs; at least the 4 bytes of such a pair must be left. If a tag occurs
    // twice, the later usable field wins.
    for (std::size_t pos = 0; pos + 4 <= length;) {
        const std::uint16_t tag = GetLE16(extra + pos);
        const std::size_t size = GetLE16(extra + pos + 2);
        const std::uint8_t* data = extra + pos + 4;
        // The loop condition keeps this subtraction from wrapping. A field that claims more than
        // is left ends the walk, and values taken from earlier fields stay.
        if (size > length - pos - 4) break;
        if (tag == kZipExtraUnicodePath) {
            // The result is not needed: on a mismatch FileName keeps its earlier value.
            // FileNameRAW must be filled beforehand.
            TakeUnicodeField(data, size, h.FileNameRAW, h.FileName);
        } else if (tag == kZipExtraUnicodeComment) {
            TakeUnicodeField(data, size, h.FileCommentRAW, h.FileComment);
        } else if (tag == kZipExtraNTFS && size >= 32 && GetLE32(data) == 0 && GetLE16(data + 4) == 1 &&
                   GetLE16(data + 6) >= 24) {
            // The order is change, access, create, the same as BuildZipExtraFields writes.
            h.TimeChange = utcToLocal(FileTimeToDateTime(GetLE64(data + 8)), context);
            h.TimeAccess = utcToLocal(FileTimeToDateTime(GetLE64(data + 16)), context);
            h.TimeCreate = utcToLocal(FileTimeToDateTime(GetLE64(data + 24)), context);
        }
        pos += 4 + size;
    }
}

// ---- times

double DosDateTimeToDateTime(std::uint32_t dos) noexcept {
    // The date is in the high half: 7 bits of years since 1980, 4 of month, 5 of day. The time has
    // 5 bits of hours, 6 of minutes and 5 of two-second steps. 0x58A16C20 is 2024-05-01 13:33:00.
    const unsigned time = dos & 0xFFFF, date = dos >> 16;
    const std::int64_t year = 1980 + (date >> 9);
    const unsigned month = (date >> 5) & 15, day = date & 31;
    const unsigned hour = time >> 11, minute = (time >> 5) & 63, second = (time & 31) * 2;
    // The bit fields can hold impossible values such as month 15 or second 60; these give 0. The
    // month is tested before DaysInMonth uses it as an index.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return 0;
    return double(DaysFromCivil(year, month, day) + kUnixEpochDays) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

std::uint32_t DateTimeToDosDateTime(double dateTime) noexcept {
    // Whole milliseconds, as the date-time's own decoding rounds them.
    const double msTotal = std::nearbyint(dateTime * kMsPerDay);
    constexpr double kFirst = double((DaysFromCivil(1980, 1, 1) + kUnixEpochDays) * kMsPerDay);
    // Seven bits of years end with 2107, and two-second steps make 23:59:58 the last time of its
    // final day.
    constexpr double kLast = double((DaysFromCivil(2108, 1, 1) + kUnixEpochDays) * kMsPerDay) - 2000;
    if (!(msTotal >= kFirst)) return 0x00210000;  // 1980-01-01 00:00:00 (NaN too)
    // Clamping comes before the cast, because converting a double outside the integer's range is
    // undefined.
    const std::int64_t ms = static_cast<std::int64_t>(msTotal > kLast ? kLast : msTotal);
    std::int64_t year;
    unsigned month, day;
    CivilFromDays(ms / kMsPerDay - kUnixEpochDays, year, month, day);
    const std::int64_t inDay = ms % kMsPerDay / 1000;
    const unsigned hour = unsigned(inDay / 3600), minute = unsigned(inDay / 60 % 60), second = unsigned(inDay % 60);
    const unsigned date = unsigned(year - 1980) << 9 | month << 5 | day;
    // Odd seconds are rounded down: 59 is stored as 29 and reads back as 58.
    return date << 16 | hour << 11 | minute << 5 | second / 2;
}

// Days and remainder are split in integers first, so the large count does not lose its low digits
// in a double. 1970-01-01 is day 134774 since 1601, and less 109205 that is 25569.
double FileTimeToDateTime(std::uint64_t fileTime) noexcept {
    const auto perDay = static_cast<std::uint64_t>(kFileTimePerDay);
    return double(std::int64_t(fileTime / perDay) - kFileTimeEpochDays) + double(fileTime % perDay) / kFileTimePerDay;
}

std::uint64_t DateTimeToFileTime(double dateTime) noexcept {
    // Whole days and whole milliseconds apart: one product of the whole
    // value would carry the double's rounding into the 100-ns units.
    if (!(dateTime > -double(kFileTimeEpochDays))) return 0;
    // 64 bits of 100-ns units last about 21.35 million days from 1601, so below this limit the
    // product cannot overflow.
    if (dateTime >= 2e7) return UINT64_MAX;
    // Rounding down keeps the time part positive before 1899-12-30 as well: -0.25 becomes day -1
    // and 64800000 ms.
    const double days = std::floor(dateTime);
    const std::int64_t ms = static_cast<std::int64_t>(std::nearbyint((dateTime - days) * double(kMsPerDay)));
    // Milliseconds that rounded up to a full 86400000 simply add one more day here.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(days) + kFileTimeEpochDays) *
               static_cast<std::uint64_t>(kFileTimePerDay) +
           static_cast<std::uint64_t>(ms) * 10000;
}

// ---- texts

std::u16string ZipDecodeText(std::string_view bytes, bool utf8) {
    // The flag must match how the bytes were written; without it each byte becomes exactly one
    // character.
    if (utf8) return Utf8ToUtf16(bytes);
    std::u16string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        out.push_back(b < 0x80 ? char16_t(b) : kCodePage437[b - 0x80]);
    }
    return out;
}

std::string ZipEncodeText(std::u16string_view text, bool utf8) {
    if (utf8) return Utf16ToUtf8(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // Stays in place for characters that the code page lacks, so such text does not survive a
        // round trip.
        char b = '?';
        if (c < 0x80) {
            b = static_cast<char>(c);
        } else {
            // The position in the table gives the byte: U+00E9 stands at index 2 and becomes 0x82.
            for (unsigned k = 0; k < 128; ++k)
                if (kCodePage437[k] == c) b = static_cast<char>(0x80 + k);
            // A surrogate pair is one character: one "?".
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) ++i;
        }
        out.push_back(b);
    }
    return out;
}

std::string ZipCutText(std::string bytes, std::size_t limit, bool utf8) {
    if (bytes.size() <= limit) return bytes;
    // The byte at the limit is the first one dropped, and it exists because the text is longer
    // than the limit. If it continues a character, that character's start must go too: cutting 61
    // C3 A9 to 2 bytes leaves only 61.
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the cut character.
    if (utf8)
        while (end > 0 && (static_cast<std::uint8_t>(bytes[end]) & 0xC0) == 0x80) --end;
    bytes.resize(end);
    return bytes;
}

std::u16string ZipMethodName(std::uint16_t method) {
    // Bits above the low seven are ignored, so 136 is named like 8, "Deflated".
    for (const TMethodName& m : kMethodNames)
        if (m.Method == (method & 127)) return m.Name;
    return u"Unknown";
}

}  // namespace tolvane::errorreport
