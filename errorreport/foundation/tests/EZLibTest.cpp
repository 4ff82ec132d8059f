// The compression streams and the buffer routine against zlib driven
// directly: the bytes, the source position after the data, seeks, the
// errors of bad data, the growth of the output block and what happens when
// memory runs out.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "CountingMemoryStream.h"
#include "EZLib.h"
#include "MemoryManager.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;
using tolvane::errorreport::fixtures::TCountingMemoryStream;

std::string Sample(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data;
    while (data.size() < size) {
        if (random() % 50 == 0) {
            for (int n = random() % 30; n > 0; --n) data += char(random());
        } else {
            data += "word" + std::to_string(random() % 400) + (random() % 10 ? " " : "\r\n");
        }
    }
    data.resize(size);
    return data;
}

std::string Random(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = char(random());
    return data;
}

// A pattern of Period random bytes over and over: compresses to little.
std::string Repeating(std::size_t size, std::size_t period, unsigned seed) {
    const std::string pattern = Random(period, seed);
    std::string data;
    while (data.size() < size) data += pattern;
    data.resize(size);
    return data;
}

// zlib itself, with the settings of the stream's full constructor.
std::string Deflate(const std::string& data, int level = Z_DEFAULT_COMPRESSION, int windowBits = 15,
                    const std::string& dictionary = {}) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (!dictionary.empty())
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), uInt(dictionary.size()));
    std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Inflate(const std::string& packed, std::size_t size, int windowBits = 15) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, windowBits), Z_OK);
    std::string out(size, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = uInt(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

std::string ReadAll(TStream& stream, std::size_t piece) {
    std::string out;
    std::vector<char> buffer(piece);
    for (std::int64_t n; (n = stream.Read(buffer.data(), std::int64_t(piece))) > 0;) out.append(buffer.data(), n);
    return out;
}

template <class E, class F>
std::u16string MessageOf(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.Message();
    }
    return u"(nothing raised)";
}

// ---- result codes

TEST(EZLib, ResultCodesPassOrRaiseWithZLibsText) {
    struct Case {
        int code;
        const char16_t* text;  // nil: passes
    };
    const Case cases[] = {
        {2, nullptr},
        {1, nullptr},
        {0, nullptr},
        {7, nullptr},
        {-1, u"file error"},
        {-2, u"stream error"},
        {-3, u"data error"},
        {-4, u"insufficient memory"},
        {-5, u"buffer error"},
        {-6, u"incompatible version"},
        {-7, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        if (!c.text) {
            EXPECT_EQ(CheckDeflateResult(c.code), c.code);
            EXPECT_EQ(CheckInflateResult(c.code), c.code);
            continue;
        }
        EXPECT_EQ(MessageOf<EZCompressionError>([&] { CheckDeflateResult(c.code); }), c.text);
        EXPECT_EQ(MessageOf<EZDecompressionError>([&] { CheckInflateResult(c.code); }), c.text);
    }
    EXPECT_THROW(CheckDeflateResult(-8), ERangeError);
    EXPECT_THROW(CheckInflateResult(-100), ERangeError);
}

// ---- compression

TEST(EZLibCompression, NothingWrittenStillGivesACompleteStream) {
    TMemoryStream dest;
    { TZCompressionStream z(dest); }
    EXPECT_EQ(dest.Bytes(), std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8));
}

TEST(EZLibCompression, AnyPiecesGiveTheBytesOfZLibsDeflate) {
    const std::string data = Sample(200000, 1);
    struct Case {
        TZCompressionLevel level;
        int zlibLevel;
        int windowBits;
    };
    const Case cases[] = {{zcNone, 0, 15}, {zcFastest, 1, 15}, {zcDefault, -1, 15}, {zcMax, 9, 15}, {zcDefault, -1, -15}};
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t(1), std::size_t(4096), std::size_t(65536), std::size_t(65537), data.size()}) {
            SCOPED_TRACE(testing::Message() << "level " << c.zlibLevel << ", window " << c.windowBits << ", piece " << piece);
            const std::string input = piece == 1 ? data.substr(0, 20000) : data;
            TMemoryStream dest;
            {
                TZCompressionStream z(dest, c.level, c.windowBits);
                for (std::size_t at = 0; at < input.size(); at += piece)
                    ASSERT_EQ(z.Write(input.data() + at, std::int64_t(std::min(piece, input.size() - at))),
                              std::int64_t(std::min(piece, input.size() - at)));
                EXPECT_EQ(z.Seek(0, soCurrent), std::int64_t(input.size()));
            }
            // Stored blocks (level 0) follow the pieces; deflated data does not.
            if (c.level == zcNone) {
                EXPECT_EQ(Inflate(dest.Bytes(), input.size(), c.windowBits), input);
            } else {
                EXPECT_EQ(dest.Bytes(), Deflate(input, c.zlibLevel, c.windowBits));
            }
        }
    }
    // The older spelling of the level and the short constructor.
    TMemoryStream older, shortForm;
    {
        TZCompressionStream a(clMax, older);
        a.WriteBuffer(data.data(), 5000);
        TZCompressionStream b(shortForm);
        b.WriteBuffer(data.data(), 5000);
    }
    EXPECT_EQ(older.Bytes(), Deflate(data.substr(0, 5000), 9));
    EXPECT_EQ(shortForm.Bytes(), Deflate(data.substr(0, 5000)));
}

TEST(EZLibCompression, WritesContinueWhereTheStreamLeftItsDestination) {
    const std::string data = Random(150000, 2);  // more than two buffers of output
    TMemoryStream dest(std::string("HEAD"));
    dest.Seek(4, soBeginning);
    {
        TZCompressionStream z(dest, zcFastest, 15);
        for (std::size_t at = 0; at < data.size(); at += 10000) {
            z.WriteBuffer(data.data() + at, std::int64_t(std::min<std::size_t>(10000, data.size() - at)));
            dest.Seek(1, soBeginning);  // another user of the destination moves it
        }
        z.Finish();
    }
    EXPECT_EQ(dest.Bytes().substr(0, 4), "HEAD");
    EXPECT_EQ(dest.Bytes().substr(4), Deflate(data, 1));
}

TEST(EZLibCompression, ReadAndOtherSeeksAreInvalidAndTheRateFollowsTheData) {
    TMemoryStream dest;
    TZCompressionStream z(dest);
    EXPECT_EQ(z.CompressionRate(), 0.0f);
    char byte;
    EXPECT_EQ(MessageOf<EZCompressionError>([&] { z.Read(&byte, 1); }), u"Invalid ZStream operation!");
    for (auto [offset, origin] : {std::pair{1, soCurrent}, {0, soBeginning}, {0, soEnd}, {-1, soCurrent}})
        EXPECT_EQ(MessageOf<EZCompressionError>([&] { z.Seek(offset, origin); }), u"Invalid ZStream operation!");
    const std::string zeros(1 << 20, '\0');
    z.WriteBuffer(zeros.data(), std::int64_t(zeros.size()));
    z.Finish();
    EXPECT_GT(z.CompressionRate(), 99.0f);
    EXPECT_LT(z.CompressionRate(), 100.0f);
    EXPECT_EQ(z.Position(), std::int64_t(zeros.size()));
}

// A destination that takes only so many bytes.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(std::int64_t room) : room_(room) {}
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        const std::int64_t n = std::min(count, room_);
        room_ -= n;
        return TMemoryStream::Write(buffer, n);
    }

private:
    std::int64_t room_;
};

TEST(EZLibCompression, AFullDestinationIsReported) {
    const std::string data = Random(100000, 3);
    TShortStream whileWriting(1000);
    TZCompressionStream a(whileWriting, zcDefault, 15);
    EXPECT_THROW(a.WriteBuffer(data.data(), std::int64_t(data.size())), EWriteError);

    TShortStream whileFinishing(10);
    auto b = std::make_unique<TZCompressionStream>(whileFinishing, zcDefault, 15);
    b->WriteBuffer(data.data(), 1000);
    EXPECT_THROW(b->Finish(), EWriteError);
    b.reset();  // the destructor does not finish twice and does not raise
    EXPECT_EQ(whileFinishing.Bytes().size(), 10u);
}

TEST(EZLibCompression, ProgressFollowsEveryFullBuffer) {
    const std::string data = Random(4 * 65536 + 100, 4);
    TMemoryStream dest;
    struct TWatcher {
        TStream* dest;
        std::vector<std::int64_t> sizes;  // of the destination at each call
        TObject* sender = nullptr;
        void Changed(TObject* s) {
            sizes.push_back(dest->Size());
            sender = s;
        }
    } watcher{&dest, {}};
    TZCompressionStream z(dest, zcNone, 15);
    z.OnProgress = TNotifyEvent::Of<&TWatcher::Changed>(&watcher);
    z.WriteBuffer(data.data(), std::int64_t(data.size()));
    ASSERT_GE(watcher.sizes.size(), 3u);  // stored data: more than three full buffers so far
    for (std::size_t i = 0; i < watcher.sizes.size(); ++i) EXPECT_EQ(watcher.sizes[i], std::int64_t(i + 1) * 65536);
    EXPECT_EQ(dest.Size(), std::int64_t(watcher.sizes.size()) * 65536);
    EXPECT_EQ(watcher.sender, &z);
}

// ---- decompression

TEST(EZLibDecompression, TheSourceStandsDirectlyBehindTheData) {
    const std::string data = Sample(200000, 5);
    const std::string packed = Deflate(data);
    const std::string trailer = "TRAILER" + Random(70000, 6);
    for (std::size_t piece : {std::size_t(1), std::size_t(100), std::size_t(65536), std::size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        TMemoryStream source("HEAD!" + packed + trailer);
        source.Seek(5, soBeginning);
        TZDecompressionStream z(source);
        EXPECT_EQ(ReadAll(z, piece), data);
        EXPECT_EQ(source.Position(), std::int64_t(5 + packed.size()));
        char byte;
        EXPECT_EQ(z.Read(&byte, 1), 0);
        EXPECT_EQ(source.Position(), std::int64_t(5 + packed.size()));
    }
}

// Reads pieces until the end; a failure ends the reading and is kept.
struct TReadResult {
    std::string data;
    std::u16string error;  // empty: none
};

TReadResult ReadUntilEndOrError(TStream& stream, std::size_t piece) {
    TReadResult result;
    const std::unique_ptr<char[]> buffer(new char[piece]);  // not filled: large pieces cost no time
    try {
        for (std::int64_t n; (n = stream.Read(buffer.get(), std::int64_t(piece))) > 0;)
            result.data.append(buffer.get(), std::size_t(std::min<std::int64_t>(n, std::int64_t(piece))));
    } catch (const EZDecompressionError& e) {
        result.error = e.Message();
    }
    return result;
}

TEST(EZLibDecompression, EveryByteComesOutForAnySizeAndPiece) {
    // Output that zlib still holds when its input is used up came out only
    // with more input: raw deflate, which has no check sum after the data,
    // lost its last bytes (257 bytes read in pieces of 256 gave 256).
    struct Kind {
        const char* name;
        std::string (*make)(std::size_t size);
    };
    const Kind kinds[] = {
        {"one letter", [](std::size_t size) { return std::string(size, 'a'); }},
        {"text", [](std::size_t size) { return Sample(size, 21); }},
        {"random", [](std::size_t size) { return Random(size, 22); }},
    };
    const std::size_t sizes[] = {0, 1, 256, 257, 65535, 65536, 65537, 131072, 131073, 196609};
    const std::size_t pieces[] = {1, 256, 65536, 65537, 200000};
    for (const int windowBits : {-15, 15}) {
        for (const Kind& kind : kinds) {
            for (const std::size_t size : sizes) {
                // Every kind at the sizes just past 64 KiB; the others with one letter.
                if (kind.make != kinds[0].make && size != 65537 && size != 131073) continue;
                const std::string data = kind.make(size);
                const std::string packed = Deflate(data, Z_DEFAULT_COMPRESSION, windowBits);
                for (const std::size_t piece : pieces) {
                    // Byte by byte only up to 65,537: the sweep below does the rest.
                    if (piece == 1 && size > 65537) continue;
                    SCOPED_TRACE(testing::Message() << "window bits " << windowBits << ", " << kind.name << ", "
                                                    << size << " bytes in pieces of " << piece);
                    TMemoryStream source(packed);
                    TZDecompressionStream z(source, windowBits);
                    const TReadResult got = ReadUntilEndOrError(z, piece);
                    EXPECT_EQ(got.error, u"");
                    EXPECT_EQ(got.data.size(), data.size());
                    EXPECT_TRUE(got.data == data);
                    EXPECT_EQ(source.Position(), std::int64_t(packed.size()));
                }
            }
        }
    }
    // One byte at a time over a run of sizes, the way the short reads were found.
    for (const int windowBits : {-15, 15}) {
        for (std::size_t size = 0; size < 3000; size += 23) {
            const std::string data = Sample(size, unsigned(size));
            TMemoryStream source(Deflate(data, Z_DEFAULT_COMPRESSION, windowBits));
            TZDecompressionStream z(source, windowBits);
            const TReadResult got = ReadUntilEndOrError(z, 1);
            ASSERT_EQ(got.error, u"") << size;
            ASSERT_EQ(got.data, data) << "window bits " << windowBits << ", " << size << " bytes";
        }
    }
}

TEST(EZLibDecompression, ACutStreamGivesWhatItHoldsThenRaises) {
    // Cuts all over the compressed data and at each of its last bytes, raw
    // and zlib: the bytes before the cut come out (a prefix of the data),
    // then "buffer error"; nothing is taken for the end of the data.
    for (const int windowBits : {-15, 15}) {
        for (const std::string& data : {std::string(700, 'a'), Sample(700, 7), Random(200, 23)}) {
            const std::string packed = Deflate(data, Z_DEFAULT_COMPRESSION, windowBits);
            const std::size_t step = std::max<std::size_t>(1, packed.size() / 40);
            for (std::size_t cut = 0; cut < packed.size(); cut += cut + 12 >= packed.size() ? 1 : step) {
                for (const std::size_t piece : {std::size_t(1), std::size_t(65536)}) {
                    SCOPED_TRACE(testing::Message() << "window bits " << windowBits << ", " << data.size()
                                                    << " bytes cut at " << cut << " of " << packed.size()
                                                    << ", pieces of " << piece);
                    TMemoryStream source(packed.substr(0, cut));
                    TZDecompressionStream z(source, windowBits);
                    const TReadResult got = ReadUntilEndOrError(z, piece);
                    ASSERT_EQ(got.error, u"buffer error");
                    ASSERT_LE(got.data.size(), data.size());
                    ASSERT_TRUE(got.data == data.substr(0, got.data.size()));
                    // The call that raised gave nothing; a further one raises again.
                    char byte;
                    EXPECT_THROW(z.Read(&byte, 1), EZDecompressionError);
                }
            }
        }
    }
    // Only the zlib check sum is missing: all data comes out, then the error.
    const std::string data = Sample(100000, 7);
    const std::string packed = Deflate(data);
    for (std::size_t missing = 1; missing <= 4; ++missing) {
        TMemoryStream source(packed.substr(0, packed.size() - missing));
        TZDecompressionStream z(source);
        const TReadResult got = ReadUntilEndOrError(z, 4096);
        EXPECT_EQ(got.data, data);
        EXPECT_EQ(got.error, u"buffer error");
    }
    // A reader that stops at the size it expects sees the cut only by
    // reading once more; a whole stream answers that read with 0.
    for (const bool whole : {true, false}) {
        TMemoryStream source(whole ? packed : packed.substr(0, packed.size() - 2));
        TZDecompressionStream z(source);
        std::string out(data.size(), '\0');
        z.ReadBuffer(out.data(), std::int64_t(out.size()));
        EXPECT_EQ(out, data);
        char byte;
        if (whole) {
            EXPECT_EQ(z.Read(&byte, 1), 0);
        } else {
            EXPECT_EQ(MessageOf<EZDecompressionError>([&] { z.Read(&byte, 1); }), u"buffer error");
        }
    }
    // Seeking to the end reads there: a cut stream raises on the way.
    TMemoryStream cutSource(packed.substr(0, packed.size() / 2));
    TZDecompressionStream cutStream(cutSource);
    EXPECT_EQ(MessageOf<EZDecompressionError>([&] { cutStream.Seek(0, soEnd); }), u"buffer error");
}

TEST(EZLibDecompression, BadDataRaisesWithZLibsText) {
    const std::string data = Sample(20000, 8);
    const std::string dictionary = "word1 word2 word3 word4 word5";
    struct Case {
        const char* name;
        std::string input;
        const char16_t* text;
    };
    const std::string packed = Deflate(data);
    const Case cases[] = {
        {"needs a dictionary", Deflate(data, 6, 15, dictionary), u"need dictionary"},
        {"bad header", "\x12\x34" + packed.substr(2), u"data error"},
        {"bad check sum", packed.substr(0, packed.size() - 1) + char(packed.back() ^ 1), u"data error"},
        {"bad block type", std::string("\x78\x9C\xFF\xFF\xFF", 5), u"data error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream source(c.input);
        TZDecompressionStream z(source);
        EXPECT_EQ(MessageOf<EZDecompressionError>([&] { ReadAll(z, 1000); }), c.text);
        void* out = nullptr;
        std::int32_t size = -1;
        EXPECT_EQ(MessageOf<EZDecompressionError>(
                      [&] { ZDecompressBuffer(c.input.data(), std::int32_t(c.input.size()), out, 0, size); }),
                  c.text);
        EXPECT_EQ(out, nullptr);
    }
    TMemoryStream source(packed);
    TZDecompressionStream z(source);
    EXPECT_EQ(MessageOf<EZDecompressionError>([&] { z.Write("x", 1); }), u"Invalid ZStream operation!");
}

TEST(EZLibDecompression, SeeksMoveTheUncompressedPosition) {
    const std::string data = Sample(120000, 9);
    TMemoryStream source("xyz" + Deflate(data) + "tail");
    source.Seek(3, soBeginning);
    TZDecompressionStream z(source);
    struct Step {
        std::int64_t offset;
        TSeekOrigin origin;
        std::int64_t position;  // -1: "Invalid ZStream operation!"
    };
    const std::int64_t end = std::int64_t(data.size());
    const Step steps[] = {
        {0, soCurrent, 0},      {5000, soBeginning, 5000}, {100, soCurrent, 5116},  {0, soBeginning, 0},
        {70000, soBeginning, 70000}, {2000, soBeginning, 2000},  // behind: rewinds and reads forward
        {2016, soBeginning, 2016},   {0, soEnd, end},             {1000, soBeginning, 1000},
        {-1, soCurrent, -1},    {1, soEnd, -1},            {-1, soEnd, -1},       {-5, soBeginning, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.offset << " from " << int(s.origin));
        if (s.position < 0) {
            EXPECT_EQ(MessageOf<EZDecompressionError>([&] { z.Seek(s.offset, s.origin); }),
                      u"Invalid ZStream operation!");
            continue;
        }
        ASSERT_EQ(z.Seek(s.offset, s.origin), s.position);
        char next[16] = {};
        const std::int64_t n = z.Read(next, 16);
        EXPECT_EQ(std::string(next, std::size_t(n)), data.substr(std::size_t(s.position), 16));
    }
    EXPECT_EQ(z.Size(), end);
    EXPECT_EQ(z.Position(), 1016);  // Size comes back to where it was
    EXPECT_THROW(z.Seek(end, soCurrent), EReadError);  // beyond the end
}

TEST(EZLibDecompression, ProgressFollowsEveryReadOfTheSource) {
    const std::string data = Random(3 * 65536, 10);
    TMemoryStream source(Deflate(data, 0));
    struct TWatcher {
        TStream* source;
        std::vector<std::int64_t> positions;  // of the source at each call
        void Changed(TObject*) { positions.push_back(source->Position()); }
    } watcher{&source, {}};
    TZDecompressionStream z(source);
    z.OnProgress = TNotifyEvent::Of<&TWatcher::Changed>(&watcher);
    EXPECT_EQ(ReadAll(z, 1 << 20), data);
    const std::int64_t size = source.Size();
    std::vector<std::int64_t> want;
    for (std::int64_t at = 65536; at < size + 65536; at += 65536) want.push_back(std::min(at, size));
    EXPECT_EQ(watcher.positions, want);
}

TEST(EZLibDecompression, BytesInMemoryAreReadInPlaceAndGivenBackAfterEachRead) {
    const std::string data = Sample(140000, 11);
    const std::string packed = Deflate(data, Z_DEFAULT_COMPRESSION, -15);
    const std::string trailer = "TRAILER" + Random(1000, 12);
    // The source's bytes in memory of their own, so that the test can move
    // them between reads: the copy the stream saw last is overwritten and
    // freed (under the address sanitizer a kept pointer into it is a fault;
    // without, it inflates the letter x).
    for (const std::size_t piece : {std::size_t(1), std::size_t(100), std::size_t(65536), std::size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        TCountingMemoryStream source("HEAD!" + packed + trailer);
        auto memory = std::make_unique<std::string>(source.Bytes());
        int asked = 0;
        source.Seek(5, soBeginning);
        TZDecompressionStream z(source, -15);
        z.InPlaceSource = [&] {
            ++asked;
            return std::string_view(*memory).substr(std::size_t(source.Position()));
        };
        std::string got;
        std::vector<char> buffer(piece);
        // Moved after every read of 64 KiB or more, else after each 64 KiB read.
        std::size_t reads = 0;
        for (std::int64_t n; (n = z.Read(buffer.data(), std::int64_t(piece))) > 0;) {
            got.append(buffer.data(), std::size_t(n));
            if (++reads % std::max<std::size_t>(1, 65536 / piece) != 0) continue;
            auto moved = std::make_unique<std::string>(*memory);
            std::fill(memory->begin(), memory->end(), 'x');
            memory = std::move(moved);
        }
        EXPECT_TRUE(got == data);
        EXPECT_EQ(source.BytesRead, 0);  // nothing went through the exchange buffer
        EXPECT_GT(asked, 0);
        EXPECT_EQ(source.Position(), std::int64_t(5 + packed.size()));
        // From the start again, and back to a place before the current one.
        EXPECT_EQ(z.Seek(0, soBeginning), 0);
        std::string head(1000, '\0');
        z.ReadBuffer(head.data(), 1000);
        EXPECT_EQ(head, data.substr(0, 1000));
        EXPECT_EQ(z.Seek(500, soBeginning), 500);
        z.ReadBuffer(head.data(), 1000);
        EXPECT_EQ(head, data.substr(500, 1000));
        EXPECT_EQ(source.BytesRead, 0);
    }
    // Memory that holds only the first part of the source's bytes: the
    // rest comes through the exchange buffer.
    TCountingMemoryStream source(packed + trailer);
    TZDecompressionStream z(source, -15);
    z.InPlaceSource = [&] {
        const std::int64_t at = source.Position();
        return at < 1000 ? std::string_view(source.Bytes()).substr(std::size_t(at), std::size_t(1000 - at))
                         : std::string_view();
    };
    EXPECT_EQ(ReadAll(z, 4096), data);
    EXPECT_EQ(source.BytesRead, std::int64_t(packed.size() + trailer.size()) - 1000);
    EXPECT_EQ(source.Position(), std::int64_t(packed.size()));
    // Data cut short in memory: what it holds, then "buffer error".
    const std::string cut = packed.substr(0, packed.size() / 2);
    TMemoryStream cutSource(cut);
    TZDecompressionStream cutStream(cutSource, -15);
    cutStream.InPlaceSource = [&] { return std::string_view(cut).substr(std::size_t(cutSource.Position())); };
    const TReadResult got = ReadUntilEndOrError(cutStream, 65536);
    EXPECT_EQ(got.error, u"buffer error");
    EXPECT_GT(got.data.size(), 0u);
    EXPECT_TRUE(got.data == data.substr(0, got.data.size()));
}

// ---- the buffer routine, with a memory manager that watches the blocks

// Counts the blocks made with AllocMem (zlib's state, the output block) and
// keeps them until they are freed; a limit makes larger requests fail.
// Other allocations (on Windows every operator new) pass unwatched.
struct TWatchedMemory {
    static inline TMemoryManager previous;
    static inline std::vector<NativeInt> allocations, reallocations;
    static inline NativeInt limit = 0;  // 0: none
    static inline void* blocks[64];
    static inline int live = 0;

    static void Forget(void* p) {
        for (int i = 0; i < live; ++i)
            if (blocks[i] == p) {
                blocks[i] = blocks[--live];
                return;
            }
    }
    static void* TOLVANE_MMCALL Alloc(NativeInt size) {
        allocations.push_back(size);
        if (limit && size > limit) return nullptr;
        void* p = previous.AllocMem(size);
        if (p && live < 64) blocks[live++] = p;
        return p;
    }
    static void* TOLVANE_MMCALL Realloc(void* p, NativeInt size) {
        reallocations.push_back(size);
        if (limit && size > limit) return nullptr;
        void* q = previous.ReallocMem(p, size);
        for (int i = 0; q && i < live; ++i)
            if (blocks[i] == p) blocks[i] = q;
        return q;
    }
    static int TOLVANE_MMCALL Free(void* p) {
        Forget(p);
        return previous.FreeMem(p);
    }
};

// Installs the watching manager for its lifetime (the vectors are reserved
// first, so that recording allocates nothing through it).
class TWatch {
public:
    explicit TWatch(NativeInt limit = 0) {
        TWatchedMemory::allocations.clear();
        TWatchedMemory::reallocations.clear();
        TWatchedMemory::allocations.reserve(1000);
        TWatchedMemory::reallocations.reserve(1000);
        TWatchedMemory::limit = limit;
        TWatchedMemory::live = 0;
        GetMemoryManager(TWatchedMemory::previous);
        TMemoryManager watched = TWatchedMemory::previous;
        watched.AllocMem = &TWatchedMemory::Alloc;
        watched.ReallocMem = &TWatchedMemory::Realloc;
        watched.FreeMem = &TWatchedMemory::Free;
        SetMemoryManager(watched);
    }
    ~TWatch() { SetMemoryManager(TWatchedMemory::previous); }
};

struct TBufferResult {
    std::string data;
    std::u16string error;
    std::int32_t size = -1;
    bool nilOnError = true;
};

TBufferResult Decompress(const std::string& input, std::int32_t estimate) {
    TBufferResult result;
    void* out = reinterpret_cast<void*>(1);
    try {
        ZDecompressBuffer(input.data(), std::int32_t(input.size()), out, estimate, result.size);
        std::unique_ptr<void, TFreeMemDeleter> owner(out);
        result.data.assign(static_cast<const char*>(out), std::size_t(result.size));
    } catch (const EZDecompressionError& e) {
        result.error = e.Message();
        result.nilOnError = out == nullptr;
    }
    return result;
}

TEST(ZDecompressBuffer, TheFirstBlockHasTheInputRoundedUpThenItAtLeastDoubles) {
    const std::string data = Repeating(100000, 1000, 11);
    std::string input = Deflate(data, 9);
    ASSERT_LT(input.size(), 30000u);
    input.resize(30000 + 44, 'T');  // trailing bytes make the input 30,044 bytes
    TBufferResult result;
    {
        TWatch watch;
        result = Decompress(input, 0);
        EXPECT_EQ(TWatchedMemory::live, 0);
    }
    EXPECT_EQ(result.data, data);
    EXPECT_EQ(result.size, 100000);
    ASSERT_FALSE(TWatchedMemory::allocations.empty());
    EXPECT_EQ(TWatchedMemory::allocations.front(), 30208);  // 30,044 rounded up to 256: the output block
    const std::vector<NativeInt> steps = {60416, 120832, 100000};  // doubling, then the exact size
    EXPECT_EQ(TWatchedMemory::reallocations, steps);

    {  // 300 bytes of input: a first block of 512, then at least doubling
        const std::string small = Repeating(3000, 100, 12);
        std::string input300 = Deflate(small, 9);
        ASSERT_LT(input300.size(), 300u);
        input300.resize(300, '\0');
        TWatch watch;
        result = Decompress(input300, 0);
        EXPECT_EQ(result.data, small);
        EXPECT_EQ(TWatchedMemory::allocations.front(), 512);
        const std::vector<NativeInt> smallSteps = {1024, 2048, 4096, 3000};
        EXPECT_EQ(TWatchedMemory::reallocations, smallSteps);
    }
}

TEST(ZDecompressBuffer, TheEstimateIsTheFirstBlockAndOnlyAHint) {
    const std::string data = Sample(50000, 13);
    const std::string input = Deflate(data);
    const NativeInt delta = NativeInt(input.size() + 255) / 256 * 256;
    struct Case {
        std::int32_t estimate;
        std::vector<NativeInt> reallocations;
    };
    const Case cases[] = {
        {50000, {}},                      // exact: no growth, no final resize
        {50001, {50000}},                 // one too many: trimmed
        {49999, {99998, 50000}},          // low: grows on to the end of the data, then trimmed
        {100, {}},                        // far too low: see below
    };
    // From an estimate of 100: by the input rounded up, then doubling.
    std::vector<NativeInt> fromHundred;
    for (NativeInt size = 100; size < 50000;) fromHundred.push_back(size += std::max(delta, size));
    fromHundred.push_back(50000);
    ASSERT_EQ(fromHundred[0], 100 + delta);
    ASSERT_EQ(fromHundred[1], 200 + 2 * delta);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.estimate);
        TWatch watch;
        const TBufferResult result = Decompress(input, c.estimate);
        EXPECT_EQ(result.data, data);
        EXPECT_EQ(TWatchedMemory::allocations.front(), c.estimate);
        EXPECT_EQ(TWatchedMemory::reallocations, c.estimate == 100 ? fromHundred : c.reallocations);
        EXPECT_EQ(TWatchedMemory::live, 0);
    }
}

TEST(ZDecompressBuffer, BadInputRaisesAndLeavesNoBlock) {
    const std::string packed = Deflate(Sample(40000, 14));
    struct Case {
        const char* name;
        std::string input;
        std::int32_t estimate;
        const char16_t* text;
    };
    const Case cases[] = {
        {"empty", "", 0, u"buffer error"},
        {"truncated", packed.substr(0, packed.size() / 2), 0, u"buffer error"},
        {"truncated with an exact estimate", packed.substr(0, packed.size() - 3), 40000, u"buffer error"},
        {"only a header", packed.substr(0, 2), 0, u"buffer error"},
        {"corrupt", "\x78\x9C" + std::string(100, '\xFF'), 0, u"data error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWatch watch;
        const TBufferResult result = Decompress(c.input, c.estimate);
        EXPECT_EQ(result.error, c.text);
        EXPECT_TRUE(result.nilOnError);
        EXPECT_EQ(TWatchedMemory::live, 0);
    }
}

TEST(ZDecompressBuffer, MemoryThatRunsOutIsAnErrorNotTheEndOfTheProgram) {
    // A bomb: 32 MB of zeros in some 32 KB, against memory that ends at 4 MB.
    const std::string bomb = Deflate(std::string(32 << 20, '\0'), 9);
    {
        TWatch watch(4 << 20);
        const TBufferResult result = Decompress(bomb, 0);
        EXPECT_EQ(result.error, u"insufficient memory");
        EXPECT_TRUE(result.nilOnError);
        EXPECT_EQ(TWatchedMemory::live, 0);
    }
    {  // zlib's own state cannot be had: its init fails, reported the same way
        TWatch watch(2000);
        const TBufferResult result = Decompress(Deflate("abc"), 0);
        EXPECT_EQ(result.error, u"insufficient memory");
        EXPECT_EQ(TWatchedMemory::live, 0);
        TMemoryStream dest;
        EXPECT_EQ(MessageOf<EZCompressionError>([&] { TZCompressionStream z(dest); }), u"insufficient memory");
    }
}

TEST(EZLibForwarders, DriveZLibWithTheMemoryManager) {
    const std::string data = Sample(30000, 15);
    std::string packed(40000, '\0');
    z_stream z{};
    {
        TWatch watch;
        ASSERT_EQ(ZLibDeflateInit2(z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        EXPECT_GT(TWatchedMemory::live, 0);  // zlib's state came from the memory manager
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = uInt(data.size());
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = uInt(packed.size());
        EXPECT_EQ(ZLibDeflate(z, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(ZLibDeflateEnd(z), Z_OK);
        EXPECT_EQ(TWatchedMemory::live, 0);
    }
    packed.resize(z.total_out);
    EXPECT_EQ(Inflate(packed, data.size(), -15), data);

    z_stream in{};
    ASSERT_EQ(ZLibInflateInit2(in, -15), Z_OK);
    EXPECT_EQ(in.zalloc, z.zalloc);
    inflateEnd(&in);
    z_stream plain{};
    ASSERT_EQ(ZLibDeflateInit(plain, 1), Z_OK);
    deflateEnd(&plain);
    ASSERT_EQ(ZLibInflateInit(plain), Z_OK);
    inflateEnd(&plain);

    EXPECT_EQ(ZLibCRC32(0, data.data(), std::uint32_t(data.size())),
              crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
    EXPECT_EQ(ZLibCRC32(ZLibCRC32(0, data.data(), 100), data.data() + 100, 200),
              crc32(0, reinterpret_cast<const Bytef*>(data.data()), 300));
}

}  // namespace
