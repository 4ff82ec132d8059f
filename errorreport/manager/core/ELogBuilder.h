// The layouts of the report text (unit ELogBuilder, platform-free part): the
// header-only form of a switched-off section, the assembler listing and the
// CPU, stack and memory-dump section, each a pure function over plain data
// (decoded instructions with their locations, registers, stack values and
// code bytes with their readability). The report builder feeds them from
// the exception's memory; the log file's XML converter and the dialogs' RTF
// converters read the same columns through TReportColumns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TObject.h"
#include "ETypesMessages.h"

namespace tolvane::errorreport {

class TEmberExceptionInfo;
class TEmberBaseStackList;
class TEmberModuleOptions;
class TMemoryReader;

// Column positions of the address-bearing report lines for one pointer
// width: 4 bytes (8 hexadecimal digits) or 8 bytes (16 digits). Positions
// are 1-based, as the converters count them.
struct TReportColumns {
    int PointerSize;          // 4 or 8
    int Digits;               // hexadecimal digits of an address or stack value
    int RegisterLines;        // register lines of the CPU section (EIP/FLG and EXP/STK included)
    int RegisterRule;         // dashes under the Registers caption
    int StackHeadingWidth;    // width of the stack column heading
    int CodeRule;             // dashes of the code part of the dump rule
    // Dump line: stack address at 1, value, code address, bytes, characters.
    int DumpValue() const { return Digits + 3; }
    int DumpCodeAddress() const { return 2 * Digits + 6; }
    int DumpBytes() const { return 3 * Digits + 8; }
    int DumpChars() const { return 3 * Digits + 8 + 49; }
    // Assembler line: address at 1, the instruction from here.
    int AsmCommand() const { return Digits + 3; }
    // Register line: the four fields' starts (label, value, label, value).
    int RegisterValue1() const { return 6; }
    int RegisterLabel2() const { return 6 + Digits; }
    int RegisterValue2() const { return 6 + Digits + 8; }
    int RegisterEnd() const { return 6 + 2 * Digits + 8; }
    // "????" padded to Digits: a register of an exception without context.
    std::u16string UnknownRegister() const { return u"????" + std::u16string(std::size_t(Digits - 4), u' '); }
};

const TReportColumns& ReportColumns(int pointerSize);
// The columns of this build's pointer width.
const TReportColumns& NativeReportColumns();
// The columns a CPU section text was written with: "RAX" marks the 64-bit
// form, anything else is the 32-bit form.
const TReportColumns& ReportColumnsOfText(std::u16string_view cpuText);
// The columns an assembler section was written with: the width of the
// address that starts its first instruction line.
const TReportColumns& ReportColumnsOfAssembler(std::u16string_view asmText);

// Upper-case hexadecimal of Value with exactly Digits digits.
std::u16string HexDigits(std::uint64_t value, int digits);

// Caption, ":", CRLF, a rule as long as caption and colon, CRLF, CRLF: the
// form of a section that the options switch off.
std::u16string SectionHeader(std::u16string_view caption);

// The report of its sections in order, each line ended by CR LF (CR and LF
// alone included): an empty section is left out, one empty line separates
// consecutive sections, and inside a section a run of empty lines counts as
// one; no empty line starts or ends the report. So a report never holds two
// empty lines in a row, and never the log file's separator between reports.
std::u16string JoinReportSections(const std::vector<std::u16string>& sections);

// One decoded instruction of the assembler listing with its location.
struct TAsmInstruction {
    std::uint64_t Address = 0;
    std::u16string Text;            // the disassembler's text (may carry a "; comment")
    std::uint32_t Size = 1;
    std::uint8_t FirstByte = 0;
    // Set when the location has procedure-level detail.
    bool HasProcedure = false;
    std::u16string UnitName;        // with or without extension
    std::u16string ClassName;
    std::u16string ProcedureName;
    std::int32_t LineNumber = 0;
    std::int32_t LineOffset = 0;     // lines from the procedure's first line
};

// The assembler section from the instructions decoded from the listing's
// start up to its end (the caller stops decoding at the end address):
// procedure headings, the exception mark, the cut at the last heading at or
// before ExceptionAddress, comment alignment and the caption with its rule.
// Instructions after the exception address end with the 10th or with a
// return or far jump (first byte 0xC2..0xCB).
std::u16string AssemblerSectionText(std::u16string_view caption, const std::vector<TAsmInstruction>& instructions,
                                    std::uint64_t exceptionAddress, std::u16string_view exceptionMark,
                                    const TReportColumns& columns);

// Plain input of the CPU section.
struct TCpuSectionData {
    std::u16string RegistersCaption = u"Registers";
    std::u16string StackCaption = u"Stack";
    std::u16string MemoryDumpCaption = u"Memory Dump";
    // Nothing when no thread context was captured. Order: Ax, Di, Bx, Si,
    // Cx, Bp, Dx, Sp, Ip, Flags, then (64-bit) R8 to R15.
    std::optional<std::vector<std::uint64_t>> Registers;
    std::uint64_t ExceptionAddress = 0;
    std::uint64_t StackPoint = 0;
    // The dump: written only when both are present (the value source and
    // the code at the exception address were readable).
    bool DumpReadable = false;
    std::uint64_t StackBase = 0;
    std::optional<std::uint64_t> StackValues[16];  // value at offset k * pointer size
    std::optional<std::uint8_t> CodeBytes[256];    // bytes from the exception address
};

std::u16string CpuSectionText(const TCpuSectionData& data, const TReportColumns& columns);

// The dump base: the context's stack pointer raised to the stack point
// when that is higher; the stack point without a context.
std::uint64_t DumpStackBase(bool hasContext, std::uint64_t contextStackPointer, std::uint64_t stackPoint);

// ---- the sections read from the faulting program's memory ----

// Where an address of the faulting program lies in its debug information.
struct TCodeLocation {
    bool HasProcedure = false;  // procedure-level detail or better
    std::u16string UnitName;
    std::u16string ClassName;
    std::u16string ProcedureName;
    std::int32_t LineNumber = 0;
    std::int32_t LineOffset = 0;  // lines from the procedure's first line
};

// The faulting program's memory and code as the report reads them. Every
// read copies the bytes first (the Windows binding through the readable
// tests and the no-fault read), so a page that goes away or faults gives a
// failed read, never a fault in the report.
class IReportMemory {
public:
    virtual ~IReportMemory() = default;
    // Copies Size bytes at Address; False (buffer unspecified) when any of
    // them cannot be read.
    virtual bool Read(std::uint64_t address, void* buffer, std::size_t size) = 0;
    // The debug information of a code address.
    virtual TCodeLocation Locate(std::uint64_t address) = 0;
    // The target of an import jump stub at Address, else Address.
    virtual std::uint64_t ResolveImportStub(std::uint64_t address) { return address; }
    // The class name of a readable object at Address, empty when there is none.
    virtual std::u16string ObjectClassName(std::uint64_t) { return {}; }
    // One-byte characters in the system code page.
    virtual std::u16string AnsiText(std::string_view bytes);
};

// The assembler section from memory: the start search from 70 bytes before
// the exception address, at most 10 instructions each side, the headings
// from the debug information and the names of referenced code, objects and
// strings. Empty when the exception address cannot be read or decoding
// fails. LongMode decodes 64-bit code.
std::u16string AssemblerSectionFromMemory(IReportMemory& memory, std::u16string_view caption,
                                          std::uint64_t exceptionAddress, std::u16string_view exceptionMark,
                                          const TReportColumns& columns, bool longMode);

// The start of the listing: the first address from which decoding lands
// exactly on the exception address, moved forward so that at most 10
// instructions precede it. Decoding skips an undecodable byte without
// counting it.
std::uint64_t ListingStart(IReportMemory& memory, std::uint64_t exceptionAddress, bool longMode);

// The dump of the CPU section: stack values from the copy taken at capture
// time (StackDump: 16 values of the pointer size) or else from the live
// stack at the base, and the 256 code bytes at the exception address.
void FillCpuDump(IReportMemory& memory, TCpuSectionData& data, const TReportColumns& columns, bool hasContext,
                 std::uint64_t contextStackPointer, const std::vector<std::uint8_t>* stackDump);

// The memory of this process through a no-fault reader, the locations from
// the registry of debug-information sources and the import stubs followed.
class TReportMemory : public IReportMemory {
public:
    explicit TReportMemory(const TMemoryReader& reader) : FReader(reader) {}
    bool Read(std::uint64_t address, void* buffer, std::size_t size) override;
    TCodeLocation Locate(std::uint64_t address) override;
    std::uint64_t ResolveImportStub(std::uint64_t address) override;

protected:
    const TMemoryReader& FReader;
};

// ---- the general section ----

// What an item of the general section shows.
enum class TGeneralValue : std::uint8_t {
    AppStartDate, AppName, AppVersion, AppParameters, AppCompilationDate, AppUpTime,
    ExcDate, ExcAddress, ExcModuleName, ExcModuleVersion, ExcType, ExcMessage, ExcID, ExcCount,
    ExcStatus, ExcNote, ExcSend,
    UserID, UserName, UserEmail, UserCompany, UserPrivileges,
    FormClass, FormText, ControlClass, ControlText,
    CmpName, CmpTotalMemory, CmpFreeMemory, CmpTotalDisk, CmpFreeDisk, CmpSystemUpTime, CmpProcessor,
    CmpDisplayMode, CmpDisplayDPI, CmpVideoCard, CmpPrinter, CmpVM,
    OSType, OSBuildN, OSUpdate, OSLanguage, OSCharset,
    NetIP, NetSubmask, NetGateway, NetDNS1, NetDNS2, NetDHCP,
    ReproduceText,
};

// The six network texts, in item order: IP addresses, subnet masks,
// gateways, first and second DNS servers, DHCP state.
using TNetworkTexts = std::u16string[6];

// Where the general section takes its labels, gates and values. Values are
// asked for only when their item is written; the network texts once, only
// when at least one network item is switched on.
class IGeneralSectionSource {
public:
    virtual ~IGeneralSectionSource() = default;
    // The customized text of a label or header with its variables expanded.
    virtual std::u16string Label(TMessageType type) = 0;
    // A Boolean report option by its property name.
    virtual bool Option(std::u16string_view property) = 0;
    virtual bool ConsoleApplication() = 0;
    virtual std::u16string Value(TGeneralValue value) = 0;
    virtual void NetworkValues(TNetworkTexts& texts) = 0;
};

// The first line of every report, without its line break.
inline constexpr std::u16string_view kReportTitle = u"EmberLog 7.0.6.0  ";

// The general section: the title line, an empty line and the numbered items
// of application, exception, user, active controls, computer, operating
// system, network, steps to reproduce and the custom fields ("name=value"
// lines, written only when there are some and soCustomData is set).
std::u16string GeneralSectionText(IGeneralSectionSource& source, const std::vector<std::u16string>& customFields);

// ---- the builder ----

// What the builder asks of the system beyond the information object. The
// Win32 binding (win/ELogBuilderWin) installs itself at start-up; tests
// replace it. Without one: no system values, no network, a console
// program, no module table and no readable memory.
class TReportEnvironment {
public:
    virtual ~TReportEnvironment() = default;
    // Application, user, computer and operating-system values of the
    // general section, as the report shows them.
    virtual std::u16string SystemValue(TGeneralValue value) {
        (void)value;
        return {};
    }
    virtual void NetworkValues(TNetworkTexts& texts) { (void)texts; }
    virtual bool ConsoleApplication() { return true; }
    // The modules table of a copy of the exception's module list with
    // Header as its caption header; the header-only form where there is no
    // module list.
    virtual std::u16string ModulesText(TEmberExceptionInfo& info, TEmberModuleOptions& options,
                                       std::u16string_view caption);
    // The memory the assembler and CPU sections read; nil: none is readable.
    virtual std::unique_ptr<IReportMemory> NewMemory() { return nullptr; }
};

void SetReportEnvironment(TReportEnvironment* environment) noexcept;
TReportEnvironment& ReportEnvironment() noexcept;

// The life cycle of one report for one exception: built once and cached
// until Invalidate, its %variables% answered, its custom fields carried.
class TBaseLogBuilder : public TObject {
    TOLVANE_CLASS(TBaseLogBuilder, TObject)

public:
    explicit TBaseLogBuilder(TEmberExceptionInfo* exceptionInfo);
    ~TBaseLogBuilder() override;

    virtual std::u16string BuildReport() = 0;
    // "_BugReport" gives the report; other names the exception's variables,
    // or the library's when there is no exception.
    virtual std::u16string GetVariable(std::u16string_view name);
    virtual std::u16string ExpandVariables(std::u16string_view text);
    // The exception the report describes: the innermost of a nested chain,
    // or the outermost when NestedExceptionStack asks for the last.
    virtual TEmberExceptionInfo* GetExceptionInfo();
    virtual TEmberBaseStackList* GetCallStack();
    virtual void Invalidate() { FBuilded = false; }

    // Built on first read (between the build-start and build-end handlers,
    // the end handlers also after a failed build, which propagates).
    const std::u16string& Report();
    std::u16string ToString() { return Report(); }
    TEmberExceptionInfo* ExceptionInfo() { return GetExceptionInfo(); }
    TEmberBaseStackList* CallStack() { return GetCallStack(); }
    // The options of the builder's own information object.
    TEmberModuleOptions& Options();
    // "name=value" lines.
    const std::vector<std::u16string>& CustomFields() const noexcept { return FCustomFields; }
    void SetCustomFields(const std::vector<std::u16string>& fields) { FCustomFields = fields; }

protected:
    TEmberExceptionInfo* FExceptionInfo;
    std::u16string FReport;
    std::vector<std::u16string> FCustomFields;
    bool FBuilded = false;
};

// The report of six sections: general, call stack, modules, processes,
// assembler and CPU, joined by JoinReportSections.
class TLogBuilder : public TBaseLogBuilder {
    TOLVANE_CLASS(TLogBuilder, TBaseLogBuilder)

public:
    using TBaseLogBuilder::TBaseLogBuilder;

    virtual void BeforeBuild() {}
    virtual std::u16string CreateGeneralText();
    virtual std::u16string CreateCallStackText();
    virtual std::u16string CreateModulesText();
    virtual std::u16string CreateProcessesText();
    virtual std::u16string CreateAssemblerText();
    virtual std::u16string CreateCPUText();
    std::u16string BuildReport() override;

protected:
    std::u16string Caption(TMessageType type);
};

// A builder class: its name and its constructor.
struct TLogBuilderClass {
    const char* Name;
    std::unique_ptr<TBaseLogBuilder> (*Create)(TEmberExceptionInfo* exceptionInfo);
};
extern const TLogBuilderClass kLogBuilderClass;  // TLogBuilder
// The class the dialogs make their builders of (initially TLogBuilder).
extern std::atomic<const TLogBuilderClass*> LogBuilderClass;
std::unique_ptr<TBaseLogBuilder> NewLogBuilder(TEmberExceptionInfo* exceptionInfo);

}  // namespace tolvane::errorreport
