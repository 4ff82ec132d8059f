/*
 * Reads the name, parent, instance size and generation of Delphi classes through a memory reader,
 * from fields that lie at fixed distances below the class pointer. The generation comes first:
 * GetClassDelphiVersion takes it from the module list or detects it, and ClassLayoutOf turns it
 * into the distances that the other methods use. The Safe and Valid methods fold a failed read
 * into 0, an empty name or false, while the ByVersion and InheritsFrom methods report it as
 * nullopt. Walks up the parents stop after kMaxClassChain steps, so a damaged chain that loops
 * still ends.
 */
#include "EExceptionInfoLayouts.h"

#include "ESysInfoTexts.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Bytes below the class pointer, in this order: start of the descriptor, name, instance size,
// parent. In generations 4 to 11 the name field of a class at 0x401000 thus lies at 0x401000 - 44
// = 0x400FD4.
constexpr TClassLayout kGeneration2{48, 28, 24, 20};
constexpr TClassLayout kGeneration3{64, 32, 28, 24};
constexpr TClassLayout kGeneration4To11{76, 44, 40, 36};
constexpr TClassLayout kGeneration12To17{88, 56, 52, 48};

constexpr std::string_view kExternalException = "EExternalException";

bool IsAsciiLetter(unsigned char ch) noexcept { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

}  // namespace

// Null for numbers without a layout, such as 0, 8, 13 and anything above 17. Callers treat such a
// class as unknown.
const TClassLayout* ClassLayoutOf(std::uint32_t generation) noexcept {
    switch (generation) {
        case 2: return &kGeneration2;
        case 3: return &kGeneration3;
        case 4: case 5: case 6: case 7: case 9: case 10: case 11: return &kGeneration4To11;
        case 12: case 14: case 15: case 16: case 17: return &kGeneration12To17;
        default: return nullptr;
    }
}

// Digits and dots are allowed after the first character only: "Unit1.TForm" passes, "1Form" and an
// empty name fail. With allowHigh, bytes from 0x80 up pass too, unchecked as to their encoding.
bool IsIdentifierShortString(std::string_view name, bool allowHigh) noexcept {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto ch = static_cast<unsigned char>(name[i]);
        const bool ok = IsAsciiLetter(ch) || ch == '_' || (allowHigh && ch >= 0x80) ||
                        (i > 0 && ((ch >= '0' && ch <= '9') || ch == '.'));
        if (!ok) return false;
    }
    return true;
}

// A pure ASCII name is widened byte by byte; a single byte from 0x80 up makes the whole name go
// through the UTF-8 conversion.
std::u16string DecodeClassName(std::string_view name) {
    for (const char ch : name)
        if (static_cast<unsigned char>(ch) >= 0x80) return Utf8ToUtf16(name);
    std::u16string text;
    text.reserve(name.size());
    for (const char ch : name) text.push_back(static_cast<unsigned char>(ch));
    return text;
}

// Puts the bytes together in little-endian order whatever the host's order is: 78 56 34 12 gives
// 0x12345678.
std::optional<std::uint32_t> TForeignClassLayouts::ReadDword(std::uintptr_t address) const noexcept {
    std::uint8_t b[4];
    if (!memory_.Read(address, b, 4)) return std::nullopt;
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

// A short string is a length byte followed by up to 255 characters. Length 0 gives an empty string
// without a second read; nullopt means that a read failed.
std::optional<std::string> TForeignClassLayouts::ReadShortString(std::uintptr_t p) const {
    std::uint8_t length = 0;
    if (!memory_.Read(p, &length, 1)) return std::nullopt;
    std::string text(length, '\0');
    if (length && !memory_.Read(memory_.Offset(p, 1), text.data(), length)) return std::nullopt;
    return text;
}

// The buffer holds the longest short string, 1 + 255 bytes. Fewer readable bytes are enough if the
// string ends within them: length 10 needs 11. The count is tested first because bytes[0] is unset
// when nothing was read.
bool TForeignClassLayouts::IsReadableShortString(std::uintptr_t p) const noexcept {
    if (p == 0) return false;
    std::uint8_t bytes[256];
    const std::size_t readable = memory_.ReadUpTo(p, bytes);
    return readable > 0 && readable >= std::size_t(bytes[0]) + 1;
}

// Tests whether the memory in front of c looks like a descriptor of one layout: below bytes are
// readable, the field at zeroAt holds 0 and the one at nameAt points to an identifier. A zeroAt of
// 0 skips the second test. It can throw, since the name is copied to a string.
bool TForeignClassLayouts::HeaderTest(std::uintptr_t c, std::uint32_t below, std::uint32_t zeroAt,
                                      std::uint32_t nameAt, bool allowHigh) const {
    if (!memory_.IsReadable(memory_.Offset(c, -std::intptr_t(below)), below)) return false;
    if (zeroAt) {
        const auto zero = ReadDword(memory_.Offset(c, -std::intptr_t(zeroAt)));
        if (!zero || *zero != 0) return false;
    }
    const auto name = ReadDword(memory_.Offset(c, -std::intptr_t(nameAt)));
    if (!name || !IsReadableShortString(*name)) return false;
    const auto text = ReadShortString(*name);
    return text && IsIdentifierShortString(*text, allowHigh);
}

// A usable value in the module list wins. Otherwise the layouts are tried from the longest to the
// shortest, and the result stands for a layout rather than an exact generation: 17 for 12 to 17,
// 11 for 4 to 11. Generation 3 has no test here and can come only from the list.
std::uint8_t TForeignClassLayouts::GetClassDelphiVersion(std::uintptr_t c) const noexcept {
    if (c == 0) return 0;
    std::int32_t cached = 0;
    const bool listed = modules_ && modules_->GenerationOf(c, cached);
    // Values of 256 and above are no generation.
    if (listed && cached > 0 && cached < 256) return static_cast<std::uint8_t>(cached);
    std::uint8_t generation = 0;
    // The descriptors are 32-bit; a reader of 8-byte slots finds none.
    if (memory_.SlotSize() == 4) {
        // HeaderTest allocates, and an exception that left this noexcept method would end the
        // program.
        try {
            if (HeaderTest(c, 88, 80, 56, true))
                generation = 17;
            else if (HeaderTest(c, 76, 68, 44, true))
                generation = 11;
            else if (HeaderTest(c, 48, 0, 28, false))
                generation = 2;
        } catch (...) {
            generation = 0;  // no memory for a name: not detected
        }
    }
    // Only a success is stored, so a class that wasn't recognised is tested again on the next
    // call.
    if (listed && generation > 0) modules_->SetGenerationOf(c, generation);
    return generation;
}

// Only computes the address; GetVmtStart also checks that the memory is readable. Offset 0 asks
// for the distance of the detected generation: a class of generation 7 at 0x500000 starts at
// 0x500000 - 76 = 0x4FFFB4.
std::uintptr_t TForeignClassLayouts::VmtStartAddress(std::uintptr_t c, std::uint32_t offset) const noexcept {
    if (c == 0) return 0;
    if (offset == 0) {
        const TClassLayout* layout = memory_.SlotSize() == 4 ? ClassLayoutOf(GetClassDelphiVersion(c)) : nullptr;
        if (!layout) return 0;
        offset = layout->Start;
    }
    return memory_.Offset(c, -std::intptr_t(offset));
}

std::uintptr_t TForeignClassLayouts::GetVmtStart(std::uintptr_t c, std::uint32_t offset) const noexcept {
    if (c == 0) return 0;
    if (offset == 0) {
        const TClassLayout* layout = memory_.SlotSize() == 4 ? ClassLayoutOf(GetClassDelphiVersion(c)) : nullptr;
        if (!layout) return 0;
        offset = layout->Start;
    }
    const std::uintptr_t start = memory_.Offset(c, -std::intptr_t(offset));
    // Covers the whole range from the start up to the class pointer, not just its first byte.
    return memory_.IsReadable(start, offset) ? start : 0;
}

// The first slot of an object holds its class pointer. nullopt is a failed read, while 0 is a
// value really found there.
std::optional<std::uintptr_t> TForeignClassLayouts::ObjectClass(std::uintptr_t object) const noexcept {
    std::uintptr_t c = 0;
    if (!memory_.ReadSlot(object, c)) return std::nullopt;
    return c;
}

std::uintptr_t TForeignClassLayouts::SafeObjectClass(std::uintptr_t object) const noexcept {
    if (object == 0 || !memory_.IsReadable(object, std::size_t(memory_.SlotSize()))) return 0;
    return ObjectClass(object).value_or(0);
}

// 0 stands for every failure, which IsValidClass relies on to reject the class.
std::uint32_t TForeignClassLayouts::GetClassInstanceSize(std::uintptr_t c) const noexcept {
    if (c == 0 || memory_.SlotSize() != 4) return 0;
    const TClassLayout* layout = ClassLayoutOf(GetClassDelphiVersion(c));
    if (!layout) return 0;
    return ReadDword(memory_.Offset(c, -std::intptr_t(layout->InstanceSize))).value_or(0);
}

// The parent field doesn't hold the parent itself but the address of a slot that does, hence two
// reads. 0 means no parent as well as an unreadable one.
std::uintptr_t TForeignClassLayouts::SafeClassParent(std::uintptr_t c) const noexcept {
    if (c == 0 || memory_.SlotSize() != 4) return 0;
    const TClassLayout* layout = ClassLayoutOf(GetClassDelphiVersion(c));
    if (!layout) return 0;
    const auto slot = ReadDword(memory_.Offset(c, -std::intptr_t(layout->Parent)));
    if (!slot || *slot == 0) return 0;
    const auto parent = ReadDword(*slot);
    // 48 bytes is the shortest descriptor, that of generation 2, so this check suits a parent of
    // any layout.
    if (!parent || *parent == 0 || !memory_.IsReadable(memory_.Offset(*parent, -48), 48)) return 0;
    return *parent;
}

std::u16string TForeignClassLayouts::SafeClassName(std::uintptr_t c) const {
    if (c == 0 || memory_.SlotSize() != 4) return {};
    const std::uint8_t generation = GetClassDelphiVersion(c);
    const TClassLayout* layout = ClassLayoutOf(generation);
    if (!layout) return {};
    // Bytes from 0x80 up count as part of a name from generation 9 on; before that they make the
    // name invalid and the result empty.
    const bool allowHigh = generation >= 9;
    const auto name = ReadDword(memory_.Offset(c, -std::intptr_t(layout->Name)));
    if (!name || !IsReadableShortString(*name)) return {};
    const auto text = ReadShortString(*name);
    if (!text || !IsIdentifierShortString(*text, allowHigh)) return {};
    return DecodeClassName(*text);
}

// A class is valid only if its chain of parents reaches TObject within kMaxClassChain steps and
// each class on the way has a plausible size and name.
bool TForeignClassLayouts::IsValidClass(std::uintptr_t c) const noexcept {
    try {
        for (int i = 0; i < kMaxClassChain && c != 0; ++i) {
            // An instance holds at least its 4-byte class pointer, so a smaller size can't be
            // real.
            if (GetClassInstanceSize(c) <= 3) return false;
            const std::u16string name = SafeClassName(c);
            if (name.empty()) return false;
            if (name == u"TObject") return true;
            c = SafeClassParent(c);
        }
    } catch (...) {
    }
    return false;
}

bool TForeignClassLayouts::IsValidObject(std::uintptr_t object) const noexcept {
    if (object == 0) return false;
    const std::uintptr_t c = SafeObjectClass(object);
    return c != 0 && IsValidClass(c);
}

// Compares the exact case and begins with the class itself. A name that can't be read ends the
// walk with false, so false doesn't prove that the class isn't derived.
bool TForeignClassLayouts::SafeClassInheritsFromName(std::uintptr_t c, std::u16string_view name) const noexcept {
    try {
        for (int i = 0; i < kMaxClassChain && c != 0; ++i) {
            const std::u16string own = SafeClassName(c);
            if (own.empty()) return false;
            if (own == name) return true;
            c = SafeClassParent(c);
        }
    } catch (...) {
    }
    return false;
}

// Keeps apart what SafeClassParent merges: nullopt for a failed read, 0 for no parent or no known
// layout. The parent's own descriptor isn't probed here.
std::optional<std::uintptr_t> TForeignClassLayouts::ClassParentByVersion(std::uintptr_t c,
                                                                          std::uint32_t generation) const noexcept {
    const TClassLayout* layout = memory_.SlotSize() == 4 ? ClassLayoutOf(Detect(c, generation)) : nullptr;
    if (!layout) return std::uintptr_t(0);
    const auto slot = ReadDword(memory_.Offset(c, -std::intptr_t(layout->Parent)));
    if (!slot) return std::nullopt;
    if (*slot == 0) return std::uintptr_t(0);
    const auto parent = ReadDword(*slot);
    if (!parent) return std::nullopt;
    return std::uintptr_t(*parent);
}

std::optional<std::uintptr_t> TForeignClassLayouts::ClassNamePtrByVersion(std::uintptr_t c,
                                                                           std::uint32_t generation) const noexcept {
    const TClassLayout* layout = memory_.SlotSize() == 4 ? ClassLayoutOf(Detect(c, generation)) : nullptr;
    if (!layout) return std::uintptr_t(0);
    const auto name = ReadDword(memory_.Offset(c, -std::intptr_t(layout->Name)));
    if (!name) return std::nullopt;
    return std::uintptr_t(*name);
}

// Doesn't check for an identifier as SafeClassName does, so whatever the short string holds is
// decoded.
std::optional<std::u16string> TForeignClassLayouts::ClassNameByVersion(std::uintptr_t c,
                                                                        std::uint32_t generation) const {
    const auto name = ClassNamePtrByVersion(c, generation);
    if (!name) return std::nullopt;
    if (*name == 0) return std::u16string();
    const auto text = ReadShortString(*name);
    if (!text) return std::nullopt;
    return DecodeClassName(*text);
}

// generation goes both ways: 0 asks for detection and receives the result, any other value is used
// as given.
std::optional<std::u16string> TForeignClassLayouts::GetObjectClassName(std::uintptr_t object,
                                                                        std::uint32_t& generation) const {
    const auto c = ObjectClass(object);
    if (!c) return std::nullopt;
    if (generation == 0) generation = GetClassDelphiVersion(*c);
    return ClassNameByVersion(*c, generation);
}

// The generation found for the first class serves the whole chain. nullopt means that a read
// failed before the question was settled; an empty name ends the walk with false.
std::optional<bool> TForeignClassLayouts::ClassInheritsFromName(std::uintptr_t c, std::u16string_view name,
                                                                std::uint32_t generation, bool fold) const {
    generation = Detect(c, generation);
    for (int i = 0; i < kMaxClassChain && c != 0; ++i) {
        const auto own = ClassNameByVersion(c, generation);
        if (!own) return std::nullopt;
        if (own->empty()) return false;
        if (fold ? SameTextIgnoringCase(*own, name) : *own == name) return true;
        const auto parent = ClassParentByVersion(c, generation);
        if (!parent) return std::nullopt;
        c = *parent;
    }
    return false;
}

// Compares the raw bytes in a local buffer, so that nothing is allocated in this noexcept method.
// The length byte is read first, and the characters follow only if it is 18, the length of the
// name sought.
std::optional<bool> TForeignClassLayouts::InheritsFromExternalException(std::uintptr_t c,
                                                                        std::uint32_t generation) const noexcept {
    generation = Detect(c, generation);
    for (int i = 0; i < kMaxClassChain && c != 0; ++i) {
        const auto name = ClassNamePtrByVersion(c, generation);
        if (!name) return std::nullopt;
        if (*name == 0) return false;
        char text[1 + kExternalException.size()];
        if (!memory_.Read(*name, text, 1)) return std::nullopt;
        if (static_cast<unsigned char>(text[0]) == kExternalException.size()) {
            if (!memory_.Read(memory_.Offset(*name, 1), text + 1, kExternalException.size())) return std::nullopt;
            if (std::string_view(text + 1, kExternalException.size()) == kExternalException) return true;
        }
        const auto parent = ClassParentByVersion(c, generation);
        if (!parent) return std::nullopt;
        c = *parent;
    }
    return false;
}

}  // namespace tolvane::errorreport
