/*
 * Turns an operating-system exception record, or a raised object, into a reader holding the
 * exception's facts. Both entries end in SelectReader, which asks the registered reader classes in
 * turn until one hands back a reader and notes a non-default class in the module's entry. The
 * language helpers further down serve such classes: they identify the object's class, check its
 * generation, build the reader and fill it through a callback. The registry and the environment
 * pointer are process-wide state. Selection yields nothing until a class is registered, and the
 * language checks yield nothing until an environment is installed.
 */
#include "EExceptionInfo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "ESysInfoTexts.h"
#include "Exception.h"

namespace tolvane::errorreport {

namespace {

// Not owned: whoever installs the environment keeps it alive while readers may still use it. Null
// means none is installed, so users test the pointer they load.
std::atomic<const TExceptionReaderEnvironment*> gEnvironment{nullptr};
// Appended at start-up and emptied at the stop, both on the start thread.
// It holds no memory of the memory manager and needs no destruction, so it
// still answers the leak report made after every unit has stopped.
class TReaderRegistry {
public:
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    // Needs a non-empty registry. After Clear the old pointer is still in the array, so callers
    // must test empty() first.
    TExceptionReaderClass front() const noexcept { return items_[0]; }
    TExceptionReaderClass operator[](std::size_t i) const noexcept { return items_[i]; }
    // The duplicate search covers only the first count_ items and runs before the capacity test.
    // Registering a known class again is therefore harmless even when all 32 places are taken; a
    // 33rd distinct class throws.
    void Add(TExceptionReaderClass readerClass) {
        if (std::find(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count_), readerClass) !=
            items_.begin() + static_cast<std::ptrdiff_t>(count_))
            return;
        if (count_ == items_.size()) throw std::length_error("too many exception reader classes");
        items_[count_++] = readerClass;
    }
    // Resets the count alone. The old pointers stay in the array, but loops bounded by size() no
    // longer reach them.
    void Clear() noexcept { count_ = 0; }

private:
    std::array<TExceptionReaderClass, 32> items_{};
    std::size_t count_ = 0;
};
// constinit makes the compiler reject any initialisation at run time, so the registry is usable
// before dynamic initialisers of other units run.
constinit TReaderRegistry gRegistry;
TReaderRegistry& Registry() noexcept { return gRegistry; }
bool gReaderMode = false;

// A reader check inside a guard: an exception counts as a refusal.
template <class F>
TExceptionReaderPtr Guarded(F&& check) noexcept {
    // The function is noexcept, so an exception leaving a reader class would end the program.
    // Catching it here lets the selection go on to the next class.
    try {
        return check();
    } catch (...) {
        return nullptr;
    }
}

TExceptionReaderPtr AskRecord(TExceptionReaderClass c, const TExceptionRecordData& record) noexcept {
    return Guarded([&] { return c->CheckAndCreateRecord(record); });
}

TExceptionReaderPtr AskObject(TExceptionReaderClass c, std::uintptr_t object, std::uintptr_t address,
                              const TExceptionRecordData* record) noexcept {
    return Guarded([&] { return c->CheckAndCreateObject(object, address, record); });
}

// The selection shared by both entries: the module's cached class first,
// then the registry, and the cache of a class other than the default.
template <class Ask>
TExceptionReaderPtr SelectReader(std::uintptr_t exceptionAddress, bool byDefaultFlag, Ask&& ask) {
    const auto& registry = Registry();
    // Must precede registry.front() below, which reads the first item without a test.
    if (registry.empty()) return nullptr;
    TReaderModuleEntry entry;
    std::uintptr_t module = 0;
    // Without an environment or a module the entry keeps its defaults: no cached class and Listed
    // false, which also switches off the caching further down.
    if (const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment())
        if ((module = env->ModuleOfAddress(exceptionAddress)) != 0) entry = env->ModuleEntry(module);
    // The cached class is only a first guess. If it refuses, the full search follows and may ask
    // it once more.
    if (entry.ClassReader)
        if (TExceptionReaderPtr reader = ask(static_cast<TExceptionReaderClass>(entry.ClassReader))) {
            if (const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment())
                env->DescribeReader(reader.get(), reader->ExceptionMessage());
            return reader;
        }

    const TExceptionReaderClass first = registry.front();
    // The record entry recognises a leading default reader by its flag, the object entry by its
    // name. If the first class is the default reader the search runs backwards, otherwise in
    // registration order.
    const bool newestFirst = byDefaultFlag ? first->Default : std::u16string_view(first->Name) == u"TDefaultExceptionInfoReader";
    TExceptionReaderPtr reader;
    // With the four classes of EExceptionInfoStart and newestFirst set, the indexes asked are 3,
    // 2, 1, 0, so the default reader at 0 gets its turn last. The first reader returned ends the
    // loop.
    for (std::size_t i = 0; i < registry.size() && !reader; ++i)
        reader = ask(registry[newestFirst ? registry.size() - 1 - i : i]);
    // The default reader is not cached, because it would then be asked first for the module's next
    // exception and could answer ahead of the language readers.
    if (reader && entry.Listed && !reader->ReaderClass()->Default)
        if (const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment())
            env->SetModuleClassReader(module, reader->ReaderClass());
    if (reader)
        if (const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment())
            env->DescribeReader(reader.get(), reader->ExceptionMessage());
    return reader;
}

// Installed as a filter hook. The data must carry a reader class, since it is dereferenced
// untested. A class without IsChildClass, a negative answer and a thrown exception all fall back
// to comparing the recorded type name, which matches the class itself but not its ancestors.
bool ReaderIsChildClass(const TExceptionData& data, std::u16string_view className) {
    const auto readerClass = static_cast<TExceptionReaderClass>(data.ExceptionReaderClass);
    const auto object = reinterpret_cast<std::uintptr_t>(data.ExceptionObject);
    bool child = false;
    try {
        child = readerClass->IsChildClass && readerClass->IsChildClass(object, className);
    } catch (...) {
        child = false;
    }
    return child || SameTextIgnoringCase(data.ExceptionType, className);
}

// A class without a Native operation, or one that throws, counts as not native.
bool ReaderNative(const TExceptionData& data) {
    const auto readerClass = static_cast<TExceptionReaderClass>(data.ExceptionReaderClass);
    try {
        return readerClass->Native && readerClass->Native(reinterpret_cast<std::uintptr_t>(data.ExceptionObject));
    } catch (...) {
        return false;
    }
}

}  // namespace

void SetExceptionReaderEnvironment(const TExceptionReaderEnvironment* environment) noexcept {
    // The release store pairs with the acquire load in ExceptionReaderEnvironment: a thread that
    // sees the pointer also sees the environment as it was fully built.
    gEnvironment.store(environment, std::memory_order_release);
}

const TExceptionReaderEnvironment* ExceptionReaderEnvironment() noexcept {
    return gEnvironment.load(std::memory_order_acquire);
}

void RegisterExceptionReader(TExceptionReaderClass readerClass) { Registry().Add(readerClass); }

void ClearExceptionReaders() noexcept { Registry().Clear(); }

// The order of registration is the order of preference reversed. The default reader must come
// first, because SelectReader looks at the first class to decide whether to search from the end.
void EExceptionInfoStart() {
    RegisterExceptionReader(&TDefaultExceptionInfoReader);
    RegisterExceptionReader(&TExceptionInfoDelphi2);
    RegisterExceptionReader(&TExceptionInfoDelphiANSI);
    RegisterExceptionReader(&TExceptionInfoDelphiUnicode);
    ReaderIsChildClassHook = &ReaderIsChildClass;
    ReaderNativeHook = &ReaderNative;
}

// The hooks go before the registry is emptied. The environment pointer is left alone and has to be
// reset separately.
void EExceptionInfoStop() noexcept {
    ReaderIsChildClassHook = nullptr;
    ReaderNativeHook = nullptr;
    ClearExceptionReaders();
}

// Looks up the module by the record's own ExceptionAddress, not by the raise address among its
// parameters.
TExceptionReaderPtr ExceptionReaderFromRecord(const TExceptionRecordData& record) {
    return SelectReader(record.ExceptionAddress, true,
                        [&](TExceptionReaderClass c) { return AskRecord(c, record); });
}

TExceptionReaderPtr ExceptionReaderFromObject(std::uintptr_t object, std::uintptr_t address,
                                              const TExceptionRecordData* record) {
    return SelectReader(address, false, [&](TExceptionReaderClass c) { return AskObject(c, object, address, record); });
}

void ExceptionDataFromObject(std::uintptr_t address, std::uintptr_t object, TExceptionData& data) {
    // Clears everything first, so no field of an earlier exception survives. If the object's facts
    // cannot be read, type and message stay empty while object, address and the native flag are
    // still set.
    data = TExceptionData{};
    TNativeExceptionFacts facts;
    if (const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment())
        if (env->ReadNativeException(object, 0, facts)) {
            data.ExceptionType = facts.ClassName;
            data.ExceptionMessage = facts.Message;
        }
    data.ExceptionObject = reinterpret_cast<const void*>(object);
    data.ExceptionAddress = address;
    data.ExceptionNative = true;
}

// Both ends are included, which makes eight codes.
bool IsDelphiExceptionCode(std::uint32_t code) noexcept { return code >= 0x0EEDFADE && code <= 0x0EEDFAE5; }

void SetExceptionReaderMode(std::int32_t value) {
    if (value != 0 && value != 1) AssertionFailure(u"EExceptionInfo", __LINE__);
    gReaderMode = value == 0;
}

bool ExceptionReaderMode() noexcept { return gReaderMode; }

TImageSectionKind ImageSectionKind(const TMemoryReader& memory, std::uintptr_t module, std::uintptr_t address,
                                   std::size_t size) noexcept {
    // Section flags: executable, readable, writable.
    constexpr std::uint32_t kExecute = 0x20000000, kRead = 0x40000000, kWrite = 0x80000000;
    constexpr std::uint32_t kMaxHeaderOffset = 0x10000;
    constexpr std::uint16_t kMaxSections = 96;
    // An address below the module would wrap in the subtraction that follows and look like a huge
    // offset.
    if (module == 0 || address < module || size == 0) return TImageSectionKind::None;
    const std::uint64_t rva = std::uint64_t(address - module);
    std::uint16_t dosMagic = 0;
    std::uint32_t ntOffset = 0, signature = 0;
    if (!memory.Read(module, &dosMagic, 2) || dosMagic != 0x5A4D || !memory.Read(memory.Offset(module, 0x3C), &ntOffset, 4) ||
        ntOffset >= kMaxHeaderOffset)
        return TImageSectionKind::None;
    const std::uintptr_t nt = memory.Offset(module, std::intptr_t(ntOffset));
    std::uint16_t sections = 0, optionalSize = 0, magic = 0;
    // The magic must fit the pointer width of the memory being read, so an image of the other
    // width gives None.
    if (!memory.Read(nt, &signature, 4) || signature != 0x00004550 || !memory.Read(memory.Offset(nt, 6), &sections, 2) ||
        !memory.Read(memory.Offset(nt, 20), &optionalSize, 2) || !memory.Read(memory.Offset(nt, 24), &magic, 2) ||
        magic != (memory.Is64() ? 0x20B : 0x10B) || sections > kMaxSections)
        return TImageSectionKind::None;
    // The section table follows the optional header, whose size varies: with optionalSize 0xF0 it
    // starts at nt + 0x108.
    const std::uintptr_t table = memory.Offset(nt, 24 + std::intptr_t(optionalSize));
    for (std::uint16_t i = 0; i < sections; ++i) {
        // Virtual size, virtual address, raw size (32 bits each), then the flags at 36.
        std::uint32_t header[3] = {};
        std::uint32_t flags = 0;
        const std::uintptr_t at = memory.Offset(table, std::intptr_t(i) * 40);
        if (!memory.Read(memory.Offset(at, 8), header, sizeof header) || !memory.Read(memory.Offset(at, 36), &flags, 4))
            return TImageSectionKind::None;
        const std::uint64_t start = header[1];
        // A section with a virtual size of zero is measured by its raw size instead.
        const std::uint64_t extent = header[0] != 0 ? header[0] : header[2];
        // Testing rva < start first keeps the unsigned subtraction from wrapping. With start
        // 0x1000 and extent 0x500, an rva of 0x1400 lies 0x400 inside and is accepted; 0x1500 is
        // not.
        if (rva < start || rva - start >= extent) continue;
        // Compares with what is left of the section, so no sum can overflow. In the same example
        // 0x100 bytes are left: a size of 0x100 fits, 0x101 gives None.
        if (size > extent - (rva - start)) return TImageSectionKind::None;
        // Code the module can write is no better than its data.
        if ((flags & kWrite) != 0) return TImageSectionKind::WritableData;
        if ((flags & kExecute) != 0) return TImageSectionKind::Code;
        return (flags & kRead) != 0 ? TImageSectionKind::ReadOnlyData : TImageSectionKind::None;
    }
    // Reached for an offset outside each section, such as the image's headers or a gap between
    // sections.
    return TImageSectionKind::None;
}

std::uintptr_t CallSiteOf(std::uintptr_t raiseAddress) noexcept {
    // Without this test, 0 - 5 would wrap to an address at the top of the range.
    if (raiseAddress == 0) return 0;
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    return env ? env->Memory().Offset(raiseAddress, -5) : raiseAddress - 5;
}

namespace {

// Characters of CharT up to a zero, read in pieces without faulting.
template <class CharT>
std::basic_string<CharT> ReadZeroTerminated(const TMemoryReader& memory, std::uintptr_t address) {
    std::basic_string<CharT> text;
    if (address == 0) return text;
    constexpr std::size_t kMax = 65536;
    std::uint8_t piece[128];
    while (text.size() < kMax) {
        // The next address is derived from the characters kept so far, so each piece continues
        // right after the last.
        const std::size_t got =
            memory.ReadUpTo(memory.Offset(address, std::intptr_t(text.size() * sizeof(CharT))), piece);
        // Takes whole characters only. If 5 bytes arrive for a 16-bit text, two characters are
        // kept and the odd byte is dropped.
        for (std::size_t i = 0; i + sizeof(CharT) <= got; i += sizeof(CharT)) {
            CharT ch;
            std::memcpy(&ch, piece + i, sizeof ch);
            if (ch == 0 || text.size() >= kMax) return text;
            text.push_back(ch);
        }
        // A short piece means the readable memory ended. The text collected so far is returned
        // even though no terminator was seen.
        if (got < sizeof piece) break;
    }
    return text;
}

}  // namespace

std::u16string ReadWideText(const TMemoryReader& memory, std::uintptr_t address) {
    return ReadZeroTerminated<char16_t>(memory, address);
}

std::string ReadAnsiText(const TMemoryReader& memory, std::uintptr_t address) {
    return ReadZeroTerminated<char>(memory, address);
}

// Expects the message pointer in the object's second slot and the help context in the third:
// offsets 4 and 8 with 4-byte slots, 8 and 16 with 8-byte slots. The two reads are independent,
// and one that fails leaves its field unchanged.
void ReadAnsiMessage(TExceptionReader& reader) {
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    if (!reader.FExceptionObject || !env) return;
    const TMemoryReader& memory = env->Memory();
    const std::uintptr_t o = reader.FExceptionObject;
    const int slot = memory.SlotSize();
    std::uintptr_t message = 0;
    std::int32_t helpContext = 0;
    if (memory.ReadSlot(memory.Offset(o, slot), message))
        reader.FExceptionMessage = env->AnsiToText(ReadAnsiText(memory, message));
    if (memory.Read(memory.Offset(o, 2 * slot), &helpContext, 4)) reader.FExceptionHelpContext = helpContext;
}

// Parameter 1 of the record is the object and parameter 0 the raise address. The record goes along
// so that the reader made from it keeps a copy.
TExceptionReaderPtr LanguageCheckRecord(TExceptionReaderClass readerClass, const TExceptionRecordData& record) {
    return readerClass->CheckAndCreateObject(record.ExceptionInformation[1], record.ExceptionInformation[0], &record);
}

TExceptionReaderPtr LanguageCheckObject(TExceptionReaderClass readerClass, std::uintptr_t object,
                                        std::uintptr_t address, const TExceptionRecordData* record,
                                        std::uint32_t lowest, std::uint32_t highest,
                                        void (*read)(TExceptionReader& reader)) {
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    if (!env) return nullptr;
    const TForeignClassLayouts layouts(env->Memory(), env);
    const auto c = layouts.ObjectClass(object);
    if (!c || *c == 0) return nullptr;
    const std::uint32_t generation = layouts.GetClassDelphiVersion(*c);
    // The range is inclusive at both ends. Refusing here leaves the object to the other reader
    // classes in the selection.
    if (generation < lowest || generation > highest) return nullptr;

    const std::uintptr_t module = env->ModuleOfAddress(address);
    const TReaderModuleEntry entry = module ? env->ModuleEntry(module) : TReaderModuleEntry{};
    // If the module's entry already names this generation, the object check below is skipped.
    bool valid = entry.Listed && entry.DelphiVersion == std::int32_t(generation);
    if (!valid) {
        valid = layouts.IsValidObject(object);
        // Stores the generation so that later objects raised from this module take the short way
        // above. For example, an entry holding 0 and an object of generation 12 lead to one full
        // check, after which the entry holds 12.
        if (valid && entry.Listed) env->SetModuleDelphiVersion(module, std::int32_t(generation));
    }
    if (!valid) return nullptr;
    // Objects of EExternalException and its descendants go to the default reader.
    const auto external = layouts.InheritsFromExternalException(*c, generation);
    // An empty result means the ancestry could not be established, and that is refused just like a
    // positive answer.
    if (!external || *external) return nullptr;

    TExceptionReaderPtr reader = MakeLanguageReader(readerClass, object, address, record);
    // Runs after the reader is built because the callback finds the object through
    // FExceptionObject. If it throws, the unique_ptr releases the reader.
    read(*reader);
    return reader;
}

TExceptionReaderPtr MakeLanguageReader(TExceptionReaderClass readerClass, std::uintptr_t object,
                                       std::uintptr_t address, const TExceptionRecordData* record) {
    if (!record) return std::make_unique<TExceptionReader>(readerClass, object, address);
    // This constructor copies the record but leaves address and object zero, so both are taken
    // from the parameters below. The object and address arguments are ignored in this case.
    auto reader = std::make_unique<TExceptionReader>(readerClass, *record);
    reader->FExceptionAddress = record->ExceptionInformation[0];
    reader->FExceptionObject = record->ExceptionInformation[1];
    return reader;
}

bool LanguageIsChildClass(std::uintptr_t object, std::u16string_view parentClassName) {
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    if (!env || object == 0) return false;
    TNativeExceptionFacts facts;
    // Objects of the program's own runtime are answered by the environment. Only for others is the
    // class read from memory by its layout, after IsValidClass has accepted it.
    if (env->ReadNativeException(object, 0, facts)) return env->NativeInheritsFrom(object, parentClassName);
    const TForeignClassLayouts layouts(env->Memory(), env);
    const auto c = layouts.ObjectClass(object);
    if (!c || *c == 0 || !layouts.IsValidClass(*c)) return false;
    // An ancestry that cannot be read counts as no match.
    return layouts.ClassInheritsFromName(*c, parentClassName, 0, true).value_or(false);
}

}  // namespace tolvane::errorreport
