// Bounded fuzzing of the data tools that read outside input: escaped option
// values and multi-line option lists, Base64, checked UTF-8 and wildcard
// masks. Any input is handled without fault (the native build runs this under
// the address and undefined-behaviour sanitizers), and what is written reads
// back as it was.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "EConfig.h"
#include "EEncoding.h"
#include "ETools.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

// The multi-line list test does a quarter of these runs, 5000, since each of its runs builds up to
// three lists.
constexpr int kRuns = 20000;

// Draws 0 to maxLength units from 20 characters that matter to the escaper, the line splitter and
// the wildcard matcher. The 0xD800 is a high surrogate with no low one in the alphabet to pair
// with, so the text need not be valid UTF-16.
std::u16string RandomText(std::mt19937& random, std::size_t maxLength = 24) {
    static constexpr char16_t kAlphabet[] = {u'a', u'1', u'-', u'\\', u'"', u'r', u'n', u'q', u'd', u'$', u'x',
                                             u' ', u'\r', u'\n', 0,   u'=', u'*', u'?', 0xD800, 0x20AC};
    std::u16string text;
    for (std::size_t n = random() % (maxLength + 1); n > 0; --n) text += kAlphabet[random() % std::size(kAlphabet)];
    return text;
}

// Draws 0 to maxLength pieces, one byte each, from four equally likely kinds. Purely random bytes
// would seldom form multi-byte sequences or Base64 groups. The lead byte kind spans 0xC0 to 0xFF
// and so includes bytes that valid UTF-8 does not contain.
std::string RandomBytes(std::mt19937& random, std::size_t maxLength = 24) {
    std::string bytes;
    for (std::size_t n = random() % (maxLength + 1); n > 0; --n) {
        switch (random() % 4) {
        case 0: bytes += static_cast<char>(random()); break;
        case 1: bytes += static_cast<char>(0x80 | (random() & 0x3F)); break;  // continuation bytes
        case 2: bytes += "ABZaz09+/="[random() % 10]; break;
        default: bytes += static_cast<char>(0xC0 | (random() & 0x3F)); break;  // lead bytes
        }
    }
    return bytes;
}

TEST(DataToolsFuzz, EscapedValuesReadBackAndAnyStoredTextUnescapes) {
    // A fixed seed makes the sequence repeat, so a run number printed by a failure leads to the
    // same input again.
    std::mt19937 random(7);
    for (int run = 0; run < kRuns; ++run) {
        const std::u16string value = RandomText(random);
        ASSERT_EQ(UnescapeConfigValue(EscapeConfigValue(value)), value) << "run " << run;
        // The opening quote sends random text down the path for quoted values. Most of it is no
        // proper escape, so the check is just that unescaping never lengthens the text.
        const std::u16string stored = u"\"" + RandomText(random);
        const std::u16string back = UnescapeConfigValue(stored);
        ASSERT_LE(back.size(), stored.size());
    }
}

TEST(DataToolsFuzz, MultiLineListsOfAnyTextRead) {
    std::mt19937 random(8);
    for (int run = 0; run < kRuns / 4; ++run) {
        TStringListLowLevel list;
        list.SetTextValue(RandomText(random, 80));
        // The count may be missing, no number at all, or larger than the lines present, such as
        // 1111. The entries added below can repeat an index or leave gaps.
        if (random() % 2) list.Add(u"Count V=" + RandomText(random, 4));
        for (int i = random() % 4; i > 0; --i) list.Add(u"V" + std::u16string(1, u"0123"[random() % 4]) + u"=" + RandomText(random));
        ReadMultiLineValue(list, u"Count V", u"V", RandomText(random, 6));

        // What the INI writer writes reads back: the lines joined by CR LF.
        const std::u16string text = RandomText(random, 40);
        const std::vector<std::u16string> entries = MultiLineEntries(text);
        // Count and indexes are written below as one digit each, and '0' + 10 would give ':', so
        // longer texts are passed over.
        if (entries.empty() || entries.size() > 9) continue;
        TStringListLowLevel written;
        written.Add(u"Count V=" + std::u16string(1, static_cast<char16_t>(u'0' + entries.size())));
        for (std::size_t i = 0; i < entries.size(); ++i)
            written.Add(u"V" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"=" + entries[i]);
        TStringListLowLevel lines;
        lines.SetTextValue(text);
        const UnicodeString joined = lines.Text();  // every line followed by CR LF
        ASSERT_EQ(ReadMultiLineValue(written, u"Count V", u"V", u""), joined.view().substr(0, joined.size() - 2))
            << "run " << run;
    }
}

TEST(DataToolsFuzz, Base64OfAnyTextDecodesOrIsEmpty) {
    std::mt19937 random(9);
    for (int run = 0; run < kRuns; ++run) {
        const std::string text = RandomBytes(random, 16);
        const std::string data = DecodeBase64Ansi(text);
        // An empty result can mean rejected text. Otherwise the lengths must agree: Base64 writes
        // four characters for each group of up to three bytes, so 4 bytes come from 8 characters.
        if (!data.empty()) {
            ASSERT_EQ(EncodeBase64(data).size(), text.size()) << "run " << run;
        }
    }
}

TEST(DataToolsFuzz, CheckedUtf8DecodesOrRejectsAnyBytes) {
    std::mt19937 random(10);
    for (int run = 0; run < kRuns; ++run) {
        const std::string bytes = RandomBytes(random, 16);
        std::u16string text;
        if (TryUTF8ToUnicode(bytes, text)) {
            // No UTF-8 sequence yields more UTF-16 units than it has bytes: one byte gives one
            // unit, three give one, four give two.
            ASSERT_LE(text.size(), bytes.size());
        } else {
            ASSERT_TRUE(text.empty());
        }
        // What the runtime's encoder writes, the checked decoder reads back.
        const std::u16string back = Utf8ToUtf16(bytes);
        ASSERT_TRUE(TryUTF8ToUnicode(Utf16ToUtf8(back), text));
        ASSERT_EQ(text, back);
    }
}

TEST(DataToolsFuzz, WildcardMasksAgainstAnyText) {
    std::mt19937 random(12);
    for (int run = 0; run < kRuns; ++run) {
        const std::u16string mask = RandomText(random, 8), text = RandomText(random, 12);
        if (mask.empty()) continue;
        // The start position counts from 1 and stays within the text; an empty text uses 1.
        const std::int64_t start = text.empty() ? 1 : 1 + static_cast<std::int64_t>(random() % text.size());
        const bool match = WildcardMatch(mask, text, start);
        // Without wildcards a match means equality with the rest of the text: for text "a1-" and
        // start 2, just the mask "1-" fits. The alphabet has no capital letters, so this says
        // nothing about case.
        if (mask.find_first_of(u"*?") == std::u16string::npos && !text.empty()) {
            ASSERT_EQ(match, text.substr(static_cast<std::size_t>(start - 1)) == mask);
        }
    }
}

}  // namespace
