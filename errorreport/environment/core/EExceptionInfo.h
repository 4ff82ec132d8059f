// Exception-object readers (unit EExceptionInfo): turn an operating-system
// exception record, or an exception object with the address where it was
// raised, into class name, message, address, help context and mark. A reader
// class knows one kind of exception; the registry holds the classes in unit
// order and the selection asks the module's cached class first, then the
// others newest first with the default reader last. The exception manager
// keeps the reader it gets; the filters ask the reader's class whether an
// object descends from a class (ReaderIsChildClassHook). The readers see
// the process through TExceptionReaderEnvironment: the Win32 binding gives
// the own process, tests give byte fixtures in either pointer width.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EClassesFilters.h"
#include "EExceptionInfoLayouts.h"

namespace tolvane::errorreport {

// An operating-system exception record in the process's pointer width.
struct TExceptionRecordData {
    std::uint32_t ExceptionCode = 0;
    std::uint32_t ExceptionFlags = 0;
    std::uintptr_t ExceptionRecord = 0;
    std::uintptr_t ExceptionAddress = 0;
    std::uint32_t NumberParameters = 0;
    std::uintptr_t ExceptionInformation[15] = {};
};

// What a module entry of the module list keeps for the readers: a copy read
// under the list's lock (another thread may delete the entry); Listed False
// when there is no list or no entry.
struct TReaderModuleEntry {
    bool Listed = false;
    std::int32_t DelphiVersion = 0;
    const void* ClassReader = nullptr;
};

// An exception object of this program's own C++ runtime: the root class
// (Root set) or another std::exception.
struct TNativeExceptionFacts {
    bool Root = false;
    std::u16string ClassName;
    std::u16string Message;
    std::int32_t HelpContext = 0;
    std::uintptr_t Mark = 0;
};

// Where bytes lie in a module's image: in one section that is code, data
// the module cannot write, or writable data; None when they lie in no
// module or across the end of a section.
enum class TImageSectionKind { None, Code, ReadOnlyData, WritableData };
struct TImagePlace {
    std::uintptr_t Module = 0;
    TImageSectionKind Kind = TImageSectionKind::None;
};

// The section of the image at Module that holds Size bytes at Address
// whole, read from the image's own headers through Memory; None when the
// headers cannot be read or are no PE image's.
TImageSectionKind ImageSectionKind(const TMemoryReader& memory, std::uintptr_t module, std::uintptr_t address,
                                   std::size_t size) noexcept;

class TExceptionReaderEnvironment : public TModuleGenerations {
public:
    virtual const TMemoryReader& Memory() const noexcept = 0;
    // The module that holds Address, 0 for none.
    virtual std::uintptr_t ModuleOfAddress(std::uintptr_t address) const noexcept = 0;
    // Whether Address lies in the image of a loaded module, one loaded
    // since the module list was made included.
    virtual bool IsModuleImage(std::uintptr_t address) const noexcept { return ModuleOfAddress(address) != 0; }
    // The module whose image holds Size bytes at Address and the kind of
    // section they lie in (by the image's headers).
    virtual TImagePlace ImagePlace(std::uintptr_t address, std::size_t size) const noexcept {
        const std::uintptr_t module = ModuleOfAddress(address);
        return module == 0 ? TImagePlace{} : TImagePlace{module, ImageSectionKind(Memory(), module, address, size)};
    }
    // The module list's entry of Module; empty when there is no list or no
    // entry.
    virtual TReaderModuleEntry ModuleEntry(std::uintptr_t module) const noexcept = 0;
    // Store into the entry of Module, when it still has one.
    virtual void SetModuleDelphiVersion(std::uintptr_t module, std::int32_t generation) const noexcept = 0;
    virtual void SetModuleClassReader(std::uintptr_t module, const void* readerClass) const noexcept = 0;
    // The file name of Module, the executable's for 0.
    virtual std::u16string ModuleFileName(std::uintptr_t module) const = 0;
    // The file name of the module whose committed region holds Address;
    // False when the region is not committed or the name unknown.
    virtual bool CommittedModuleFileName(std::uintptr_t address, std::u16string& name) const = 0;
    // 8-bit text of the system ANSI code page.
    virtual std::u16string AnsiToText(std::string_view bytes) const = 0;
    // Facts of an object of the own runtime (TypeInfo: the type the throw
    // recorded, 0 when unknown); False for anything else.
    virtual bool ReadNativeException(std::uintptr_t object, std::uintptr_t typeInfo,
                                     TNativeExceptionFacts& facts) const = 0;
    // Whether such an object's class, or an ancestor, has that name
    // (ignoring case).
    virtual bool NativeInheritsFrom(std::uintptr_t object, std::u16string_view className) const = 0;
    // Describes a reader handed out in the memory-leak tracker with its
    // message (as a short ANSI string); nothing by default.
    virtual void DescribeReader(const void* reader, std::u16string_view message) const {
        (void)reader;
        (void)message;
    }

    bool GenerationOf(std::uintptr_t address, std::int32_t& generation) const noexcept override {
        const std::uintptr_t module = ModuleOfAddress(address);
        if (module == 0) return false;
        const TReaderModuleEntry entry = ModuleEntry(module);
        generation = entry.DelphiVersion;
        return entry.Listed;
    }
    void SetGenerationOf(std::uintptr_t address, std::int32_t generation) const noexcept override {
        if (const std::uintptr_t module = ModuleOfAddress(address)) SetModuleDelphiVersion(module, generation);
    }
};

// The environment the readers read through; installed at start, nil after
// the stop.
void SetExceptionReaderEnvironment(const TExceptionReaderEnvironment* environment) noexcept;
const TExceptionReaderEnvironment* ExceptionReaderEnvironment() noexcept;

class TExceptionReader;
struct TExceptionReaderClassDesc;
using TExceptionReaderClass = const TExceptionReaderClassDesc*;
using TExceptionReaderPtr = std::unique_ptr<TExceptionReader>;

// A reader class: its name and its class operations.
struct TExceptionReaderClassDesc {
    const char16_t* Name;
    bool Default;
    // Nil when the class does not read the record / the object.
    TExceptionReaderPtr (*CheckAndCreateRecord)(const TExceptionRecordData& record);
    TExceptionReaderPtr (*CheckAndCreateObject)(std::uintptr_t object, std::uintptr_t address,
                                                const TExceptionRecordData* record);
    bool (*IsChildClass)(std::uintptr_t object, std::u16string_view parentClassName);
    bool (*Native)(std::uintptr_t object);
};

class TExceptionReader {
public:
    virtual ~TExceptionReader() = default;

    TExceptionReaderClass ReaderClass() const noexcept { return FClass; }
    const TExceptionRecordData& ExceptionRecord() const noexcept { return FExceptionRecord; }
    std::uintptr_t ExceptionAddress() const noexcept { return FExceptionAddress; }
    std::uintptr_t ExceptionObject() const noexcept { return FExceptionObject; }
    const std::u16string& ExceptionType() const noexcept { return FExceptionType; }
    const std::u16string& ExceptionMessage() const noexcept { return FExceptionMessage; }
    std::uintptr_t ExceptionMark() const noexcept { return FExceptionMark; }
    std::int32_t ExceptionHelpContext() const noexcept { return FExceptionHelpContext; }
    std::uint8_t DelphiVersion() const noexcept { return FVersion; }

    // A new reader of the same class with the same facts.
    TExceptionReaderPtr Clone() const { return std::make_unique<TExceptionReader>(*this); }

    // Made from an object raised at an address, or from a record; the
    // reader's class then reads the facts.
    TExceptionReader(TExceptionReaderClass readerClass, std::uintptr_t object, std::uintptr_t address) noexcept
        : FClass(readerClass), FExceptionObject(object), FExceptionAddress(address) {}
    TExceptionReader(TExceptionReaderClass readerClass, const TExceptionRecordData& record) noexcept
        : FClass(readerClass), FExceptionRecord(record) {}
    TExceptionReader(const TExceptionReader&) = default;
    TExceptionReader& operator=(const TExceptionReader&) = default;

    TExceptionReaderClass FClass;
    TExceptionRecordData FExceptionRecord{};
    std::uintptr_t FExceptionObject = 0;
    std::uintptr_t FExceptionAddress = 0;
    std::u16string FExceptionType;
    std::u16string FExceptionMessage;
    std::uintptr_t FExceptionMark = 0;
    std::int32_t FExceptionHelpContext = 0;
    std::uint8_t FVersion = 0;
};

// The registry, in unit order; a class registered again keeps its place.
void RegisterExceptionReader(TExceptionReaderClass readerClass);
void ClearExceptionReaders() noexcept;
// The four reader classes of this library in unit order (default,
// generation 2, generations 3 to 11, 12 and later) registered, and the
// filters' hooks installed; the stop step empties the registry again.
void EExceptionInfoStart();
void EExceptionInfoStop() noexcept;

// A reader for a record or for an object raised at an address; nil when
// nothing is registered. The caller owns the reader. Record, when given, is
// the object's language record (raise address, object, type), which the
// readers then read as well.
TExceptionReaderPtr ExceptionReaderFromRecord(const TExceptionRecordData& record);
TExceptionReaderPtr ExceptionReaderFromObject(std::uintptr_t object, std::uintptr_t address,
                                              const TExceptionRecordData* record = nullptr);

// The exception data of an object of the own runtime's root class.
void ExceptionDataFromObject(std::uintptr_t address, std::uintptr_t object, TExceptionData& data);

bool IsDelphiExceptionCode(std::uint32_t code) noexcept;
// The system name of an exception code; "?" for codes without one.
std::u16string_view ExceptionCodeName(std::uint32_t code) noexcept;

// The reader mode flag: 0 sets it, 1 clears it, any other value fails an
// assertion. Nothing reads it.
void SetExceptionReaderMode(std::int32_t value);
bool ExceptionReaderMode() noexcept;

// The reader classes.
extern const TExceptionReaderClassDesc TDefaultExceptionInfoReader;
extern const TExceptionReaderClassDesc TExceptionInfoDelphi2;
extern const TExceptionReaderClassDesc TExceptionInfoDelphiANSI;
extern const TExceptionReaderClassDesc TExceptionInfoDelphiUnicode;

// Shared by the three language readers: the record test and the object
// check of a generation range; Read fills the reader's facts.
TExceptionReaderPtr LanguageCheckRecord(TExceptionReaderClass readerClass, const TExceptionRecordData& record);
TExceptionReaderPtr LanguageCheckObject(TExceptionReaderClass readerClass, std::uintptr_t object,
                                        std::uintptr_t address, const TExceptionRecordData* record,
                                        std::uint32_t lowest, std::uint32_t highest,
                                        void (*read)(TExceptionReader& reader));
// A language reader made from the record at Record (raise address and
// object from its parameters), else from the object and its address.
TExceptionReaderPtr MakeLanguageReader(TExceptionReaderClass readerClass, std::uintptr_t object,
                                       std::uintptr_t address, const TExceptionRecordData* record);
bool LanguageIsChildClass(std::uintptr_t object, std::u16string_view parentClassName);
// The raise address minus the 5 bytes of the call (nil stays nil).
std::uintptr_t CallSiteOf(std::uintptr_t raiseAddress) noexcept;
// A UTF-16 / 8-bit zero-terminated text at Address, read without faulting
// (at most 64K characters).
std::u16string ReadWideText(const TMemoryReader& memory, std::uintptr_t address);
std::string ReadAnsiText(const TMemoryReader& memory, std::uintptr_t address);
// The 8-bit message (system ANSI code page) and the help context of an
// object of generations 2 to 11.
void ReadAnsiMessage(TExceptionReader& reader);

}  // namespace tolvane::errorreport
