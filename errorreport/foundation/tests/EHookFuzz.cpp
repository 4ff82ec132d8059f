// Bounded fuzzing of the code hooks' platform-free parts under the
// sanitizers: the planner on random entries in both modes, and the import
// walk on damaged images in both widths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "EHookImage.h"
#include "EHookPlan.h"
#include "ELowLevelInstructionLength.h"

namespace tolvane::errorreport {
namespace {

using namespace errorreport::testing;

// Feeds generated input to the hook code and checks properties that must hold whatever the input
// was. In the planner test an entry is first examined, and just those accepted for a trampoline
// are planned; the two steps must agree on the size, and the jump back is decoded with Int32At to
// see where it lands. The import test damages a good image, then checks the slot that the walk
// reports. Fixed seeds keep both repeatable.
std::int64_t Int32At(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    // The sign matters for jumps backwards: F0 FF FF FF must read as -16.
    return std::int32_t(v);
}

// Random bytes biased to the opcodes the planner treats specially.
std::vector<std::uint8_t> RandomEntry(std::mt19937& random) {
    static constexpr std::uint8_t kInteresting[] = {0x74, 0xEB, 0xE3, 0xE8, 0xE9, 0x0F, 0x84, 0xC3, 0xC2, 0xCC,
                                                    0x90, 0xFF, 0x25, 0x48, 0x8B, 0x05, 0x66, 0xF9, 0x55, 0x3D};
    // Lengths from 0 to 40 include empty entries and ones that stop inside an instruction.
    std::vector<std::uint8_t> code(std::uniform_int_distribution<int>(0, 40)(random));
    for (auto& b : code) {
        b = random() % 3 == 0 ? kInteresting[random() % sizeof kInteresting] : std::uint8_t(random());
    }
    return code;
}

TEST(EHookFuzz, PlannerOnRandomEntries) {
    std::mt19937 random(20261212);
    int planned = 0;
    for (int i = 0; i < 200000; ++i) {
        const std::vector<std::uint8_t> code = RandomEntry(random);
        const bool is64 = i % 2 == 1;
        std::uint8_t before[5];
        // Half the bytes are forced to 0x90, so a full pad of five turns up about once in 32
        // rounds.
        for (auto& b : before) b = random() % 2 ? 0x90 : std::uint8_t(random());
        const THookShape shape = ExamineHookEntry(code, before, is64);
        if (shape.Kind != THookKind::Trampoline) continue;
        ASSERT_GE(shape.SavedSize, 5);
        // Whole instructions are saved, so four bytes may be covered when one more instruction of
        // full length is still needed.
        ASSERT_LE(shape.SavedSize, 4 + kMaxInstructionLength);
        ASSERT_LE(shape.SavedSize, int(code.size()));
        ASSERT_LE(shape.TrampolineSize, kHookMaxTrampolineSize);
        const std::uint64_t entry = is64 ? 0x7FF600001000ull + random() % 4096 : 0x401000 + random() % 4096;
        // The distance of 1 MB is within reach of the way back, but a copied 64-bit displacement
        // near the negative limit can overflow when lowered by 0x100000, so those plans may fail.
        const std::uint64_t trampoline = entry + 0x100000;
        TTrampolinePlan plan;
        ASSERT_TRUE(PlanTrampoline(code, entry, trampoline, 0x12345678, is64, plan) ||
                    is64) << "32-bit plans never fail on an accepted entry";
        if (plan.Size == 0) continue;
        ++planned;
        ASSERT_EQ(plan.Size, shape.TrampolineSize);
        // The way back to the rest of the routine.
        const std::uint8_t* back = &plan.Bytes[std::size_t(plan.SavedSize)];
        ASSERT_EQ(back[0], 0xE9);
        // A rel32 counts from the end of its five-byte jump. With 6 bytes saved, the jump ends at
        // trampoline + 11 and must hold -0x100005 to land on entry + 6.
        std::uint64_t target = trampoline + std::uint64_t(plan.SavedSize + 5) + std::uint64_t(Int32At(back + 1));
        if (!is64) target &= 0xFFFFFFFFu;
        ASSERT_EQ(target, entry + std::uint64_t(plan.SavedSize));
        ASSERT_EQ(plan.EntryJump[0], 0xE9);
    }
    // Guards against a planner that refuses nearly everything, which would leave the checks above
    // unused.
    EXPECT_GT(planned, 1000);
}

TEST(EHookFuzz, ImportWalkOnDamagedImages) {
    std::mt19937 random(1212);
    for (int slotSize : {4, 8}) {
        for (int i = 0; i < 4000; ++i) {
            TImage image(slotSize);
            const int damages = 1 + int(random() % 6);
            for (int d = 0; d < damages; ++d) {
                // Headers, the directory, descriptors, names and slots.
                static constexpr std::uint32_t kAreas[][2] = {
                    {0, 0x40}, {kNt, 0x108}, {0x1000, 60}, {0x1800, 0x20}, {0x2000, 0x120}};
                const auto& area = kAreas[random() % 5];
                const std::uintptr_t at = kBase + area[0] + random() % area[1];
                if (random() % 2) {
                    image.memory.Put(at, {int(random() % 256)});
                } else if (at + 4 <= kBase + kImageSize) {
                    // Two in three values stay below kImageSize + 64, so they pass for offsets
                    // inside the image or just past its end.
                    image.memory.Put32(at, std::uint32_t(random() % 3 == 0 ? random() : random() % (kImageSize + 64)));
                }
            }
            std::uintptr_t slot = 0;
            const TImportSlotSearch found = image.Find("kernel32.dll", kProcedure, slot);
            if (found == TImportSlotSearch::Found) {
                ASSERT_GE(slot, kBase);
                ASSERT_LE(slot + std::uintptr_t(slotSize), kBase + kImageSize);
                std::uintptr_t value = 0;
                ASSERT_TRUE(image.memory.ReadSlot(slot, value));
                ASSERT_EQ(value, kProcedure);
            } else {
                // A failed search must leave 0, whether the import was absent or the image
                // malformed.
                ASSERT_EQ(slot, 0u);
            }
        }
    }
}

}  // namespace
}  // namespace tolvane::errorreport
