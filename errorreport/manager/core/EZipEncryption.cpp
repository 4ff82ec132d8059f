/*
 * Enciphers and deciphers entry bytes with three running keys that are seeded from the passphrase
 * and then advanced by each plain byte. Both directions feed the plain byte to UpdateKeys, so the
 * reader's keys retrace the writer's as long as the bytes pass in the same order with none
 * skipped. The 12 header bytes run through the same keys first and leave them set for the data.
 * The writing stream therefore makes its header on construction, while the reading stream refuses
 * Read until IsValid has succeeded.
 */
#include "EZipEncryption.h"

#include <cstring>

#include "EHash.h"
#include "Exception.h"

namespace tolvane::errorreport {

namespace {

constexpr std::uint32_t kKeyMultiplier = 134775813;
// Together with the two check bytes at indexes 10 and 11 these fill the 12-byte header.
constexpr std::size_t kRandomHeaderBytes = 10;
constexpr char16_t kUnit[] = u"EZip";

void RandomBytes(std::uint8_t* buffer, std::size_t count) {
    // The hook is loaded once, so the pointer tested is the one called even if another thread
    // swaps it in between.
    if (const TZipRandomProc proc = ZipRandomHook.load(std::memory_order_acquire))
        proc(buffer, count);
    else
        ZipSystemRandomBytes(buffer, count);
}

}  // namespace

// ---- keys

void TZipBasicEngine::InitKeys(const std::string& passphrase) noexcept {
    FState[0] = 0x12345678;
    FState[1] = 0x23456789;
    FState[2] = 0x34567890;
    // The passphrase enters as raw bytes, so the same text in another encoding gives other keys.
    for (const char c : passphrase) UpdateKeys(static_cast<std::uint8_t>(c));
}

// Each key is derived from the one just updated, so the three lines must keep their order. The
// arithmetic relies on unsigned 32-bit wrap-around.
void TZipBasicEngine::UpdateKeys(std::uint8_t plain) noexcept {
    FState[0] = UpdateCRC32(FState[0], plain);
    FState[1] = (FState[1] + (FState[0] & 0xFF)) * kKeyMultiplier + 1;
    FState[2] = UpdateCRC32(FState[2], static_cast<std::uint8_t>(FState[1] >> 24));
}

// ---- enciphering

void TZipBasicEncryptionEngine::CreateHeader(TZipBasicEncryptionHeader& header, const std::string& passphrase,
                                             std::uint32_t checkValue) {
    // With no passphrase bytes the keys would stay at their fixed start values.
    if (passphrase.empty()) AssertionFailure(kUnit, __LINE__, u"TZipBasicEncryptionEngine.CreateHeader: need a passphrase");
    RandomBytes(header, kRandomHeaderBytes);
    InitKeys(passphrase);
    // This first pass enciphers the random bytes so that the generator's raw output is not what a
    // reader recovers from the header.
    for (std::size_t i = 0; i < kRandomHeaderBytes; ++i) header[i] = EncodeByte(header[i]);
    // The keys start afresh because a reader deciphers the header just once, from newly seeded
    // keys.
    InitKeys(passphrase);
    for (std::size_t i = 0; i < kRandomHeaderBytes; ++i) header[i] = EncodeByte(header[i]);
    // For a check value of 0x12345678 the plain bytes are 0x34 here and 0x12 in the last place;
    // VerifyHeader compares only the last.
    header[10] = EncodeByte(static_cast<std::uint8_t>(checkValue >> 16));
    header[11] = EncodeByte(static_cast<std::uint8_t>(checkValue >> 24));
    FReady = true;
}

std::uint8_t TZipBasicEncryptionEngine::Encode(std::uint8_t ch) {
    if (!FReady) AssertionFailure(kUnit, __LINE__, u"TZipBasicEncryptionEngine.Encode: must call CreateHeader first");
    return EncodeByte(ch);
}

void TZipBasicEncryptionEngine::EncodeBuffer(void* buffer, std::int64_t count) noexcept {
    auto p = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < count; ++i) p[i] = EncodeByte(p[i]);
}

// ---- deciphering

bool TZipBasicDecryptionEngine::VerifyHeader(const TZipBasicEncryptionHeader& header, const std::string& passphrase,
                                             std::uint32_t checkValue) noexcept {
    InitKeys(passphrase);
    std::uint8_t last = 0;
    // All 12 bytes must be deciphered, not just the last, because each one advances the keys.
    for (const std::uint8_t b : header) last = DecodeByte(b);
    FReady = last == static_cast<std::uint8_t>(checkValue >> 24);
    return FReady;
}

std::uint8_t TZipBasicDecryptionEngine::Decode(std::uint8_t ch) {
    if (!FReady)
        AssertionFailure(kUnit, __LINE__, u"TZipBasicDecryptionEngine.Decode: must successfully call VerifyHeader first");
    return DecodeByte(ch);
}

void TZipBasicDecryptionEngine::DecodeBuffer(void* buffer, std::int64_t count) {
    if (!FReady)
        AssertionFailure(kUnit, __LINE__, u"TZipBasicDecryptionEngine.Decode: must successfully call VerifyHeader first");
    auto p = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < count; ++i) p[i] = DecodeByte(p[i]);
}

// ---- the writing stream

TZipBasicEncryptionStream::TZipBasicEncryptionStream(TStream& stream, std::uint32_t checkValue,
                                                     const std::string& passphrase)
    : FStream(stream) {
    TZipBasicEncryptionHeader header;
    FEngine.CreateHeader(header, passphrase, checkValue);
    // Goes out before any data, so the check value must be known before the entry is written.
    FStream.WriteBuffer(header, sizeof header);
}

std::int64_t TZipBasicEncryptionStream::Read(void*, std::int64_t) {
    AssertionFailure(kUnit, __LINE__, u"TZipBasicEncryptionStream.Read: the stream is write-only");
}

std::int64_t TZipBasicEncryptionStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    // The caller's buffer is const and the cipher works in place, hence the copy. The buffer only
    // grows and is reused by later calls.
    if (FBuffer.size() < static_cast<std::uint64_t>(count)) FBuffer.resize(static_cast<std::size_t>(count));
    std::memcpy(FBuffer.data(), buffer, static_cast<std::size_t>(count));
    FEngine.EncodeBuffer(FBuffer.data(), count);
    return FStream.Write(FBuffer.data(), count);
}

std::int64_t TZipBasicEncryptionStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    return FStream.Seek(offset, origin);
}

// ---- the reading stream

TZipBasicDecryptionStream::TZipBasicDecryptionStream(TStream& stream, std::uint32_t checkValue, std::string passphrase)
    : FStream(stream), FCheckValue(checkValue), FPassphrase(std::move(passphrase)) {}

// FStream is declared before FOwnedStream and so is bound before the pointer is moved from; the
// reference stays good because the move does not relocate the stream object. The pointer must not
// be null.
TZipBasicDecryptionStream::TZipBasicDecryptionStream(std::unique_ptr<TStream> stream, std::uint32_t checkValue,
                                                     std::string passphrase)
    : FStream(*stream), FCheckValue(checkValue), FPassphrase(std::move(passphrase)), FOwnedStream(std::move(stream)) {}

bool TZipBasicDecryptionStream::IsValid() {
    TZipBasicEncryptionHeader header;
    const std::int64_t got = FStream.Read(header, sizeof header);
    FReady = got == std::int64_t(sizeof header) && FEngine.VerifyHeader(header, FPassphrase, FCheckValue);
    // Steps back by what was really read, so a source shorter than 12 bytes is restored too.
    if (!FReady && got > 0) FStream.Seek(-got, soCurrent);
    return FReady;
}

std::int64_t TZipBasicDecryptionStream::Read(void* buffer, std::int64_t count) {
    if (!FReady) AssertionFailure(kUnit, __LINE__, u"TZipBasicDecryptionStream.Read: the stream header has not been verified");
    const std::int64_t got = FStream.Read(buffer, count);
    // Only the bytes that arrived are deciphered, which keeps the keys in step with the source
    // after a short read.
    if (got > 0) FEngine.DecodeBuffer(buffer, got);
    return got;
}

std::int64_t TZipBasicDecryptionStream::Write(const void*, std::int64_t) {
    AssertionFailure(kUnit, __LINE__, u"TZipBasicDecryptionStream.Write: the stream is read-only");
}

// Positions are those of the source, header included; the keys do not move with them.
std::int64_t TZipBasicDecryptionStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    return FStream.Seek(offset, origin);
}

}  // namespace tolvane::errorreport
