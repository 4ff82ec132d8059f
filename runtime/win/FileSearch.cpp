/*
 * Lists a folder through the Win32 find calls. FindFirst opens the handle and FindNext advances
 * it; both then hand the raw entry to MatchingFile, which skips excluded ones and fills the
 * record. The record owns the handle, and INVALID_HANDLE_VALUE marks one without an open search.
 */
#include "FileSearch.h"

#include <utility>

namespace tolvane {

namespace {

constexpr std::uint32_t kSpecial = faHidden | faSysFile | faVolumeID | faDirectory;

// Skips entries with an excluded bit and fills the record's fields.
std::uint32_t MatchingFile(TSearchRec& rec) {
    // One shared bit is enough to skip an entry. When the search runs out here, the fields below
    // keep their earlier values.
    while ((rec.FindData.dwFileAttributes & rec.ExcludeAttr) != 0) {
        if (!FindNextFileW(rec.FindHandle, &rec.FindData)) return GetLastError();
    }
    FILETIME local;
    WORD date = 0, time = 0;
    if (FileTimeToLocalFileTime(&rec.FindData.ftLastWriteTime, &local)) FileTimeToDosDateTime(&local, &date, &time);
    rec.Time = static_cast<std::int32_t>((std::uint32_t{date} << 16) | time);
    // A high part of 1 and a low part of 0 give 4294967296.
    rec.Size = static_cast<std::int64_t>((std::uint64_t{rec.FindData.nFileSizeHigh} << 32) | rec.FindData.nFileSizeLow);
    rec.Attr = rec.FindData.dwFileAttributes;
    rec.Name.assign(reinterpret_cast<const char16_t*>(rec.FindData.cFileName));
    return 0;
}

}  // namespace

TSearchRec::TSearchRec(TSearchRec&& other) noexcept
    : Time(other.Time),
      Size(other.Size),
      Attr(other.Attr),
      Name(std::move(other.Name)),
      ExcludeAttr(other.ExcludeAttr),
      FindHandle(std::exchange(other.FindHandle, INVALID_HANDLE_VALUE)),
      FindData(other.FindData) {}

TSearchRec& TSearchRec::operator=(TSearchRec&& other) noexcept {
    if (this != &other) {
        // The record's own search is closed before its handle is overwritten, or that handle would
        // leak.
        FindClose(*this);
        Time = other.Time;
        Size = other.Size;
        Attr = other.Attr;
        Name = std::move(other.Name);
        ExcludeAttr = other.ExcludeAttr;
        FindHandle = std::exchange(other.FindHandle, INVALID_HANDLE_VALUE);
        FindData = other.FindData;
    }
    return *this;
}

TSearchRec::~TSearchRec() { FindClose(*this); }

std::uint32_t FindFirst(std::u16string_view path, std::uint32_t attr, TSearchRec& rec) {
    FindClose(rec);
    // Asking for faDirectory (0x10) leaves 0x0E: directories pass, while hidden, system and volume
    // entries are skipped.
    rec.ExcludeAttr = ~attr & kSpecial;
    const std::wstring name(path.begin(), path.end());
    rec.FindHandle = FindFirstFileW(name.c_str(), &rec.FindData);
    if (rec.FindHandle == INVALID_HANDLE_VALUE) return GetLastError();
    const std::uint32_t result = MatchingFile(rec);
    if (result != 0) FindClose(rec);
    return result;
}

std::uint32_t FindNext(TSearchRec& rec) {
    if (rec.FindHandle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    if (!FindNextFileW(rec.FindHandle, &rec.FindData)) return GetLastError();
    return MatchingFile(rec);
}

void FindClose(TSearchRec& rec) noexcept {
    if (rec.FindHandle != INVALID_HANDLE_VALUE) ::FindClose(rec.FindHandle);
    // The reset makes a second close, such as the destructor's, do nothing.
    rec.FindHandle = INVALID_HANDLE_VALUE;
}

}  // namespace tolvane
