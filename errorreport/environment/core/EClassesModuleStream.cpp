/*
 * Reads a module's memory through a memory reader, within a size fixed at construction. Seek moves
 * the shared position unchecked; Read does the bounds check and advances the position by the bytes
 * really delivered. SecureRead puts a readability check before Read and turns exceptions into
 * False.
 */
#include "EClassesModuleStream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tolvane::errorreport {

THModuleStream::THModuleStream(const TMemoryReader& reader, std::uintptr_t hModule, std::int32_t aSize,
                               const TModuleFileSize& fileSize)
    : FReader(reader), FMemory(hModule) {
    // A nonzero size is taken as given, without asking fileSize.
    if (aSize != 0) {
        FSize = aSize;
        return;
    }
    const std::optional<std::uint64_t> size = fileSize ? fileSize(hModule) : std::nullopt;
    if (!size) {
        FSize = kUnknownModuleSize;
        return;
    }
    if (*size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) throw ERangeError();
    FSize = static_cast<std::int64_t>(*size);
}

THModuleStream::~THModuleStream() {
    FMemory = 0;
    FSize = 0;
}

std::int64_t THModuleStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
    // Clips to the rest: size 100, position 90, count 20 gives 10.
    const std::int64_t n = std::min(count, FSize - FPosition);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::size_t got = FReader.ReadUpTo(FReader.Offset(FMemory, static_cast<std::intptr_t>(FPosition)),
                                             std::span<std::uint8_t>(out, static_cast<std::size_t>(n)));
    FPosition += static_cast<std::int64_t>(got);
    return static_cast<std::int64_t>(got);
}

std::int64_t THModuleStream::Write(const void*, std::int64_t) { return 0; }

std::int64_t THModuleStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    switch (origin) {
        case soBeginning: FPosition = offset; break;
        case soCurrent: FPosition += offset; break;
        // Offsets back from the end are negative: size 100, offset -10 gives 90.
        case soEnd: FPosition = FSize + offset; break;
    }
    return FPosition;
}

bool THModuleStream::SecureRead(void* buffer, std::int64_t count) noexcept {
    if (count <= 0) return false;
    std::memset(buffer, 0, static_cast<std::size_t>(count));
    if (FPosition < 0) return false;
    const std::uintptr_t at = FReader.Offset(FMemory, static_cast<std::intptr_t>(FPosition));
    // This check ignores FSize. When count runs past the end, Read comes up short: the result is
    // False, yet the position has moved by the bytes read.
    if (!FReader.IsReadable(at, static_cast<std::size_t>(count))) return false;
    try {
        return Read(buffer, count) == count;
    } catch (...) {
        return false;
    }
}

}  // namespace tolvane::errorreport
