// Small byte fixtures of the library's debug data for the scanner and
// container tests: a little-endian byte builder with the entry forms and
// name strings of each version band, the side-file header with its solved
// checksum, and the resource container around a debug block. The bytes are
// laid out here by hand from the format's tables, not by the reader.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "EEncrypt.h"

namespace tolvane::errorreport::eldfixture {

class TBytes {
public:
    std::string Data;

    TBytes& U8(std::uint32_t v) {
        Data += static_cast<char>(v & 0xFF);
        return *this;
    }
    TBytes& U16(std::uint32_t v) { return U8(v).U8(v >> 8); }
    TBytes& U32(std::uint32_t v) { return U16(v).U16(v >> 16); }
    TBytes& I32(std::int32_t v) { return U32(static_cast<std::uint32_t>(v)); }
    TBytes& I64(std::int64_t v) { return U32(static_cast<std::uint32_t>(v)).U32(static_cast<std::uint32_t>(v >> 32)); }
    TBytes& F64(double v) {
        char b[8];
        std::memcpy(b, &v, 8);
        Data.append(b, 8);
        return *this;
    }
    TBytes& Raw(std::string_view s) {
        Data += s;
        return *this;
    }
    std::size_t Size() const { return Data.size(); }
};

// How names are stored in a version: XOR 0x62 below 500, else enciphered
// under the key of Password (the empty password by default); Plain stores
// the bytes as they are (what a reader without the password shows as
// "?" + Base64).
struct TNameCoding {
    TNameCoding(std::uint16_t version, bool plain = false, std::u16string password = {})
        : Version(version), Plain(plain), Password(std::move(password)) {}
    std::uint16_t Version;
    bool Plain;
    std::u16string Password;
};

// One stored name piece (Continued: another piece follows).
inline void PutNamePiece(TBytes& out, const TNameCoding& c, std::string bytes, bool continued = false) {
    if (c.Version >= 7000)
        out.U16(static_cast<std::uint32_t>(bytes.size()) | (continued ? 0x8000u : 0u));
    else if (c.Version >= 502)
        out.U8(static_cast<std::uint32_t>(bytes.size()) | (continued ? 0x80u : 0u));
    else
        out.U8(static_cast<std::uint32_t>(bytes.size()));
    if (c.Version < 500) {
        for (char& ch : bytes) ch = static_cast<char>(ch ^ 0x62);
    } else if (!c.Plain) {
        SetEncryptionPassword(c.Password);
        EncryptBuffer(bytes.data(), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    out.Raw(bytes);
}

inline void PutName(TBytes& out, const TNameCoding& c, const std::string& name) { PutNamePiece(out, c, name); }

// The line-entry forms.
inline void Entry1(TBytes& out, unsigned addrStep, unsigned lineStep) {  // 1..32, 1..4
    out.U8(((addrStep - 1) << 1) | ((lineStep - 1) << 6));
}
inline void EntryProc1(TBytes& out, unsigned addrStep, unsigned lineStep) {  // 1..8, 1..8
    out.U8(1 | ((addrStep - 1) << 2) | ((lineStep - 1) << 5));
}
inline void Entry2(TBytes& out, unsigned addrStep, unsigned lineStep, bool proc) {  // 1..128, 1..32
    out.U16(3 | (proc ? 4u : 0u) | ((addrStep - 1) << 4) | ((lineStep - 1) << 11));
}
// The 4-byte form with raw fields (address field 4095 and line field
// 65535 mean 0).
inline void Entry4Fields(TBytes& out, std::uint32_t addrField, std::uint32_t lineField, bool proc) {
    out.U32(0xB | (proc ? 4u : 0u) | (lineField & 0xFFFF) << 4 | (addrField & 0xFFF) << 20);
}

struct TUnitFixture {
    TUnitFixture(std::string name, std::int32_t firstLine = 1, std::uint32_t start = 0, std::uint32_t size = 0,
                 std::int32_t procCount = 0, std::string entries = {})
        : Name(std::move(name)), FirstLine(firstLine), Start(start), Size(size), ProcCount(procCount),
          Entries(std::move(entries)) {}
    std::string Name;
    std::int32_t FirstLine;
    std::uint32_t Start;
    std::uint32_t Size;       // stored from 7000 on
    std::int32_t ProcCount;   // stored from 7000 on
    std::string Entries;      // the line entries with their procedure names
};

// The unit table: the 405..499 block, the count and the unit records.
inline std::string UnitTable(const TNameCoding& c, const std::vector<TUnitFixture>& units) {
    TBytes out;
    if (c.Version >= 405 && c.Version < 500) out.I32(3).Raw("old");
    out.I32(static_cast<std::int32_t>(units.size()));
    for (const TUnitFixture& u : units) {
        PutName(out, c, u.Name);
        out.I32(u.FirstLine).U32(u.Start);
        if (c.Version >= 7000) out.U32(u.Size).I32(u.ProcCount);
        out.U32(0xDEADBEEF).I32(static_cast<std::int32_t>(u.Entries.size())).Raw(u.Entries);
    }
    return out.Data;
}

// A side file: the 19-byte "JDBG" header, the module name and the data,
// padded to whole words, with the checksum solved when Checked.
inline std::string SideFile(std::uint16_t version, const std::u16string& moduleName, const std::string& unitTable,
                            bool checked) {
    TBytes out;
    const std::uint32_t dataStart = 23 + 2 * static_cast<std::uint32_t>(moduleName.size());
    out.Raw("JDBG").U16(version).U32(dataStart).U32(0).U32(0).U8(checked ? 1 : 0);
    out.I32(static_cast<std::int32_t>(moduleName.size()));
    for (char16_t ch : moduleName) out.U16(ch);
    out.Raw(unitTable);
    while (out.Size() % 4 != 0) out.U8(0);
    if (checked) {
        // The reader adds every word to minus the checksum c and compares
        // the sum rotated right by 8 with c. The field sits at offset 14,
        // across two words, so the sum is W + 65535 * (lo - hi) for W, the
        // sum with the field 0, and c's halves lo and hi: solve for c,
        // changing the unread field at offset 10 until a solution exists.
        auto word = [&](std::size_t at) {
            std::uint32_t w;
            std::memcpy(&w, out.Data.data() + at, 4);
            return w;
        };
        for (std::uint32_t spare = 0;; ++spare) {
            std::memcpy(out.Data.data() + 10, &spare, 4);
            std::uint32_t words = 0;
            for (std::size_t i = 0; i < out.Size(); i += 4) words += word(i);
            for (std::int32_t d = -65535; d <= 65535; ++d) {
                const std::uint32_t sum = words + 65535u * static_cast<std::uint32_t>(d);
                const std::uint32_t c = sum >> 8 | sum << 24;
                if (static_cast<std::int32_t>(c & 0xFFFF) - static_cast<std::int32_t>(c >> 16) == d) {
                    std::memcpy(out.Data.data() + 14, &c, 4);
                    return out.Data;
                }
            }
        }
    }
    return out.Data;
}

inline std::string Deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}

struct TContainerFixture {
    std::uint32_t Magic = 0x700FAB10;
    std::uint16_t Version = 7001;
    double Date = 45000.5;
    bool UseMainModuleOptions = false;
    std::string Routines;          // the routine table's bytes
    std::string OptionsText = "options";  // the options block / old settings bytes
    std::u16string Password;       // the password block's key
    std::string Debug;             // the unit table
    std::int64_t ExtensionLength = 3;
};

// The resource container of a version.
inline std::string Container(const TContainerFixture& f) {
    TBytes out;
    out.U32(f.Magic).U16(f.Version);
    const std::uint16_t v = f.Version >= 600 && f.Version <= 602 ? std::uint16_t(f.Version * 10) : f.Version;
    if (v >= 7000) {
        out.Raw(std::string(32, 'r')).F64(f.Date).Raw(std::string(16, '\x01')).U8(f.UseMainModuleOptions ? 1 : 0);
        out.I64(f.ExtensionLength).Raw(std::string(static_cast<std::size_t>(f.ExtensionLength), 'x'));
    } else if (v >= 6000) {
        out.F64(f.Date).U8(1).U8(f.UseMainModuleOptions ? 1 : 0);
    } else {
        out.F64(f.Date);
    }
    std::string debug;
    if (v >= 500) {
        out.I32(static_cast<std::int32_t>(f.Routines.size())).Raw(f.Routines);
        const std::string packed = Deflate(f.OptionsText);
        out.I32(static_cast<std::int32_t>(packed.size()));
        if (v >= 7000) out.I32(static_cast<std::int32_t>(f.OptionsText.size()));
        out.Raw(packed);
        std::uint32_t magic = 0x700FAB10;
        SetEncryptionPassword(f.Password);
        EncryptBuffer(&magic, &magic, 4);
        out.U32(magic);
    } else {
        debug = f.OptionsText;
    }
    TBytes block;
    block.Raw(debug).I32(static_cast<std::int32_t>(f.Debug.size())).Raw(f.Debug);
    if (v < 450) {
        out.Raw(block.Data);
    } else if (v < 7000) {
        out.Raw(Deflate(block.Data));
    } else {
        const std::string packed = Deflate(block.Data);
        out.I32(static_cast<std::int32_t>(packed.size())).I32(static_cast<std::int32_t>(block.Size())).Raw(packed);
    }
    return out.Data;
}

}  // namespace tolvane::errorreport::eldfixture
