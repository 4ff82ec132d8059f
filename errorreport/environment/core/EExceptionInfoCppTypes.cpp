// C++ exception objects of any module (see the header).
#include "EExceptionInfoCppTypes.h"

#include <array>
#include <string_view>
#include <utility>

namespace tolvane::errorreport {

namespace {

// The type-information classes of the C++ ABI, by the mangled names that
// their own type information carries.
constexpr std::array<std::pair<std::string_view, TCppTypeKind>, 9> kKinds{{
    {"N10__cxxabiv117__class_type_infoE", TCppTypeKind::Class},
    {"N10__cxxabiv120__si_class_type_infoE", TCppTypeKind::SingleBase},
    {"N10__cxxabiv121__vmi_class_type_infoE", TCppTypeKind::MultipleBases},
    {"N10__cxxabiv123__fundamental_type_infoE", TCppTypeKind::Other},
    {"N10__cxxabiv119__pointer_type_infoE", TCppTypeKind::Other},
    {"N10__cxxabiv129__pointer_to_member_type_infoE", TCppTypeKind::Other},
    {"N10__cxxabiv116__enum_type_infoE", TCppTypeKind::Other},
    {"N10__cxxabiv117__array_type_infoE", TCppTypeKind::Other},
    {"N10__cxxabiv120__function_type_infoE", TCppTypeKind::Other},
}};

constexpr std::size_t kMaxName = 1024;
// A class's bases as far as the search follows them.
constexpr int kMaxDepth = 32;
constexpr int kMaxVisits = 256;
constexpr std::uint32_t kMaxBases = 64;
// The flags of a base in a class with several bases; the offset follows
// them in the same word.
constexpr std::uintptr_t kVirtualBase = 1;
constexpr int kOffsetShift = 8;

bool InModule(const TExceptionReaderEnvironment& env, std::uintptr_t address) noexcept {
    return address != 0 && env.IsModuleImage(address);
}

// A slot that must hold an aligned address inside a module.
bool ReadModuleSlot(const TExceptionReaderEnvironment& env, std::uintptr_t address, std::uintptr_t& value) {
    const TMemoryReader& memory = env.Memory();
    return memory.ReadSlot(address, value) && value % std::uintptr_t(memory.SlotSize()) == 0 && InModule(env, value);
}

// A slot read as a signed number of the process's width.
bool ReadSignedSlot(const TMemoryReader& memory, std::uintptr_t address, std::intptr_t& value) {
    std::uintptr_t raw = 0;
    if (!memory.ReadSlot(address, raw)) return false;
    value = memory.SlotSize() == 4 ? std::intptr_t(std::int32_t(std::uint32_t(raw))) : std::intptr_t(raw);
    return true;
}

// A name of printable characters up to its terminator, inside a module.
bool ReadTypeName(const TExceptionReaderEnvironment& env, std::uintptr_t address, std::string& name) {
    name.clear();
    if (!InModule(env, address)) return false;
    const TMemoryReader& memory = env.Memory();
    std::uint8_t piece[64];
    while (name.size() < kMaxName) {
        const std::size_t got = memory.ReadUpTo(memory.Offset(address, std::intptr_t(name.size())), piece);
        if (got == 0) return false;
        for (std::size_t i = 0; i < got; ++i) {
            if (piece[i] == 0) return !name.empty();
            if (piece[i] <= 0x20 || piece[i] >= 0x7F || name.size() + 1 >= kMaxName) return false;
            name.push_back(static_cast<char>(piece[i]));
        }
    }
    return false;
}

bool IsClassKind(TCppTypeKind kind) noexcept {
    return kind == TCppTypeKind::Class || kind == TCppTypeKind::SingleBase || kind == TCppTypeKind::MultipleBases;
}

struct TSearch {
    const TExceptionReaderEnvironment& Env;
    std::uintptr_t Object;
    int Visits = 0;

    // The offset of the std::exception part below Type, whose part lies at
    // Offset in the object.
    bool Find(std::uintptr_t type, std::intptr_t offset, int depth, std::intptr_t& found) {
        if (depth > kMaxDepth || ++Visits > kMaxVisits) return false;
        const TCppType t = ReadCppType(Env, type);
        if (!IsClassKind(t.Kind)) return false;
        if (t.MangledName == kStdExceptionName) {
            found = offset;
            return true;
        }
        const TMemoryReader& memory = Env.Memory();
        const int slot = memory.SlotSize();
        if (t.Kind == TCppTypeKind::SingleBase) {
            std::uintptr_t base = 0;
            return ReadModuleSlot(Env, memory.Offset(type, 2 * slot), base) && Find(base, offset, depth + 1, found);
        }
        if (t.Kind != TCppTypeKind::MultipleBases) return false;
        // Flags and the count of bases (32 bits each), then a base's type
        // and its offset with flags (a slot each) per base.
        std::uint32_t count = 0;
        if (!memory.Read(memory.Offset(type, 2 * slot + 4), &count, 4) || count > kMaxBases) return false;
        const std::uintptr_t bases = memory.Offset(type, 2 * slot + 8);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uintptr_t entry = memory.Offset(bases, std::intptr_t(i) * 2 * slot);
            std::uintptr_t base = 0;
            std::intptr_t offsetFlags = 0;
            if (!ReadModuleSlot(Env, entry, base) || !ReadSignedSlot(memory, memory.Offset(entry, slot), offsetFlags))
                return false;
            std::intptr_t baseOffset = offsetFlags >> kOffsetShift;
            if ((std::uintptr_t(offsetFlags) & kVirtualBase) != 0) {
                // The part's own vtable holds the offset of a virtual base.
                std::uintptr_t vtable = 0;
                std::intptr_t virtualOffset = 0;
                if (!ReadModuleSlot(Env, memory.Offset(Object, offset), vtable) ||
                    !ReadSignedSlot(memory, memory.Offset(vtable, baseOffset), virtualOffset))
                    continue;
                baseOffset = virtualOffset;
            }
            if (Find(base, offset + baseOffset, depth + 1, found)) return true;
        }
        return false;
    }
};

}  // namespace

TCppType ReadCppType(const TExceptionReaderEnvironment& env, std::uintptr_t typeInfo) {
    TCppType type;
    const TMemoryReader& memory = env.Memory();
    const int slot = memory.SlotSize();
    if (typeInfo % std::uintptr_t(slot) != 0 || !InModule(env, typeInfo)) return type;
    // The type information's vtable, the type information of its class
    // (in the slot before the vtable) and that class's name.
    std::uintptr_t vtable = 0, kindInfo = 0, kindName = 0, name = 0;
    if (!ReadModuleSlot(env, typeInfo, vtable) || !ReadModuleSlot(env, memory.Offset(vtable, -slot), kindInfo) ||
        !memory.ReadSlot(memory.Offset(kindInfo, slot), kindName) || !memory.ReadSlot(memory.Offset(typeInfo, slot), name))
        return type;
    std::string kindText;
    if (!ReadTypeName(env, kindName, kindText)) return type;
    TCppTypeKind kind = TCppTypeKind::None;
    for (const auto& [text, k] : kKinds)
        if (kindText == text) kind = k;
    // A name refused half-way leaves nothing behind.
    std::string mangled;
    if (kind == TCppTypeKind::None || !ReadTypeName(env, name, mangled)) return type;
    // GCC marks a name that is compared by address with a '*'.
    if (mangled.front() == '*') mangled.erase(0, 1);
    if (mangled.empty()) return type;
    type.Kind = kind;
    type.MangledName = std::move(mangled);
    return type;
}

std::uintptr_t CppTypeOfObject(const TExceptionReaderEnvironment& env, std::uintptr_t object) {
    const TMemoryReader& memory = env.Memory();
    const int slot = memory.SlotSize();
    std::uintptr_t vtable = 0, typeInfo = 0;
    std::intptr_t offsetToTop = 0;
    if (object == 0 || !ReadModuleSlot(env, object, vtable) ||
        !ReadSignedSlot(memory, memory.Offset(vtable, -2 * slot), offsetToTop) || offsetToTop != 0 ||
        !ReadModuleSlot(env, memory.Offset(vtable, -slot), typeInfo))
        return 0;
    return IsClassKind(ReadCppType(env, typeInfo).Kind) ? typeInfo : 0;
}

bool FindCppExceptionPart(const TExceptionReaderEnvironment& env, std::uintptr_t object, std::uintptr_t typeInfo,
                          TCppExceptionPart& part) {
    if (object == 0) return false;
    TSearch search{env, object};
    std::intptr_t offset = 0;
    if (!search.Find(typeInfo, 0, 0, offset)) return false;
    // The part's vtable: of an object of exactly this type, with the part
    // at this offset in it; its third slot (after the two destructors) is
    // what().
    // The vtable, from the offset to the top to what(), lies in data its
    // module cannot write, the module of the type information, and what()
    // in that module's code: anything else may be bytes that a forged raise
    // crafted, and what() is called.
    const TMemoryReader& memory = env.Memory();
    const int slot = memory.SlotSize();
    const std::uintptr_t at = memory.Offset(object, offset);
    const std::uintptr_t module = env.ImagePlace(typeInfo, std::size_t(slot)).Module;
    const auto inModule = [&](std::uintptr_t address, std::size_t size, TImageSectionKind kind) {
        const TImagePlace place = env.ImagePlace(address, size);
        return module != 0 && place.Module == module && place.Kind == kind;
    };
    std::uintptr_t vtable = 0, owner = 0, what = 0;
    std::intptr_t offsetToTop = 0;
    if (!ReadModuleSlot(env, at, vtable) ||
        !inModule(memory.Offset(vtable, -2 * slot), 5 * std::size_t(slot), TImageSectionKind::ReadOnlyData) ||
        !ReadSignedSlot(memory, memory.Offset(vtable, -2 * slot), offsetToTop) || offsetToTop != -offset ||
        !memory.ReadSlot(memory.Offset(vtable, -slot), owner) || owner != typeInfo ||
        !memory.ReadSlot(memory.Offset(vtable, 2 * slot), what) || !inModule(what, 1, TImageSectionKind::Code) ||
        !memory.IsExecutable(what, 1))
        return false;
    part.Object = at;
    part.What = what;
    return true;
}

}  // namespace tolvane::errorreport
