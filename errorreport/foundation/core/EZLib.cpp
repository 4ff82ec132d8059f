/*
 * Inflates and deflates data by running zlib's state machine over a fixed exchange buffer between
 * the caller's memory and another stream, and also inflates a whole block into memory that grows
 * as needed. Both stream types share the zlib record, the buffer and the remembered position of
 * the compressed side, to which they return before each transfer. Writes collect compressed bytes
 * until the buffer fills, and finishing drains the rest; reads refill the input when zlib has used
 * it up and hand back what it did not need. Negative zlib codes become exceptions here, except in
 * the plain forwarders, which return them unchanged.
 */
#include "EZLib.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "MemoryManager.h"

namespace tolvane::errorreport {

namespace {

// zlib's text of each result code, indexed by 2 - code.
constexpr const char16_t* kZLibTexts[10] = {
    u"need dictionary",  // 2
    u"stream end",       // 1
    u"",                 // 0
    u"file error",       // -1
    u"stream error",     // -2
    u"data error",       // -3
    u"insufficient memory",   // -4
    u"buffer error",          // -5
    u"incompatible version",  // -6
    u"",                      // -7
};

template <class E>
[[noreturn]] void RaiseZLibError(int code) {
    // The table ends at index 9, which is code -7, so a lower code has no entry. Code -3 gives
    // index 5, "data error"; the code must not be above 2.
    if (code < -7) throw ERangeError();
    throw E(std::u16string(kZLibTexts[2 - code]));
}

// The largest block ZDecompressBuffer hands out: its size is a signed 32-bit
// number.
constexpr std::int64_t kMaxBufferSize = INT32_MAX;
// Forward seeks of the decompression stream read into this much at a time.
constexpr std::int64_t kSkipPiece = 16384;
// Reads and writes longer than this go to zlib in pieces (its counts are 32-bit).
constexpr std::int64_t kMaxPiece = std::int64_t(1) << 30;

// The memory-manager table's own routines: nil tells zlib and the buffer
// routine that memory ran out, where the runtime's calls would end the
// program.
void* TableAllocMem(std::int64_t size) noexcept {
    // Zero counts as a failure too. The upper bound matters where NativeInt has 32 bits and the
    // cast below would cut the size.
    if (size <= 0 || size > INTPTR_MAX) return nullptr;
    TMemoryManager manager;
    GetMemoryManager(manager);
    return manager.AllocMem(static_cast<NativeInt>(size));
}

// On nil the caller still owns p and must free it; on success p is gone and only the result
// counts.
void* TableReallocMem(void* p, std::int64_t size) noexcept {
    if (size <= 0 || size > INTPTR_MAX) return nullptr;
    TMemoryManager manager;
    GetMemoryManager(manager);
    return manager.ReallocMem(p, static_cast<NativeInt>(size));
}

// zlib's memory routines: Items x Size zero-filled bytes, nil when the
// product overflows.
voidpf ZAlloc(voidpf, uInt items, uInt size) {
    // Dividing the limit avoids computing a product that could overflow. The test for zero
    // protects the division; a zero product then gets nil from TableAllocMem.
    if (size != 0 && items > static_cast<std::uint64_t>(INTPTR_MAX) / size) return Z_NULL;
    return TableAllocMem(std::int64_t(items) * size);
}

void ZFree(voidpf, voidpf address) { FreeMem(address); }

// Changes the record only if both routines are null, so the caller must have set these fields
// before the init call. A record with even one routine of its own stays untouched.
void UseMemoryManager(z_stream& strm) {
    if (!strm.zalloc && !strm.zfree) {
        strm.zalloc = &ZAlloc;
        strm.zfree = &ZFree;
        strm.opaque = Z_NULL;
    }
}

// Position is the ordinal of either level enum and must be 0 to 3; 2, the default, gives -1.
int MapLevel(int position) {
    constexpr int kLevels[] = {0, 1, Z_DEFAULT_COMPRESSION, 9};
    return kLevels[position];
}

}  // namespace

int CheckDeflateResult(int code) {
    if (code < 0) RaiseZLibError<EZCompressionError>(code);
    return code;
}

int CheckInflateResult(int code) {
    if (code < 0) RaiseZLibError<EZDecompressionError>(code);
    return code;
}

// ---- the stream base

TCustomZStream::TCustomZStream(TStream& stream)
    : FStream(stream), FStreamStartPos(stream.Position()), FStreamPos(FStreamStartPos) {
    // Must be set before the derived constructors call zlib's init, which puts its own allocator
    // in place of null routines.
    FZStream.zalloc = &ZAlloc;
    FZStream.zfree = &ZFree;
}

void TCustomZStream::Progress() {
    if (OnProgress) OnProgress(this);
}

void TCustomZStream::RestoreStreamPosition() {
    if (FStream.Position() != FStreamPos) FStream.Seek(FStreamPos, soBeginning);
}

// ---- compression

TZCompressionStream::TZCompressionStream(TStream& dest) : TZCompressionStream(dest, zcDefault, 15) {}

// The cast works because both enums list their levels in the same order; keep them in step, and in
// step with MapLevel.
TZCompressionStream::TZCompressionStream(TCompressionLevel compressionLevel, TStream& dest)
    : TZCompressionStream(dest, static_cast<TZCompressionLevel>(compressionLevel), 15) {}

TZCompressionStream::TZCompressionStream(TStream& dest, TZCompressionLevel compressionLevel, int windowBits)
    : TCustomZStream(dest) {
    FZStream.next_out = FBuffer;
    FZStream.avail_out = kBufferSize;
    CheckDeflateResult(deflateInit2_(&FZStream, MapLevel(compressionLevel), Z_DEFLATED, windowBits, 8,
                                     Z_DEFAULT_STRATEGY, kZLibVersion, sizeof(z_stream)));
}

TZCompressionStream::~TZCompressionStream() {
    if (!FFinished) {
        try {
            Finish();
        } catch (...) {
            // Nothing to report to: callers who need to know call Finish.
        }
    }
    // Frees zlib's state whether or not Finish succeeded. The result is ignored because a
    // destructor has no way to report it.
    deflateEnd(&FZStream);
}

// Count is the filled part of FBuffer. The buffer is marked empty only after the write succeeded,
// and the new position is kept for the next RestoreStreamPosition.
void TZCompressionStream::WriteOut(std::uint32_t count) {
    FStream.WriteBuffer(FBuffer, count);
    FZStream.next_out = FBuffer;
    FZStream.avail_out = kBufferSize;
    FStreamPos = FStream.Position();
}

// Consumes all the input but may write nothing to the destination yet: output stays in FBuffer
// until 65536 bytes are there, and zlib holds some back itself. Emptying a full buffer at once
// gives the next deflate room; without it, deflate would report a buffer error. After Finish, zlib
// refuses further input and this raises.
std::int64_t TZCompressionStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    RestoreStreamPosition();
    auto p = static_cast<const Bytef*>(buffer);
    for (std::int64_t left = count; left > 0;) {
        const std::int64_t piece = std::min(left, kMaxPiece);
        FZStream.next_in = const_cast<Bytef*>(p);
        FZStream.avail_in = static_cast<uInt>(piece);
        while (FZStream.avail_in > 0) {
            CheckDeflateResult(deflate(&FZStream, Z_NO_FLUSH));
            if (FZStream.avail_out == 0) {
                WriteOut(kBufferSize);
                Progress();
            }
        }
        p += piece;
        left -= piece;
    }
    return count;
}

void TZCompressionStream::Finish() {
    if (FFinished) return;
    // Set before the work, so that the destructor does not try again after a Finish that raised.
    FFinished = true;
    FZStream.next_in = Z_NULL;
    FZStream.avail_in = 0;
    RestoreStreamPosition();
    while (CheckDeflateResult(deflate(&FZStream, Z_FINISH)) != Z_STREAM_END) WriteOut(kBufferSize - FZStream.avail_out);
    // The loop wrote out full buffers; the deflate call that ended the stream leaves its last
    // bytes here. With an empty buffer, 150000 pending bytes leave as 65536, 65536 and 18928.
    if (FZStream.avail_out < kBufferSize) WriteOut(kBufferSize - FZStream.avail_out);
}

std::int64_t TZCompressionStream::Read(void*, std::int64_t) { throw EZCompressionError(kInvalidZStreamOperation); }

std::int64_t TZCompressionStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    if (offset == 0 && origin == soCurrent) return static_cast<std::int64_t>(FZStream.total_in);
    throw EZCompressionError(kInvalidZStreamOperation);
}

// 1000 bytes in and 250 out give 75; output larger than the input gives a negative rate. Bytes
// zlib still holds back are not in total_out, so the figure is final only after Finish.
float TZCompressionStream::CompressionRate() const {
    if (FZStream.total_in == 0) return 0;
    return (1.0f - static_cast<float>(FZStream.total_out) / static_cast<float>(FZStream.total_in)) * 100.0f;
}

// ---- decompression

TZDecompressionStream::TZDecompressionStream(TStream& source, int windowBits) : TCustomZStream(source) {
    FZStream.next_in = FBuffer;
    // No input yet, so the first Read starts with a Refill.
    FZStream.avail_in = 0;
    CheckInflateResult(inflateInit2_(&FZStream, windowBits, kZLibVersion, sizeof(z_stream)));
}

TZDecompressionStream::~TZDecompressionStream() { inflateEnd(&FZStream); }

std::int64_t TZDecompressionStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0 || FEnded) return 0;
    RestoreStreamPosition();
    auto out = static_cast<Bytef*>(buffer);
    std::int64_t done = 0;
    bool cut = false;
    while (done < count && !FEnded && !cut) {
        const std::int64_t piece = std::min(count - done, kMaxPiece);
        FZStream.next_out = out + done;
        FZStream.avail_out = static_cast<uInt>(piece);
        while (FZStream.avail_out > 0 && !FEnded) {
            if (FZStream.avail_in == 0 && Refill()) Progress();
            // Called also when the source has nothing more: zlib may still
            // hold output of the input it has taken.
            const int result = inflate(&FZStream, Z_NO_FLUSH);
            // A preset dictionary cannot be given here; going on would
            // never end.
            if (result == Z_NEED_DICT) RaiseZLibError<EZDecompressionError>(result);
            // No progress with no input left: the source ended before the
            // compressed data did.
            if (result == Z_BUF_ERROR && FZStream.avail_in == 0) {
                cut = true;
                break;
            }
            // A buffer error with input left, or any other negative code, raises here, even when
            // this call has already stored bytes in the caller's buffer.
            CheckInflateResult(result);
            FEnded = result == Z_STREAM_END;
        }
        // Also reached after a cut, so the bytes before it count: a piece of 100 with 30 left
        // unfilled adds 70.
        done += piece - static_cast<std::int64_t>(FZStream.avail_out);
    }
    // The source stands directly behind the compressed data; input read in
    // place goes back to the source after every call.
    if ((FEnded || FInPlace) && FZStream.avail_in > 0) {
        // If the last refill took 65536 bytes and zlib used 40000, the source moves back 25536.
        // Clearing avail_in then keeps the same bytes from being given back twice and makes a
        // later Read refill.
        FStreamPos = FStream.Seek(-std::int64_t(FZStream.avail_in), soCurrent);
        FZStream.avail_in = 0;
    }
    // The bytes before the cut are handed out; the call that has none
    // reports it.
    if (cut && done == 0) RaiseZLibError<EZDecompressionError>(Z_BUF_ERROR);
    return done;
}

bool TZDecompressionStream::Refill() {
    const std::string_view inPlace = InPlaceSource ? InPlaceSource() : std::string_view();
    FInPlace = !inPlace.empty();
    if (FInPlace) {
        // At most 1 GB per refill, since avail_in has 32 bits; the next refill asks for the rest.
        const std::size_t taken = static_cast<std::size_t>(std::min<std::int64_t>(std::int64_t(inPlace.size()), kMaxPiece));
        FZStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(inPlace.data()));
        FZStream.avail_in = static_cast<uInt>(taken);
        FStreamPos = FStream.Seek(std::int64_t(taken), soCurrent);
        return true;
    }
    const std::int64_t got = FStream.Read(FBuffer, kBufferSize);
    if (got <= 0) return false;
    FZStream.next_in = FBuffer;
    FZStream.avail_in = static_cast<uInt>(got);
    FStreamPos = FStream.Position();
    return true;
}

std::int64_t TZDecompressionStream::Write(const void*, std::int64_t) {
    throw EZDecompressionError(kInvalidZStreamOperation);
}

void TZDecompressionStream::Rewind() {
    // Keeps zlib's memory and window size but sets total_out to 0, which is what Seek takes as the
    // position. Input already buffered is dropped, because the source is read again from its
    // start.
    CheckInflateResult(inflateReset(&FZStream));
    FEnded = false;
    FInPlace = false;
    FZStream.next_in = FBuffer;
    FZStream.avail_in = 0;
    FStream.Seek(FStreamStartPos, soBeginning);
    FStreamPos = FStreamStartPos;
}

// Reads and discards: 40000 bytes go as two pieces of 16384 and one of 7232.
void TZDecompressionStream::Skip(std::int64_t count) {
    Bytef scratch[kSkipPiece];
    for (; count >= kSkipPiece; count -= kSkipPiece) ReadBuffer(scratch, kSkipPiece);
    ReadBuffer(scratch, count);
}

// From position 500, a seek to 800 skips 300 bytes, while one to 200 rewinds and inflates the
// first 200 again, so going back costs more the further the target lies from the start. A seek to
// the current position does nothing.
std::int64_t TZDecompressionStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    const auto position = [this] { return static_cast<std::int64_t>(FZStream.total_out); };
    if (origin == soBeginning && offset >= 0) {
        if (offset == 0) {
            Rewind();
        } else if (offset > position()) {
            Skip(offset - position());
        } else if (offset < position()) {
            Rewind();
            Skip(offset);
        }
    } else if (origin == soCurrent && offset >= 0) {
        Skip(offset);
    } else if (origin == soEnd && offset == 0) {
        // Reading until nothing comes makes the returned position the full uncompressed size. The
        // stream stays at the end.
        Bytef scratch[kSkipPiece];
        while (Read(scratch, kSkipPiece) > 0) {
        }
    } else {
        throw EZDecompressionError(kInvalidZStreamOperation);
    }
    return position();
}

// ---- the buffer routine

void ZDecompressBuffer(const void* inBuffer, std::int32_t inSize, void*& outBuffer, std::int32_t outEstimate,
                       std::int32_t& outSize) {
    // Cleared first, so that the caller finds nil and 0 after an exception.
    outBuffer = nullptr;
    outSize = 0;
    if (inSize <= 0 || !inBuffer) RaiseZLibError<EZDecompressionError>(Z_BUF_ERROR);

    // Rounds up to a multiple of 256: 300 becomes 512. In 64 bits the addition cannot overflow for
    // a size near the 32-bit limit.
    const std::int64_t delta = (std::int64_t(inSize) + 255) & ~std::int64_t(255);
    std::int64_t size = std::min(outEstimate > 0 ? std::int64_t(outEstimate) : delta, kMaxBufferSize);
    std::unique_ptr<void, TFreeMemDeleter> block(TableAllocMem(size));
    if (!block) RaiseZLibError<EZDecompressionError>(Z_MEM_ERROR);

    z_stream strm{};
    strm.zalloc = &ZAlloc;
    strm.zfree = &ZFree;
    strm.next_in = static_cast<Bytef*>(const_cast<void*>(inBuffer));
    strm.avail_in = static_cast<uInt>(inSize);
    strm.next_out = static_cast<Bytef*>(block.get());
    strm.avail_out = static_cast<uInt>(size);
    CheckInflateResult(inflateInit_(&strm, kZLibVersion, sizeof(z_stream)));
    // Frees zlib's state when the loop below raises.
    struct TInflateEnd {
        z_stream* strm;
        ~TInflateEnd() {
            if (strm) inflateEnd(strm);
        }
    } end{&strm};

    for (;;) {
        const int result = inflate(&strm, Z_NO_FLUSH);
        if (result == Z_STREAM_END) break;
        if (result != Z_OK) RaiseZLibError<EZDecompressionError>(result);
        if (strm.avail_out > 0) continue;  // the input ran out: the next call says "buffer error"
        // Grow by at least the input's size and at least double, so that
        // highly compressed data costs few copies.
        if (size >= kMaxBufferSize) RaiseZLibError<EZDecompressionError>(Z_MEM_ERROR);
        // With an estimate of 100 and 1000 input bytes (delta 1024) the block grows from 100 to
        // 1124, then to 2248.
        const std::int64_t grown = std::min(size + std::max(delta, size), kMaxBufferSize);
        void* larger = TableReallocMem(block.get(), grown);
        if (!larger) RaiseZLibError<EZDecompressionError>(Z_MEM_ERROR);
        // The old block no longer exists after the reallocation, so it is released, not freed. Had
        // that failed, block would still own it and free it during the raise.
        block.release();
        block.reset(larger);
        // The block may have moved, so the output pointer is rebuilt; the old size is exactly the
        // part already filled.
        strm.next_out = static_cast<Bytef*>(larger) + size;
        strm.avail_out = static_cast<uInt>(grown - size);
        size = grown;
    }
    // Disarms the guard, so that inflateEnd runs once and its result can be checked.
    end.strm = nullptr;
    CheckInflateResult(inflateEnd(&strm));

    const std::int64_t total = static_cast<std::int64_t>(strm.total_out);
    // Data that inflates to nothing succeeds with a nil block and size 0.
    if (total == 0) {
        block.reset();
    } else if (total < size) {
        // If shrinking fails, the larger block is kept; outSize still gives the true length.
        if (void* smaller = TableReallocMem(block.get(), total)) {
            block.release();
            block.reset(smaller);
        }
    }
    outBuffer = block.release();
    outSize = static_cast<std::int32_t>(total);
}

// ---- forwarders

int ZLibDeflateInit(z_stream& strm, int level) {
    // Must come before the init call, which would otherwise fill in zlib's own allocator.
    UseMemoryManager(strm);
    return deflateInit_(&strm, level, kZLibVersion, sizeof(z_stream));
}

int ZLibDeflateInit2(z_stream& strm, int level, int method, int windowBits, int memLevel, int strategy) {
    UseMemoryManager(strm);
    return deflateInit2_(&strm, level, method, windowBits, memLevel, strategy, kZLibVersion, sizeof(z_stream));
}

int ZLibDeflate(z_stream& strm, int flush) { return deflate(&strm, flush); }

int ZLibDeflateEnd(z_stream& strm) { return deflateEnd(&strm); }

int ZLibInflateInit(z_stream& strm) {
    UseMemoryManager(strm);
    return inflateInit_(&strm, kZLibVersion, sizeof(z_stream));
}

int ZLibInflateInit2(z_stream& strm, int windowBits) {
    UseMemoryManager(strm);
    return inflateInit2_(&strm, windowBits, kZLibVersion, sizeof(z_stream));
}

// Crc is the result so far, 0 at the start; passing each result to the next call gives the
// checksum of the joined pieces.
std::uint32_t ZLibCRC32(std::uint32_t crc, const void* buffer, std::uint32_t len) {
    return static_cast<std::uint32_t>(crc32(crc, static_cast<const Bytef*>(buffer), len));
}

}  // namespace tolvane::errorreport
