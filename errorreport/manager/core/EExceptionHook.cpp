/*
 * Answers the questions of the exception hooks with functions that keep no state between calls.
 * Exception codes are classified by a range, a mask or a table; FilterAddress picks the address
 * with which ModuleFilterAccepts is to be asked. The two parsers, for an image's symbol table and
 * for the module's data block, both walk their bytes through TBlockReader and give up when it
 * answers false. For guard frames, ForeignCodeOfChain finds a stack address that IsCallbackGuard
 * then compares with a record's own address.
 */
#include "EExceptionHook.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ECallStack.h"

namespace tolvane::errorreport {

namespace {

constexpr std::array<std::uint32_t, 12> kUnexpectedCodes{
    0x80000001,  // guard page
    0x80000002,  // datatype misalignment
    0x80000029,  // unwind consolidate
    0xC0000005,  // access violation
    0xC0000006,  // in-page error
    0xC0000008,  // invalid handle
    0xC000001D,  // illegal instruction
    0xC0000025,  // non-continuable exception
    0xC0000026,  // invalid disposition
    0xC000008C,  // array bounds exceeded
    0xC0000096,  // privileged instruction
    0xC00000FD,  // stack overflow
};

struct TRunErrorKind {
    int Code;
    int Kind;
};
// The run-time error codes of the runtime and the error kinds behind them.
constexpr std::array<TRunErrorKind, 3> kPanicKinds{{{203, 1}, {204, 2}, {202, 14}}};

// A little-endian reader that never reads past its block.
class TBlockReader {
public:
    explicit TBlockReader(std::span<const std::uint8_t> block) noexcept : block_(block) {}
    // Compares with what is left instead of adding to pos_, since a 64-bit count taken from a file
    // could wrap the sum. A refused skip leaves the position where it was.
    bool Skip(std::uint64_t count) noexcept {
        if (count > block_.size() - pos_) return false;
        pos_ += static_cast<std::size_t>(count);
        return true;
    }
    // Builds the number from the last byte down, so the result does not depend on the host's byte
    // order: 50 45 00 00 gives 0x00004550. On a short block neither value nor the position
    // changes, so callers keep their initial value.
    template <class T>
    bool Read(T& value) noexcept {
        if (sizeof(T) > block_.size() - pos_) return false;
        std::uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, block_.data() + pos_, sizeof(T));
        std::uint64_t v = 0;
        for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | bytes[i];
        value = static_cast<T>(v);
        pos_ += sizeof(T);
        return true;
    }

private:
    std::span<const std::uint8_t> block_;
    // Never exceeds block_.size(), which keeps the subtractions in Skip and Read from wrapping.
    std::size_t pos_ = 0;
};

}  // namespace

bool IsFloatingPointCode(std::uint32_t code) noexcept { return code >= 0xC000008D && code <= 0xC0000093; }

bool IsUnexpectedCode(std::uint32_t code) noexcept {
    return std::find(kUnexpectedCodes.begin(), kUnexpectedCodes.end(), code) != kUnexpectedCodes.end();
}

bool IsLanguageExceptionCode(std::uint32_t code) noexcept {
    return code >= kLanguageException && code <= kLanguageExceptionLast;
}

// The mask keeps the low three bytes and bit 29 and drops the other top bits, so 0x21474343 and
// 0x22474343 both reduce to 0x20474343.
bool IsUnwinderCode(std::uint32_t code) noexcept {
    // "GCC" with a kind in the top byte: 0x20 throw, 0x21 unwind, 0x22 forced unwind.
    return (code & 0x20FFFFFFu) == 0x20474343u;
}

bool IsCppThrowRoutineName(std::string_view name) noexcept {
    constexpr std::array<std::string_view, 4> kRoutines{
        "__cxa_throw", "__cxa_rethrow", "__wrap___cxa_throw",
        "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE"};
    return name.starts_with("_Unwind_") || std::find(kRoutines.begin(), kRoutines.end(), name) != kRoutines.end();
}

std::vector<std::uint32_t> CppThrowRoutineStarts(std::span<const std::uint8_t> file) {
    constexpr std::uint16_t kMachineI386 = 0x14C;
    constexpr std::size_t kSymbolSize = 18;
    constexpr std::size_t kSectionSize = 40;
    std::vector<std::uint32_t> starts;
    TBlockReader dos(file);
    std::uint32_t header = 0;
    // The four bytes at 0x3C hold the file offset of the PE header.
    if (!dos.Skip(0x3C) || !dos.Read(header)) return starts;
    TBlockReader pe(file);
    std::uint32_t signature = 0, symbolTable = 0, symbolCount = 0;
    std::uint16_t machine = 0, sectionCount = 0, optionalSize = 0;
    if (!pe.Skip(header) || !pe.Read(signature) || signature != 0x00004550 || !pe.Read(machine) ||
        !pe.Read(sectionCount) || !pe.Skip(4) || !pe.Read(symbolTable) || !pe.Read(symbolCount) ||
        !pe.Read(optionalSize))
        return starts;
    // Each section's address: a symbol's value counts from its section's.
    std::vector<std::uint32_t> sectionAddresses;
    TBlockReader sections(file);
    // 24 is the 4-byte signature plus the 20-byte COFF header; the section headers follow the
    // optional header. The sum is made in 64 bits so that a huge header offset cannot wrap to a
    // small one.
    if (!sections.Skip(std::uint64_t(header) + 24 + optionalSize)) return starts;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        std::uint32_t address = 0;
        // The 12 bytes are the section's name (8) and virtual size (4); after the 4-byte address,
        // 24 more complete the 40-byte header.
        if (!sections.Skip(12) || !sections.Read(address) || !sections.Skip(kSectionSize - 16)) return starts;
        sectionAddresses.push_back(address);
    }
    // This one check covers the whole table, so the subspan calls below need none of their own.
    const std::uint64_t tableEnd = std::uint64_t(symbolTable) + std::uint64_t(symbolCount) * kSymbolSize;
    if (symbolTable == 0 || tableEnd > file.size()) return starts;
    // The string table follows the symbols: its size (itself included), then the names.
    const std::span<const std::uint8_t> strings = file.subspan(static_cast<std::size_t>(tableEnd));
    TBlockReader stringSize(strings);
    std::uint32_t stringsLength = 0;
    // A file that ends right after its symbols has no string table; long names then come out empty
    // and match nothing.
    if (!stringSize.Read(stringsLength)) stringsLength = 0;
    // The view starts at the size field, not after it, because name offsets count from there: the
    // first name has offset 4.
    const std::span<const std::uint8_t> names = strings.first(std::min<std::size_t>(stringsLength, strings.size()));
    for (std::uint32_t i = 0; i < symbolCount; ++i) {
        const std::span<const std::uint8_t> symbol = file.subspan(symbolTable + std::size_t(i) * kSymbolSize, kSymbolSize);
        TBlockReader r(symbol);
        std::uint32_t zeros = 0, nameOffset = 0, value = 0;
        std::uint16_t section = 0;
        std::uint8_t auxiliaries = 0;
        // The results need no check: 4 + 4 + 4 + 2 + 3 + 1 bytes are exactly the 18 of one symbol.
        // Four zero bytes at the start mean that the next four are an offset into the string
        // table.
        r.Read(zeros);
        r.Read(nameOffset);
        r.Read(value);
        r.Read(section);
        r.Skip(3);
        r.Read(auxiliaries);
        // A name of up to 8 characters stands in the symbol, a longer one in the string table.
        const std::span<const std::uint8_t> text =
            zeros != 0 ? symbol.first(8) : nameOffset < names.size() ? names.subspan(nameOffset) : symbol.first(0);
        std::string_view name(reinterpret_cast<const char*>(text.data()), text.size());
        // A name that fills all 8 bytes has no terminator; find then gives npos and substr keeps
        // the whole text.
        name = name.substr(0, name.find('\0'));
        // A 32-bit image's C names carry one more leading underscore.
        if (machine == kMachineI386 && name.starts_with('_')) name.remove_prefix(1);
        // Section numbers count from 1; 0 and the negative ones name no section.
        const auto number = static_cast<std::int16_t>(section);
        if (number >= 1 && number <= static_cast<std::int32_t>(sectionAddresses.size()) && IsCppThrowRoutineName(name))
            starts.push_back(sectionAddresses[static_cast<std::size_t>(number - 1)] + value);
        // Auxiliary records have the size of a symbol but another layout, so they must be stepped
        // over and not read as names.
        i += auxiliaries;
    }
    std::sort(starts.begin(), starts.end());
    return starts;
}

std::uint32_t UnhandledExitCode(const std::uint32_t* recordCode) noexcept {
    return recordCode ? *recordCode : kUnknownExitCode;
}

int RuntimeErrorKind(int runErrorCode) noexcept {
    for (const TRunErrorKind& k : kPanicKinds)
        if (k.Code == runErrorCode) return k.Kind;
    return 0;
}

bool RunErrorStartsPanic(int runErrorCode) noexcept {
    const int kind = RuntimeErrorKind(runErrorCode);
    // Names the kinds instead of testing for nonzero, so a kind added to kPanicKinds does not
    // start panic mode until it is listed here too.
    return kind == 1 || kind == 2 || kind == 14;
}

bool ModuleFilterAccepts(const TModuleFilter& filter, const TModuleFilterQuery& query) noexcept {
    // The order matters: a debugger notice is refused even without an address, and an exception
    // without an address passes whatever the filter says.
    if (query.DebuggerNotice) return false;
    if (!query.HasAddress) return true;
    // Decides alone when set; CaptureOnlyModule is then not looked at.
    if (filter.ByModuleType)
        return query.ModuleType == TAddressModuleType::Program || query.ModuleType == TAddressModuleType::Package;
    if (filter.CaptureOnlyModule) return query.Address >= filter.ModuleBase && query.Address < filter.CodeEnd;
    return true;
}

std::uintptr_t FilterAddress(std::uint32_t code, std::uintptr_t exceptionAddress, std::uint32_t parameterCount,
                             std::uintptr_t firstParameter) noexcept {
    // Without a parameter there is no raise address to take, so even a language exception falls
    // back to the record's address.
    if (IsLanguageExceptionCode(code) && parameterCount >= 1) return firstParameter;
    return exceptionAddress;
}

std::optional<std::uint32_t> RoutineOffsetByID(std::span<const std::uint8_t> block, std::uint8_t id) noexcept {
    TBlockReader r(block);
    std::uint32_t magic = 0;
    std::uint16_t version = 0;
    if (!r.Read(magic) || !r.Read(version)) return std::nullopt;
    if (magic != 0x700FAB10 && magic != 0x100FAB10 && magic != 0x000FAB10) return std::nullopt;
    std::uint32_t stored = version;
    // Versions 600 to 602 count as 6000 to 6002 (602 gives 6000 + 602 - 600), so they take the
    // layout before 7000.
    if (version >= 600 && version <= 602) stored = 6000 + version - 600;
    const bool v7 = stored >= 7000;
    if (v7 && !r.Skip(32)) return std::nullopt;
    if (!r.Skip(8)) return std::nullopt;
    if (!r.Skip(v7 ? 16 : 1)) return std::nullopt;
    if (!r.Skip(1)) return std::nullopt;
    if (v7) {
        // The distance counts from the end of its own field, where the reader stands after the
        // Read.
        std::uint64_t distance = 0;
        if (!r.Read(distance) || !r.Skip(distance)) return std::nullopt;
    }
    std::uint32_t tableSize = 0;
    if (!r.Read(tableSize)) return std::nullopt;
    // An entry is 9 bytes: the id, the offset and an extra value. As used grows only while 9 bytes
    // remain, the unsigned subtraction cannot wrap; a table of 20 bytes gives two entries and its
    // last 2 bytes are ignored.
    for (std::uint32_t used = 0; tableSize - used >= 9; used += 9) {
        std::uint8_t routine = 0;
        std::uint32_t offset = 0, extra = 0;
        if (!r.Read(routine) || !r.Read(offset) || !r.Read(extra)) return std::nullopt;
        if (routine == id) return offset;
    }
    return std::nullopt;
}

std::uintptr_t CutHandlerFrames(TEmberBaseStackList& list, std::uintptr_t caller, std::u16string_view procName,
                                std::uintptr_t stackPoint) {
    // The runtime's raise routines as the original names them, then our
    // throw wrapper, then the hook's worker.
    stackPoint = list.FilterOutByName(u"System", u"", u"_RaiseExcept", cdUp, stackPoint, false);
    stackPoint = list.FilterOutByName(u"System", u"", u"_RaiseAtExcept", cdUp, stackPoint, false);
    stackPoint = list.FilterOutByName(u"", u"", u"__wrap___cxa_throw", cdUp, stackPoint, false);
    stackPoint = list.FilterOutByName(u"EExceptionHook", u"", procName, cdUp, stackPoint, false);
    // Each step starts from the stack point the one before it answered, so the cut by caller comes
    // last, on a list already rid of the named frames.
    return list.FilterOutByCaller(caller, cdUp, stackPoint);
}

bool IsCallbackGuard(std::span<const TGuardFrame> chain, std::size_t index, std::uintptr_t foreignCode) noexcept {
    if (index + 1 >= chain.size()) return false;  // the thread's start, or no record at all
    const TGuardFrame& guard = chain[index];
    // The stack grows downwards, so a lower address is further in. With foreign code at 0x1000, a
    // system guard at 0x2000 encloses it and counts, while one at 0x0800 does not.
    return guard.SystemHandler && foreignCode != 0 && foreignCode < guard.Address;
}

std::uintptr_t ForeignCodeOfChain(std::span<const TGuardFrame> chain, bool faultInForeignCode,
                                  std::uintptr_t faultStack) noexcept {
    if (faultInForeignCode) return faultStack;
    // Relies on the chain being ordered from the innermost record on: the first match is the
    // answer.
    for (const TGuardFrame& frame : chain)
        if (!frame.SystemHandler) return frame.Address;
    return 0;
}

}  // namespace tolvane::errorreport
