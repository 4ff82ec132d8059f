// Bounded fuzzing (natively, under the address and undefined-behaviour
// sanitizers) of what reads outside input: log files loaded from any bytes
// and their items read, searched and rewritten, their XML report, and the
// RTF converters over any text. Seeds are report texts of every layout,
// cut, spliced and overwritten; nothing may crash, hang or read outside a
// buffer.
#include <gtest/gtest.h>

#include <random>

#include "EDialogRTF.h"
#include "ELogManager.h"
#include "ReportFixture.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::errorreport::testing;

namespace {

constexpr int kRuns = 250;

std::vector<std::u16string> Seeds() {
    std::vector<std::u16string> seeds;
    for (int i = 0; i < 6; ++i) {
        TReportFixture f;
        f.PointerSize = i % 2 ? 8 : 4;
        f.Modules = i != 2;
        f.AsmAndCpu = i != 3;
        f.Context = i != 4;
        std::u16string r = FixtureReport(f);
        if (i == 5) r.replace(0, 16, u"EmberLog 4.6.1");
        seeds.push_back(r);
    }
    return seeds;
}

std::u16string Mutate(std::mt19937& rng, std::u16string s, const std::vector<std::u16string>& seeds) {
    static const std::u16string_view pieces[] = {u"\r\n", u"\r\n\r\n\r\n\r\n", u"-\r\n|", u":\r\n-", u"|", u": ",
                                                 u":_", u"\r\n  2.7 ", u"?", u"@", u"[", u".", u"\r", u"\n",
                                                 u"EAX: ", u"RAX", u"\\", u"{", u"\xD800", u"\x01"};
    const int steps = 1 + int(rng() % 6);
    for (int k = 0; k < steps && !s.empty(); ++k) {
        const std::size_t at = rng() % (s.size() + 1);
        switch (rng() % 5) {
            case 0: s.erase(at, rng() % 200); break;
            case 1: s.insert(at, pieces[rng() % std::size(pieces)]); break;
            case 2: if (at < s.size()) s[at] = char16_t(rng() % 0x110); break;
            case 3: s.resize(at); break;
            default: {
                const std::u16string& other = seeds[rng() % seeds.size()];
                const std::size_t from = rng() % (other.size() + 1);
                s.insert(at, other.substr(from, rng() % 400));
            }
        }
    }
    return s;
}

std::string AsBytes(std::mt19937& rng, const std::u16string& text) {
    switch (rng() % 3) {
        case 0: {
            std::string b = "\xFF\xFE";
            for (char16_t c : text) {
                b += char(c & 0xFF);
                b += char(c >> 8);
            }
            if (rng() % 4 == 0 && !b.empty()) b.pop_back();
            return b;
        }
        case 1: return "\xEF\xBB\xBF" + Utf16ToUtf8(text);
        default: {
            std::string b;
            for (char16_t c : text) b += char(c);
            return b;
        }
    }
}

TEST(ReportFuzz, LogFilesXMLAndRTFTakeAnyText) {
    std::mt19937 rng(33);
    const std::vector<std::u16string> seeds = Seeds();
    static const std::u16string ids[] = {u"2.7", u"2.8", u"2.11", u"6.5", u"1.1", u"9.1", u"2.", u""};
    for (int run = 0; run < kRuns; ++run) {
        std::u16string text = seeds[rng() % seeds.size()];
        if (rng() % 2) text += u"\r\n\r\n\r\n\r\n" + seeds[rng() % seeds.size()];
        text = Mutate(rng, text, seeds);
        TLogFile log;
        log.LoadFromBytes(AsBytes(rng, text));
        // An appended text is taken as it is (it may hold separators or no
        // table), so only loaded entries must survive saving and loading.
        const bool appended = rng() % 3 == 0;
        if (appended) log.Append(text, int(rng() % 4) - 1);
        for (std::int32_t i = -1; i <= log.Count(); ++i) {
            const std::u16string& id = ids[rng() % std::size(ids)];
            (void)log.GetItemValue(id, i);
            log.SetItemValue(id, rng() % 2 ? u"v\r\nw" : u"1", u"Caption", i);
        }
        (void)log.FindItem({ids[rng() % std::size(ids)]}, {u"1"});
        (void)log.FindLastItem({u"2.7"}, {u"A1B2C3D4"});
        if (rng() % 2) log.SetPassword(u"p");
        const std::u16string xml = log.XML();
        ASSERT_EQ(xml.substr(0, 7), u"<Doc>\r\n");
        const std::string bytes = log.SaveToBytes();
        TLogFile again;
        again.LoadFromBytes(bytes);
        if (!appended) {
            ASSERT_EQ(again.Count(), log.Count()) << run;
        }

        TRTFSettings settings;
        settings.DashWidth = int(rng() % 300);
        (void)ReportTextToRTF(text.substr(0, 3000), settings);
        (void)AssemblerTextToRTF(text.substr(rng() % (text.size() + 1), 3000), settings);
        (void)CPUTextToRTF(text.substr(rng() % (text.size() + 1), 3000), settings);
    }
}

}  // namespace
