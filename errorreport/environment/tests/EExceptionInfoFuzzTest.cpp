// Bounded fuzzing of the foreign class layouts, the reader selection and the
// C++ type information of other modules (natively, under the address and
// undefined-behaviour sanitizers): random byte images behind the memory
// view, seeded with valid descriptor chains and then damaged, with words
// biased to point back into the images so that chains, names and cycles are
// followed. Nothing may crash, every walk must end, and the selection must
// always end with a reader.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "EExceptionInfo.h"
#include "EExceptionInfoCppTypes.h"
#include "FakeReaderProcess.h"

namespace tolvane::errorreport {
namespace {

using testing_readers::BuildClass;
using testing_readers::TFakeEnvironment;

// Shared by both tests. The run number also picks the variant: run % 3 gives 500 runs to each
// descriptor layout, and run % 2 gives 750 to each pointer width.
constexpr int kRuns = 1500;
constexpr std::uintptr_t kImage = 0x00400000;
constexpr std::size_t kImageSize = 0x2000;

TEST(ExceptionReadersFuzz, RandomImagesNeverFaultAndAlwaysGiveAReader) {
    // The fixed seed gives the same sequence on each execution, so a failing run can be repeated.
    // Adding or removing a draw shifts what the later runs see.
    std::mt19937 rng(2026);
    for (int run = 0; run < kRuns; ++run) {
        TFakeEnvironment env(4);
        env.AddModule(kImage, kImageSize, u"C:\\Fuzz.dll");
        // A few valid chains of the three detected layouts first.
        const std::uint32_t layouts[] = {17, 11, 2};
        const std::uint32_t layout = layouts[run % 3];
        std::uintptr_t parent = 0;
        // Blocks lie 0x100 apart, and the class built in one pass becomes the parent of the next,
        // so the last one heads a chain of four that ends at TObject.
        for (int i = 0; i < 4; ++i)
            parent = BuildClass(env.memory, kImage + 0x100 * std::uintptr_t(i),
                                {layout, i == 0 ? "TObject" : "EFuzz" + std::to_string(i), 16, parent});
        // Then damage: random bytes and words that point into the image.
        const int damage = int(rng() % 64);
        for (int i = 0; i < damage; ++i) {
            // The highest start is 0x1FFB bytes into the image, so a four-byte word still ends
            // inside it.
            const std::uintptr_t at = kImage + rng() % (kImageSize - 4);
            if (rng() % 2) {
                env.memory.Put32(at, std::uint32_t(kImage + rng() % kImageSize));
            } else {
                const auto b = static_cast<std::uint8_t>(rng());
                env.memory.Put(at, &b, 1);
            }
        }
        // The environment goes in before the readers start and comes out after they stop, because
        // env lives only for this run.
        SetExceptionReaderEnvironment(&env);
        EExceptionInfoStart();
        // Passing &env lets the module's cached generation take part, which is why that value is
        // also allowed below.
        const TForeignClassLayouts view(env.memory, &env);
        for (int probe = 0; probe < 8; ++probe) {
            // The first four probes aim 128 bytes into the seeded blocks; the other four land at
            // random offsets in the image, aligned or not.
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
            // Counts from 0 to 15 include records too short to carry an object, although both
            // entries are filled below regardless.
            r.NumberParameters = std::uint32_t(rng() % 16);
            r.ExceptionInformation[0] = r.ExceptionAddress;
            r.ExceptionInformation[1] = kImage + rng() % kImageSize;
            const auto fromRecord = ExceptionReaderFromRecord(r);
            // Whatever the language readers refuse must still end in the default reader, so null
            // is a failure for whatever bytes were drawn.
            ASSERT_NE(fromRecord, nullptr);
            const auto fromObject = ExceptionReaderFromObject(kImage + rng() % kImageSize, r.ExceptionAddress);
            ASSERT_NE(fromObject, nullptr);
        }
        EExceptionInfoStop();
        SetExceptionReaderEnvironment(nullptr);
    }
}

// A C++ library's type information in an image of either width: the three
// class kinds' vtables, std::exception, a class with one base and one with
// two (std::exception second), an object of each, then damage.
TEST(ExceptionReadersFuzz, RandomCppTypeInformationNeverFaultsAndEveryWalkEnds) {
    std::mt19937 rng(1214);
    for (int run = 0; run < kRuns; ++run) {
        const int w = run % 2 ? 8 : 4;
        TFakeEnvironment env(w);
        env.AddModule(kImage, kImageSize, u"C:\\Fuzz.dll");
        constexpr std::uintptr_t kHeap = 0x00800000;
        env.memory.AddRegion(kHeap, 0x400, 0);
        env.memory.AddExecutable(kImage + 0x1800, 0x100);
        std::uintptr_t next = kImage + 0x10;
        // Hands out consecutive blocks with sizes rounded up to 16, so 24 bytes take 32. There is
        // no bound check; the blocks taken in this test end well below the executable range at
        // 0x1800.
        const auto take = [&](std::size_t size) {
            const std::uintptr_t at = next;
            next += (size + 15) & ~std::size_t(15);
            return at;
        };
        const auto text = [&](const char* t) {
            const std::uintptr_t at = take(std::strlen(t) + 1);
            env.memory.Put(at, t, std::strlen(t) + 1);
            return at;
        };
        // Builds one of the ABI's own type-information classes and its vtable. The returned
        // address is two slots in, where a vtable pointer points; the slot before it leads to
        // info, and info's second slot to the name that tells the kind.
        const auto kind = [&](const char* name) {
            const std::uintptr_t info = take(2 * w);
            env.memory.PutSlot(info + w, text(name));
            const std::uintptr_t table = take(3 * w) + 2 * w;
            env.memory.PutSlot(table - w, info);
            return table;
        };
        const std::uintptr_t plain = kind("N10__cxxabiv117__class_type_infoE");
        const std::uintptr_t single = kind("N10__cxxabiv120__si_class_type_infoE");
        const std::uintptr_t multiple = kind("N10__cxxabiv121__vmi_class_type_infoE");
        const std::uintptr_t exception = take(2 * w);
        env.memory.PutSlot(exception, plain);
        env.memory.PutSlot(exception + w, text("St9exception"));
        const std::uintptr_t error = take(3 * w);
        env.memory.PutSlot(error, single);
        env.memory.PutSlot(error + w, text("St13runtime_error"));
        env.memory.PutSlot(error + 2 * w, exception);
        // Two slots, two 32-bit fields (flags, then the base count) and two slots per base make 6
        // * w + 8, or 56 bytes when w is 8.
        const std::uintptr_t mixed = take(6 * w + 8);
        env.memory.PutSlot(mixed, multiple);
        env.memory.PutSlot(mixed + w, text("5Mixed"));
        env.memory.Put32(mixed + 2 * w + 4, 2);
        env.memory.PutSlot(mixed + 2 * w + 8, error);
        // A base's second slot holds its offset shifted left by 8, with flags in the low byte; 2
        // marks a public base. With w = 8 this is 16 << 8 | 2, or 0x1002.
        env.memory.PutSlot(mixed + 3 * w + 8, std::uint64_t(2 * w) << 8 | 2);
        env.memory.PutSlot(mixed + 4 * w + 8, exception);
        // Adding flag 1 makes the base virtual, and the offset then names a vtable slot relative
        // to the vtable pointer, here -3 * w. The cast to unsigned comes before the shift, so that
        // no negative value is shifted.
        env.memory.PutSlot(mixed + 5 * w + 8, std::uint64_t(-std::int64_t(3 * w)) << 8 | 3);
        const auto vtable = [&](std::uintptr_t type) {
            const std::uintptr_t at = take(5 * w) + 2 * w;
            env.memory.PutSlot(at - 2 * w, 0);
            env.memory.PutSlot(at - w, type);
            // In this ABI what() is the third virtual function, after two destructor entries. Its
            // address is drawn from the executable range.
            env.memory.PutSlot(at + 2 * w, kImage + 0x1800 + rng() % 0x100);
            return at;
        };
        env.memory.PutSlot(kHeap, vtable(error));
        env.memory.PutSlot(kHeap + 0x100, vtable(mixed));
        const int damage = int(rng() % 48);
        for (int i = 0; i < damage; ++i) {
            // Three of four hits land in the image. Both ranges stop 8 bytes short of their end so
            // that an eight-byte slot fits.
            const std::uintptr_t at = (rng() % 4 ? kImage + rng() % (kImageSize - 8) : kHeap + rng() % 0x3F8);
            if (rng() % 2) {
                env.memory.PutSlot(at, rng() % 3 ? kImage + rng() % kImageSize : kHeap + rng() % 0x400);
            } else {
                const auto b = static_cast<std::uint8_t>(rng());
                env.memory.Put(at, &b, 1);
            }
        }
        const std::uintptr_t types[] = {exception, error, mixed, kImage + rng() % kImageSize, kHeap + rng() % 0x400};
        const std::uintptr_t objects[] = {kHeap, kHeap + 0x100, kHeap + rng() % 0x400, kImage + rng() % kImageSize};
        for (const std::uintptr_t type : types) {
            const TCppType t = ReadCppType(env, type);
            // A type that is not recognised must come back without a name, and a recognised one
            // must have a name.
            EXPECT_EQ(t.Kind == TCppTypeKind::None, t.MangledName.empty());
            for (const std::uintptr_t object : objects) {
                TCppExceptionPart part;
                if (FindCppExceptionPart(env, object, type, part)) {
                    // A part may be reported only with a what() address in executable memory, even
                    // when damage has changed the vtable.
                    EXPECT_TRUE(env.memory.IsExecutable(part.What, 1));
                }
                const std::uintptr_t own = CppTypeOfObject(env, object);
                EXPECT_TRUE(own == 0 || ReadCppType(env, own).Kind != TCppTypeKind::None);
            }
        }
    }
}

}  // namespace
}  // namespace tolvane::errorreport
