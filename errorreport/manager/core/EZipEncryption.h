// The traditional PKWARE encryption of zip entries: the three-key cipher of
// the zip format, its 12-byte entry header, and the two streams through
// which TZipFile enciphers an entry while it is written and deciphers it
// while it is read. The check value of the header is the entry's CRC-32.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Streams.h"
#include "TObject.h"

namespace tolvane::errorreport {

// Overwrites a secret in place before its memory is given back, so that no
// copy of a password stays behind in the process (and in a dump of it).
template <typename Text>
void WipeSecret(Text& text) noexcept {
    volatile auto* data = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) data[i] = 0;
}

using TZipBasicEncryptionHeader = std::uint8_t[12];

// The 10 unpredictable bytes of each encryption header. Nil uses the system's
// cryptographic generator (ZipSystemRandomBytes); tests that compare archives
// byte for byte install a repeatable source.
using TZipRandomProc = void (*)(std::uint8_t* buffer, std::size_t count);
inline constinit std::atomic<TZipRandomProc> ZipRandomHook{nullptr};
// BCryptGenRandom on Windows, getrandom elsewhere.
void ZipSystemRandomBytes(std::uint8_t* buffer, std::size_t count);

// The three 32-bit keys and whether the header has been made or verified.
class TZipBasicEngine {
public:
    bool Ready() const noexcept { return FReady; }

protected:
    void InitKeys(const std::string& passphrase) noexcept;
    // The key-stream byte, taken before the keys are updated.
    std::uint8_t StreamByte() const noexcept {
        const std::uint32_t temp = (FState[2] | 2) & 0xFFFF;
        return static_cast<std::uint8_t>((temp * (temp ^ 1)) >> 8);
    }
    void UpdateKeys(std::uint8_t plain) noexcept;
    std::uint8_t EncodeByte(std::uint8_t plain) noexcept {
        const std::uint8_t c = plain ^ StreamByte();
        UpdateKeys(plain);
        return c;
    }
    std::uint8_t DecodeByte(std::uint8_t cipher) noexcept {
        const std::uint8_t p = cipher ^ StreamByte();
        UpdateKeys(p);
        return p;
    }

    std::uint32_t FState[3] = {};
    bool FReady = false;
};

class TZipBasicEncryptionEngine : public TZipBasicEngine {
public:
    // Makes the header of an entry whose CRC-32 is CheckValue; the keys then
    // stand ready for the entry's data. An empty passphrase fails an assertion.
    void CreateHeader(TZipBasicEncryptionHeader& header, const std::string& passphrase, std::uint32_t checkValue);
    std::uint8_t Encode(std::uint8_t ch);
    void EncodeBuffer(void* buffer, std::int64_t count) noexcept;
};

class TZipBasicDecryptionEngine : public TZipBasicEngine {
public:
    // True when the deciphered header ends with bits 24-31 of CheckValue; the
    // keys then stand ready for the entry's data.
    bool VerifyHeader(const TZipBasicEncryptionHeader& header, const std::string& passphrase,
                      std::uint32_t checkValue) noexcept;
    std::uint8_t Decode(std::uint8_t ch);
    void DecodeBuffer(void* buffer, std::int64_t count);
};

// Enciphers what is written into it and writes it to the target stream (not
// owned); the 12 header bytes are written when the stream is made.
class TZipBasicEncryptionStream : public TStream {
    TOLVANE_CLASS(TZipBasicEncryptionStream, TStream)

public:
    TZipBasicEncryptionStream(TStream& stream, std::uint32_t checkValue, const std::string& passphrase);
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

private:
    TStream& FStream;
    std::vector<std::uint8_t> FBuffer;
    TZipBasicEncryptionEngine FEngine;
};

// Deciphers what is read from the source stream, once IsValid has read and
// verified the header.
class TZipBasicDecryptionStream : public TStream {
    TOLVANE_CLASS(TZipBasicDecryptionStream, TStream)

public:
    TZipBasicDecryptionStream(TStream& stream, std::uint32_t checkValue, std::string passphrase);
    // The same, owning the source.
    TZipBasicDecryptionStream(std::unique_ptr<TStream> stream, std::uint32_t checkValue, std::string passphrase);
    // Reads the 12 header bytes and verifies them; when they do not match,
    // the source is put back where it stood.
    bool IsValid();
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

private:
    TStream& FStream;
    TZipBasicDecryptionEngine FEngine;
    std::uint32_t FCheckValue;
    std::string FPassphrase;
    std::unique_ptr<TStream> FOwnedStream;
    bool FReady = false;
};

}  // namespace tolvane::errorreport
