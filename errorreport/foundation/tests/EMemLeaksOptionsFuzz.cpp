// Bounded fuzzing of the ELDATA readers (memory and resource filters): blocks of every size up to 96 bytes
// with a valid or random signature and version, under the sanitizers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "EMemLeaksOptions.h"

namespace tolvane::errorreport {
namespace {

TEST(MemLeaksOptionsFuzz, AnyBlockGivesOptionsOrNoneAndNeverReadsBeyondIt) {
    std::mt19937 random(5110);
    const std::uint32_t signatures[] = {0x700FAB10, 0x100FAB10, 0x12345678};
    for (int run = 0; run < 200000; ++run) {
        const std::size_t size = random() % 97;
        // An exact-size heap block, so that the sanitizer sees any read past it.
        std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[size ? size : 1]);
        for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(random());
        if (size >= 6 && random() % 2) {
            const std::uint32_t signature = signatures[random() % 3];
            const auto version = static_cast<std::uint16_t>(random() % 2 ? 5990 + random() % 20 : 6990 + random() % 20);
            std::memcpy(block.get(), &signature, 4);
            std::memcpy(block.get() + 4, &version, 2);
        }
        const TStoredLeakOptions stored = ReadLeakOptions({block.get(), size});
        if (size < 16) {
            EXPECT_EQ(stored.Options, TLeakOptions{});
            EXPECT_FALSE(stored.InstallFilter);
        }
        // The resource filter reads only the current layout, whole.
        const TStoredLeakOptions resource = ReadResourceLeakOptions({block.get(), size});
        if (size < 63 || std::memcmp(block.get(), &signatures[0], 4) != 0) {
            EXPECT_EQ(resource.Options, TLeakOptions{});
            EXPECT_FALSE(resource.InstallFilter);
        } else {
            EXPECT_EQ(resource.InstallFilter, resource.Options.Has(loResCatchLeaks));
        }
        // Only bits 0, 4 and 15 come from the older layout.
        if (size >= 6 && std::memcmp(block.get(), &signatures[1], 4) == 0) {
            TLeakOptions mask = stored.Options;
            mask.Set(loCatchLeaks, false);
            mask.Set(loCatchLeaksExceptions, false);
            mask.Set(loAllowManualActivation, false);
            EXPECT_EQ(mask, TLeakOptions{});
        }
    }
}

}  // namespace
}  // namespace tolvane::errorreport
