// The runtime's directory search: FindFirst, FindNext and FindClose over a
// search record. An entry that is hidden, system, a volume label or a
// directory is passed over unless the asked attribute set has that bit;
// ordinary files are always found. Used by the facility's file tools and
// wherever a folder is listed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// The runtime's file attribute bits.
inline constexpr std::uint32_t faReadOnly = 0x01;
inline constexpr std::uint32_t faHidden = 0x02;
inline constexpr std::uint32_t faSysFile = 0x04;
inline constexpr std::uint32_t faVolumeID = 0x08;
inline constexpr std::uint32_t faDirectory = 0x10;
inline constexpr std::uint32_t faArchive = 0x20;
inline constexpr std::uint32_t faNormal = 0x80;
inline constexpr std::uint32_t faAnyFile = 0x1FF;
inline constexpr std::uint32_t faSymLink = 0x400;

// One search and the entry it stands on. Move-only: the search handle is
// closed by FindClose or when the record goes.
struct TSearchRec {
    std::int32_t Time = 0;  // last write time, local, DOS form
    std::int64_t Size = 0;
    std::uint32_t Attr = 0;
    std::u16string Name;
    std::uint32_t ExcludeAttr = 0;
    HANDLE FindHandle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW FindData{};

    TSearchRec() = default;
    TSearchRec(TSearchRec&& other) noexcept;
    TSearchRec& operator=(TSearchRec&& other) noexcept;
    ~TSearchRec();
};

// 0 and the first matching entry in Rec, else the system error code (no more
// files, path not found, ...); an earlier search of Rec is closed first.
std::uint32_t FindFirst(std::u16string_view path, std::uint32_t attr, TSearchRec& rec);
// 0 and the next matching entry, else the system error code.
std::uint32_t FindNext(TSearchRec& rec);
void FindClose(TSearchRec& rec) noexcept;

}  // namespace tolvane
