// Another module's C++ exception objects over a synthetic process in both
// pointer widths: type information of every kind told apart by the names of
// its own classes, the std::exception part found below single, several and
// virtual bases, and every piece that does not hold together refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EExceptionInfoCppTypes.h"
#include "FakeReaderProcess.h"

namespace tolvane::errorreport {
namespace {

using testing_readers::TFakeEnvironment;

constexpr std::uintptr_t kOtherImage = 0x10000000;  // the other module's image
constexpr std::uintptr_t kOtherCode = kOtherImage + 0x8000;
constexpr std::uintptr_t kOtherData = kOtherImage + 0x9000;  // its writable data
constexpr std::uintptr_t kOtherHeap = 0x20000000;    // its heap
constexpr std::uintptr_t kThirdImage = 0x40000000;   // a module of a third party
constexpr std::uintptr_t kThirdCode = kThirdImage + 0x8000;

// Section flags of a PE image's headers.
constexpr std::uint32_t kReadOnly = 0x40000040, kCode = 0x60000020, kWritable = 0xC0000040;

struct TSection {
    std::uint32_t Rva, Size, Flags;
};

// The headers of a PE image of the width of the memory's slots at Base:
// the NT headers at 0x80, then the section table.
void PutImageHeaders(testing_readers::TFakeMemory& memory, std::uintptr_t base, const std::vector<TSection>& sections) {
    const bool wide = memory.SlotSize() == 8;
    const std::uint16_t mz = 0x5A4D, magic = wide ? 0x20B : 0x10B, optionalSize = wide ? 240 : 224;
    const std::uint16_t count = std::uint16_t(sections.size());
    memory.Put(base, &mz, 2);
    memory.Put32(base + 0x3C, 0x80);
    memory.Put32(base + 0x80, 0x00004550);
    memory.Put(base + 0x80 + 6, &count, 2);
    memory.Put(base + 0x80 + 20, &optionalSize, 2);
    memory.Put(base + 0x80 + 24, &magic, 2);
    std::uintptr_t at = base + 0x80 + 24 + optionalSize;
    for (const TSection& s : sections) {
        memory.Put32(at + 8, s.Size);
        memory.Put32(at + 12, s.Rva);
        memory.Put32(at + 16, s.Size);
        memory.Put32(at + 36, s.Flags);
        at += 40;
    }
}

// The other module: read-only data from 0x1000 (where the fixtures' type
// information and vtables go), code at 0x8000, writable data at 0x9000.
const std::vector<TSection> kOtherSections{{0x1000, 0x7000, kReadOnly}, {0x8000, 0x1000, kCode},
                                           {0x9000, 0x7000, kWritable}};

// The other module's C++ library and its types, as GCC lays them out: each
// piece at its own place, so that a case can break exactly one of them.
class TForeignModule {
public:
    explicit TForeignModule(int slot) : env(slot), w_(slot) {
        env.AddModule(kOtherImage, 0x10000, u"C:\\Plugins\\Other.dll");
        PutImageHeaders(env.memory, kOtherImage, kOtherSections);
        env.memory.AddRegion(kOtherHeap, 0x10000, 0);
        env.memory.AddExecutable(kOtherCode, 0x1000);
        for (const char* kind : {"N10__cxxabiv117__class_type_infoE", "N10__cxxabiv120__si_class_type_infoE",
                                 "N10__cxxabiv121__vmi_class_type_infoE", "N10__cxxabiv123__fundamental_type_infoE",
                                 "N3foo19__class_type_infoE"})
            kinds_.push_back(KindVTable(kind));
    }
    TFakeEnvironment env;

    enum TKindIndex { kClass, kSingle, kMultiple, kFundamental, kImpostor };

    // Type information of a class without bases (or a fundamental type).
    std::uintptr_t Type(const std::string& name, TKindIndex kind = kClass) {
        const std::uintptr_t t = Take(2 * w_);
        Slot(t, kinds_[kind]);
        Slot(t + w_, Text(name));
        return t;
    }
    std::uintptr_t SingleBase(const std::string& name, std::uintptr_t base) {
        const std::uintptr_t t = Take(3 * w_);
        Slot(t, kinds_[kSingle]);
        Slot(t + w_, Text(name));
        Slot(t + 2 * w_, base);
        return t;
    }
    struct TBase {
        std::uintptr_t Type;
        std::int64_t Offset;  // for a virtual base: where the offset lies in the vtable
        bool Virtual = false;
    };
    std::uintptr_t MultipleBases(const std::string& name, const std::vector<TBase>& bases) {
        const std::uintptr_t t = Take(2 * w_ + 8 + bases.size() * 2 * w_);
        Slot(t, kinds_[kMultiple]);
        Slot(t + w_, Text(name));
        env.memory.Put32(t + 2 * w_, 0);
        env.memory.Put32(t + 2 * w_ + 4, std::uint32_t(bases.size()));
        std::uintptr_t entry = t + 2 * w_ + 8;
        for (const TBase& b : bases) {
            Slot(entry, b.Type);
            Slot(entry + w_, std::uint64_t(b.Offset * 256 + (b.Virtual ? 1 : 0) + 2));
            entry += 2 * w_;
        }
        return t;
    }
    // A vtable: offset to the top, type information, two destructors and
    // what(); Extra slots before the offset to the top (virtual base offsets).
    std::uintptr_t VTable(std::int64_t offsetToTop, std::uintptr_t type, std::uintptr_t what,
                          const std::vector<std::int64_t>& extra = {}) {
        return VTableAt(Take((extra.size() + 5) * w_), offsetToTop, type, what, extra);
    }
    // The same at Start, wherever that lies.
    std::uintptr_t VTableAt(std::uintptr_t start, std::int64_t offsetToTop, std::uintptr_t type, std::uintptr_t what,
                            const std::vector<std::int64_t>& extra = {}) {
        std::uintptr_t at = start;
        for (auto it = extra.rbegin(); it != extra.rend(); ++it, at += w_) Slot(at, std::uint64_t(*it));
        Slot(at, std::uint64_t(offsetToTop));
        Slot(at + w_, type);
        const std::uintptr_t table = at + 2 * w_;
        Slot(table, kOtherCode + 0x10);
        Slot(table + w_, kOtherCode + 0x20);
        Slot(table + 2 * w_, what);
        return table;
    }
    // An object on the heap whose vtable pointers lie at the given offsets.
    std::uintptr_t Object(const std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& vtables) {
        const std::uintptr_t o = kOtherHeap + heap_;
        heap_ += 0x100;
        for (const auto& [offset, table] : vtables) Slot(o + offset, table);
        return o;
    }
    void Slot(std::uintptr_t address, std::uint64_t value) { env.memory.PutSlot(address, value); }
    std::uintptr_t Text(const std::string& text) {
        const std::uintptr_t at = Take(text.size() + 1);
        env.memory.Put(at, text.c_str(), text.size() + 1);
        return at;
    }
    std::uintptr_t W() const { return w_; }

private:
    // The vtable of a type-information class: its own type information
    // (whose vtable does not matter) before it.
    std::uintptr_t KindVTable(const char* name) {
        const std::uintptr_t info = Take(2 * w_);
        Slot(info, 0);
        Slot(info + w_, Text(name));
        const std::uintptr_t start = Take(3 * w_);
        Slot(start, 0);
        Slot(start + w_, info);
        return start + 2 * w_;
    }
    std::uintptr_t Take(std::size_t size) {
        const std::uintptr_t at = kOtherImage + next_;
        next_ += (size + 15) & ~std::size_t(15);
        return at;
    }
    std::uintptr_t w_;
    std::vector<std::uintptr_t> kinds_;
    std::size_t next_ = 0x1000;
    std::uintptr_t heap_ = 0x100;
};

class CppTypes : public ::testing::TestWithParam<int> {};

TEST_P(CppTypes, AreReadByTheNamesOfTheirOwnClasses) {
    TForeignModule m(GetParam());
    const std::uintptr_t exception = m.Type("St9exception");
    const std::uintptr_t nothing = 0;
    struct TCase {
        const char* What;
        std::uintptr_t TypeInfo;
        TCppTypeKind Kind;
        const char* Name;
    } cases[] = {
        {"a class without bases", exception, TCppTypeKind::Class, "St9exception"},
        {"a class with one base", m.SingleBase("St13runtime_error", exception), TCppTypeKind::SingleBase,
         "St13runtime_error"},
        {"a class with several bases", m.MultipleBases("3Two", {{exception, 0}}), TCppTypeKind::MultipleBases, "3Two"},
        {"a fundamental type", m.Type("i", TForeignModule::kFundamental), TCppTypeKind::Other, "i"},
        {"a name compared by address", m.Type("*N12_GLOBAL__N_15LocalE"), TCppTypeKind::Class,
         "N12_GLOBAL__N_15LocalE"},
        {"a class of a type-information class of another name", m.Type("3Odd", TForeignModule::kImpostor),
         TCppTypeKind::None, ""},
        {"a name of nothing but the mark", m.Type("*"), TCppTypeKind::None, ""},
        {"a name with a blank", m.Type("3O d"), TCppTypeKind::None, ""},
        {"nil", nothing, TCppTypeKind::None, ""},
        {"misaligned", exception + 1, TCppTypeKind::None, ""},
        {"outside every module", kOtherHeap + 0x10, TCppTypeKind::None, ""},
    };
    // Type information on the heap: the same bytes, but no module holds them.
    m.Slot(kOtherHeap + 0x10, 0);
    for (const TCase& c : cases) {
        const TCppType type = ReadCppType(m.env, c.TypeInfo);
        EXPECT_EQ(type.Kind, c.Kind) << c.What;
        EXPECT_EQ(type.MangledName, c.Kind == TCppTypeKind::None ? "" : c.Name) << c.What;
    }
}

TEST_P(CppTypes, RefuseTypeInformationWhosePiecesLieOutsideTheModulesOrCannotBeRead) {
    TForeignModule m(GetParam());
    const std::uintptr_t w = m.W();
    const std::uintptr_t good = m.Type("3Foo");
    ASSERT_EQ(ReadCppType(m.env, good).Kind, TCppTypeKind::Class);
    struct TCase {
        const char* What;
        std::uintptr_t Slot;  // of a copy of the good type information
        std::uint64_t Value;
    } cases[] = {
        {"its vtable on the heap", 0, kOtherHeap + 0x40},
        {"its vtable unreadable", 0, 0x30000000},
        {"its name on the heap", 1, kOtherHeap + 0x80},
        {"its name unreadable", 1, 0x30000000},
    };
    m.env.memory.Put(kOtherHeap + 0x80, "3Foo", 5);
    for (const TCase& c : cases) {
        const std::uintptr_t copy = m.Type("3Foo");
        m.Slot(copy + c.Slot * w, c.Value);
        EXPECT_EQ(ReadCppType(m.env, copy).Kind, TCppTypeKind::None) << c.What;
    }
}

// The std::exception part of objects of several shapes, and the what() its
// vtable holds.
TEST_P(CppTypes, FindTheStdExceptionPartThroughEveryKindOfBase) {
    TForeignModule m(GetParam());
    const std::uintptr_t w = m.W();
    const std::uintptr_t what = kOtherCode + 0x40;
    const std::uintptr_t exception = m.Type("St9exception");
    const std::uintptr_t other = m.Type("5Other");

    // class std::runtime_error : public std::exception
    const std::uintptr_t runtimeError = m.SingleBase("St13runtime_error", exception);
    const std::uintptr_t plain = m.Object({{0, m.VTable(0, runtimeError, what)}});
    // class Mixed : public Other, public std::exception (the part after Other's vptr and a field)
    const std::uintptr_t mixed = m.MultipleBases("5Mixed", {{other, 0}, {exception, std::int64_t(2 * w)}});
    const std::uintptr_t mixedObject = m.Object({{0, m.VTable(0, mixed, kOtherCode + 0x80)}, {2 * w, m.VTable(-std::int64_t(2 * w), mixed, what)}});
    // class Shared : public virtual std::exception (its offset in the vtable, 3 slots before it)
    const std::uintptr_t shared =
        m.MultipleBases("6Shared", {{exception, -3 * std::int64_t(w), true}});
    const std::uintptr_t sharedObject = m.Object(
        {{0, m.VTable(0, shared, kOtherCode + 0x80, {std::int64_t(4 * w)})}, {4 * w, m.VTable(-std::int64_t(4 * w), shared, what)}});
    // class Deep : public Mixed (one base, two levels down)
    const std::uintptr_t deep = m.SingleBase("4Deep", mixed);
    const std::uintptr_t deepObject = m.Object({{0, m.VTable(0, deep, kOtherCode + 0x80)}, {2 * w, m.VTable(-std::int64_t(2 * w), deep, what)}});
    // class Alone (no std::exception)
    const std::uintptr_t alone = m.Type("5Alone");
    const std::uintptr_t aloneObject = m.Object({{0, m.VTable(0, alone, what)}});
    // A class that names itself as its base.
    const std::uintptr_t loop = m.SingleBase("4Loop", 0);
    m.Slot(loop + 2 * w, loop);
    const std::uintptr_t loopObject = m.Object({{0, m.VTable(0, loop, what)}});

    struct TCase {
        const char* What;
        std::uintptr_t Object;
        std::uintptr_t Type;
        bool Found;
        std::uintptr_t PartOffset;
    } cases[] = {
        {"one base", plain, runtimeError, true, 0},
        {"the second of two bases", mixedObject, mixed, true, 2 * w},
        {"a virtual base", sharedObject, shared, true, 4 * w},
        {"a base of a base", deepObject, deep, true, 2 * w},
        {"no std::exception", aloneObject, alone, false, 0},
        {"a loop of bases", loopObject, loop, false, 0},
        {"another type than the object's", plain, mixed, false, 0},
        {"nil", 0, runtimeError, false, 0},
    };
    for (const TCase& c : cases) {
        TCppExceptionPart part;
        EXPECT_EQ(FindCppExceptionPart(m.env, c.Object, c.Type, part), c.Found) << c.What;
        if (!c.Found) continue;
        EXPECT_EQ(part.Object, c.Object + c.PartOffset) << c.What;
        EXPECT_EQ(part.What, what) << c.What;
    }
    // An object's own type, from its vtable.
    EXPECT_EQ(CppTypeOfObject(m.env, plain), runtimeError);
    EXPECT_EQ(CppTypeOfObject(m.env, mixedObject + 2 * w), 0u);  // a part is no object
    EXPECT_EQ(CppTypeOfObject(m.env, kOtherHeap + 0x8000), 0u);       // zeros
}

TEST_P(CppTypes, RefuseAPartWhoseVTableDoesNotHoldTogether) {
    TForeignModule m(GetParam());
    const std::uintptr_t w = m.W();
    const std::uintptr_t exception = m.Type("St9exception");
    const std::uintptr_t error = m.SingleBase("St13runtime_error", exception);
    const std::uintptr_t mixed = m.MultipleBases("5Mixed", {{m.Type("5Other"), 0}, {exception, std::int64_t(2 * w)}});
    struct TCase {
        const char* What;
        std::uintptr_t Type;
        std::int64_t OffsetToTop;
        std::uintptr_t VTableType;
        std::uintptr_t What2;  // the what() slot
        bool Found;
    } cases[] = {
        {"as it should be", error, 0, error, kOtherCode + 0x40, true},
        {"another type in the vtable", error, 0, exception, kOtherCode + 0x40, false},
        {"an offset to the top of another part", mixed, 0, mixed, kOtherCode + 0x40, false},
        {"what() outside the code", error, 0, error, kOtherImage + 0x40, false},
        {"what() nil", error, 0, error, 0, false},
        {"what() on the heap", error, 0, error, kOtherHeap, false},
    };
    for (const TCase& c : cases) {
        const std::uintptr_t at = c.Type == mixed ? 2 * w : 0;
        const std::uintptr_t object = m.Object({{at, m.VTable(c.OffsetToTop, c.VTableType, c.What2)}});
        TCppExceptionPart part;
        EXPECT_EQ(FindCppExceptionPart(m.env, object, c.Type, part), c.Found) << c.What;
    }
    // A vtable that is right in every slot but lies on the heap (forged).
    m.env.memory.AddRegion(0x21000000, 0x100, 0);
    const std::uintptr_t heapTable = 0x21000000 + 2 * w;
    m.Slot(heapTable - w, error);
    m.Slot(heapTable + 2 * w, kOtherCode + 0x40);
    TCppExceptionPart part;
    EXPECT_FALSE(FindCppExceptionPart(m.env, m.Object({{0, heapTable}}), error, part));
}

// A forged raise may point at bytes it crafted anywhere: the vtable whose
// what() is called must lie where the module of the type information keeps
// data it cannot write, and what() in that module's code.
TEST_P(CppTypes, CallNoWhatOutsideTheCodeOfTheTypesOwnModule) {
    TForeignModule m(GetParam());
    const std::uintptr_t w = m.W();
    const std::uintptr_t error = m.SingleBase("St13runtime_error", m.Type("St9exception"));
    // A third module with read-only data and code of its own.
    m.env.AddModule(kThirdImage, 0x10000, u"C:\\Plugins\\Third.dll");
    PutImageHeaders(m.env.memory, kThirdImage, kOtherSections);
    m.env.memory.AddExecutable(kThirdCode, 0x1000);
    // The other module's writable data and read-only data, executable by
    // the memory's own test (as a page made executable would be).
    m.env.memory.AddExecutable(kOtherData, 0x1000);
    m.env.memory.AddExecutable(kOtherImage + 0x7000, 0x1000);
    const std::uintptr_t goodWhat = kOtherCode + 0x40;
    struct TCase {
        const char* What;
        std::uintptr_t Start;  // where the vtable's first slot goes (0: the other module's read-only data)
        std::uintptr_t Function;
        bool Found;
    } cases[] = {
        {"vtable in read-only data, what() in code", 0, goodWhat, true},
        {"vtable in the module's writable data", kOtherData + 0x100, goodWhat, false},
        {"vtable in a third module's read-only data", kThirdImage + 0x1000, goodWhat, false},
        {"vtable on the heap", kOtherHeap + 0x400, goodWhat, false},
        {"vtable running out of read-only data into code", kOtherCode - 2 * w, goodWhat, false},
        {"vtable in the module's headers", kOtherImage + 0x300, goodWhat, false},
        {"what() in a third module's code", 0, kThirdCode + 0x40, false},
        {"what() in writable data that is executable", 0, kOtherData + 0x800, false},
        {"what() in read-only data that is executable", 0, kOtherImage + 0x7800, false},
        {"what() at the code's last byte", 0, kOtherCode + 0xFFF, true},
    };
    for (const TCase& c : cases) {
        const std::uintptr_t table =
            c.Start == 0 ? m.VTable(0, error, c.Function) : m.VTableAt(c.Start, 0, error, c.Function);
        TCppExceptionPart part;
        EXPECT_EQ(FindCppExceptionPart(m.env, m.Object({{0, table}}), error, part), c.Found) << c.What;
        if (c.Found) {
            EXPECT_EQ(part.What, c.Function) << c.What;
        }
    }
}

// The kind of section bytes lie in, read from a PE image's headers, and
// every header that does not hold together read as none.
TEST_P(CppTypes, ImageSectionsAreTakenFromTheImagesOwnHeaders) {
    const int slot = GetParam();
    struct TCase {
        const char* What;
        std::uint32_t Offset;  // into the image
        std::size_t Size;
        TImageSectionKind Kind;
    } places[] = {
        {"read-only data", 0x1000, 8, TImageSectionKind::ReadOnlyData},
        {"the last bytes of read-only data", 0x7FF8, 8, TImageSectionKind::ReadOnlyData},
        {"across the end of read-only data", 0x7FFC, 8, TImageSectionKind::None},
        {"code", 0x8010, 1, TImageSectionKind::Code},
        {"writable data", 0x9000, 8, TImageSectionKind::WritableData},
        {"code the module can write", 0x10010, 1, TImageSectionKind::WritableData},
        {"a section with no size of its own (its raw size counts)", 0x11010, 4, TImageSectionKind::ReadOnlyData},
        {"the headers", 0x100, 4, TImageSectionKind::None},
        {"beyond every section", 0x12000, 4, TImageSectionKind::None},
    };
    constexpr std::uintptr_t kBase = 0x50000000;
    const auto image = [&]() {
        testing_readers::TFakeMemory memory(slot);
        memory.AddRegion(kBase, 0x13000, 0);
        std::vector<TSection> sections = kOtherSections;
        sections.push_back({0x10000, 0x1000, 0xE0000020});
        sections.push_back({0x11000, 0, kReadOnly});
        PutImageHeaders(memory, kBase, sections);
        // The raw size of the section without a virtual size.
        memory.Put32(kBase + 0x80 + 24 + (slot == 8 ? 240 : 224) + 4 * 40 + 16, 0x200);
        return memory;
    };
    const testing_readers::TFakeMemory good = image();
    for (const TCase& c : places)
        EXPECT_EQ(ImageSectionKind(good, kBase, kBase + c.Offset, c.Size), c.Kind) << c.What;

    struct TDefect {
        const char* What;
        std::uint32_t At;
        std::uint32_t Value;
        int Bytes;
    } defects[] = {
        {"no MZ", 0, 0x4D5A, 2},
        {"NT headers far beyond the image", 0x3C, 0x7FFFFFF0, 4},
        {"no PE signature", 0x80, 0x00004551, 4},
        {"the other width's optional header", 0x80 + 24, slot == 8 ? 0x10Bu : 0x20Bu, 2},
        {"more sections than any image has", 0x80 + 6, 0xFFFF, 2},
    };
    for (const TDefect& d : defects) {
        testing_readers::TFakeMemory memory = image();
        memory.Put(kBase + d.At, &d.Value, std::size_t(d.Bytes));
        EXPECT_EQ(ImageSectionKind(memory, kBase, kBase + 0x8010, 1), TImageSectionKind::None) << d.What;
    }
    EXPECT_EQ(ImageSectionKind(good, kBase + 0x20000, kBase + 0x28010, 1), TImageSectionKind::None)
        << "headers that cannot be read";
    EXPECT_EQ(ImageSectionKind(good, kBase, kBase - 1, 1), TImageSectionKind::None) << "below the image";
}

INSTANTIATE_TEST_SUITE_P(BothWidths, CppTypes, ::testing::Values(4, 8));

}  // namespace
}  // namespace tolvane::errorreport
