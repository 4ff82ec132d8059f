// Bounded fuzzing (natively, under the sanitizers) of the general section:
// any gates, console or not, values and custom fields of any characters
// and line breaks. The text keeps its shape: the title line, headers with
// dash rules as long as their section's longest line, items numbered in
// table order, every one-line value readable back through the log reader.
#include <gtest/gtest.h>

#include <random>

#include "ELogBuilder.h"
#include "ELogManager.h"
#include "GeneralSectionFake.h"

using namespace tolvane::errorreport;
using namespace tolvane::errorreport::testing;

namespace {

constexpr int kRuns = 400;

const std::u16string_view kGates[] = {
    u"soAppStartDate", u"soAppName", u"soAppVersionNumber", u"soAppParameters", u"soAppCompilationDate",
    u"soAppUpTime", u"soExcDate", u"soExcModuleName", u"soExcModuleVersion", u"soExcCount", u"soExcStatus",
    u"soExcNote", u"soUserID", u"soUserName", u"soUserEmail", u"soUserCompany", u"soUserPrivileges",
    u"soActCtlsFormClass", u"soActCtlsFormText", u"soActCtlsControlClass", u"soActCtlsControlText", u"soCmpName",
    u"soCmpTotalMemory", u"soCmpFreeMemory", u"soCmpTotalDisk", u"soCmpFreeDisk", u"soCmpSysUpTime",
    u"soCmpProcessor", u"soCmpDisplayMode", u"soCmpDisplayDPI", u"soCmpVideoCard", u"soCmpPrinter", u"soCmpVM",
    u"soOSType", u"soOSBuildN", u"soOSUpdate", u"soOSLanguage", u"soOSCharset", u"soNetIP", u"soNetSubmask",
    u"soNetGateway", u"soNetDNS1", u"soNetDNS2", u"soNetDHCP", u"soStepsToReproduce", u"soCustomData"};

std::u16string RandomText(std::mt19937& rng, bool oneLine) {
    static const std::u16string_view pieces[] = {u"a", u"Zz", u": ", u":", u"=", u"\r\n", u"\n", u"\r", u" ", u"-",
                                                 u".", u"  1.2 x: y", u"\t", u"\xD800", u"\x00e9", u"%", u"\x01"};
    std::u16string s;
    const int n = int(rng() % 8);
    for (int i = 0; i < n; ++i) {
        std::u16string_view p = pieces[rng() % std::size(pieces)];
        if (oneLine && p.find_first_of(u"\r\n") != std::u16string_view::npos) continue;
        s += p;
    }
    return s;
}

std::vector<std::u16string> Lines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(u"\r\n", at);
        EXPECT_NE(end, std::u16string::npos);  // every line ends with CR LF
        if (end == std::u16string::npos) break;
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

TEST(GeneralSectionFuzz, AnyValuesKeepTheShape) {
    std::mt19937 rng(36);
    for (int run = 0; run < kRuns; ++run) {
        TGeneralFake f;
        for (std::u16string_view g : kGates)
            if (rng() % 3 == 0) f.On.insert(std::u16string(g));
        f.Console = rng() % 2;
        std::map<TGeneralValue, bool> oneLine;
        for (int v = 0; v <= int(TGeneralValue::ReproduceText); ++v) {
            const bool single = rng() % 2;
            oneLine[TGeneralValue(v)] = single;
            f.Values[TGeneralValue(v)] = RandomText(rng, single);
        }
        for (auto& n : f.Net) n = RandomText(rng, false);
        std::vector<std::u16string> fields;
        // Field names are one line (the value may have several).
        for (int i = int(rng() % 4); i > 0; --i)
            fields.push_back(RandomText(rng, true) + u"=" + RandomText(rng, rng() % 2));

        const std::u16string text = GeneralSectionText(f, fields);
        SCOPED_TRACE(run);
        ASSERT_EQ(text.compare(0, 22, u"EmberLog 7.0.6.0  \r\n\r\n"), 0);
        const std::vector<std::u16string> lines = Lines(text.substr(22));
        // Headers, their rules and the items under them.
        int lastHeader = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::u16string& line = lines[i];
            if (line.empty() || line[0] == u' ') continue;
            ASSERT_EQ(line.back(), u':') << "a header line";
            ASSERT_LT(i + 2, lines.size()) << "a header with items";
            std::size_t longest = 0, j = i + 2;
            for (; j < lines.size() && !lines[j].empty() && lines[j][0] == u' '; ++j)
                longest = std::max(longest, lines[j].size());
            EXPECT_EQ(lines[i + 1], std::u16string(longest, u'-'));
            // Item numbers of the section: its header number, rising.
            const std::u16string& first = lines[i + 2];
            ASSERT_TRUE(first.size() > 3 && first[2] >= u'1' && first[2] <= u'9')
                << std::string(first.begin(), first.end());
            const int header = first[2] - u'0';
            EXPECT_GT(header, lastHeader);
            lastHeader = header;
            i = j - 1;
        }
        // One-line values without outer blanks read back as written.
        for (const auto& [value, single] : oneLine) {
            const std::u16string& v = f.Values[value];
            if (!single || v.empty() || v.front() <= u' ' || v.back() <= u' ') continue;
            if (std::find(f.Asked.begin(), f.Asked.end(), value) == f.Asked.end()) continue;
            EXPECT_NE(text.find(u": " + v + u"\r\n"), std::u16string::npos)
                << int(value) << " [" << std::string(v.begin(), v.end()) << "]";
        }
    }
}

}  // namespace
