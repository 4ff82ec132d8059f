// Bounded fuzzing of the option texts: mutated option files, INI-like
// sections and random texts (duplicates, huge counts, bad numbers, control
// and lone surrogate characters) go through the store's text, the options
// object (filters, customised texts, version), every typed read of the
// option table, the write-back and the text form. Nothing may crash, hang
// or allocate without bound; range errors are the only exceptions allowed
// (the native build runs this under the address and undefined-behaviour
// sanitizers).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "EClassesOptions.h"
#include "EStrConsts.h"
#include "FakeOptionsEnvironment.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Drives one long-lived options object through 240 damaged texts: three generators with 80 runs
// each. A run picks a seed text, mutates it, assigns it through a name/value store, then reads,
// changes, prints and copies the options. Because the object is shared, whatever one text leaves
// behind meets the next assignment. The generators have fixed seeds, so a failing run repeats, but
// adding or removing a single draw shifts every later input of that generator.
constexpr int kClassesRuns = 80;

const std::vector<std::u16string>& ClassesSeeds() {
    static const std::vector<std::u16string> seeds = {
        u"EmberLog Version=7001\r\nActivate=1\r\nFiltersCount=2\r\nFilters_0_Type=EOne\r\nFilters_1_BugID=3735928559\r\n",
        u"EmberLog Version=601\r\nCount=2\r\nAct0=1\r\nT0=E\r\nNM0=3\r\nM0000=\"a\"\r\nZ1=9\r\nD1=255\r\n",
        u"Count mtDialog_Caption=2147483647\r\nmtDialog_Caption0=\"x\"\r\nHTMLLayout Count=99999999\r\nHTMLLine0=a\r\n",
        u"FiltersCount=2147483647\r\nFilters_2147483646_Type=E\r\nFilters_99_Handled=300\r\n",
        u"a=1\r\na=2\r\n=x\r\n\"\r\nEmberLog Version=$FFFF\r\nEvent_Category=70000\r\nSSL=\"\\q\\d\\\\\"\r\n",
        u"EmberLog Version=450\r\nmtSMTPDialog_Caption=old\r\nSender Classes=; ;TELHTTPSender;;\r\n",
    };
    return seeds;
}

// Two cases in six leave the alphabet: one keeps the low 16 bits of a draw, which can give NUL or
// half of a surrogate pair, the other stays within ASCII, control characters included.
char16_t RandomTextCharacter(std::mt19937& rng) {
    static const std::u16string alphabet = u"=\r\n\"\\-_ 0123456789$xXFAaTMNZDHct";
    switch (rng() % 6) {
        case 0: return char16_t(rng());
        case 1: return char16_t(rng() % 0x80);
        default: return alphabet[rng() % alphabet.size()];
    }
}

std::u16string MutateText(std::u16string text, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the length, so that insertions can also append; erasing and
        // replacing need a character there and skip that position.
        const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 5) {
            case 0: text.insert(at, 1, RandomTextCharacter(rng)); break;
            case 1: if (at < text.size()) text.erase(at, 1 + rng() % 4); break;
            case 2: if (at < text.size()) text[at] = RandomTextCharacter(rng); break;
            case 3: text.insert(at, ClassesSeeds()[rng() % ClassesSeeds().size()]); break;
            default: {
                static const std::u16string_view numbers[] = {u"2147483647", u"-1", u"4294967296", u"$FFFFFFFF", u"0x", u""};
                // The number lands anywhere, often against other digits: "-1" put after the "=" of
                // "FiltersCount=2" gives "FiltersCount=-12".
                text.insert(at, numbers[rng() % std::size(numbers)]);
            }
        }
    }
    // Inserted seeds can pile up, so the length is capped, which may cut the last line short; the
    // entry limit in the test relies on this cap.
    if (text.size() > 4096) text.resize(4096);
    return text;
}

void Exercise(TEmberModuleOptions& options, std::u16string_view text) {
    try {
        auto store = CreateObject<TNameValueStorage>();
        store->SetText(text);
        options.Assign(store.get());
    } catch (const ERangeError&) {
        return;  // a version outside 0..65535 or a negative bug identifier
    }
    for (const auto& d : OptionTable()) {
        if (d.Property.empty() || (d.Flags & (ofField | ofComputed))) continue;
        // Caught per option, so one value out of range does not keep the remaining options from
        // being read.
        try {
            switch (d.Type) {
                case otBoolean: options.GetBool(d.Property); break;
                case otInteger:
                case otEnum: options.GetInt(d.Property); break;
                case otMask:
                case otUnsigned:
                case otWord: options.GetUnsigned(d.Property); break;
                case otString: options.GetString(d.Property); break;
                default: break;
            }
        } catch (const ERangeError&) {
        }
    }
    LeakCheckOptionSet set;
    options.GetLeakCheckOptions(set);
    // Set after the assignment, so the caption is known whatever the text held, and both the
    // printed form and the copy can be checked for it.
    options.SetCustomizedText(mtDialog_Caption, u"changed");
    try {
        const std::u16string shown = options.ToString();
        EXPECT_NE(shown.find(u"mtDialog_Caption="), std::u16string::npos);
        auto copy = CreateObject<TEmberModuleOptions>(u"");
        copy->Assign(&options);
        EXPECT_EQ(copy->GetCustomizedText(mtDialog_Caption), u"changed");
        EXPECT_EQ(copy->ExceptionsFilters().Count(), options.ExceptionsFilters().Count());
    } catch (const ERangeError&) {
    }
}

}  // namespace

TEST(OptionTextFuzz, MutatedTextsNeverCrashAndKeepStoreAndPartsInStep) {
    BuildMessageTable();
    TFakeOptionsEnvironment env;
    auto options = CreateObject<TEmberModuleOptions>(u"");
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::mt19937 rng(seed);
        for (int run = 0; run < kClassesRuns; ++run) {
            std::u16string text = ClassesSeeds()[rng() % ClassesSeeds().size()];
            text = MutateText(std::move(text), rng);
            Exercise(*options, text);
            // Checked even when the assignment was rejected. A text of 4096 characters may declare
            // a count of 2147483647, yet the store must stay within 4496 entries, so declared
            // counts cannot drive its size.
            ASSERT_LE(options->GetStorage().Count(), 4096 + 400);
        }
    }
}
