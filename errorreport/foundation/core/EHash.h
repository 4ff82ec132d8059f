// Checksums and digests of the exception-reporting facility: CRC-32 over a
// buffer and one byte at a time (the ZIP packer and its traditional
// encryption), the CRC-16 of a text's UTF-8 bytes (part of the bug identifier
// of an exception) and MD5 (the key of the block cipher in EEncrypt).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::errorreport {

// The CRC-32 of IEEE 802.3 and zlib (reflected polynomial $EDB88320, register
// preset to all ones, final complement) of Len bytes; 0 for nil or Len <= 0.
std::uint32_t CalcCRC32(const void* data, std::int32_t len) noexcept;

// The same CRC-32 carried on over data that comes in parts, as zlib's crc32
// does: Crc is the result for the bytes before (0 before the first part).
std::uint32_t ContinueCRC32(std::uint32_t crc, const void* data, std::size_t len) noexcept;

// One step of the CRC-32 register, without the preset or the final
// complement: callers that keep their own register (the ZIP encryption).
std::uint32_t UpdateCRC32(std::uint32_t crc, std::uint8_t b) noexcept;

// The CRC-16 of the UTF-8 bytes of Text: polynomial $1021, most significant
// bit first, register preset to 0, no final XOR (the XMODEM form).
std::uint16_t CRC16OfString(std::u16string_view text);

// The MD5 message digest (RFC 1321) of Len bytes.
using TMD5Digest = std::array<std::uint8_t, 16>;
void MD5Buffer(TMD5Digest& digest, const void* data, std::uint32_t len) noexcept;

}  // namespace tolvane::errorreport
