/*
 * Expands format strings with directives of the form %[index:][-][width][.precision]type. FormatTo
 * scans the text, passes plain stretches straight to a sink and gives each directive with its
 * argument to PutArgument, which checks the argument's kind and writes the padded result. The sink
 * decides where the text goes: a growing string for FormatArgs, or a fixed buffer for
 * FormatBufArgs. A bad directive stops the scan with false, and what was already put stays in the
 * sink.
 */
#include "Format.h"

#include <charconv>
#include <cmath>

#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane {

namespace {

struct TDirective {
    bool LeftAlign = false;
    // 0 or negative means no padding; FormatTo stores -1 when the directive gives no width.
    int Width = 0;
    // -1 means none given, which each type reads in its own way.
    int Precision = -1;
    char16_t Type = 0;
};

// Puts one directive's text with its width padding.
class TPadded {
public:
    TPadded(IFormatSink& sink, const TDirective& d) : sink_(sink), d_(d) {}

    void Emit(const char16_t* text, std::size_t count) {
        if (!d_.LeftAlign) Blanks(count);
        sink_.Put(text, count);
        if (d_.LeftAlign) Blanks(count);
    }

    // The blanks that bring a text of Count characters to the width.
    void Blanks(std::size_t count) {
        const std::size_t width = d_.Width > 0 ? static_cast<std::size_t>(d_.Width) : 0;
        static constexpr char16_t kBlanks[16] = {u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ',
                                                 u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' '};
        // Goes out in pieces of up to 16: a text of 3 in a width of 20 needs 17 blanks, put as 16
        // and 1. A text already as long as the width gets none and is not cut.
        for (std::size_t n = count; n < width;) {
            const std::size_t k = std::min<std::size_t>(width - n, 16);
            sink_.Put(kBlanks, k);
            n += k;
        }
    }

private:
    IFormatSink& sink_;
    const TDirective& d_;
};

// Digits of V in base 10 or 16 (upper case), at least MinDigits of them, with
// an optional minus sign; written backwards into the end of Buffer.
std::size_t Digits(char16_t* bufferEnd, std::uint64_t v, unsigned base, int minDigits, bool negative) {
    char16_t* p = bufferEnd;
    int n = 0;
    // Runs at least once, so that zero gives "0" and not an empty text.
    do {
        const unsigned digit = static_cast<unsigned>(v % base);
        *--p = static_cast<char16_t>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
        v /= base;
        ++n;
    } while (v != 0);
    // The zeros go in before the sign, so -5 with three digits becomes -005. A MinDigits of -1
    // adds nothing.
    for (; n < minDigits; ++n) *--p = u'0';
    if (negative) *--p = u'-';
    return static_cast<std::size_t>(bufferEnd - p);
}

// The argument's value as the unsigned pattern of its own width.
std::uint64_t Pattern(const TFormatArg& a) {
    if (a.Kind == TFormatArg::TKind::UInt) return a.UInt;
    const std::uint64_t u = static_cast<std::uint64_t>(a.Int);
    // Cuts off the sign extension: -1 in an argument of 8 bits gives 255. Full width is handled
    // apart because shifting a 64-bit value by 64 is undefined.
    return a.Bits >= 64 ? u : u & ((std::uint64_t{1} << a.Bits) - 1);
}

bool IsInteger(const TFormatArg& a) {
    return a.Kind == TFormatArg::TKind::Int || a.Kind == TFormatArg::TKind::UInt;
}

bool PutArgument(IFormatSink& sink, const TDirective& d, const TFormatArg& a) {
    TPadded out(sink, d);
    char16_t buffer[96];
    char16_t* const end = buffer + std::size(buffer);
    // With this limit the longest number is 64 digits and a sign, which fits the buffer of 96.
    const int minDigits = d.Precision > 64 ? 64 : d.Precision;
    switch (d.Type) {
    case u'd': {
        if (!IsInteger(a)) return false;
        const bool negative = a.Kind == TFormatArg::TKind::Int && a.Int < 0;
        // Negating as unsigned also works for the lowest 64-bit value, whose magnitude has no
        // signed counterpart.
        const std::uint64_t magnitude =
            negative ? std::uint64_t{0} - static_cast<std::uint64_t>(a.Int) : Pattern(a);
        const std::size_t n = Digits(end, magnitude, 10, minDigits, negative);
        out.Emit(end - n, n);
        return true;
    }
    case u'u':
    case u'x': {
        if (!IsInteger(a)) return false;
        const std::size_t n = Digits(end, Pattern(a), d.Type == u'u' ? 10 : 16, minDigits, false);
        out.Emit(end - n, n);
        return true;
    }
    case u'p': {
        std::uint64_t v;
        if (a.Kind == TFormatArg::TKind::Pointer)
            v = reinterpret_cast<std::uintptr_t>(a.Pointer);
        else if (IsInteger(a))
            v = static_cast<std::uintptr_t>(Pattern(a));
        else
            return false;
        // Always the full pointer width, 16 digits in a 64-bit process and 8 in a 32-bit one; the
        // precision is ignored.
        const std::size_t n = Digits(end, v, 16, static_cast<int>(sizeof(void*) * 2), false);
        out.Emit(end - n, n);
        return true;
    }
    case u's': {
        // For text the precision is a maximum length, counted in UTF-16 units for both kinds of
        // text.
        const std::size_t limit = d.Precision >= 0 ? static_cast<std::size_t>(d.Precision) : SIZE_MAX;
        if (a.Kind == TFormatArg::TKind::Text16) {
            const std::u16string_view s = a.Text16.substr(0, std::min(limit, a.Text16.size()));
            out.Emit(s.data(), s.size());
            return true;
        }
        if (a.Kind != TFormatArg::TKind::Text8) return false;
        // 8-bit texts are UTF-8, decoded in pieces so that nothing is
        // allocated; a width needs the length first, so that pass runs twice.
        const auto decode = [&](bool put) {
            // A fresh decoder for each pass, so the counting pass and the writing pass both start
            // at the beginning.
            TUtf8Decoder decoder(a.Text8);
            char16_t piece[64];
            std::size_t done = 0;
            while (done < limit) {
                const std::size_t got = decoder.Next(piece, std::min<std::size_t>(std::size(piece), limit - done));
                if (got == 0) break;
                if (put) sink.Put(piece, got);
                done += got;
            }
            return done;
        };
        // Without a width no blanks are needed, so the counting pass is skipped.
        const std::size_t length = d.Width > 0 ? decode(false) : 0;
        if (!d.LeftAlign) out.Blanks(length);
        decode(true);
        if (d.LeftAlign) out.Blanks(length);
        return true;
    }
    case u'f': {
        if (a.Kind != TFormatArg::TKind::Float) return false;
        // Two decimals by default and 18 at most.
        const int decimals = d.Precision < 0 ? 2 : std::min(d.Precision, 18);
        if (std::isnan(a.Float) || std::isinf(a.Float)) {
            const std::u16string_view s = std::isnan(a.Float) ? u"NAN" : (a.Float < 0 ? u"-INF" : u"INF");
            out.Emit(s.data(), s.size());
            return true;
        }
        // Fixed notation writes large values out in full: the largest double takes 309 digits, and
        // sign, point and 18 decimals bring it to 329.
        char narrow[400];
        const auto r = std::to_chars(narrow, narrow + sizeof narrow, a.Float, std::chars_format::fixed, decimals);
        if (r.ec != std::errc()) return false;
        char16_t wide[400];
        const std::size_t n = static_cast<std::size_t>(r.ptr - narrow);
        for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<char16_t>(narrow[i]);
        out.Emit(wide, n);
        return true;
    }
    default:
        return false;
    }
}

// A decimal number at Pos, or -1 when none is there.
int Number(std::u16string_view f, std::size_t& pos) {
    if (pos >= f.size() || f[pos] < u'0' || f[pos] > u'9') return -1;
    int v = 0;
    // Stops growing at 9999, so a long row of digits cannot overflow, yet all its digits are
    // consumed.
    for (; pos < f.size() && f[pos] >= u'0' && f[pos] <= u'9'; ++pos) v = std::min(v * 10 + (f[pos] - u'0'), 9999);
    return v;
}

class TStringSink final : public IFormatSink {
public:
    explicit TStringSink(std::u16string& out) : out_(out) {}
    void Put(const char16_t* text, std::size_t count) override { out_.append(text, count); }

private:
    std::u16string& out_;
};

class TBufferSink final : public IFormatSink {
public:
    TBufferSink(char16_t* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    void Put(const char16_t* text, std::size_t count) override {
        // Holds back one place for the terminator: a capacity of 4 takes 3 characters and drops
        // the rest. A capacity of 0 takes nothing.
        for (std::size_t i = 0; i < count && length_ + 1 < capacity_; ++i) buffer_[length_++] = text[i];
    }
    // Ends the text and returns its length after any cutting, without the terminator.
    std::size_t Finish() {
        if (capacity_ > 0) buffer_[length_] = 0;
        return length_;
    }

private:
    char16_t* buffer_;
    std::size_t capacity_;
    std::size_t length_ = 0;
};

}  // namespace

bool FormatTo(IFormatSink& sink, std::u16string_view f, std::span<const TFormatArg> args) {
    std::size_t next = 0;  // the next argument
    std::size_t pos = 0;
    while (pos < f.size()) {
        const std::size_t percent = f.find(u'%', pos);
        const std::size_t plainEnd = percent == std::u16string_view::npos ? f.size() : percent;
        if (plainEnd > pos) sink.Put(f.data() + pos, plainEnd - pos);
        if (percent == std::u16string_view::npos) break;
        pos = percent + 1;
        if (pos < f.size() && f[pos] == u'%') {
            sink.Put(f.data() + pos, 1);
            ++pos;
            continue;
        }
        TDirective d;
        // This number may be an index or a width; only a colon after it tells. In %2:5d the 2
        // selects the argument, n goes back to -1 and the 5 is read as the width; in %5d the 5 is
        // kept as the width.
        int n = Number(f, pos);
        if (n >= 0 && pos < f.size() && f[pos] == u':') {
            // Later directives count on from here: after %2:d a plain %d takes argument 3.
            next = static_cast<std::size_t>(n);
            ++pos;
            n = -1;
        }
        if (n < 0 && pos < f.size() && f[pos] == u'-') {
            d.LeftAlign = true;
            ++pos;
        }
        if (n < 0) n = Number(f, pos);
        d.Width = n;
        if (pos < f.size() && f[pos] == u'.') {
            ++pos;
            d.Precision = Number(f, pos);
            if (d.Precision < 0) return false;
        }
        if (pos >= f.size()) return false;
        // Type letters may be upper case; adding 32 turns D into d.
        d.Type = f[pos] >= u'A' && f[pos] <= u'Z' ? static_cast<char16_t>(f[pos] + 32) : f[pos];
        ++pos;
        // Too few arguments fail here, while surplus ones are ignored.
        if (next >= args.size() || !PutArgument(sink, d, args[next])) return false;
        ++next;
    }
    return true;
}

std::u16string FormatArgs(std::u16string_view format, std::span<const TFormatArg> args) {
    std::u16string out;
    TStringSink sink(out);
    // The partial text is discarded with the throw. The message is joined by hand, so reporting a
    // bad format does not depend on formatting.
    if (!FormatTo(sink, format, args))
        throw EConvertError(u"Format '" + std::u16string(format) + u"' invalid or incompatible with argument");
    return out;
}

std::size_t FormatBufArgs(char16_t* buffer, std::size_t capacity, std::u16string_view format,
                          std::span<const TFormatArg> args) noexcept {
    TBufferSink sink(buffer, capacity);
    // The result is ignored on purpose of the noexcept contract: after a bad directive the buffer
    // keeps the text put before it, and Finish still terminates it.
    FormatTo(sink, format, args);
    return sink.Finish();
}

}  // namespace tolvane
