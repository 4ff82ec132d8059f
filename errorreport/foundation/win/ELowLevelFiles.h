// File routines of the low-level services (unit ELowLevel): deleting a file
// whatever its attributes, keeping a file's times across a test that opens
// it, and telling whether a file can be read or written without changing
// it. Used by the report and log writers and the option store.
#pragma once

#include <windows.h>

#include <string_view>

namespace tolvane::errorreport {

// A file's three times; Success False when the file could not be opened
// (restoring then does nothing). 28 bytes in both builds.
struct TFileTimes {
    FILETIME CreationTime{};
    FILETIME LastAccessTime{};
    FILETIME LastWriteTime{};
    bool Success = false;
};
static_assert(sizeof(TFileTimes) == 28);

// When the file exists: clears its read-only, hidden and system attributes
// and deletes it. True when it was deleted.
bool ForceDeleteFile(std::u16string_view name);
// The times of a file opened for reading (sharing read, write and delete).
TFileTimes SaveFileTimes(std::u16string_view name);
// Writes the times back (when Times.Success) through FILE_WRITE_ATTRIBUTES.
void RestoreFileTimes(std::u16string_view name, const TFileTimes& times);
// True when the file can be opened for reading and writing, or created; a
// file this call created is deleted again after 200 ms. An existing file
// keeps its times.
bool CanWriteFile(std::u16string_view name);
// True when the file can be opened for reading (sharing read and write);
// its times are kept.
bool CanReadFile(std::u16string_view name);

}  // namespace tolvane::errorreport
