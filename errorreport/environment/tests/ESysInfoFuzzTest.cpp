// Bounded fuzzing of the texts system information reads from outside:
// option texts with %variables%, folder-variable names and GUID texts,
// command lines, device paths and adapter addresses. Nothing may crash or
// grow without bound (the native build runs this under the address and
// undefined-behaviour sanitizers).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ESysInfoIDE.h"
#include "ESysInfoTexts.h"
#include "ESysInfoVariables.h"

using namespace tolvane::errorreport;

namespace {

constexpr int kSysInfoRuns = 4000;

std::u16string RandomText(std::mt19937& rng, std::size_t maxLength) {
    static const std::u16string alphabet = u"%%%{}-_ .\\\"aZ09CSIDL_FOLDERID\r\n\t";
    std::u16string s(rng() % (maxLength + 1), u' ');
    for (char16_t& c : s) {
        switch (rng() % 5) {
            case 0: c = static_cast<char16_t>(rng() % 0x10000); break;
            default: c = alphabet[rng() % alphabet.size()]; break;
        }
    }
    return s;
}

class TEchoSystem final : public IVariableSystem {
public:
    std::u16string ThisModuleFileName() override { return u"C:\\a\\b.dll"; }
    std::u16string MainModuleFileName() override { return u"b.exe"; }
    std::int32_t Random() override { return 1; }
    double Now() override { return -700000.5; }  // far before 1899: dates still format
    std::u16string DateText(double) override { return u"d"; }
    std::u16string TimeText(double) override { return u"t"; }
    std::u16string CurrentDirectory() override { return u""; }
    std::u16string SpecialFolder(std::int32_t) override { return u"F\\"; }
    std::u16string KnownFolder(const TGUID&) override { return u"K\\"; }
    std::u16string EnvironmentVariable(std::u16string_view name) override { return std::u16string(name); }
};

}  // namespace

TEST(SysInfoFuzz, RandomTextsThroughTheReaders) {
    std::mt19937 rng(27);
    TEchoSystem system;
    for (int run = 0; run < kSysInfoRuns; ++run) {
        const std::u16string text = RandomText(rng, 64);
        // Names replaced by nothing: the text only shrinks.
        EXPECT_LE(ExpandEnvVarsByMethod(text, [](std::u16string_view) { return std::u16string(); }).size(), text.size());
        // A value that is itself a variable is not expanded again: one pass only.
        const std::u16string once =
            ExpandEnvVarsByMethod(text, [](std::u16string_view n) { return u"%" + std::u16string(n) + u"%"; });
        EXPECT_EQ(once, text);
        ExpandEnvVarsByMethod(text, [&](std::u16string_view n) { return ResolveDefaultVariable(n, system); });
        ResolveDefaultVariable(text, system);
        const TGUID g = GuidFromText(text);
        if (!(g == kNullGUID)) {
            EXPECT_EQ(text.size(), 38u);
            EXPECT_TRUE(GuidFromText(GuidToText(g)) == g);
        }
        ApplicationParametersText(text);
        DevicePathToDrivePath(text, [](char16_t l) { return l == u'C' ? std::u16string(u"\\Device\\X") : u""; });
        EXPECT_GE(FormatIPAddress(text).size(), std::min<std::size_t>(text.size(), 15));
        IDENumber(text);
        ReportedControlText(text, rng(), text);
        const TIDEWideRecord r = BuildIDEWideRecord(text, text, text, -1, -1, 0.0);
        EXPECT_EQ(r[520 + 518], 0);
        EXPECT_EQ(r[520 + 519], 0);
    }
}
