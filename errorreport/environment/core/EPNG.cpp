/*
 * Writes a picture of 8-bit palette indices to a stream as a PNG. WriteIndexedPNG checks the sizes
 * before the first byte goes out, then writes signature, IHDR, PLTE, image data and IEND in that
 * order. Rows are read from the end of the bits to their start and passed in pieces to
 * TDataChunkWriter, which deflates them and cuts the result into IDAT chunks. Finish must follow
 * the last Feed, or the tail of the data is lost. An exception midway leaves the chunks already
 * written in the stream.
 */
#include "EPNG.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "EZLib.h"

namespace tolvane::errorreport {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Rows go to the deflater in pieces of about this many bytes.
constexpr std::size_t kInputPiece = 65536;

// A width of 640 (0x280) becomes 00 00 02 80.
void PutBigEndian(std::uint8_t* p, std::uint32_t value) {
    p[0] = std::uint8_t(value >> 24);
    p[1] = std::uint8_t(value >> 16);
    p[2] = std::uint8_t(value >> 8);
    p[3] = std::uint8_t(value);
}

// Length, type, data and the CRC-32 of type and data.
void WriteChunk(TStream& stream, const char (&type)[5], const std::uint8_t* data, std::uint32_t size) {
    std::uint8_t head[8];
    PutBigEndian(head, size);
    std::memcpy(head + 4, type, 4);
    std::uint32_t crc = ZLibCRC32(0, head + 4, 4);
    // IEND comes with a null pointer, and zlib's crc32 answers a null buffer with its initial
    // value, which would discard the CRC of the type.
    if (size != 0) crc = ZLibCRC32(crc, data, size);
    std::uint8_t tail[4];
    PutBigEndian(tail, crc);
    stream.WriteBuffer(head, sizeof head);
    if (size != 0) stream.WriteBuffer(data, size);
    stream.WriteBuffer(tail, sizeof tail);
}

// The deflate stream of the image data, its output buffer written as IDAT
// chunks whenever it fills. The record is ended however the writer leaves.
class TDataChunkWriter {
public:
    explicit TDataChunkWriter(TStream& stream) : FStream(stream), FOut(new std::uint8_t[kPNGDataChunkSize]) {
        CheckDeflateResult(ZLibDeflateInit(FZ, Z_BEST_COMPRESSION));
        FOpen = true;
        ResetOutput();
    }
    ~TDataChunkWriter() {
        if (FOpen) ZLibDeflateEnd(FZ);
    }
    TDataChunkWriter(const TDataChunkWriter&) = delete;
    TDataChunkWriter& operator=(const TDataChunkWriter&) = delete;

    // Returns only when all input is consumed, so the caller may reuse its buffer at once;
    // compressed output can still be pending until Finish.
    void Feed(const std::uint8_t* data, std::size_t size) {
        FZ.next_in = const_cast<Bytef*>(data);
        FZ.avail_in = static_cast<uInt>(size);
        while (FZ.avail_in != 0) {
            CheckDeflateResult(ZLibDeflate(FZ, Z_NO_FLUSH));
            if (FZ.avail_out == 0) FlushFull();
        }
    }

    void Finish() {
        FZ.next_in = nullptr;
        FZ.avail_in = 0;
        for (;;) {
            const int code = CheckDeflateResult(ZLibDeflate(FZ, Z_FINISH));
            // Flushing comes before the end test, so a stream that ends just as the buffer fills
            // is still written; rest is then 0 and no empty IDAT follows.
            if (FZ.avail_out == 0) FlushFull();
            if (code == Z_STREAM_END) break;
        }
        const std::uint32_t rest = kPNGDataChunkSize - FZ.avail_out;
        if (rest != 0) WriteChunk(FStream, "IDAT", FOut.get(), rest);
        // Cleared before the end call, so that a throw from its check does not make the destructor
        // end the stream again.
        FOpen = false;
        CheckDeflateResult(ZLibDeflateEnd(FZ));
    }

private:
    void FlushFull() {
        WriteChunk(FStream, "IDAT", FOut.get(), kPNGDataChunkSize);
        ResetOutput();
    }
    void ResetOutput() {
        FZ.next_out = FOut.get();
        FZ.avail_out = kPNGDataChunkSize;
    }

    TStream& FStream;
    std::unique_ptr<std::uint8_t[]> FOut;
    z_stream FZ{};
    bool FOpen = false;
};

}  // namespace

void WriteIndexedPNG(TStream& stream, std::int32_t width, std::int32_t height, const TColourTable& colours,
                     const std::uint8_t* bits, std::size_t stride, std::size_t bitsSize) {
    // The size test divides instead of multiplying, so it cannot overflow, and the last row needs
    // no padding: width 3, stride 4, height 2 passes with 7 bytes and fails with 6.
    if (width <= 0 || height <= 0) throw EPNGError(u"The picture has no pixels");
    if (bits == nullptr || stride < std::size_t(width)) throw EPNGError(u"The picture's rows are shorter than its width");
    // The last row read (the top one) starts at (Height - 1) x Stride.
    if (bitsSize < std::size_t(width) || std::size_t(height - 1) > (bitsSize - std::size_t(width)) / stride)
        throw EPNGError(u"The picture has fewer bytes than rows");

    stream.WriteBuffer(kSignature, sizeof kSignature);

    std::uint8_t header[13];
    PutBigEndian(header, std::uint32_t(width));
    PutBigEndian(header + 4, std::uint32_t(height));
    header[8] = 8;   // bit depth
    header[9] = 3;   // colour type: palette
    header[10] = 0;  // deflate
    header[11] = 0;  // no filters but type 0
    header[12] = 0;  // not interlaced
    WriteChunk(stream, "IHDR", header, sizeof header);

    std::uint8_t palette[768];
    for (std::size_t i = 0; i < 256; ++i) {
        palette[i * 3] = colours[i].Red;
        palette[i * 3 + 1] = colours[i].Green;
        palette[i * 3 + 2] = colours[i].Blue;
    }
    WriteChunk(stream, "PLTE", palette, sizeof palette);

    // Whole rows, each behind its filter byte, gathered into pieces so the
    // deflater is not called once per row.
    const std::size_t rowBytes = std::size_t(width) + 1;
    // Width 640 gives 641-byte rows, 102 to a piece; a row longer than a piece still goes alone.
    const std::size_t rowsPerPiece = std::max<std::size_t>(1, kInputPiece / rowBytes);
    std::vector<std::uint8_t> piece(std::min<std::size_t>(rowsPerPiece, std::size_t(height)) * rowBytes);
    TDataChunkWriter data(stream);
    std::size_t filled = 0;
    for (std::int32_t row = height - 1; row >= 0; --row) {
        std::uint8_t* out = piece.data() + filled;
        out[0] = 0;
        std::memcpy(out + 1, bits + std::size_t(row) * stride, std::size_t(width));
        filled += rowBytes;
        // Row 0 sends the partly filled last piece: at 102 rows a piece, 250 rows go as 102, 102
        // and 46.
        if (filled == piece.size() || row == 0) {
            data.Feed(piece.data(), filled);
            filled = 0;
        }
    }
    data.Finish();

    WriteChunk(stream, "IEND", nullptr, 0);
}

void WriteIndexedPNG(TStream& stream, const TIndexedPicture& picture) {
    WriteIndexedPNG(stream, picture.Width, picture.Height, picture.Colours, picture.Bits.data(), picture.Stride(),
                    picture.Bits.size());
}

}  // namespace tolvane::errorreport
