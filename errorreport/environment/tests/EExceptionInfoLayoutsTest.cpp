// The foreign class layouts over 32-bit descriptor fixtures: detection of
// the generation, safe and plain readers, the ancestor walks and their stop
// on a cyclic chain, and the module's cached generation.
#include <gtest/gtest.h>

#include "EExceptionInfoLayouts.h"
#include "FakeReaderProcess.h"

namespace tolvane::errorreport {
namespace {

using testing_readers::BuildClass;
using testing_readers::TClassShape;
using testing_readers::TFakeEnvironment;

constexpr std::uintptr_t kModule = 0x00400000;

// A module of classes; block i lies at kModule + 0x1000 + i * 0x100.
struct ClassesFixture : ::testing::Test {
    // GoogleTest makes a new fixture object for each test, so memory and the cached generation
    // start afresh. The 4 is the pointer width in bytes.
    TFakeEnvironment env{4};
    void SetUp() override { env.AddModule(kModule, 0x10000, u"C:\\Programs\\Foreign.dll"); }
    std::uintptr_t Class(int i, TClassShape shape) { return BuildClass(env.memory, kModule + 0x1000 + i * 0x100, shape); }
    // Without the module list the view has no cache to consult and must detect the generation from
    // the header. Only the caching test passes true.
    TForeignClassLayouts Layouts(bool withModules = false) const {
        return TForeignClassLayouts(env.memory, withModules ? &env : nullptr);
    }
};

TEST_F(ClassesFixture, DetectionGivesTheGenerationOfEachHeaderLayout) {
    // One literal below is split after \x9C because the b that follows is a hex digit and would be
    // drawn into the escape.
    struct Case {
        const char* what;
        TClassShape shape;
        std::uint8_t generation;
        std::u16string safeName;
    } cases[] = {
        {"newest layout", {17, "EMyError"}, 17, u"EMyError"},
        {"newest layout, UTF-8 name", {17, "E\xC3\x9C" "berlauf"}, 17, u"EÜberlauf"},
        {"layout of 4 to 11", {11, "EOldError"}, 11, u"EOldError"},
        {"layout of 4 to 11, high byte", {11, "E\xC3\xA4"}, 11, u"Eä"},
        {"layout of 2", {2, "EFirst.Error"}, 2, u"EFirst.Error"},
        {"layout of 2, high byte in the name", {2, "E\xC3\xA4rger"}, 0, u""},
        {"name starting with a digit", {17, "9Lives"}, 0, u""},
        {"name with a minus", {11, "E-Error"}, 0, u""},
        {"empty name", {17, ""}, 0, u""},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each case gets a block of its own, so no earlier descriptor is overwritten.
        const std::uintptr_t cls = Class(i++, c.shape);
        EXPECT_EQ(Layouts().GetClassDelphiVersion(cls), c.generation) << c.what;
        EXPECT_EQ(Layouts().SafeClassName(cls), c.safeName) << c.what;
    }
}

TEST_F(ClassesFixture, UnreadableOrForeignPointersAreNoClass) {
    // This class serves twice: cls - 20 in the table points into its header, and its name pointer
    // is redirected at the end.
    const std::uintptr_t cls = Class(0, {17, "EMyError"});
    struct Case {
        const char* what;
        std::uintptr_t pointer;
    } cases[] = {
        {"nil", 0},
        {"first bytes of the module: header below it unreadable", kModule + 8},
        {"unmapped", 0x20000000},
        {"inside a class header", cls - 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Layouts().GetClassDelphiVersion(c.pointer), 0) << c.what;
        EXPECT_EQ(Layouts().SafeClassName(c.pointer), u"") << c.what;
        // Version 0 asks for detection. When that finds nothing, the start is 0 and not the
        // pointer less some header size.
        EXPECT_EQ(Layouts().GetVmtStart(c.pointer, 0), 0u) << c.what;
        EXPECT_FALSE(Layouts().IsValidClass(c.pointer)) << c.what;
    }
    // A name pointer into the last bytes of memory: the length byte promises
    // more than can be read.
    env.memory.AddRegion(0x30000000, 4);
    // The length byte says 10, but only three characters follow before the region ends.
    const std::uint8_t truncated[] = {10, 'A', 'B', 'C'};
    env.memory.Put(0x30000000, truncated, 4);
    // In the newest layout the name pointer lies 56 bytes below the class pointer. Only this slot
    // changes, so the unreadable name alone makes detection refuse the class.
    env.memory.Put32(cls - 56, 0x30000000);
    EXPECT_EQ(Layouts().GetClassDelphiVersion(cls), 0);
}

TEST_F(ClassesFixture, EightByteProcessesHaveNoLayout) {
    TFakeEnvironment wide(8);
    wide.memory.AddRegion(kModule, 0x10000);
    const std::uintptr_t cls = BuildClass(wide.memory, kModule + 0x1000, {17, "EMyError"});
    const TForeignClassLayouts layouts(wide.memory, nullptr);
    EXPECT_EQ(layouts.GetClassDelphiVersion(cls), 0);
    EXPECT_EQ(layouts.SafeClassName(cls), u"");
    // The optional holds an empty string here because no layout applies and nothing is read;
    // nullopt is the answer for memory that cannot be read.
    EXPECT_EQ(layouts.ClassNameByVersion(cls, 17), std::optional<std::u16string>(u""));
}

TEST_F(ClassesFixture, HeaderFieldsOfEveryLayout) {
    const std::uintptr_t root = Class(0, {17, "TObject", 4});
    const std::uintptr_t newest = Class(1, {17, "EMyError", 24, root});
    const std::uintptr_t old = Class(2, {11, "EOld", 16});
    const std::uintptr_t first = Class(3, {2, "EFirst", 12});
    const std::uintptr_t third = Class(4, {3, "EThird", 20, 0});
    const std::uintptr_t thirdChild = Class(5, {3, "EThirdChild", 28, third});

    EXPECT_EQ(Layouts().GetClassInstanceSize(newest), 24u);
    EXPECT_EQ(Layouts().GetClassInstanceSize(old), 16u);
    EXPECT_EQ(Layouts().GetClassInstanceSize(first), 12u);
    // The header starts 88, 76 or 48 bytes below the class pointer for generations 17, 11 and 2.
    EXPECT_EQ(Layouts().GetVmtStart(newest, 0), newest - 88);
    EXPECT_EQ(Layouts().GetVmtStart(old, 0), old - 76);
    EXPECT_EQ(Layouts().GetVmtStart(first, 0), first - 48);
    // The given size is simply subtracted: the result is 12 bytes below the pointer although this
    // class has a 48-byte header.
    EXPECT_EQ(Layouts().VmtStartAddress(first, 12), first - 12);
    EXPECT_EQ(Layouts().SafeClassParent(newest), root);
    // A class without a parent gives 0, the same answer SafeClassParent gives for an unreadable
    // link, so a caller cannot tell the two apart.
    EXPECT_EQ(Layouts().SafeClassParent(root), 0u);

    // Generation 3 is never detected; given explicitly its layout is read.
    EXPECT_EQ(Layouts().GetClassDelphiVersion(thirdChild), 0);
    EXPECT_EQ(Layouts().ClassNameByVersion(thirdChild, 3), std::optional<std::u16string>(u"EThirdChild"));
    EXPECT_EQ(Layouts().ClassParentByVersion(thirdChild, 3), std::optional<std::uintptr_t>(third));
    // The explicit 3 holds for the whole walk: the child's own name does not match, and its parent
    // is then found and named with the same layout.
    EXPECT_EQ(Layouts().ClassInheritsFromName(thirdChild, u"EThird", 3), std::optional<bool>(true));
    // Generation 16 shares the newest layout.
    EXPECT_EQ(Layouts().ClassNameByVersion(newest, 16), std::optional<std::u16string>(u"EMyError"));
    // Generations without a layout read nothing.
    for (std::uint32_t g : {1u, 8u, 13u, 18u})
        EXPECT_EQ(Layouts().ClassNameByVersion(newest, g), std::optional<std::u16string>(u"")) << g;
}

TEST_F(ClassesFixture, AncestorWalks) {
    const std::uintptr_t root = Class(0, {17, "TObject", 4});
    const std::uintptr_t base = Class(1, {17, "Exception", 24, root});
    const std::uintptr_t external = Class(2, {17, "EExternalException", 24, base});
    const std::uintptr_t child = Class(3, {17, "EMyExternal", 24, external});
    // This name and the next are one character longer and one shorter than EExternalException, and
    // both derive from Exception. They catch a comparison that accepts a prefix or ignores the
    // length.
    const std::uintptr_t longer = Class(4, {17, "EExternalExceptionX", 24, base});
    const std::uintptr_t shorter = Class(5, {17, "EExternalExceptio", 24, base});
    const std::uintptr_t plain = Class(6, {17, "EMyError", 24, base});
    const std::uintptr_t orphan = Class(7, {17, "EOrphan", 24, 0});

    struct Case {
        const char* what;
        std::uintptr_t cls;
        bool valid, external, inheritsException;
    } cases[] = {
        {"EExternalException itself", external, true, true, true},
        {"descendant of EExternalException", child, true, true, true},
        {"name only begins with EExternalException", longer, true, false, true},
        {"name one short", shorter, true, false, true},
        {"other exception", plain, true, false, true},
        {"chain without TObject", orphan, false, false, false},
    };
    for (const Case& c : cases) {
        // Validity needs a chain that reaches TObject, so the orphan fails although its own
        // descriptor is well formed.
        EXPECT_EQ(Layouts().IsValidClass(c.cls), c.valid) << c.what;
        // The optional holds a value even for False, because the chain could be read to its end.
        EXPECT_EQ(Layouts().InheritsFromExternalException(c.cls, 0), std::optional<bool>(c.external)) << c.what;
        EXPECT_EQ(Layouts().SafeClassInheritsFromName(c.cls, u"Exception"), c.inheritsException) << c.what;
        EXPECT_EQ(Layouts().ClassInheritsFromName(c.cls, u"Exception", 0), std::optional<bool>(c.inheritsException))
            << c.what;
    }
    // Names compare exactly unless folding is asked for.
    EXPECT_FALSE(Layouts().SafeClassInheritsFromName(child, u"exception"));
    // The fourth argument turns folding on. The match lies two steps above child, at Exception.
    EXPECT_EQ(Layouts().ClassInheritsFromName(child, u"EXCEPTION", 0, true), std::optional<bool>(true));
    // Instance sizes of 3 and below make a class invalid.
    const std::uintptr_t tiny = Class(8, {17, "ETiny", 3, root});
    // ETiny has a proper name and TObject as its parent, so only its size of 3 can be what fails.
    EXPECT_FALSE(Layouts().IsValidClass(tiny));
}

TEST_F(ClassesFixture, CyclicParentChainsEnd) {
    // A <- B <- A: every walk must end with "not valid" / False.
    const std::uintptr_t a = Class(0, {17, "ELoopA", 24, 0});
    // b needs the address of a, so a is built without a parent first and its slot is patched
    // afterwards.
    const std::uintptr_t b = Class(1, {17, "ELoopB", 24, a});
    // The parent slot, 48 bytes below the class pointer, takes the address where the parent's
    // header starts, b - 88, and not the class pointer b.
    env.memory.Put32(a - 48, std::uint32_t(b - 88));
    // Proves that the loop is in place. Without it the False answers below could also come from a
    // chain that simply ends at a.
    ASSERT_EQ(Layouts().SafeClassParent(a), b);
    EXPECT_FALSE(Layouts().IsValidClass(a));
    EXPECT_FALSE(Layouts().SafeClassInheritsFromName(a, u"TObject"));
    // The answer is False and not nullopt: the links can be read, and the walk is cut off without
    // a match.
    EXPECT_EQ(Layouts().ClassInheritsFromName(a, u"TObject", 0), std::optional<bool>(false));
    EXPECT_EQ(Layouts().InheritsFromExternalException(a, 0), std::optional<bool>(false));
    // A class that is its own parent.
    const std::uintptr_t self = Class(2, {11, "ESelf", 24, 0});
    // In the layout of generation 11 the parent slot lies at -36 and the header starts at -76.
    env.memory.Put32(self - 36, std::uint32_t(self - 76));
    EXPECT_FALSE(Layouts().IsValidClass(self));
    EXPECT_EQ(Layouts().InheritsFromExternalException(self, 0), std::optional<bool>(false));
}

TEST_F(ClassesFixture, PlainReadersRefuseUnreadableLinks) {
    const std::uintptr_t cls = Class(0, {17, "EMyError", 24, 0});
    env.memory.Put32(cls - 48, 0x20000000);  // parent slot into unmapped memory
    // The plain reader reports the bad link as nullopt, while SafeClassParent below turns it into
    // 0.
    EXPECT_EQ(Layouts().ClassParentByVersion(cls, 17), std::nullopt);
    EXPECT_EQ(Layouts().SafeClassParent(cls), 0u);
    // EMyError itself does not match, so the answer depends on the unreadable parent and stays
    // unknown instead of becoming False.
    EXPECT_EQ(Layouts().InheritsFromExternalException(cls, 17), std::nullopt);
    EXPECT_EQ(Layouts().ClassInheritsFromName(cls, u"TObject", 17), std::nullopt);
    env.memory.Put32(cls - 56, 0x20000000);  // name pointer unmapped
    EXPECT_EQ(Layouts().ClassNameByVersion(cls, 17), std::nullopt);
    // Here the object address itself is unmapped, so not even its class pointer can be fetched.
    EXPECT_EQ(Layouts().ObjectClass(0x20000000), std::nullopt);
    EXPECT_EQ(Layouts().SafeObjectClass(0x20000000), 0u);
    EXPECT_FALSE(Layouts().IsValidObject(0x20000000));
    EXPECT_FALSE(Layouts().IsValidObject(0));
}

TEST_F(ClassesFixture, ModuleEntryCachesTheDetectedGeneration) {
    const std::uintptr_t cls = Class(0, {11, "EOld", 16});
    // A reference, so the checks see what the view writes into the entry, and the view sees what
    // the test sets.
    auto& module = env.modules[0];
    EXPECT_EQ(Layouts(true).GetClassDelphiVersion(cls), 11);
    EXPECT_EQ(module.DelphiVersion, 11);
    // Once known, no header test runs, even for a pointer that is no class.
    EXPECT_EQ(Layouts(true).GetClassDelphiVersion(kModule + 0x8000), 11);
    module.DelphiVersion = 2;
    // The descriptor still has the layout of generation 11; the cached 2 is returned without being
    // compared with it.
    EXPECT_EQ(Layouts(true).GetClassDelphiVersion(cls), 2);
    // A cached value outside the byte range is no generation: detection runs.
    module.DelphiVersion = 267;
    EXPECT_EQ(Layouts(true).GetClassDelphiVersion(cls), 11);
    // No entry (no list): nothing is cached.
    env.listExists = false;
    module.DelphiVersion = 0;
    // Detection still answers, but there is no entry to store the result in.
    EXPECT_EQ(Layouts(true).GetClassDelphiVersion(cls), 11);
    EXPECT_EQ(module.DelphiVersion, 0);
}

TEST(ClassLayouts, IdentifierSets) {
    struct Case {
        std::string_view name;
        // plain is the answer with high bytes refused, high the one with them allowed. "A\xFF"
        // passes in the second case, so bytes are judged one by one and well-formed UTF-8 is not
        // required.
        bool plain, high;
    } cases[] = {
        {"TObject", true, true},   {"_x", true, true},   {"A.B9", true, true},  {"9A", false, false},
        {".A", false, false},      {"", false, false},   {"A B", false, false}, {"\xC3\x9C", false, true},
        {"A\xFF", false, true},    {"A$", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsIdentifierShortString(c.name, false), c.plain) << c.name;
        EXPECT_EQ(IsIdentifierShortString(c.name, true), c.high) << c.name;
    }
    // The two bytes C3 A4 become the one character U+00E4.
    EXPECT_EQ(DecodeClassName("E\xC3\xA4"), u"Eä");
    EXPECT_EQ(DecodeClassName("Plain_1"), u"Plain_1");
}

}  // namespace
}  // namespace tolvane::errorreport
