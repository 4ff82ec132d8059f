// The compression streams, hashes and the block cipher from the command
// line, for check_compression_cipher.py, which compares them with python's
// zlib, binascii, hashlib and a struct model of the cipher. Input comes on
// stdin; output is raw bytes or "key value" lines.
//   deflate LEVEL WINDOWBITS PIECE     stdin through TZCompressionStream in pieces; raw output
//   inflate WINDOWBITS PIECE SKIP      TZDecompressionStream over stdin from offset SKIP:
//                                      "data HEX", "position N" (of the source) or "error CLASS TEXT"
//   buffer ESTIMATE                    ZDecompressBuffer: "data HEX" or "error CLASS TEXT"
//   crc32 | md5                        hex of the checksum or digest
//   crc16                              decimal CRC16OfString of stdin read as UTF-8
//   encrypt|decrypt PASSWORDHEX MODE   the cipher with the password's UTF-8 bytes (hex);
//                                      MODE "apart" or "inplace"; raw output
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "EEncrypt.h"
#include "EHash.h"
#include "EZLib.h"
#include "MemoryManager.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

std::string ReadAll() {
    std::string all;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) all.append(chunk, n);
    return all;
}

std::string Hex(const void* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<const unsigned char*>(data)[i];
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

void Put(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

int PrintError(const Exception& e) {
    std::printf("error %s %s\n", std::string(e.ClassName()).c_str(), e.what());
    return 0;
}

int Deflate(const std::string& input, int level, int windowBits, std::size_t piece) {
    TMemoryStream dest;
    {
        TZCompressionStream z(dest, static_cast<TZCompressionLevel>(level), windowBits);
        for (std::size_t at = 0; at < input.size(); at += piece)
            z.WriteBuffer(input.data() + at, std::int64_t(std::min(piece, input.size() - at)));
        z.Finish();
    }
    Put(dest.Bytes());
    return 0;
}

int Inflate(const std::string& input, int windowBits, std::size_t piece, std::int64_t skip) {
    TMemoryStream source(input);
    source.Seek(skip, soBeginning);
    std::string data;
    try {
        TZDecompressionStream z(source, windowBits);
        std::vector<char> buffer(piece);
        for (std::int64_t n; (n = z.Read(buffer.data(), std::int64_t(piece))) > 0;) data.append(buffer.data(), n);
    } catch (const Exception& e) {
        // The bytes that came out before the failure, then the failure.
        std::printf("data %s\n", Hex(data.data(), data.size()).c_str());
        return PrintError(e);
    }
    std::printf("data %s\nposition %lld\n", Hex(data.data(), data.size()).c_str(),
                static_cast<long long>(source.Position()));
    return 0;
}

int Buffer(const std::string& input, std::int32_t estimate) {
    try {
        void* out = nullptr;
        std::int32_t size = 0;
        ZDecompressBuffer(input.data(), std::int32_t(input.size()), out, estimate, size);
        std::unique_ptr<void, TFreeMemDeleter> owner(out);
        std::printf("data %s\n", Hex(out, std::size_t(size)).c_str());
    } catch (const Exception& e) {
        return PrintError(e);
    }
    return 0;
}

int Cipher(std::string input, bool encrypt, const std::string& passwordHex, bool inPlace) {
    SetEncryptionPassword(Utf8ToUtf16(Unhex(passwordHex)));
    const auto size = static_cast<std::uint32_t>(input.size());
    if (inPlace) {
        (encrypt ? EncryptBuffer : DecryptBuffer)(input.data(), input.data(), size);
        Put(input);
    } else {
        std::string output(input.size(), '\0');
        (encrypt ? EncryptBuffer : DecryptBuffer)(input.data(), output.data(), size);
        Put(output);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc < 2) return 2;
    const std::string command = argv[1];
    const auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    const std::string input = ReadAll();
    if (command == "deflate") return Deflate(input, std::stoi(arg(2)), std::stoi(arg(3)), std::stoul(arg(4)));
    if (command == "inflate") return Inflate(input, std::stoi(arg(2)), std::stoul(arg(3)), std::stoll(arg(4)));
    if (command == "buffer") return Buffer(input, std::stoi(arg(2)));
    if (command == "crc32") {
        std::printf("%08x\n", CalcCRC32(input.data(), std::int32_t(input.size())));
        return 0;
    }
    if (command == "crc16") {
        std::printf("%u\n", unsigned(CRC16OfString(Utf8ToUtf16(input))));
        return 0;
    }
    if (command == "md5") {
        TMD5Digest digest;
        MD5Buffer(digest, input.data(), std::uint32_t(input.size()));
        std::printf("%s\n", Hex(digest.data(), digest.size()).c_str());
        return 0;
    }
    if (command == "encrypt" || command == "decrypt")
        return Cipher(input, command == "encrypt", arg(2), arg(3) == "inplace");
    return 2;
}
