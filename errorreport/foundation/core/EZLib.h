// zlib behind the runtime's streams: a write-only stream that deflates into
// another stream, a read-only stream that inflates from one, a call that
// inflates a whole buffer, and forwarders for code that drives zlib itself.
// The report packer writes and reads ZIP entries through the streams, the
// PNG writer of screenshots uses the forwarders, and the debug-information
// reader unpacks a module's compressed debug data with ZDecompressBuffer.
// Every zlib allocation comes from the memory-manager table.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "Exception.h"
#include "Streams.h"
#include "TObject.h"

namespace tolvane::errorreport {

TOLVANE_EXCEPTION(EZLibError, Exception);
TOLVANE_EXCEPTION(EZCompressionError, EZLibError);
TOLVANE_EXCEPTION(EZDecompressionError, EZLibError);

// The release the init calls name; zlib accepts any release 1.x with the
// same stream record.
inline constexpr char kZLibVersion[] = "1.2.5";
static_assert(sizeof(void*) != 4 || sizeof(z_stream) == 56, "the 32-bit stream record has 56 bytes");

// Returns Code when it is 0 or more (Z_OK, Z_STREAM_END, Z_NEED_DICT pass);
// a negative code raises EZCompressionError / EZDecompressionError with
// zlib's text for it ("data error", "buffer error", ...), a code below -7
// the runtime's ERangeError.
int CheckDeflateResult(int code);
int CheckInflateResult(int code);

// zlib levels 0, 1, -1 (zlib's default) and 9; TCompressionLevel is the
// older spelling of the same four.
enum TZCompressionLevel { zcNone, zcFastest, zcDefault, zcMax };
enum TCompressionLevel { clNone, clFastest, clDefault, clMax };

// The text of every operation a stream does not support.
inline constexpr char16_t kInvalidZStreamOperation[] = u"Invalid ZStream operation!";

// The base of both streams: the compressed side (not owned; the position
// where this stream's next access belongs is kept, so another user may move
// it in between), zlib's record and the 64 KB exchange buffer.
class TCustomZStream : public TStream {
    TOLVANE_CLASS(TCustomZStream, TStream)

public:
    static constexpr std::uint32_t kBufferSize = 65536;

    TCustomZStream(const TCustomZStream&) = delete;
    TCustomZStream& operator=(const TCustomZStream&) = delete;

    // Called with this stream after each exchange of the buffer.
    TNotifyEvent OnProgress;

protected:
    explicit TCustomZStream(TStream& stream);
    void Progress();
    // Puts the compressed side back where this stream left it.
    void RestoreStreamPosition();

    TStream& FStream;
    std::int64_t FStreamStartPos;
    std::int64_t FStreamPos;
    z_stream FZStream{};
    Bytef FBuffer[kBufferSize];
};

// Deflates everything written into Dest. The compressed data is complete
// after Finish, which the destructor calls when nobody did; call it yourself
// to see a failure (the destructor cannot raise).
class TZCompressionStream : public TCustomZStream {
    TOLVANE_CLASS(TZCompressionStream, TCustomZStream)

public:
    explicit TZCompressionStream(TStream& dest);
    TZCompressionStream(TStream& dest, TZCompressionLevel compressionLevel, int windowBits);
    TZCompressionStream(TCompressionLevel compressionLevel, TStream& dest);
    ~TZCompressionStream() override;

    void Finish();
    // Raises EZCompressionError "Invalid ZStream operation!".
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    // Only offset 0 from the current position: the bytes written so far.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    // (1 - compressed / uncompressed) x 100; 0 before anything was written.
    float CompressionRate() const;

private:
    void WriteOut(std::uint32_t count);
    bool FFinished = false;
};

// Inflates from Source, which stands at the start of zlib data; after the
// end of the data the source stands directly behind it.
class TZDecompressionStream : public TCustomZStream {
    TOLVANE_CLASS(TZDecompressionStream, TCustomZStream)

public:
    explicit TZDecompressionStream(TStream& source, int windowBits = 15);
    ~TZDecompressionStream() override;

    // The bytes inflated: Count of them until the end of the compressed
    // data, then 0. A source that ends before the compressed data does (a
    // cut stream) raises EZDecompressionError "buffer error" from the Read
    // that can give no byte more; the bytes before the cut come out first.
    // Both formats end in a way a cut always removes (raw deflate the last
    // block's end code, zlib also its check sum), but only a further Read
    // sees it: a reader that stops after the size it expects must read once
    // more, and get 0, to know that the data was whole. A stream that asks
    // for a preset dictionary raises "need dictionary"; corrupt data raises
    // with zlib's text.
    std::int64_t Read(void* buffer, std::int64_t count) override;
    // Raises EZDecompressionError "Invalid ZStream operation!".
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    // The uncompressed position: 0 from the beginning rewinds; a position
    // ahead is reached by reading (beyond the end of the data EReadError, a
    // cut stream EZDecompressionError); one behind the current rewinds and reads forward; 0 from
    // the end reads to the end. Other seeks raise "Invalid ZStream operation!".
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    // Where the source's bytes from its current position on lie in memory,
    // when they do (empty otherwise): zlib then reads them in place instead
    // of a copy in the exchange buffer, and the source is moved past the
    // bytes taken. Asked again at every refill, and the bytes inflate has
    // not used by the end of a Read are given back to the source, so that
    // zlib never keeps a pointer into memory its owner may move or free
    // between reads (OnProgress, called within a read, must not move it).
    std::function<std::string_view()> InPlaceSource;

private:
    void Rewind();
    void Skip(std::int64_t count);
    // Gives zlib the source's next bytes; False when the source has none.
    bool Refill();
    bool FEnded = false;    // inflate reported the end of the compressed data
    bool FInPlace = false;  // zlib's input lies in the source's memory
};

// Inflates the zlib data of InBuffer into a new block from the memory
// manager (OutBuffer, OutSize bytes; the caller frees it with FreeMem).
// OutEstimate, when above 0, is the expected size and the first block's
// size; otherwise the first block has InSize rounded up to 256. Data that
// is corrupt, truncated ("buffer error"), needs a dictionary ("need
// dictionary") or inflates beyond 2 GB - 1 raises EZDecompressionError; no
// block is left then.
void ZDecompressBuffer(const void* inBuffer, std::int32_t inSize, void*& outBuffer, std::int32_t outEstimate,
                       std::int32_t& outSize);

// zlib's calls for code that drives zlib itself: the init calls pass
// kZLibVersion and the record size, and give a record without memory
// routines the memory manager's.
int ZLibDeflateInit(z_stream& strm, int level);
int ZLibDeflateInit2(z_stream& strm, int level, int method, int windowBits, int memLevel, int strategy);
int ZLibDeflate(z_stream& strm, int flush);
int ZLibDeflateEnd(z_stream& strm);
int ZLibInflateInit(z_stream& strm);
int ZLibInflateInit2(z_stream& strm, int windowBits);
std::uint32_t ZLibCRC32(std::uint32_t crc, const void* buffer, std::uint32_t len);

}  // namespace tolvane::errorreport
