// The texts and decisions of the bootstrap unit's own reports (unit
// ExceptionLog7), free of the platform: the facility's last-resort crash
// report and its stack dump, the leak report's message, and the memory
// errors the memory filter finds (block text, class and message by kind,
// whether the filter goes on). The Win32 side (ExceptionLog7Win) gathers
// the values, writes the file, shows the box and runs the reports.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ECallStack.h"
#include "EClassesBase.h"
#include "EClassesOptions.h"
#include "EMemLeaksFilter.h"
#include "Exception.h"

namespace tolvane {

// The runtime's error of a memory request that could not be met.
TOLVANE_EXCEPTION(EOutOfMemory, EHeapException);

}  // namespace tolvane

namespace tolvane::errorreport {

// ---- the internal crash report ----

inline constexpr std::u16string_view kCrashReportVersion = u"7.0.6.0";
inline constexpr std::u16string_view kCrashReportRAD = u"BDS 7.0";
inline constexpr std::u16string_view kCrashReportCaption = u"EmberLog 7.0.6.0 crash report";
inline constexpr std::u16string_view kCallStackCutPlaceholder =
    u"-= call stack is cut to save message space (see log file for more details) =-";
inline constexpr std::uint32_t kCrashReportExitCode = 0x8007001F;

// The address of the page on internal errors that closes the crash report
// (the program sets it; empty: the report leaves out that heading and ends
// with the report file's name).
inline std::u16string InternalErrorHelpAddress;

// The language exception codes of every runtime release (its raised objects),
// a wider set than the hooks' own.
bool IsAnyLanguageExceptionCode(std::uint32_t code) noexcept;
// "External exception " + the code and each parameter, 8 hexadecimal digits
// each, separated by blanks.
std::u16string ExternalExceptionText(std::uint32_t code, std::span<const std::uintptr_t> parameters);
// "$XX" per byte, "???" for a byte that could not be read (a negative value),
// separated by blanks.
std::u16string CrashDumpText(std::span<const std::int16_t> bytes);

struct TInternalCrashReport {
    std::u16string Date, OS, Dump, Section, Descr;
    std::u16string Address, Module, Exception, Message;
    std::u16string LastAddr, LastModule, LastException, LastMessage;
    std::u16string ActiveClass, ActiveMessage, ActiveAddr;
    std::u16string FileName;
};
// The report's text; both call stacks are the cut placeholder.
std::u16string InternalCrashReportText(const TInternalCrashReport& report);
// The text with its first placeholder replaced by Stack and the second by
// LastStack (the file's form).
std::u16string InternalCrashReportFileText(const TInternalCrashReport& report, std::u16string_view stack,
                                           std::u16string_view lastStack);
// The box's text around the report.
std::u16string InternalCrashBoxText(std::u16string_view reportText);

// ---- stack dumps ----

// "$address - [module] file - unit - class - procedure - line[offset]".
std::u16string AddressDescription(const TELLocationInfo& location);
// One line per entry, "ii $address - [module] file" and, with a line
// number, " - unit - class - procedure - line[offset]"; lines after the
// first indented by 16 blanks.
std::u16string CallStackDumpText(const TEmberBaseStackList& list);
// What a failed dump appends to what was written so far.
std::u16string CallStackDumpFailure(std::uintptr_t address, std::u16string_view message);

// ---- leak reports ----

// "%s: %s=%d; %s=%d" of the leak text, the size label and size, the count
// label and count.
std::u16string MemLeakMessage(std::u16string_view leaked, std::u16string_view sizeLabel, std::uint32_t size,
                              std::u16string_view countLabel, std::uint32_t count);

// The leaks of one kind, collected at the filter's end check into one
// stack list whose entries carry the leak fields (memory or resource).
// Addresses are located through CallStackServices.
struct TLeakFields {
    std::uintptr_t Block = 0;  // memory leaks only
    TBlockType MemoryType = TBlockType::btData;
    std::u16string Description;
    std::uint32_t Size = 0;
    std::uint32_t Count = 1;
};
inline constexpr int kLeakStackDepth = 36;

class TLeakCollector {
public:
    explicit TLeakCollector(TEmberLeakType type) noexcept : FType(type) {}
    // Totals to 0, the report address to its initial value, the list made
    // when missing.
    void Begin();
    // The entries of one leak: each address of Stack (at most 36, up to a
    // nil one, an address equal to the one before skipped) located at the
    // call before it (StackHoldsCalls: Stack already holds the calls'
    // addresses); below procedure level it is left out, and so is one whose
    // location the list's last entry already has (for memory leaks: of the
    // same block). A memory leak whose block already has a leak at the same
    // first location in the list is a repeated report and adds nothing. The
    // first added entry is the leak's error line. When anything was added,
    // memory leaks count Size and Count into the totals and the report
    // address takes Stack's first address once.
    bool Add(const std::uintptr_t* stack, const TLeakFields& fields, bool rawTracing, bool stackHoldsCalls = false);
    TEmberBaseStackList* List() const noexcept { return FList.get(); }
    // The list for the report (the collector has none afterwards).
    TOwnedStackList TakeList() noexcept { return std::move(FList); }
    std::uint32_t TotalSize() const noexcept { return FTotalSize; }
    std::uint32_t TotalCount() const noexcept { return FTotalCount; }
    std::uintptr_t ReportAddress() const noexcept { return FReportAddress; }

private:
    bool HasLeakAt(std::uintptr_t block, std::uintptr_t address) const;

    TEmberLeakType FType;
    TOwnedStackList FList;
    std::uint32_t FTotalSize = 0;
    std::uint32_t FTotalCount = 0;
    std::uintptr_t FReportAddress = 0;
};

// What a leak report changes in the options it runs with: no assembler,
// CPU, modules or processes sections, no screenshot, no restart or
// terminate choice, the call-stack page captioned "Leaks" / "Leaks
// Information" (the options' own texts for those) and the tracing methods
// of leaks' entries allowed.
void ApplyLeakReportOptions(TEmberModuleOptions& options);

// ---- memory errors ----

// "DATA", "OBJECT", "STRING", "ARRAY" ("?" for anything else).
std::u16string_view MemoryBlockTypeName(TBlockType type) noexcept;
// ClassName ("?" when the block holds no valid object) with " (" +
// Description + ")" when one is given, then "$address type [that text]
// size bytes".
std::u16string MemoryBlockText(std::u16string_view className, std::u16string_view description, bool hasDescription,
                               std::uintptr_t address, TBlockType type, std::int64_t size);

struct TMemoryErrorKind {
    const TClassInfo* Class;
    std::u16string_view Text;
    // Whether the report shows the block's allocation stack.
    bool AllocationStack;
};
// Kinds 1-6; anything else the general heap error. Kind 0 must not reach
// here (the caller asserts).
const TMemoryErrorKind& MemoryErrorKind(std::uint8_t kind) noexcept;
// The error of Kind with "text: block text" as its message.
std::unique_ptr<Exception> MakeMemoryError(std::uint8_t kind, std::u16string_view translatedText,
                                           std::u16string_view blockText);
// After the report: the filter goes on when it was cancelled or succeeded,
// else the error is raised.
bool MemoryErrorHandled(std::int32_t sendResult) noexcept;

}  // namespace tolvane::errorreport
