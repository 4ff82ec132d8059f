// The code hooks' import walk on synthetic PE32 and PE32+ images: the slot
// found, name matching left to the caller, and malformed headers and
// directories answered without reading outside the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "EHookImage.h"

namespace tolvane::errorreport {
namespace {

using namespace errorreport::testing;


// Runs the import walk over the image built by TImage, once with 4-byte and once with 8-byte
// slots, since header offsets and slot spacing depend on the width. One test asks an intact image
// for different pairs of library and routine; the other applies one damage per fresh image and
// compares the search result. SameAsciiText is the name matcher throughout, so differences in
// letter case don't matter here.
TEST(EHookImports, FindsTheFirstSlotHoldingTheRoutine) {
    for (int slotSize : {4, 8}) {
        SCOPED_TRACE(slotSize);
        TImage image(slotSize);
        std::uintptr_t slot = 1;
        EXPECT_EQ(image.Find("kernel32.DLL", kProcedure, slot), TImportSlotSearch::Found);
        // The routine is in the third slot, at 0x402008 with 4-byte slots and 0x402010 with 8-byte
        // ones.
        EXPECT_EQ(slot, kBase + 0x2000 + 2 * std::uintptr_t(slotSize));
        EXPECT_EQ(image.Find("USER32.dll", kProcedure + 0x100, slot), TImportSlotSearch::Found);
        EXPECT_EQ(slot, kBase + 0x2100);
        // The routine is imported, but not from that library; or not at all.
        EXPECT_EQ(image.Find("user32.dll", kProcedure, slot), TImportSlotSearch::NotFound);
        // The slot still held the address from the previous hit, so 0 shows that a failed search
        // clears it.
        EXPECT_EQ(slot, 0u);
        EXPECT_EQ(image.Find("kernel32.dll", 0x12345678, slot), TImportSlotSearch::NotFound);
        EXPECT_EQ(image.Find("gdi32.dll", kProcedure, slot), TImportSlotSearch::NotFound);
        // The same library in a second descriptor is searched as well.
        image.Descriptor(1, 0x1800, 0x2100);
        // The first table under this name ends without the routine, so the walk must go on to the
        // next descriptor instead of stopping at the first matching name.
        EXPECT_EQ(image.Find("kernel32.dll", kProcedure + 0x100, slot), TImportSlotSearch::Found);
        EXPECT_EQ(slot, kBase + 0x2100);
    }
}

TEST(EHookImports, MalformedImagesAndDirectories) {
    struct TCase {
        const char* Name;
        // A plain function pointer is enough because the lambdas below capture nothing; they reach
        // the image through their parameter.
        void (*Damage)(TImage&);
        TImportSlotSearch Result;
    };
    // The directory count lies 12 bytes before the import entry in both widths (120 - 108 and 104
    // - 92). A count of 1 therefore leaves the import entry, which is the second, out of use.
    const TCase cases[] = {
        {"no MZ", [](TImage& i) { i.memory.Put(kBase, {'Z', 'M'}); }, TImportSlotSearch::BadFormat},
        {"no NT-header offset", [](TImage& i) { i.memory.Put32(kBase + 0x3C, 0); }, TImportSlotSearch::BadFormat},
        {"NT headers outside the image", [](TImage& i) { i.memory.Put32(kBase + 0x3C, 0x7FFFFFF0); },
         TImportSlotSearch::BadFormat},
        {"NT headers cut by the image's end", [](TImage& i) { i.memory.Put32(kBase + 0x3C, kImageSize - 100); },
         TImportSlotSearch::BadFormat},
        {"no PE signature", [](TImage& i) { i.memory.Put(kBase + kNt + 2, {1}); }, TImportSlotSearch::BadFormat},
        {"other width's magic", [](TImage& i) { i.memory.Put(kBase + kNt + 25, {i.memory.Is64() ? 0x01 : 0x02}); },
         TImportSlotSearch::BadFormat},
        {"no imports", [](TImage& i) { i.memory.Put32(i.importDirectory, 0); }, TImportSlotSearch::BadFormat},
        {"import directory of size 0", [](TImage& i) { i.memory.Put32(i.importDirectory + 4, 0); },
         TImportSlotSearch::BadFormat},
        {"one data directory", [](TImage& i) { i.memory.Put32(i.importDirectory - 12, 1); },
         TImportSlotSearch::BadFormat},
        {"imports beyond the image", [](TImage& i) { i.memory.Put32(i.importDirectory, kImageSize); },
         TImportSlotSearch::BadFormat},
        // Descriptors run to the image's end without a zero name.
        {"descriptors to the end",
         [](TImage& i) {
             // Just two 20-byte descriptors fit before the image's end, though the directory's
             // size still says 60.
             i.memory.Put32(i.importDirectory, kImageSize - 40);
             i.memory.Put32(kBase + kImageSize - 40 + 12, 0x1800);
             // This table overlaps the second descriptor's last eight bytes, which hold neither a
             // zero slot nor the routine. The search of it has to stop at the image's end and then
             // continue with the second descriptor, whose table at 0x2000 has the routine.
             i.memory.Put32(kBase + kImageSize - 40 + 16, kImageSize - 8);
             i.memory.Put32(kBase + kImageSize - 20 + 12, 0x1800);
             i.memory.Put32(kBase + kImageSize - 20 + 16, 0x2000);
         },
         TImportSlotSearch::Found},
        {"name beyond the image", [](TImage& i) { i.Descriptor(0, 0xFFFFFF00, 0x2000); },
         TImportSlotSearch::NotFound},
        {"name without its zero",
         [](TImage& i) {
             // The eight letters fill the image's last eight bytes, so looking for the terminating
             // zero would run outside.
             i.Descriptor(0, kImageSize - 8, 0x2000);
             i.memory.Put(kBase + kImageSize - 8, {'K', 'E', 'R', 'N', 'E', 'L', '3', '2'});
         },
         TImportSlotSearch::NotFound},
        {"slots without a zero to the image's end",
         [](TImage& i) {
             i.Descriptor(0, 0x1800, kImageSize - 16);
             // Ones make every slot nonzero in both widths: four slots of 4 bytes, or two of 8
             // bytes that each read 0x100000001.
             for (std::uintptr_t a = kBase + kImageSize - 16; a < kBase + kImageSize; a += 4) i.memory.Put32(a, 1);
         },
         TImportSlotSearch::NotFound},
        {"zero slot before the routine's", [](TImage& i) { i.memory.PutSlot(kBase + 0x2000 + i.memory.SlotSize(), 0); },
         TImportSlotSearch::NotFound},
        {"first thunk beyond the image", [](TImage& i) { i.Descriptor(0, 0x1800, 0xFFFFFFF0); },
         TImportSlotSearch::NotFound},
    };
    for (int slotSize : {4, 8}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (slotSize == 8 ? " (PE32+)" : " (PE32)"));
            // A new image for each case keeps one damage from affecting the next.
            TImage image(slotSize);
            c.Damage(image);
            std::uintptr_t slot = 0;
            EXPECT_EQ(image.Find("kernel32.dll", kProcedure, slot), c.Result);
            if (c.Result == TImportSlotSearch::Found) {
                // Reading the slot back checks what it holds, so the case needs no expected
                // address.
                std::uintptr_t value = 0;
                ASSERT_TRUE(image.memory.ReadSlot(slot, value));
                EXPECT_EQ(value, kProcedure);
            }
        }
    }
    TImage image(4);
    std::uintptr_t slot = 0;
    // SameAsciiText would dereference the null context, so these calls also require that the walk
    // gives up before comparing a name.
    EXPECT_EQ(FindImportSlotIn(image.memory, 0, kProcedure, &SameAsciiText, nullptr, slot),
              TImportSlotSearch::BadFormat);
    // The synthetic memory has a region only at kBase, so this base can't be read at all.
    EXPECT_EQ(FindImportSlotIn(image.memory, 0x10000000, kProcedure, &SameAsciiText, nullptr, slot),
              TImportSlotSearch::BadFormat);
}

}  // namespace
}  // namespace tolvane::errorreport
