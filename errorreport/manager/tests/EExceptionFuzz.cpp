// Bounded fuzzing (natively, under the address and undefined-behaviour
// sanitizers) of the bug identifier's source and of the variables: random
// classes, messages, module paths and call stacks of any threads, detail
// levels and names (NULs, lone surrogates, "%" runs). Nothing may crash,
// and the identifier keeps its rules: 8 digits, the hash of its source,
// the leak's custom value, and only the first two frames of the first
// frame's thread count for an ordinary exception.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "EException.h"
#include "EExceptionTestFixture.h"
#include "EHash.h"
#include "ETools.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

using namespace testing;

constexpr int kRuns = 400;

std::u16string RandomText(std::mt19937& rng, std::size_t most) {
    static const char16_t alphabet[] = {u'a', u'Z', u'0', u'.', u'\\', u':', u'%', u'_', u' ', u'\0',
                                        u'\r', u'\n', u'\u00c4', u'\u0394', u'\xD800', u'\xDC00', u'!', u'?'};
    std::u16string s(rng() % (most + 1), u'a');
    for (char16_t& c : s) c = alphabet[rng() % std::size(alphabet)];
    return s;
}

// The native build lowers ASCII letters only.
std::u16string AsciiLower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

TEmberDebugInfo RandomFrame(std::mt19937& rng) {
    TEmberDebugInfo e = rng() % 2 ? SourceFrame(rng() % 3, RandomText(rng, 6), RandomText(rng, 6),
                                                RandomText(rng, 6), static_cast<std::int32_t>(rng() % 200) - 100)
                                  : ModuleFrame(rng() % 3, RandomText(rng, 12), rng(), rng());
    e.Location.DebugDetail = static_cast<TEmberDebugDetail>(rng() % 5);
    return e;
}

TEST(ExceptionInfoFuzz, BugIdentifierKeepsItsRules) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    std::mt19937 rng(20261213);
    const char16_t* types[] = {u"EMemoryLeak", u"EResourceLeak", u"EAbort", u"", u"EOSError"};
    for (int run = 0; run < kRuns; ++run) {
        env.Application = RandomText(rng, 8);
        const std::u16string type = rng() % 3 ? std::u16string(types[rng() % std::size(types)]) : RandomText(rng, 8);
        const std::u16string message = RandomText(rng, 20);
        const std::u16string module = RandomText(rng, 20);
        std::vector<TEmberDebugInfo> frames;
        for (std::size_t n = rng() % 7; n > 0; --n) frames.push_back(RandomFrame(rng));

        TOwnedStackList stack = NewDefaultStackList();
        for (const auto& f : frames) stack->Add(f);
        TExceptionData data = ExceptionData(type, message, module);
        data.ExceptionNative = rng() % 2;
        auto info = TEmberExceptionInfo::Create(data, false, stack.get());
        const std::u16string id = info->BugIDStr();
        ASSERT_EQ(id.size(), 8u);
        ASSERT_EQ(Utf16ToUtf8(id).find_first_not_of("0123456789ABCDEF"), std::string::npos);
        const std::u16string& source = info->BugIDSource();
        EXPECT_EQ(info->BugID() >> 16, CRC16OfString(source));
        EXPECT_EQ(info->BugID() & 0xFFFF, info->IsLeak() ? 1u : 0u);
        EXPECT_EQ(info->IsLeak(), type == u"EMemoryLeak" || type == u"EResourceLeak");
        const std::u16string prefix = AsciiLower(env.Application) + u'\0' + AsciiLower(ExtractFileName(module)) + u'\0';
        EXPECT_EQ(source.substr(0, prefix.size()), prefix);

        // The same exception again, and, for an ordinary one, its stack cut
        // to the frames that count.
        auto again = TEmberExceptionInfo::Create(data, false, stack.get());
        EXPECT_EQ(again->BugIDStr(), id);
        if (!info->IsLeak()) {
            TOwnedStackList counted = NewDefaultStackList();
            for (const auto& f : frames)
                if (counted->Count() < 2 && f.ThreadID == frames.front().ThreadID) counted->Add(f);
            auto cut = TEmberExceptionInfo::Create(data, false, counted.get());
            EXPECT_EQ(cut->BugIDStr(), id) << "run " << run;
        }

        const std::u16string text = RandomText(rng, 30);
        const std::u16string expanded = info->ExpandVariables(text);
        if (text.find(u'%') == std::u16string::npos) {
            EXPECT_EQ(expanded, text);
        }
        info->GetVariable(RandomText(rng, 10));
    }
}

}  // namespace
}  // namespace tolvane::errorreport
