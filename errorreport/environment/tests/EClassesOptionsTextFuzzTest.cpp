// Bounded fuzzing of the option files: mutated option streams (with and
// without the "JDBG" header, in every encoding), INI host files with
// markers, escapes and byte-order marks through reading and UpdateFile.
// A damaged option stream may only end in ELoadOptionsError; the INI file
// never raises on memory files. Runs natively under the sanitizers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "EClassesIniFile.h"
#include "EClassesOptions.h"
#include "EEncoding.h"
#include "EStrConsts.h"
#include "FakeOptionsEnvironment.h"
#include "Streams.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Both fuzz tests loop this often. Their generators start from fixed numbers, so a failing run
// comes back when the same build runs again, and raising the count keeps the earlier runs as they
// were.
constexpr int kOptionsTextRuns = 300;

std::string Utf16(std::u16string_view text) { return TEncoding::Unicode().GetBytes(text); }

// Works on its own copy and makes 1 to 10 edits: a piece inserted, 1 to 4 bytes erased, one byte
// overwritten or one random byte inserted. Most pieces are tokens of the option formats, so damage
// also lands in markers, escapes and version numbers.
std::string MutateOptionsText(std::string bytes, std::mt19937& rng) {
    static const std::string pieces[] = {"=", "\r\n", "%", "%U", "%U000A", "%%", "<", "[", "]", "\"", "\\",
                                         "\xFF\xFE", "\xEF\xBB\xBF", "JDBG", "EmberLog Version=", "400", "70000",
                                         "[Exception Log]", "EmberLog Last Line -->", "\0", "\xC3", "\xE9"};
    const int edits = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the size, so that text can grow at its end: with 5 bytes it runs
        // from 0 to 5. For 5 the erase case steps back to the last byte and the overwrite case
        // does nothing.
        const std::size_t at = bytes.empty() ? 0 : rng() % (bytes.size() + 1);
        switch (rng() % 4) {
            case 0: bytes.insert(at, pieces[rng() % std::size(pieces)]); break;
            case 1:
                if (!bytes.empty()) bytes.erase(at == bytes.size() ? at - 1 : at, 1 + rng() % 4);
                break;
            case 2:
                if (at < bytes.size()) bytes[at] = static_cast<char>(rng());
                break;
            default: bytes.insert(at, 1, static_cast<char>(rng())); break;
        }
    }
    return bytes;
}

// Builds a 19-byte header: 4 signature bytes, 2 of version, 4 of offset and 9 of filler, numbers
// with the low byte first. Version 7001 is 0x1B59 and goes out as 59 1B. An offset of 19 points
// just past the header.
std::string Jdbg(std::uint16_t version, std::uint32_t offset) {
    std::string h = "JDBG";
    h += static_cast<char>(version & 0xFF);
    h += static_cast<char>(version >> 8);
    for (int i = 0; i < 4; ++i) h += static_cast<char>((offset >> (8 * i)) & 0xFF);
    return h + std::string(9, '\0');
}

}  // namespace

// Another exception type than the load error is not caught and fails the test. One options object
// lives through the whole loop, so whatever a failed load leaves behind meets the next run.
TEST(OptionsTextFuzz, DamagedOptionStreamsEndInTheLoadError) {
    BuildMessageTable();
    TFakeOptionsEnvironment env;
    TMemoryOptionFiles files;
    TOptionFilesScope scope(files);
    const std::string text = Utf16(
        u"[Exception Log]\r\nEmberLog Version=7001\r\nFreeze Timeout=30\r\nDialog Class=\"T\\qx\\q\"\r\n"
        u"FiltersCount=1\r\nFilters_0_Type=EOne\r\nCount mtDialog_Caption=2\r\nmtDialog_Caption0=\"a\"\r\n"
        u"EmberLog Last Line -->\r\nAfter=1");
    const std::vector<std::string> seeds = {text, "\xFF\xFE" + text, "\xEF\xBB\xBF" "EmberLog Version=7001\r\nA=1",
                                            "EmberLog Version=7001\r\nA=\"\xE9\"", Jdbg(7001, 19) + text,
                                            Jdbg(450, 19) + "\x01\x01\x00"};
    const TEncoding* encodings[] = {nullptr, &TEncoding::Unicode(), &TEncoding::Default(), &TEncoding::UTF8(),
                                    &TEncoding::BigEndianUnicode()};
    std::mt19937 rng(29);
    auto options = CreateObject<TEmberModuleOptions>(u"Midlark.exe");
    for (int run = 0; run < kOptionsTextRuns; ++run) {
        const std::string bytes = MutateOptionsText(seeds[rng() % seeds.size()], rng);
        try {
            TMemoryStream stream(bytes);
            // A null encoding leaves the choice to the loader; the others may not fit the bytes at
            // all.
            options->LoadFromStream(stream, rng() % 3 == 0 ? 7001 : 0, encodings[rng() % std::size(encodings)]);
        } catch (const ELoadOptionsError&) {
        }
        files.WriteFile(u"f.elo", bytes);
        try {
            options->LoadFromFile(u"f.elo");
        } catch (const ELoadOptionsError&) {
        }
        // Whatever happened, the object works and saves.
        TMemoryStream out;
        options->SaveToStream(out, run % 2 == 0);
        // The loader turns version 400 down, so a damaged text must not leave that number in the
        // object.
        EXPECT_GT(options->Version(), 400);
    }
}

// There is no try block here: an exception from reading or merging fails the test.
TEST(OptionsTextFuzz, IniHostFilesReadAndMergeWithoutFaults) {
    TMemoryOptionFiles files;
    TOptionFilesScope scope(files);
    const std::vector<std::string> seeds = {
        "[Project]\r\nA=1\r\n\r\n[Exception Log]\r\nEmberLog Version=7001\r\nV=%U003C%%%41\r\n\r\n[B]\r\nC=2\r\n",
        "\xEF\xBB\xBF<root>\r\n<!--\r\n[Exception Log]\r\nEmberLog Version=500\r\nX=1\r\n-->\r\n</root>\r\n",
        "\xFF\xFE[\0E\0x\0c\0e\0p\0t\0i\0o\0n\0 \0L\0o\0g\0]\0\r\0\n\0A\0=\0%\0U\0\x30\0\x30\0\x30\0\x41\0",
        "[exception log]\r\n[Exception Log]\r\nEmberLog Version=9999\r\nK=%U0000%U000D%U000A\r\n"};
    std::mt19937 rng(2910);
    for (int run = 0; run < kOptionsTextRuns; ++run) {
        files.WriteFile(u"h.txt", MutateOptionsText(seeds[rng() % seeds.size()], rng));
        const char16_t* markers[] = {u"", u"<!--", u"-->", u"[", u"%"};
        // The two markers are drawn independently, so they can be equal, empty or swapped.
        TInMemIniFile ini(u"h.txt", u"", markers[rng() % 5], markers[rng() % 5], u"Exception Log",
                          rng() % 2 ? u"</root>" : u"");
        TStringListLowLevel lines;
        ini.ReadSectionValues(u"Exception Log", lines);
        ini.ReadSections(lines);
        ini.WriteString(u"Exception Log", u"EmberLog Version", u"7001");
        // Written raw, the line break in this value would split the entry into two lines.
        ini.WriteString(u"Exception Log", u"Value", u"<%\u00E9\r\n\u0001>");
        ini.UpdateFile();
        TInMemIniFile again(u"h.txt", u"", u"", u"", u"Exception Log", u"");
        // The default equals the number written, so the check also holds where the reopened file,
        // now read without markers, shows no such entry. A different number fails it.
        EXPECT_EQ(again.ReadString(u"Exception Log", u"EmberLog Version", u"7001"), u"7001");
    }
}
