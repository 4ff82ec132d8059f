// The "ELDATA" container of unit EDebugEL: the resource layout by version
// (header, routine table, options block, password block, debug block) and
// the block appended to a module file. The native source and the
// eldata-lookup tool read a module's library data through these.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "EClassesOptions.h"
#include "EDebugEL.h"
#include "EDebugELLookup.h"
#include "EEncrypt.h"
#include "EPEImage.h"
#include "ELowLevelText.h"
#include "EStrConsts.h"
#include "EZLib.h"
#include "Format.h"
#include "ETools.h"

namespace tolvane::errorreport {

namespace {

[[noreturn]] void Damaged() { throw EInvalidDebugInformation(kInvalidDebugInformationText); }

// Little-endian reads from a stream that first check the bytes left, so a
// damaged length is a damaged format and never a huge allocation.
class TStreamReader {
public:
    explicit TStreamReader(TStream& stream) : FStream(stream) {}
    // Worked out anew on each call, so whatever a callback has read from the stream between two
    // calls is already counted.
    std::int64_t Left() { return FStream.Size() - FStream.Position(); }
    std::string Bytes(std::int64_t count) {
        if (count < 0 || count > Left()) Damaged();
        std::string bytes(static_cast<std::size_t>(count), '\0');
        FStream.ReadBuffer(bytes.data(), count);
        return bytes;
    }
    void Skip(std::int64_t count) {
        if (count < 0 || count > Left()) Damaged();
        FStream.Seek(count, soCurrent);
    }
    template <class T>
    T Value() {
        // The size is cast to signed so that the comparison stays signed: a position past the end
        // gives a negative Left(), which an unsigned comparison would take for a huge number of
        // bytes.
        if (Left() < std::int64_t(sizeof(T))) Damaged();
        T value;
        FStream.ReadBuffer(&value, sizeof value);  // little-endian hosts and targets only
        return value;
    }
    // A length that must fit in the bytes left.
    std::int32_t Length() {
        // Left() is taken after the four length bytes are consumed, so a length of 10 needs ten
        // more bytes behind it. A length of 0 passes.
        const std::int32_t n = Value<std::int32_t>();
        if (n < 0 || n > Left()) Damaged();
        return n;
    }

private:
    TStream& FStream;
};

}  // namespace

namespace {

// Inflates in rounds, each appending to what the last one left in out, until zlib reports the end
// of the stream. Failures leave by exception, either a zlib error that InflateDebugData translates
// or the wrong-data error itself.
std::string Inflate(std::string_view data, std::int32_t estimate) {
    z_stream strm{};
    CheckInflateResult(ZLibInflateInit(strm));
    // Declared only after the init result was checked, so every later way out, by return or by
    // throw, releases zlib's state exactly once.
    struct TEnd {
        z_stream* s;
        ~TEnd() { inflateEnd(s); }
    } end{&strm};
    std::string out;
    // The estimate is stored data too: the first block never exceeds what
    // zlib can make of the input (at most about 1032 bytes a byte).
    const std::size_t bound = std::min<std::size_t>(data.size() * 1032 + 4096, kMaxInflatedDebugData);
    // For 100 bytes of input the bound is 107296, so a stored estimate of 1000000 is cut to that.
    // An estimate of zero or below starts with 4096.
    std::size_t chunk = estimate > 0 ? std::min(std::size_t(estimate), bound) : 4096;
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    strm.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        const std::size_t used = out.size();
        if (used >= std::size_t(kMaxInflatedDebugData)) throw EDebugInfoWrongCompressedData(TranslatedText(u"Wrong compressed data"));
        // The one byte of room beyond the limit lets an oversized result show itself by its
        // length, here at the top of the next round or in the check after the loop.
        const std::size_t grow = std::min(chunk, std::size_t(kMaxInflatedDebugData) + 1 - used);
        out.resize(used + grow);
        strm.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        strm.avail_out = static_cast<uInt>(grow);
        result = inflate(&strm, Z_NO_FLUSH);
        // Cuts the string back to what was really written, since its size is the next round's
        // write position.
        out.resize(used + grow - strm.avail_out);
        if (result == Z_NEED_DICT) throw EZDecompressionError(u"need dictionary");
        // Truncated input first uses up its bytes with Z_OK; the next round can make no progress
        // and ends here instead of looping forever. With input still left, Z_BUF_ERROR only means
        // another round with more room.
        if (result == Z_BUF_ERROR && strm.avail_in == 0) throw EZDecompressionError(u"buffer error");
        if (result != Z_BUF_ERROR) CheckInflateResult(result);
        // From the second round on the output doubles: 4096, 8192, 16384 and so on, which keeps
        // the number of rounds small when there is no estimate.
        chunk = std::max(chunk, out.size());
    }
    if (out.empty() || out.size() > std::size_t(kMaxInflatedDebugData))
        throw EDebugInfoWrongCompressedData(TranslatedText(u"Wrong compressed data"));
    return out;
}

}  // namespace

std::string InflateDebugData(std::string_view data, std::int32_t estimate) {
    try {
        return Inflate(data, estimate);
    } catch (const EZLibError&) {
        // Corrupt, truncated or dictionary data is a damaged block too.
        throw EDebugInfoWrongCompressedData(TranslatedText(u"Wrong compressed data"));
    }
}

// A function static, so it is constructed on first use, even when that happens during another
// file's static initialization.
std::mutex& DebugDataKeyLock() {
    static std::mutex lock;
    return lock;
}

bool IsValidEncryptedMagic(std::uint32_t encryptedMagicCode, std::u16string_view password) {
    std::uint32_t plain = 0;
    {
        // The password set here is the key the next call deciphers with, so both must run under
        // one lock or another thread could change the key between them.
        const std::lock_guard<std::mutex> lock(DebugDataKeyLock());
        SetEncryptionPassword(password);
        DecryptBuffer(&encryptedMagicCode, &plain, sizeof plain);
    }
    return IsKnownDataMagic(plain);
}

// Walks the container strictly forwards: header, routine table, options, password check, debug
// data. A block nobody wants must still be stepped over by its exact length, because the next one
// is found only by position. The version is handed out after the whole header was read, so a
// failure in the header leaves it 0.
bool LoadELData(TStream& stream, std::uintptr_t module, const TELDataHandlers& handlers, std::uint16_t& emberVersion,
                double& compilationDate, bool& useMainModuleOptions) {
    emberVersion = 0;
    compilationDate = 0.0;
    useMainModuleOptions = false;
    TStreamReader r(stream);
    r.Value<std::uint32_t>();
    std::uint16_t v = r.Value<std::uint16_t>();
    // Must come before any comparison, as every layout choice below depends on the normalized
    // number.
    NormalizeVersionNumber(v);
    if (v > kCurrentELDataVersion)
        throw EInvalidDebugInformationVersion(
            Format(TranslatedText(u"Version %d is greater than current EmberLog version (%d)"), std::int32_t(v),
                   std::int32_t(kCurrentELDataVersion)));
    bool flag = false;
    if (v >= 7000) {
        // With the signature and version in front, the extension length lies at byte 4 + 2 + 32 +
        // 8 + 16 + 1 = 63 and the area itself starts at byte 71.
        r.Skip(32);
        compilationDate = r.Value<double>();
        r.Skip(16);
        flag = r.Value<std::uint8_t>() != 0;
        const std::int64_t extension = r.Value<std::int64_t>();
        if (handlers.ExtensionArea)
            handlers.ExtensionArea(r.Bytes(extension));
        else
            r.Skip(extension);
    } else if (v >= 6000) {
        compilationDate = r.Value<double>();
        r.Skip(1);
        flag = r.Value<std::uint8_t>() != 0;
    } else {
        compilationDate = r.Value<double>();
    }
    emberVersion = v;
    useMainModuleOptions = flag;

    if (v >= 500) {
        r.Skip(r.Length());
        const std::int32_t c = r.Value<std::int32_t>();
        const std::int32_t u = v >= 7000 ? r.Value<std::int32_t>() : 0;
        // Checked only after the second length is read, so those four bytes are not counted as
        // packed data.
        if (c < 0 || c > r.Left()) Damaged();
        if (handlers.SetOptions) {
            const std::string packed = r.Bytes(c);
            TMemoryStream options(InflateDebugData(packed, u));
            handlers.SetOptions(options, v, flag);
        } else {
            r.Skip(c);
        }
        const std::uint32_t magic = r.Value<std::uint32_t>();
        if (handlers.AskPassword) {
            // The main module is asked only when the first answer was no and the module is another
            // one, so the main module itself is never asked twice.
            if (!handlers.AskPassword(module, magic) && module != handlers.MainModule)
                handlers.AskPassword(handlers.MainModule, magic);
        } else {
            IsValidEncryptedMagic(magic, StartupEncryptionPassword());
        }
    }

    // Below version 500 the options lie inside this block, so without this callback they are not
    // read either.
    if (handlers.LoadDebugInfo) {
        std::unique_ptr<TMemoryStream> inflated;
        TStream* debug = &stream;
        if (v >= 450) {
            std::int32_t c;
            std::int32_t u = 0;
            if (v >= 7000) {
                c = r.Value<std::int32_t>();
                u = r.Value<std::int32_t>();
                if (c < 0 || c > r.Left()) Damaged();
            } else {
                // These versions store no packed length: everything left in the stream is the
                // compressed block.
                c = static_cast<std::int32_t>(std::min<std::int64_t>(r.Left(), INT32_MAX));
            }
            const std::string packed = r.Bytes(c);
            inflated = std::make_unique<TMemoryStream>(InflateDebugData(packed, u));
            // The stream is owned by a variable declared outside this branch, so it stays alive
            // for the callbacks below.
            debug = inflated.get();
        }
        // Here the options come straight before the debug length with no length of their own. Only
        // the callback can move past them, so it may not be unset and must stop exactly at their
        // end.
        if (v < 500) {
            if (!handlers.SetOptions)
                AssertionFailure(u"EDebugEL", __LINE__, u"Unable to load old settings without ASetOptions set");
            handlers.SetOptions(*debug, v, flag);
        }
        TStreamReader d(*debug);
        const std::int32_t s = d.Length();
        handlers.LoadDebugInfo(*debug, s);
    }
    return true;
}

// Works from the end of the file: the last 8 bytes hold the block length and the signature, and
// the block lies right before them. In a file of 1000 bytes with a length of 200 the block starts
// at 792. The three results are assigned only after everything was read, so they are unchanged on
// False.
bool LoadAppendedELData(TStream& file, TEmberModuleOptions* options, std::uint16_t& emberVersion,
                        double& compilationDate, std::string& debugData) {
    try {
        TStreamReader r(file);
        const std::int64_t size = file.Size();
        if (size < 8) return false;
        file.Seek(size - 8, soBeginning);
        const std::int32_t blockLength = r.Value<std::int32_t>();
        if (!IsKnownDataMagic(r.Value<std::uint32_t>())) return false;
        // Ten bytes are the least a block can have: two of version and eight of date.
        if (blockLength < 10 || blockLength > size - 8) return false;
        file.Seek(size - 8 - blockLength, soBeginning);
        std::uint16_t v = r.Value<std::uint16_t>();
        NormalizeVersionNumber(v);
        const double date = r.Value<double>();
        // From 7000 on the options reader takes the stream to its end, so
        // the debug data behind the options cannot be found.
        if (v >= 7000) return false;
        if (options != nullptr && !options->Loaded()) {
            options->LoadOnce(file, v);
        } else {
            TEmberModuleOptions scratch;
            scratch.LoadFromStream(file, v, nullptr);
        }
        const std::int32_t s = r.Length();
        std::string bytes = r.Bytes(s);
        emberVersion = v;
        compilationDate = date;
        debugData = std::move(bytes);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

namespace {

// Reads of the resource directory (offsets from its root, all inside it).
struct TResourceWalk {
    const TELPeImage& Image;
    std::uint32_t Root;  // RVA of the root directory
    std::uint32_t RootSize;

    bool Read(std::uint32_t offset, void* out, std::size_t len) const {
        // Subtracting after the first test cannot wrap, while offset + len could. With a root size
        // of 100, offset 96 and length 8 are refused because only 4 bytes remain.
        if (offset >= RootSize || len > RootSize - offset) return false;
        const std::uint8_t* p = Image.RvaToPtr(Root + offset, len);
        if (p == nullptr) return false;
        std::memcpy(out, p, len);
        return true;
    }
    // The text is a 16-bit count of UTF-16 units and then the units, with no terminator. A damaged
    // name comes back empty and so matches nothing, since a search by name has a non-empty one.
    std::u16string NameAt(std::uint32_t offset) const {
        std::uint16_t length = 0;
        if (!Read(offset, &length, 2)) return {};
        std::u16string name(length, u'\0');
        if (!Read(offset + 2, name.data(), 2u * length)) return {};
        return name;
    }
    // The entry's target with its high bit (subdirectory) kept; 0 when absent.
    std::uint32_t Find(std::uint32_t directory, std::uint32_t id, std::u16string_view name) const {
        std::uint16_t counts[2];
        if (!Read(directory + 12, counts, 4)) return 0;
        // Named entries come first and numbered ones follow in the same row, so one loop covers
        // both; entry 2 lies at directory + 32.
        const std::uint32_t entries = std::uint32_t(counts[0]) + counts[1];
        for (std::uint32_t i = 0; i < entries; ++i) {
            std::uint32_t entry[2];
            if (!Read(directory + 16 + 8 * i, entry, 8)) return 0;
            // The high bit of the first word marks a named entry, whose other bits are the offset
            // of its text. An empty name asks for a search by id.
            const bool named = (entry[0] & 0x80000000u) != 0;
            if (name.empty() ? (!named && entry[0] == id)
                             : (named && UpperCaseText(NameAt(entry[0] & 0x7FFFFFFF)) == UpperCaseText(name)))
                return entry[1];
        }
        return 0;
    }
};

}  // namespace

// Descends the three levels of the resource tree: type, name, language. The output is written only
// on success.
bool FindRCDataResource(const TELPeImage& image, std::u16string_view name, std::string& bytes) {
    if (!image.StatusOK() || name.empty()) return false;
    const TImageDataDirectory dir = image.DirectoryEntry(2);
    if (dir.VirtualAddress == 0 || dir.Size == 0) return false;
    const TResourceWalk walk{image, dir.VirtualAddress, dir.Size};
    constexpr std::uint32_t kSubdirectory = 0x80000000u, kRCData = 10;
    const std::uint32_t type = walk.Find(0, kRCData, {});
    // An absent entry is 0 and lacks the bit as well, so this one test refuses both a missing type
    // and one that is no directory.
    if ((type & kSubdirectory) == 0) return false;
    const std::uint32_t named = walk.Find(type & ~kSubdirectory, 0, name);
    if ((named & kSubdirectory) == 0) return false;
    std::uint32_t language[2];
    if (!walk.Read((named & ~kSubdirectory) + 16, language, 8)) return false;
    std::uint16_t counts[2];
    // The eight bytes read above are an entry only if the directory has at least one.
    if (!walk.Read((named & ~kSubdirectory) + 12, counts, 4) || counts[0] + counts[1] == 0) return false;
    if ((language[1] & kSubdirectory) != 0) return false;
    std::uint32_t data[2];  // RVA and size of the resource's bytes
    if (!walk.Read(language[1], data, 8)) return false;
    // This address is relative to the image and not to the resource root, so it does not go
    // through Read. A resource of size 0 counts as not found.
    const std::uint8_t* p = data[1] == 0 ? nullptr : image.RvaToPtr(data[0], data[1]);
    if (p == nullptr) return false;
    bytes.assign(reinterpret_cast<const char*>(p), data[1]);
    return true;
}

}  // namespace tolvane::errorreport
