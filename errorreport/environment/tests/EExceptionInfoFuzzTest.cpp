// Bounded fuzzing of the foreign class layouts and the reader selection
// (natively, under the address and undefined-behaviour sanitizers): random
// byte images behind the memory view, seeded with valid descriptor chains
// and then damaged, with words biased to point back into the images so that
// chains, names and cycles are followed. Nothing may crash, every walk must
// end, and the selection must always end with a reader.
#include <gtest/gtest.h>

#include <random>

#include "EExceptionInfo.h"
#include "FakeReaderProcess.h"

namespace tolvane::errorreport {
namespace {

using testing_readers::BuildClass;
using testing_readers::TFakeEnvironment;

constexpr int kRuns = 1500;
constexpr std::uintptr_t kImage = 0x00400000;
constexpr std::size_t kImageSize = 0x2000;

TEST(ExceptionReadersFuzz, RandomImagesNeverFaultAndAlwaysGiveAReader) {
    std::mt19937 rng(2026);
    for (int run = 0; run < kRuns; ++run) {
        TFakeEnvironment env(4);
        env.AddModule(kImage, kImageSize, u"C:\\Fuzz.dll");
        // A few valid chains of the three detected layouts first.
        const std::uint32_t layouts[] = {17, 11, 2};
        const std::uint32_t layout = layouts[run % 3];
        std::uintptr_t parent = 0;
        for (int i = 0; i < 4; ++i)
            parent = BuildClass(env.memory, kImage + 0x100 * std::uintptr_t(i),
                                {layout, i == 0 ? "TObject" : "EFuzz" + std::to_string(i), 16, parent});
        // Then damage: random bytes and words that point into the image.
        const int damage = int(rng() % 64);
        for (int i = 0; i < damage; ++i) {
            const std::uintptr_t at = kImage + rng() % (kImageSize - 4);
            if (rng() % 2) {
                env.memory.Put32(at, std::uint32_t(kImage + rng() % kImageSize));
            } else {
                const auto b = static_cast<std::uint8_t>(rng());
                env.memory.Put(at, &b, 1);
            }
        }
        SetExceptionReaderEnvironment(&env);
        EExceptionInfoStart();
        const TForeignClassLayouts view(env.memory, &env);
        for (int probe = 0; probe < 8; ++probe) {
            const std::uintptr_t c = probe < 4 ? kImage + 0x100 * std::uintptr_t(probe) + 128
                                               : kImage + rng() % kImageSize;
            const std::uint8_t g = view.GetClassDelphiVersion(c);
            EXPECT_TRUE(g == 0 || g == 2 || g == 11 || g == 17 || g == env.modules[0].DelphiVersion);
            const bool valid = view.IsValidClass(c);
            if (valid) {
                EXPECT_FALSE(view.SafeClassName(c).empty());
            }
            (void)view.SafeClassInheritsFromName(c, u"TObject");
            (void)view.ClassInheritsFromName(c, u"TObject", 0);
            (void)view.InheritsFromExternalException(c, 0);
            (void)view.IsValidObject(c);

            TExceptionRecordData r;
            r.ExceptionCode = 0x0EEDFADE + std::uint32_t(rng() % 8);
            r.ExceptionAddress = kImage + rng() % kImageSize;
            r.NumberParameters = std::uint32_t(rng() % 16);
            r.ExceptionInformation[0] = r.ExceptionAddress;
            r.ExceptionInformation[1] = kImage + rng() % kImageSize;
            const auto fromRecord = ExceptionReaderFromRecord(r);
            ASSERT_NE(fromRecord, nullptr);
            const auto fromObject = ExceptionReaderFromObject(kImage + rng() % kImageSize, r.ExceptionAddress);
            ASSERT_NE(fromObject, nullptr);
        }
        EExceptionInfoStop();
        SetExceptionReaderEnvironment(nullptr);
    }
}

}  // namespace
}  // namespace tolvane::errorreport
