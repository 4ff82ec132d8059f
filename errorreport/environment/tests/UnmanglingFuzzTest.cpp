// Bounded fuzzing of the decoders of export names: mutated real names and
// random texts (any length, lone surrogates, zero characters) must decode
// in bounded time to bounded, repeatable results, never touching memory
// outside their input and buffers (the native build runs this under the
// address and undefined-behaviour sanitizers).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DemangleItanium.h"
#include "EUnmangling.h"
#include "UnmangleBorland.h"

using namespace tolvane::environment;

namespace {

// Each seed gets this many mutations, so with the 28 seeds below one test makes 42,000 checks.
constexpr int kRunsPerSeed = 1500;

// Built once and handed out by reference. No entry may be empty: Mutate takes a random position
// modulo an entry's length, and a modulo by zero is undefined.
const std::vector<std::u16string>& Seeds() {
    static const std::vector<std::u16string> seeds = {
        u"_ZN3foo3barE", u"_ZN3fooC1Ev", u"_ZN12_GLOBAL__N_13barE", u"_ZNSt6locale5facetD1Ev",
        u"_ZN1aIXadL_Z1bEEE1cEv", u"_ZZN1a1bEE1c_0", u"_ZTv0_n24_N3foo3barEv", u"_ZN3foo3barE.isra.0",
        u"_ZN1AltIXadL_Z1bEEEEv", u"_ZN3fooIXquT_T0_T1_EEE", u"_ZN3foo3barE@@VER", u"_ZGVN3foo3barE",
        u"@Vcl@Forms@TCustomForm@Show$qqrv", u"@Unit1@TFoo@$bctr$qqrp18Classes@TComponent",
        u"@TFoo@$bdtr$qqrv", u"@TFoo@$brlsh$qqrv", u"@%Set$iuc$0$iuc$255$%@f", u"@%T$$mTBar$x$%@f",
        u"@f$qM4TFooqqrv$vpqqsi$va010$a3$cynpqqrp14System@TObject$v", u"@f$qiiict3xit1ta",
        u"@@Foo@Init$qqrv", u"@$xt$p4TFoo", u"@_$ECTFoo$@Bar$qv", u"@$vc1$A1$2$3$", u"@X@5$qv",
        u"@f$q50AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAApqt1t1t1t1$vtctctc",
        u"?method@Class@ns@@QEAAXXZ", u"GetProcAddress",
    };
    return seeds;
}

// Five of the eight cases draw from the alphabet, which is made of characters the seeds use or
// nearly so, and thus many mutants still resemble names.
char16_t RandomCharacter(std::mt19937& rng) {
    static const std::u16string alphabet = u"_ZNSEIXLTCDKrVvqtxwpMayhuz$@%#0123456789abcfijlosdegnmpx?. ";
    switch (rng() % 8) {
        case 0: return char16_t(rng());                   // anything, lone surrogates included
        case 1: return char16_t(0xD800 + rng() % 0x800);  // a surrogate
        case 2: return u'\0';
        default: return alphabet[rng() % alphabet.size()];
    }
}

// Applies one to four edits in turn, each to the result of the one before. An erase or a cut may
// leave the text empty, so the edits that index into it check for that first.
std::u16string Mutate(const std::u16string& seed, std::mt19937& rng) {
    std::u16string s = seed;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 7) {
            case 0:
                if (!s.empty()) s[rng() % s.size()] = RandomCharacter(rng);
                break;
            // The + 1 lets the character land behind the last one and keeps the modulo valid for
            // an empty text.
            case 1: s.insert(s.begin() + std::ptrdiff_t(rng() % (s.size() + 1)), RandomCharacter(rng)); break;
            case 2:
                if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 4);
                break;
            case 3:
                if (!s.empty()) {  // repeat a slice, which nests and lengthens names
                    const std::size_t from = rng() % s.size(), count = 1 + rng() % 8;
                    // Copied before the loop, since the insertions change the text it comes from.
                    // At most 39 copies of 8 characters lengthen the name by 312.
                    const std::u16string slice = s.substr(from, count);
                    for (unsigned k = rng() % 40; k > 0; --k) s.insert(from, slice);
                }
                break;
            case 4: s.resize(rng() % (s.size() + 1)); break;
            case 5: {
                const std::u16string& other = Seeds()[rng() % Seeds().size()];
                s += other.substr(rng() % other.size());
                break;
            }
            default: {
                // Up to 299 random characters replace the seed and the edits made so far.
                std::u16string noise(std::size_t(rng() % 300), u'\0');
                for (char16_t& c : noise) c = RandomCharacter(rng);
                s = (rng() % 2 ? u"@" : u"_Z") + noise;
            }
        }
    }
    return s;
}

template <class Check>
void Fuzz(unsigned seed, Check check) {
    // The same seed gives the same sequence, so a failing run can be repeated. One generator
    // serves the whole list: a new entry in Seeds changes the mutants of those after it.
    std::mt19937 rng(seed);
    for (const std::u16string& start : Seeds())
        for (int run = 0; run < kRunsPerSeed; ++run) check(Mutate(start, rng));
}

TEST(UnmanglingFuzz, DemangleItanium) {
    Fuzz(1, [](const std::u16string& input) {
        std::u16string first, second;
        const bool accepted = DemangleItaniumCore(input, first);
        ASSERT_EQ(DemangleItaniumCore(input, second), accepted);
        // The texts must agree for refused names too. A failed ASSERT leaves only the lambda, so
        // the later inputs are still tried.
        ASSERT_EQ(first, second);
        if (accepted) {
            ASSERT_TRUE(input.starts_with(u"_Z"));
        }
    });
}

TEST(UnmanglingFuzz, UnmangleBorland) {
    Fuzz(2, [](const std::u16string& input) {
        std::u16string full, qualifier, name;
        TUnmangleInfo info;
        const int code = UnmangleBorland(input, full, qualifier, name, true, info);
        ASSERT_GE(code, urUnmangled);
        ASSERT_LE(code, urPartlyUnmangled);
        ASSERT_LT(full.size(), kBorlandOutputSize);
        ASSERT_LE(qualifier.size() + name.size(), full.size() + 4);
        // With any other code all three texts must be empty; joining them tests that in one
        // comparison.
        if (code != urUnmangled && code != urPartlyUnmangled) {
            ASSERT_EQ(full + qualifier + name, u"");
        }
        std::u16string full2, qualifier2, name2;
        ASSERT_EQ(UnmangleBorland(input, full2, qualifier2, name2, true, info), code);
        ASSERT_EQ(full2, full);
    });
}

// The name must not be empty, as substr(1) would then throw. The result is set even when the
// return value is false (a length divisible by 3), so the caller also meets a refusal that comes
// with text.
bool FakeUndecorator(std::u16string_view name, std::u16string& result, std::uint32_t) {
    result = u"ns::" + std::u16string(name.substr(1, 40));  // ends up with "::" and "." wherever the name has them
    return name.size() % 3 != 0;
}

TEST(UnmanglingFuzz, UnmangleNameCore) {
    Fuzz(3, [](const std::u16string& input) {
        std::u16string unit, routine;
        UnmangleNameCore(input, unit, routine, FakeUndecorator);
        ASSERT_LE(unit.size() + routine.size(), std::max<std::size_t>(input.size(), kBorlandOutputSize) + 16);
        if (ClassifyMangledName(TrimBlanks(input)) == urPlainName) {  // returned trimmed
            ASSERT_EQ(unit, u"");
            ASSERT_EQ(routine, TrimBlanks(input));
        }
    });
}

}  // namespace
