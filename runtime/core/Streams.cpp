/*
 * Implements byte streams over a string and over a C file, with shared calls built on the virtual
 * Read, Write and Seek. Read and Write report how many bytes they moved; ReadBuffer and
 * WriteBuffer turn a short count into an exception. Reads and writes share one position, so data
 * just written is read back only after a Seek.
 */
#include "Streams.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tolvane {

// Measures by moving to the end and back, so it needs a stream whose Seek works in both
// directions.
std::int64_t TStream::Size() {
    const std::int64_t pos = Seek(0, soCurrent);
    const std::int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::SetSize(std::int64_t) {}

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
    // A short read raises only after Read has stored the bytes it got and moved the position.
    if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
    if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    const std::int64_t size = static_cast<std::int64_t>(FBytes.size());
    if (count <= 0 || FPosition >= size) return 0;
    const std::int64_t n = std::min(count, size - FPosition);
    std::memcpy(buffer, FBytes.data() + FPosition, std::size_t(n));
    FPosition += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    const std::size_t end = std::size_t(FPosition + count);
    // The position may lie beyond the end; resize fills the gap with zeros. With 4 bytes and
    // position 6, writing 2 gives 8 bytes, of which those at 4 and 5 are zero.
    if (end > FBytes.size()) FBytes.resize(end);
    std::memcpy(FBytes.data() + FPosition, buffer, std::size_t(count));
    FPosition += count;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    const std::int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition
                                                                             : std::int64_t(FBytes.size());
    // Held at 0 from below but not at the end from above.
    FPosition = std::max<std::int64_t>(0, base + offset);
    return FPosition;
}

void TMemoryStream::SetSize(std::int64_t newSize) {
    FBytes.resize(std::size_t(std::max<std::int64_t>(0, newSize)));
    FPosition = std::min<std::int64_t>(FPosition, std::int64_t(FBytes.size()));
}

TFileStream::TFileStream(const std::string& fileName, TFileMode mode) {
    // "w+b" empties an existing file and also allows reading; "rb" needs an existing file and
    // gives no write access.
    FFile = std::fopen(fileName.c_str(), mode == fmCreate ? "w+b" : "rb");
    if (!FFile)
        throw EFOpenError(std::string(mode == fmCreate ? "Cannot create file \"" : "Cannot open file \"") + fileName +
                          "\"");
}

TFileStream::~TFileStream() {
    if (FFile) std::fclose(FFile);
}

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    return static_cast<std::int64_t>(std::fread(buffer, 1, std::size_t(count), FFile));
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    return static_cast<std::int64_t>(std::fwrite(buffer, 1, std::size_t(count), FFile));
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
#if defined(_WIN32)
    _fseeki64(FFile, offset, whence);
    return _ftelli64(FFile);
#else
    fseeko(FFile, offset, whence);
    return ftello(FFile);
#endif
}

void TFileStream::SetSize(std::int64_t newSize) {
    const std::int64_t position = Seek(0, soCurrent);
    // Buffered bytes must reach the file before its length changes; written later, they could
    // extend a file just cut.
    std::fflush(FFile);
#if defined(_WIN32)
    const bool done = newSize >= 0 && _chsize_s(_fileno(FFile), newSize) == 0;
#else
    const bool done = newSize >= 0 && ftruncate(fileno(FFile), off_t(newSize)) == 0;
#endif
    // A negative size also ends here, with the file's length untouched.
    if (!done) throw EWriteError("Stream write error");
    Seek(std::min(position, newSize), soBeginning);
}

}  // namespace tolvane
