// The routines' extents read from call-frame data built record by record:
// each pointer form, the augmentations GCC writes, the terminator, records
// left out, and damage of every kind, which leaves no extents at all.
#include <gtest/gtest.h>

#include <vector>

#include "EFrameExtents.h"
#include "FrameDataFixture.h"

namespace tolvane::errorreport {
namespace {

using framefixture::kAbsolute;
using framefixture::kPcRelSData4;
using framefixture::TFrameData;

// Every start the cases use lies below this address, so a pc-relative start field holds a negative
// distance, stored modulo 2^32.
constexpr std::uint32_t kSectionRva = 0x5000;
constexpr std::uint32_t kImageSize = 0x8000;
constexpr std::uint64_t kLoaded = 0x6F400000;  // where the image lies; absolute pointers were relocated to it

// Build is a plain function pointer, so the lambdas in the table can't capture; they see only the
// builder they are given and the constants above.
struct Case {
    const char* Name;
    void (*Build)(TFrameData& data);
    // Image-relative, in ascending order, End being the first byte after the routine. An empty
    // list means the reader must give nothing at all.
    std::vector<TRoutineExtent> Extents;
    std::uint32_t PointerSize = 4;
};

// Every valid case changes one feature of a small readable section. Most damaged cases put a good
// description before the fault, so a reader that kept what it had already read would fail them.
const Case kCases[] = {
    {"pc-relative descriptions come sorted, up to the terminator",
     [](TFrameData& d) {
         const std::size_t c = d.Common();
         // Written out of order on purpose: the highest routine comes first. The ends follow from
         // start plus length, 0x1033 + 0xBD = 0x10F0, and the gap up to 0x1100 must stay a gap.
         d.PcRelative(c, 0x1100, 0x80);
         d.PcRelative(c, 0x1000, 0x33);
         d.PcRelative(c, 0x1033, 0xBD);
         d.Terminator();
         d.PcRelative(c, 0x3000, 0x10);  // after the terminator: not read
     },
     {{0x1000, 0x1033}, {0x1033, 0x10F0}, {0x1100, 0x1180}}},
    {"absolute descriptions, relocated to where the image lies",
     [](TFrameData& d) {
         const std::size_t c = d.Common("zR", {kAbsolute});
         // The stored pointer is the load address plus the start, here 0x6F400000 + 0x1200 =
         // 0x6F401200; the reader has to take the load address off again.
         d.Absolute(c, kLoaded, 0x1200, 0x40);
         d.Absolute(c, kLoaded, 0x1000, 0x20);
     },
     {{0x1000, 0x1020}, {0x1200, 0x1240}}},
    {"no augmentation: absolute pointers",
     [](TFrameData& d) {
         const std::size_t c = d.Common("", {});
         d.Absolute(c, kLoaded, 0x1000, 0x20);
     },
     {{0x1000, 0x1020}}},
    {"both forms in one section, each description after its own common entry",
     [](TFrameData& d) {
         const std::size_t relative = d.Common();
         const std::size_t absolute = d.Common("zR", {kAbsolute});
         d.PcRelative(relative, 0x1000, 0x10);
         d.Absolute(absolute, kLoaded, 0x1010, 0x10);
         // Goes back to the first common entry after one of the other form, so a reader that kept
         // using the latest common entry's pointer form would get this start wrong.
         d.PcRelative(relative, 0x1020, 0x10);
     },
     {{0x1000, 0x1010}, {0x1010, 0x1020}, {0x1020, 0x1030}}},
    {"a personality routine and a language area before the pointer form",
     [](TFrameData& d) {
         // Seven bytes of augmentation data: the personality's form and its four-byte pointer, the
         // language area's form, then the form of the starts. The reader must step over the first
         // six to find the last.
         const std::size_t c = d.Common("zPLR", {0x9B, 0x10, 0x20, 0x30, 0x40, kPcRelSData4, kPcRelSData4});
         // The start field lies 8 bytes into the record, after the length and the common-entry
         // pointer, and its value counts from the field's own address.
         d.Description(c, TFrameData::Le32(0x1000 - (kSectionRva + std::uint32_t(d.Bytes.size()) + 8)),
                       TFrameData::Le32(0x30));
     },
     {{0x1000, 0x1030}}},
    {"a common entry of version 3, its return column a LEB number",
     [](TFrameData& d) {
         const std::size_t c = d.Common("zR", {kPcRelSData4}, 3);
         d.PcRelative(c, 0x1000, 0x30);
     },
     {{0x1000, 0x1030}}},
    {"the section ends with its last record when there is no terminator",
     [](TFrameData& d) { d.PcRelative(d.Common(), 0x1000, 0x30); },
     {{0x1000, 0x1030}}},
    {"a record with the extended length",
     [](TFrameData& d) {
         const std::size_t c = d.Common();
         d.Put32(0xFFFFFFFF);
         // 12 bytes follow: common-entry pointer, start and length, four each. The 64-bit length
         // itself is not counted.
         d.Put64(12);
         // The size is taken before the four bytes are appended, so this is the distance from the
         // pointer field itself back to the common entry.
         d.Put32(std::uint32_t(d.Bytes.size() - c));
         // No 8 is added here as in the hand-made description above, because the bytes so far
         // already end where this field begins.
         d.Put32(0x1000 - (kSectionRva + std::uint32_t(d.Bytes.size())));
         d.Put32(0x30);
     },
     {{0x1000, 0x1030}}},
    {"descriptions of no length, of discarded routines and beyond the image are left out",
     [](TFrameData& d) {
         const std::size_t c = d.Common("zR", {kAbsolute});
         d.Absolute(c, kLoaded, 0x1000, 0);
         d.Description(c, TFrameData::Le32(0), TFrameData::Le32(0x40));  // a discarded routine's start
         // Ends at 0x7FF0 + 0x20 = 0x8010, past the image's 0x8000. The next one ends at exactly
         // 0x8000 and is kept, which fixes the bound as inclusive for End.
         d.Absolute(c, kLoaded, kImageSize - 0x10, 0x20);
         d.Absolute(c, kLoaded, kImageSize - 0x10, 0x10);
     },
     {{kImageSize - 0x10, kImageSize}}},
    {"64-bit pointers",
     [](TFrameData& d) {
         const std::size_t c = d.Common("zR", {kAbsolute});
         // This load address must equal the one the test passes for a pointer size of 8, or the
         // start would not come out as 0x1000.
         d.Absolute(c, 0x7FF612340000, 0x1000, 0x30, 8);
     },
     {{0x1000, 0x1030}}, 8},

    // Damage: no extents, whatever came before it.
    {"a length beyond the section",
     [](TFrameData& d) {
         d.PcRelative(d.Common(), 0x1000, 0x30);
         // Promises 256 bytes where only four follow.
         d.Put32(0x100);
         d.Put32(0);
     },
     {}},
    {"a length cut by the section's end",
     [](TFrameData& d) {
         d.PcRelative(d.Common(), 0x1000, 0x30);
         // Two of the four bytes of a length field.
         d.Bytes.insert(d.Bytes.end(), {0x10, 0x00});
     },
     {}},
    {"a reserved length",
     [](TFrameData& d) {
         d.PcRelative(d.Common(), 0x1000, 0x30);
         // Of the values from 0xFFFFFFF0 up, only 0xFFFFFFFF has a meaning, the extended length;
         // the others are reserved.
         d.Put32(0xFFFFFFF0);
     },
     {}},
    {"a description whose common-entry pointer names another description",
     [](TFrameData& d) {
         const std::size_t c = d.Common();
         const std::size_t first = d.Bytes.size();
         d.PcRelative(c, 0x1000, 0x30);
         // The distance leads to a proper record start, but to a description's, so checking for a
         // record boundary alone is not enough.
         d.PcRelative(first, 0x1030, 0x30);
     },
     {}},
    {"a common-entry pointer before the section",
     [](TFrameData& d) {
         d.PcRelative(d.Common(), 0x1000, 0x30);
         d.Put32(12);
         // The pointer is a distance backwards, and 0x1000 is more than all the bytes written so
         // far. The length of 12 is right, so only the pointer is at fault.
         d.Put32(0x1000);
         d.Put32(0);
         d.Put32(0x30);
     },
     {}},
    {"a common-entry pointer into the middle of a common entry",
     [](TFrameData& d) {
         const std::size_t c = d.Common();
         d.Common();
         d.PcRelative(c, 0x1000, 0x30);
         // Four bytes into the entry is its id field: inside the section, but not where a record
         // begins.
         d.PcRelative(c + 4, 0x1030, 0x30);
     },
     {}},
    {"a description cut within its start",
     [](TFrameData& d) {
         const std::size_t c = d.Common();
         // Four bytes of common-entry pointer and two of the start's four. The record itself fits
         // the section, so only a check against the record's own end finds the cut.
         d.Put32(6);
         d.Put32(std::uint32_t(d.Bytes.size() - c));
         d.Bytes.insert(d.Bytes.end(), {0x00, 0x00});
     },
     {}},
    {"an augmentation that cannot be read",
     [](TFrameData& d) { d.PcRelative(d.Common("zQR", {0x00, kPcRelSData4}), 0x1000, 0x30); }, {}},
    {"an augmentation without its length",
     [](TFrameData& d) { d.PcRelative(d.Common("eh", {}), 0x1000, 0x30); }, {}},
    {"augmentation data longer than the record",
     [](TFrameData& d) {
         const std::size_t c = d.Common();
         // Patched in place, so the record keeps its true length while the one byte of
         // augmentation data claims to be 40.
         d.Bytes[c + 15] = 40;  // the augmentation's length, after "zR" and the three numbers
         d.PcRelative(c, 0x1000, 0x30);
     },
     {}},
    {"an indirect start", [](TFrameData& d) { d.PcRelative(d.Common("zR", {0x9B}), 0x1000, 0x30); }, {}},
    {"a start relative to the text", [](TFrameData& d) { d.PcRelative(d.Common("zR", {0x23}), 0x1000, 0x30); }, {}},
    {"a pointer form that does not exist", [](TFrameData& d) { d.PcRelative(d.Common("zR", {0x15}), 0x1000, 0x30); }, {}},
    {"a common entry of version 2", [](TFrameData& d) { d.PcRelative(d.Common("zR", {kPcRelSData4}, 2), 0x1000, 0x30); }, {}},
    {"an augmentation text without its end",
     [](TFrameData& d) {
         d.PcRelative(d.Common(), 0x1000, 0x30);
         // Id, version and three letters fill the 8 bytes exactly, leaving no room for the text's
         // closing zero.
         d.Put32(8);
         d.Put32(0);
         d.Bytes.insert(d.Bytes.end(), {0x01, 'z', 'R', 'R'});
     },
     {}},
};

// Builds each case's bytes afresh, reads them at the fixed section address and compares the
// extents in order.
TEST(FrameExtents, EachDescriptionGivesItsRoutineAndDamageGivesNone) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        TFrameData data(kSectionRva);
        c.Build(data);
        const TFrameSection section{data.Bytes, kSectionRva, c.PointerSize == 8 ? 0x7FF612340000 : kLoaded, kImageSize,
                                    c.PointerSize};
        const std::vector<TRoutineExtent> extents = ReadFrameExtents(section);
        // Guards the indexing below. A wrong count leaves the whole test, so the cases after it
        // are not run.
        ASSERT_EQ(extents.size(), c.Extents.size());
        for (std::size_t i = 0; i < extents.size(); ++i) {
            EXPECT_EQ(extents[i].Begin, c.Extents[i].Begin) << i;
            EXPECT_EQ(extents[i].End, c.Extents[i].End) << i;
        }
    }
}

// Cut anywhere, a valid section is read within its bytes: cut between two
// records it gives the descriptions before the cut, cut within one nothing.
TEST(FrameExtents, ASectionCutAnywhereGivesTheRecordsBeforeTheCutOrNothing) {
    TFrameData data(kSectionRva);
    const std::size_t c = data.Common();
    // The first two boundaries, the empty section and the end of the common entry, have no
    // description before them; from index 2 on each boundary is the end of one description.
    std::vector<std::size_t> boundaries = {0, data.Bytes.size()};
    for (std::uint32_t i = 0; i < 4; ++i) {
        data.PcRelative(c, 0x1000 + 0x40 * i, 0x40);
        boundaries.push_back(data.Bytes.size());
    }
    // Runs up to and including the full size, so the uncut section with its four descriptions is
    // covered too.
    for (std::size_t cut = 0; cut <= data.Bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A vector of just the cut bytes, so that a read past the cut is a read outside the buffer
        // and not of the section's remaining bytes.
        const std::vector<std::uint8_t> bytes(data.Bytes.begin(), data.Bytes.begin() + std::ptrdiff_t(cut));
        const std::vector<TRoutineExtent> extents = ReadFrameExtents({bytes, kSectionRva, kLoaded, kImageSize, 4});
        std::size_t descriptions = 0;
        bool between = false;
        for (std::size_t k = 0; k < boundaries.size(); ++k) {
            if (boundaries[k] == cut) between = true;
            // A cut at boundaries[3], for example, counts k = 2 and 3 and so expects two extents.
            if (k >= 2 && boundaries[k] <= cut) ++descriptions;
        }
        EXPECT_EQ(extents.size(), between ? descriptions : 0u);
        // The starts were written in ascending order, so the extents before a cut are the first
        // ones: 0x1000, 0x1040 and so on.
        for (std::size_t i = 0; i < extents.size(); ++i) EXPECT_EQ(extents[i].Begin, 0x1000 + 0x40 * i);
    }
}

}  // namespace
}  // namespace tolvane::errorreport
