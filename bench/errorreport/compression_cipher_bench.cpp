// Speed of the compression streams, the buffer routine, the hashes and the
// block cipher of the exception-reporting foundation against the libraries
// that do the same work: zlib's deflate, inflate, uncompress and crc32, and
// OpenSSL's libcrypto MD5 and triple-DES in CBC. 1 KiB, 64 KiB and 16 MiB
// buffers; each pair is timed in turns and the best of several rounds
// counts. Ratio = baseline time / our time (above 1: ours is faster).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/md5.h>
#include <zlib.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "EEncrypt.h"
#include "EHash.h"
#include "EZLib.h"
#include "MemoryManager.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;
using Clock = std::chrono::steady_clock;

volatile std::uint64_t gSink;  // keeps results alive
int gDiffer;                   // results that differ where they must agree

// A result that both sides must agree on (or that must give the input back).
void Agree(bool same, const char* what, std::size_t bytes) {
    if (same) return;
    std::printf("DIFFER: %s (%zu bytes)\n", what, bytes);
    ++gDiffer;
}

// Text-like data: words, line breaks and now and then a few random bytes.
std::string Sample(std::size_t size) {
    std::mt19937 random(1);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string w;
        for (int n = 1 + random() % 9; n > 0; --n) w += char('a' + random() % 16);
        words.push_back(w);
    }
    std::string data;
    data.reserve(size + 64);
    while (data.size() < size) {
        data += words[random() % words.size()];
        data += random() % 10 ? ' ' : '\n';
        if (random() % 50 == 0)
            for (int n = random() % 30; n > 0; --n) data += char(random());
    }
    data.resize(size);
    return data;
}

// Seconds per call of F, run often enough to take about Budget seconds.
double TimePerCall(const std::function<void()>& f, double budget) {
    int calls = 1;
    for (;;) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) f();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds >= budget || calls >= (1 << 24)) return seconds / calls;
        calls = seconds <= 0 ? calls * 16 : std::max(calls * 2, int(calls * budget / seconds * 1.2));
    }
}

struct TPair {
    double ours, baseline;  // seconds per call, best of the rounds
};

TPair Compare(const std::function<void()>& ours, const std::function<void()>& baseline, std::size_t bytes) {
    const bool large = bytes > (1 << 20);
    const int rounds = large ? 5 : 21;
    const double budget = large ? 0.05 : 0.03;
    TPair best{1e9, 1e9};
    ours();  // a first call of each side pays for its pages and caches
    baseline();
    // The order turns round from one round to the next, so that neither side
    // always runs on the caches and clock the other left behind.
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) best.ours = std::min(best.ours, TimePerCall(ours, budget));
        best.baseline = std::min(best.baseline, TimePerCall(baseline, budget));
        if (round % 2 != 0) best.ours = std::min(best.ours, TimePerCall(ours, budget));
    }
    return best;
}

void Report(const char* what, std::size_t bytes, const TPair& t) {
    const double mb = double(bytes) / (1 << 20);
    std::printf("%-34s %9zu %12.1f %12.1f %7.2f\n", what, bytes, mb / t.ours, mb / t.baseline, t.baseline / t.ours);
}

// ---- zlib baselines with the streams' settings (level -1, window bits 15,
// memory level 8, default strategy; no flush until the end). "Exchange":
// zlib fed and emptied through a 64 KB buffer as the streams do; "one
// call": the whole buffer at once. zlib's memory comes zero-filled, as the
// streams give it (their allocator's AllocMem), so both sides do the same
// work; DirectDeflate(data, false) leaves zlib its own unfilled malloc.

constexpr std::size_t kExchange = 65536;

voidpf ZeroFilledAlloc(voidpf, uInt items, uInt size) {
    const std::size_t bytes = std::size_t(items) * size;
    void* block = std::malloc(bytes);
    if (block) std::memset(block, 0, bytes);
    return block;
}

void FreeBlock(voidpf, voidpf block) { std::free(block); }

void ZeroFilled(z_stream& z) {
    z.zalloc = &ZeroFilledAlloc;
    z.zfree = &FreeBlock;
}

std::string DirectDeflate(const std::string& data, bool zeroFilled = true) {
    z_stream z{};
    if (zeroFilled) ZeroFilled(z);
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    while (deflate(&z, Z_NO_FLUSH) == Z_OK && z.avail_in > 0) {
    }
    while (deflate(&z, Z_FINISH) == Z_OK) {
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string ExchangeDeflate(const std::string& data) {
    z_stream z{};
    ZeroFilled(z);
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    Bytef buffer[kExchange];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    for (int flush = Z_NO_FLUSH;;) {
        z.next_out = buffer;
        z.avail_out = kExchange;
        const int result = deflate(&z, flush);
        out.append(reinterpret_cast<char*>(buffer), kExchange - z.avail_out);
        if (result == Z_STREAM_END) break;
        if (z.avail_in == 0) flush = Z_FINISH;
    }
    deflateEnd(&z);
    return out;
}

void DirectInflate(const std::string& packed, std::string& out) {
    z_stream z{};
    ZeroFilled(z);
    inflateInit2(&z, 15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = uInt(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    while (inflate(&z, Z_NO_FLUSH) == Z_OK) {
    }
    inflateEnd(&z);
}

void ExchangeInflate(const std::string& packed, std::string& out) {
    z_stream z{};
    ZeroFilled(z);
    inflateInit2(&z, 15);
    Bytef buffer[kExchange];
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    for (std::size_t at = 0; z.avail_out > 0 && at < packed.size();) {
        const std::size_t n = std::min(kExchange, packed.size() - at);
        std::memcpy(buffer, packed.data() + at, n);
        at += n;
        z.next_in = buffer;
        z.avail_in = uInt(n);
        if (inflate(&z, Z_NO_FLUSH) != Z_OK) break;
    }
    inflateEnd(&z);
}

std::string StreamDeflate(const std::string& data) {
    TMemoryStream dest;
    TZCompressionStream z(dest);
    z.WriteBuffer(data.data(), std::int64_t(data.size()));
    z.Finish();
    return dest.Bytes();
}

// The source holds the compressed data already, as the baseline's buffer does.
void StreamInflate(TMemoryStream& source, std::string& out) {
    source.Seek(0, soBeginning);
    TZDecompressionStream z(source);
    z.ReadBuffer(out.data(), std::int64_t(out.size()));
}

// The C library's heap keeps the memory freed to it. glibc gives the top of
// its heap back to the system once more than 128 KiB lie free there, and
// maps blocks above its mapping threshold afresh for every call: a side
// whose zlib blocks lay at the top when freed faulted all their pages in
// again on its next call (7 to 23 faults per 64 KiB deflate, which then ran
// at half the speed), and which side that was depended on what ran before,
// not on the side's own work. Blocks up to 32 MiB (the largest allowed) come
// from the heap and stay with the process, so no side pays for the system's
// pages.
bool KeepFreedMemory() {
#if defined(__GLIBC__)
    return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
#else
    return false;
#endif
}

}  // namespace

int main() {
    if (!KeepFreedMemory())
        std::printf("the heap may give freed memory back to the system: sides pay page faults by where their blocks lie\n");
    std::printf("%-34s %9s %12s %12s %7s\n", "operation", "bytes", "ours MB/s", "base MB/s", "ratio");
    for (const std::size_t size : {std::size_t(1) << 10, std::size_t(64) << 10, std::size_t(16) << 20}) {
        const std::string data = Sample(size);
        const std::string packed = DirectDeflate(data);
        Agree(StreamDeflate(data) == packed, "the stream's deflate against zlib's", size);
        Agree(ExchangeDeflate(data) == packed, "zlib's exchanged deflate against its one call", size);
        Agree(DirectDeflate(data, false) == packed, "zlib's deflate with its own memory", size);
        std::string out(size, '\0');
        TMemoryStream source(packed);
        const auto inflatesTo = [&](const char* what, auto&& inflateInto) {
            out.assign(size, '\0');
            inflateInto();
            Agree(out == data, what, size);
        };
        inflatesTo("the stream's inflate against the data", [&] { StreamInflate(source, out); });
        inflatesTo("zlib's exchanged inflate against the data", [&] { ExchangeInflate(packed, out); });
        inflatesTo("zlib's one-call inflate against the data", [&] { DirectInflate(packed, out); });

        const auto streamDeflate = [&] { gSink = gSink + StreamDeflate(data).size(); };
        const auto streamInflate = [&] { StreamInflate(source, out); };
        Report("stream deflate / deflate exchange", size,
               Compare(streamDeflate, [&] { gSink = gSink + ExchangeDeflate(data).size(); }, size));
        Report("stream deflate / deflate one call", size,
               Compare(streamDeflate, [&] { gSink = gSink + DirectDeflate(data).size(); }, size));
        Report("stream deflate / plain zlib, no fill", size,
               Compare(streamDeflate, [&] { gSink = gSink + DirectDeflate(data, false).size(); }, size));
        Report("stream inflate / inflate exchange", size,
               Compare(streamInflate, [&] { ExchangeInflate(packed, out); }, size));
        Report("stream inflate / inflate one call", size,
               Compare(streamInflate, [&] { DirectInflate(packed, out); }, size));

        // ZDecompressBuffer's output block and its size.
        const auto decompress = [&](std::int32_t estimate) {
            void* p = nullptr;
            std::int32_t n = 0;
            ZDecompressBuffer(packed.data(), std::int32_t(packed.size()), p, estimate, n);
            return std::pair{std::unique_ptr<void, TFreeMemDeleter>(p), std::size_t(n)};
        };
        for (const std::int32_t estimate : {std::int32_t(size), std::int32_t(0)}) {
            const auto [block, n] = decompress(estimate);
            Agree(std::string_view(static_cast<const char*>(block.get()), n) == data,
                  estimate ? "ZDecompressBuffer with the exact size" : "ZDecompressBuffer without an estimate", size);
        }
        const auto buffer = [&](std::int32_t estimate) { gSink = gSink + decompress(estimate).second; };
        const auto uncompressed = [&] {
            uLongf n = uLongf(size);
            std::unique_ptr<Bytef[]> dest(new Bytef[size]);
            uncompress(dest.get(), &n, reinterpret_cast<const Bytef*>(packed.data()), uLong(packed.size()));
            gSink = gSink + n;
        };
        Report("ZDecompressBuffer exact / uncompress", size,
               Compare([&] { buffer(std::int32_t(size)); }, uncompressed, size));
        Report("ZDecompressBuffer no estimate", size, Compare([&] { buffer(0); }, uncompressed, size));

        Agree(CalcCRC32(data.data(), std::int32_t(size)) ==
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(size)),
              "CalcCRC32 against zlib's crc32", size);
        {
            TMD5Digest ours;
            MD5Buffer(ours, data.data(), std::uint32_t(size));
            unsigned char theirs[MD5_DIGEST_LENGTH];
            MD5(reinterpret_cast<const unsigned char*>(data.data()), size, theirs);
            Agree(std::memcmp(ours.data(), theirs, sizeof theirs) == 0, "MD5Buffer against OpenSSL's MD5", size);
        }
        Report("CalcCRC32 / crc32", size,
               Compare([&] { gSink = gSink + CalcCRC32(data.data(), std::int32_t(size)); },
                       [&] { gSink = gSink + crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(size)); },
                       size));

        Report("MD5Buffer / OpenSSL MD5", size,
               Compare(
                   [&] {
                       TMD5Digest d;
                       MD5Buffer(d, data.data(), std::uint32_t(size));
                       gSink = gSink + d[0];
                   },
                   [&] {
                       unsigned char d[MD5_DIGEST_LENGTH];
                       MD5(reinterpret_cast<const unsigned char*>(data.data()), size, d);
                       gSink = gSink + d[0];
                   },
                   size));

        // The facility's cipher is not triple DES: the two sides' outputs
        // differ by design, so ours must give the data back.
        SetEncryptionPassword(u"benchmark");
        {
            std::string sealed(size, '\0'), opened(size, '\0');
            EncryptBuffer(data.data(), sealed.data(), std::uint32_t(size));
            DecryptBuffer(sealed.data(), opened.data(), std::uint32_t(size));
            Agree(sealed != data && opened == data, "DecryptBuffer of EncryptBuffer against the data", size);
        }
        DES_cblock k1 = {1, 2, 3, 4, 5, 6, 7, 8}, k2 = {9, 10, 11, 12, 13, 14, 15, 16},
                   k3 = {17, 18, 19, 20, 21, 22, 23, 24};
        DES_key_schedule s1, s2, s3;
        DES_set_key_unchecked(&k1, &s1);
        DES_set_key_unchecked(&k2, &s2);
        DES_set_key_unchecked(&k3, &s3);
        const auto des = [&](int encrypt) {
            DES_cblock iv = {};
            DES_ede3_cbc_encrypt(reinterpret_cast<const unsigned char*>(data.data()),
                                 reinterpret_cast<unsigned char*>(out.data()), long(size), &s1, &s2, &s3, &iv,
                                 encrypt);
        };
        Report("EncryptBuffer / DES-EDE3-CBC", size,
               Compare([&] { EncryptBuffer(data.data(), out.data(), std::uint32_t(size)); },
                       [&] { des(DES_ENCRYPT); }, size));
        Report("DecryptBuffer / DES-EDE3-CBC", size,
               Compare([&] { DecryptBuffer(data.data(), out.data(), std::uint32_t(size)); },
                       [&] { des(DES_DECRYPT); }, size));
    }
    if (gDiffer != 0) {
        std::printf("%d results differ where both sides must agree\n", gDiffer);
        return 1;
    }
    std::printf("results: every side's equal where they must agree\n");
    return 0;
}
