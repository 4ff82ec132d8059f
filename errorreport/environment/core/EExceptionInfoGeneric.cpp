// The default reader (unit EExceptionInfoGeneric): accepts every record and
// every object that no other reader accepts, reports it as
// "EExternalException" and writes a text for every processor and system
// exception code.
#include <array>

#include "EExceptionInfo.h"
#include "ETools.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

// One row of the table that maps an exception code to its symbolic name and its message.
struct TCodeText {
    std::uint32_t Code;
    const char16_t* Name;
    const char16_t* Message;  // nil: the access-violation text
};

// The runtime's texts for these conditions.
constexpr const char16_t* kPrivileged = u"Privilegierte Anweisung";
constexpr const char16_t* kRangeCheck = u"Fehler bei Bereichsprüfung";
// Serves two codes, the denormal operand and the underflow; kFloatInvalid likewise serves three.
constexpr const char16_t* kFloatUnderflow = u"Gleitkommaunterlauf";
constexpr const char16_t* kFloatDivide = u"Gleitkommadivision durch Null";
constexpr const char16_t* kFloatInvalid = u"Ungültige Gleitkommaoperation";
constexpr const char16_t* kFloatOverflow = u"Gleitkommaüberlauf";
constexpr const char16_t* kIntDivide = u"Division durch Null";
constexpr const char16_t* kIntOverflow = u"Integerüberlauf";
constexpr const char16_t* kStackOverflow = u"Stack-Überlauf";
constexpr const char16_t* kControlC = u"Strg+C gedrückt";
constexpr const char16_t* kExternal = u"Externe Exception %x";
constexpr const char16_t* kWriting = u"Schreiben";
constexpr const char16_t* kReading = u"Lesen";
// The arguments must come in this order: faulting address, module file name, kWriting or kReading,
// accessed address. kAccess takes the same ones without the file name.
constexpr const char16_t* kAccessInModule = u"Zugriffsverletzung bei Adresse %s in Modul '%s'. %s von Adresse %s";
constexpr const char16_t* kAccess = u"Zugriffsverletzung bei Adresse %s. %s von Adresse %s";

// The size must match the number of rows. Too many rows don't compile; too few leave zeroed rows
// at the end, which FindCode would return for code 0 with a null Name. Only the access violation
// has a null message, because its text is built from the record's parameters.
constexpr std::array<TCodeText, 31> kCodes{{
    {0x40000005, u"STATUS_SEGMENT_NOTIFICATION",
     u"A virtual DOS machine (VDM) is loading, unloading, or moving an MS-DOS or Win16 program segment image."},
    {0x40010005, u"DBG_CONTROL_C", u"Debugger got control C."},
    {0x40010006, u"DBG_PRINTEXCEPTION_C", u"Debugger printered exception."},
    {0x40010007, u"DBG_RIPEVENT", u"Debugger recevice RIP exception."},
    {0x40010008, u"DBG_CONTROL_BREAK", u"Debugger received control break."},
    {0x40010009, u"DBG_COMMAND_EXCEPTION", u"Debugger command exception."},
    {0x80000001, u"EXCEPTION_GUARD_PAGE",
     u"A page of memory that marks the end of a data structure, such as a stack or an array, has been accessed."},
    {0x80000002, u"EXCEPTION_DATATYPE_MISALIGNMENT", u"A datatype misalignment was detected in a load or store instruction."},
    {0x80000003, u"EXCEPTION_BREAKPOINT", u"A breakpoint has been reached."},
    {0x80000004, u"EXCEPTION_SINGLE_STEP", u"A single step or trace operation has just been completed."},
    {0xC0000005, u"EXCEPTION_ACCESS_VIOLATION", nullptr},
    {0xC0000006, u"EXCEPTION_IN_PAGE_ERROR", u"The system is unable to load the memory page."},
    {0xC0000008, u"EXCEPTION_INVALID_HANDLE", u"The thread used a handle to a kernel object that was invalid."},
    {0xC0000017, u"STATUS_NO_MEMORY", u"Out of memory."},
    {0xC000001D, u"EXCEPTION_ILLEGAL_INSTRUCTION", kPrivileged},
    {0xC0000025, u"EXCEPTION_NONCONTINUABLE_EXCEPTION", u"Cannot continue from this exception."},
    {0xC0000026, u"EXCEPTION_INVALID_DISPOSITION",
     u"An exception handler returns an invalid disposition to the exception dispatcher."},
    {0xC000008C, u"EXCEPTION_ARRAY_BOUNDS_EXCEEDED", kRangeCheck},
    {0xC000008D, u"EXCEPTION_FLT_DENORMAL_OPERAND", kFloatUnderflow},
    {0xC000008E, u"EXCEPTION_FLT_DIVIDE_BY_ZERO", kFloatDivide},
    {0xC000008F, u"EXCEPTION_FLT_INEXACT_RESULT", kFloatInvalid},
    {0xC0000090, u"EXCEPTION_FLT_INVALID_OPERATION", kFloatInvalid},
    {0xC0000091, u"EXCEPTION_FLT_OVERFLOW", kFloatOverflow},
    {0xC0000092, u"EXCEPTION_FLT_STACK_CHECK", kFloatInvalid},
    {0xC0000093, u"EXCEPTION_FLT_UNDERFLOW", kFloatUnderflow},
    {0xC0000094, u"EXCEPTION_INT_DIVIDE_BY_ZERO", kIntDivide},
    {0xC0000095, u"EXCEPTION_INT_OVERFLOW", kIntOverflow},
    {0xC0000096, u"EXCEPTION_PRIV_INSTRUCTION", kPrivileged},
    {0xC00000FD, u"EXCEPTION_STACK_OVERFLOW", kStackOverflow},
    {0xC000013A, u"STATUS_CONTROL_C_EXIT", kControlC},
    {0xC0000420, u"EXCEPTION_ASSERTION_FAILURE", u"Assertion violation."},
}};

// Linear search that returns the first match, or null for an unlisted code. The pointer leads into
// the constant table, so it stays valid for the whole run.
const TCodeText* FindCode(std::uint32_t code) noexcept {
    for (const TCodeText& row : kCodes)
        if (row.Code == code) return &row;
    return nullptr;
}

// %p of the process: 8 or 16 upper-case hexadecimal digits.
std::u16string PointerText(const TMemoryReader& memory, std::uintptr_t value) {
    // The width follows the slot size of the memory reader and not that of this build: 0x401000
    // becomes 00401000 with 4-byte slots and 0000000000401000 otherwise.
    return memory.SlotSize() == 4 ? Format(u"%.8x", std::uint32_t(value)) : Format(u"%.16x", std::uint64_t(value));
}

// Fills the reader in one of two ways: from the object and address when there is no exception
// code, or from the record. The type is set before the environment is checked, so a reader without
// an environment still has a type but no message from here.
void ReadDefault(TExceptionReader& reader) {
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    reader.FExceptionType = u"EExternalException";
    if (!env) return;
    const TMemoryReader& memory = env->Memory();
    const TExceptionRecordData& r = reader.FExceptionRecord;
    // With code 0 there is nothing to look up, so the text names the object and its address, and
    // the reader's address stays unchanged.
    if (r.ExceptionCode == 0) {
        reader.FExceptionMessage = Format(u"External exception $%s at address %s",
                                          PointerText(memory, reader.FExceptionObject),
                                          PointerText(memory, reader.FExceptionAddress));
        return;
    }
    // Taken from the record as it is. The language readers pass their address through CallSiteOf,
    // but here the address is already that of the exception itself.
    reader.FExceptionAddress = r.ExceptionAddress;
    const std::uintptr_t address = r.ExceptionAddress;
    const TCodeText* row = FindCode(r.ExceptionCode);
    std::u16string message;
    if (!row) {
        message = Format(kExternal, r.ExceptionCode);
    } else if (row->Message) {
        message = row->Message;
    } else {
        // For an access violation the first parameter tells the kind of access, 0 for a read, and
        // the second is the address accessed. Any nonzero kind is worded as a write.
        const char16_t* access = r.ExceptionInformation[0] != 0 ? kWriting : kReading;
        const std::u16string target = PointerText(memory, r.ExceptionInformation[1]);
        std::u16string module;
        if (env->CommittedModuleFileName(address, module))
            message = Format(kAccessInModule, PointerText(memory, address), ExtractFileName(module), access, target);
        else
            message = Format(kAccess, PointerText(memory, address), access, target);
    }
    // The base of the module turns the address into an offset within it: address 0x00401234 in a
    // module at 0x00400000 is reported as 00401234 (00001234). With base 0 both numbers are the
    // same.
    const std::uintptr_t module = env->ModuleOfAddress(address);
    reader.FExceptionMessage =
        Format(u"%s\r\n\r\nModule: %s\r\nCode: %x (%s)\r\nAddress: %s (%s)", message,
               ExtractFileName(env->ModuleFileName(module)), r.ExceptionCode, ExceptionCodeName(r.ExceptionCode),
               PointerText(memory, address), PointerText(memory, memory.Offset(address, -std::intptr_t(module))));
}

// Calls ReadDefault at once, so the reader is complete when it is returned, and the result is
// never null.
TExceptionReaderPtr CheckRecord(const TExceptionRecordData& record) {
    auto reader = std::make_unique<TExceptionReader>(&TDefaultExceptionInfoReader, record);
    ReadDefault(*reader);
    return reader;
}

// A record takes precedence, and object and address are then ignored. Without one, the reader is
// built from these two alone.
TExceptionReaderPtr CheckObject(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData* record) {
    if (record) return CheckRecord(*record);
    auto reader = std::make_unique<TExceptionReader>(&TDefaultExceptionInfoReader, object, address);
    ReadDefault(*reader);
    return reader;
}

}  // namespace

// The view refers to a string literal, so callers may keep it. Code 0xC0000094 gives
// EXCEPTION_INT_DIVIDE_BY_ZERO, an unlisted code gives "?".
std::u16string_view ExceptionCodeName(std::uint32_t code) noexcept {
    const TCodeText* row = FindCode(code);
    return row ? row->Name : u"?";
}

// The flag is true here and false in the language readers. The last entry is null because this
// reader has no counterpart to the Unicode reader's IsNative.
const TExceptionReaderClassDesc TDefaultExceptionInfoReader{u"TDefaultExceptionInfoReader", true, &CheckRecord,
                                                            &CheckObject, &LanguageIsChildClass, nullptr};

}  // namespace tolvane::errorreport
