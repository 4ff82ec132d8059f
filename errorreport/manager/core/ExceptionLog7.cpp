/*
 * Turns gathered crash, leak and memory-error values into report texts and small yes-or-no
 * decisions. The crash text is laid out once with a placeholder for each of its two call stacks;
 * the file form fills those in, and the box form wraps whatever report text it is given. Leaks go
 * through TLeakCollector, the one stateful part: Begin clears the totals, each Add appends the
 * located entries of one leak, and TakeList hands the list over. For memory errors, a kind number
 * selects both the table row in MemoryErrorKind and the class made by MakeMemoryError, so the two
 * must be changed together.
 */
#include "ExceptionLog7.h"

#include "EInfoFormat.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

std::u16string Hex8(std::uint32_t value) { return Format(u"%.8x", value); }

}  // namespace

// ---- the internal crash report ----

bool IsAnyLanguageExceptionCode(std::uint32_t code) noexcept {
    // Both ranges include their ends; the codes between them, 0x0EEDFAD6 to 0x0EEDFADD, give
    // false.
    return (code >= 0x0EEDFACE && code <= 0x0EEDFAD5) || (code >= 0x0EEDFADE && code <= 0x0EEDFAE5) ||
           code == 0x0EEFFACE;
}

std::u16string ExternalExceptionText(std::uint32_t code, std::span<const std::uintptr_t> parameters) {
    std::u16string text = u"External exception " + Hex8(code);
    // Only the low 32 bits of a parameter are shown, which keeps each one at eight digits in a
    // 64-bit process too.
    for (std::uintptr_t p : parameters) text += u" " + Hex8(static_cast<std::uint32_t>(p));
    return text;
}

std::u16string CrashDumpText(std::span<const std::int16_t> bytes) {
    std::u16string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += u' ';
        text += bytes[i] < 0 ? std::u16string(u"???") : Format(u"$%.2x", static_cast<std::uint32_t>(bytes[i]));
    }
    return text;
}

std::u16string InternalCrashReportText(const TInternalCrashReport& r) {
    const std::u16string_view nl = u"\r\n";
    std::u16string text;
    // An empty value still writes its label and line break, so the layout stays the same whatever
    // could be gathered.
    const auto line = [&](std::u16string_view label, std::u16string_view value) {
        text += label;
        text += value;
        text += nl;
    };
    line(u"Version       : ", kCrashReportVersion);
    line(u"Date          : ", r.Date);
    line(u"OS            : ", r.OS);
    line(u"RAD           : ", kCrashReportRAD);
    line(u"Dump          : ", r.Dump);
    line(u"Section       : ", r.Section);
    line(u"Descr         : ", r.Descr);
    text += nl;
    line(u"Address       : ", r.Address);
    line(u"Module        : ", r.Module);
    line(u"Exception     : ", r.Exception);
    line(u"Message       : ", r.Message);
    line(u"Call Stack    : ", kCallStackCutPlaceholder);
    text += nl;
    line(u"LastAddr      : ", r.LastAddr);
    line(u"LastModule    : ", r.LastModule);
    line(u"LastException : ", r.LastException);
    line(u"LastMessage   : ", r.LastMessage);
    line(u"Call Stack    : ", kCallStackCutPlaceholder);
    text += nl;
    // The joined string is a temporary that lives until the call returns, long enough for the view
    // that line takes.
    line(u"ActiveObj     : ", u"(" + r.ActiveClass + u") " + r.ActiveMessage);
    line(u"ActiveAddr    : ", r.ActiveAddr);
    text += nl;
    line(u"Bug report file is located here:", {});
    // No line break follows the name, so the text can end here; the optional part below therefore
    // adds two, one to end this line and one for the blank line.
    text += r.FileName;
    // Without a page to point to, the report ends with the file's name rather
    // than with a heading over an empty line.
    if (!InternalErrorHelpAddress.empty()) {
        text += nl;
        text += nl;
        line(u"Learn more about internal errors (for developers):", {});
        text += InternalErrorHelpAddress;
    }
    return text;
}

std::u16string InternalCrashReportFileText(const TInternalCrashReport& report, std::u16string_view stack,
                                           std::u16string_view lastStack) {
    // Relies on InternalCrashReportText writing the placeholder twice, the crash's own stack
    // before the last exception's.
    std::u16string text = InternalCrashReportText(report);
    std::size_t at = text.find(kCallStackCutPlaceholder);
    text.replace(at, kCallStackCutPlaceholder.size(), stack);
    // The search resumes behind the inserted stack, so placeholder text inside that stack is not
    // taken for the second slot.
    at = text.find(kCallStackCutPlaceholder, at + stack.size());
    text.replace(at, kCallStackCutPlaceholder.size(), lastStack);
    return text;
}

std::u16string InternalCrashBoxText(std::u16string_view reportText) {
    return Format(u"Error: '%s'\r\n\r\nThis is an internal EmberLog bug.", reportText);
}

// ---- stack dumps ----

std::u16string AddressDescription(const TELLocationInfo& l) {
    // Unlike the lines of CallStackDumpText, this one writes the unit, class, procedure and line
    // even when the line number is 0.
    return Format(u"$%s - [%s] %s - %s - %s - %s - %d[%d]", PointerToHex(l.Address), PointerToHex(l.Module),
                  l.ModuleName, l.UnitName, l.ClassName, l.ProcedureName, l.LineNumber, l.OffsetFromProcName);
}

std::u16string CallStackDumpText(const TEmberBaseStackList& list) {
    std::u16string text;
    std::int32_t i = 0;
    for (const auto& entry : list.Entries()) {
        const TELLocationInfo& l = entry->Location;
        const std::u16string line =
            l.LineNumber > 0 ? Format(u"- %s - %s - %s - %d[%d]", l.UnitName, l.ClassName, l.ProcedureName,
                                      l.LineNumber, l.OffsetFromProcName)
                             : std::u16string();
        if (i > 0) text += std::u16string(16, u' ');
        // The index is hexadecimal, so the seventeenth entry is numbered "10".
        text += Format(u"%.2x $%s - [%s] %s %s", i, PointerToHex(l.Address), PointerToHex(l.Module), l.ModuleName,
                       line);
        text += u"\r\n";
        ++i;
    }
    return text;
}

std::u16string CallStackDumpFailure(std::uintptr_t address, std::u16string_view message) {
    return u"\r\n" + Format(u"(GetCallStackDump fail) %16x: %s", address, message);
}

// ---- leak reports ----

std::u16string MemLeakMessage(std::u16string_view leaked, std::u16string_view sizeLabel, std::uint32_t size,
                              std::u16string_view countLabel, std::uint32_t count) {
    return Format(u"%s: %s=%d; %s=%d", leaked, sizeLabel, size, countLabel, count);
}

// ---- leak lists ----

void TLeakCollector::Begin() {
    // Entries already in an existing list stay; only the totals and the report address start over.
    FTotalSize = 0;
    FTotalCount = 0;
    FReportAddress = 0;
    if (!FList) FList = NewDefaultStackList();
}

bool TLeakCollector::Add(const std::uintptr_t* stack, const TLeakFields& fields, bool rawTracing,
                         bool stackHoldsCalls) {
    // TakeList leaves the collector without a list, and both HasLeakAt and the look at the last
    // entry below need one.
    if (!FList) FList = NewDefaultStackList();
    const bool memory = FType == ltMemoryLeak;
    bool added = false;
    // The depth is tested before the element is read, so a full stack of 36 addresses needs no
    // closing zero.
    for (int i = 0; i < kLeakStackDepth && stack[i] != 0; ++i) {
        if (i > 0 && stack[i] == stack[i - 1]) continue;
        const std::uintptr_t call = stackHoldsCalls || !CallStackServices.CallInstructionStart
                                        ? stack[i]
                                        : CallStackServices.CallInstructionStart(stack[i]);
        TEmberDebugInfo entry;
        entry.Location.Address = call;
        if (CallStackServices.FillDebugInfo) CallStackServices.FillDebugInfo(entry, call, 0, false, false);
        if (entry.Location.DebugDetail < ddProcedure) continue;
        // Tested only until the first entry is added, so a repeated report leaves before it has
        // changed the list or the totals.
        if (memory && !added && HasLeakAt(fields.Block, entry.Location.Address)) return false;
        // The last entry may belong to the previous leak. Comparing blocks keeps two memory leaks
        // apart when one ends at the location where the next begins; other leak types have no
        // block and are compared by location alone.
        if (FList->Count() > 0) {
            const PEmberDebugInfo last = FList->GetItem(FList->Count() - 1);
            if (last->Location.Address == entry.Location.Address &&
                (!memory || last->LeakBlock == fields.Block))
                continue;
        }
        // HasLeakAt finds a leak by this mark, so exactly one entry per added leak may carry it.
        entry.ErrorLine = !added;
        entry.LeakType = FType;
        entry.LeakBlock = memory ? fields.Block : 0;
        entry.LeakMemoryType = fields.MemoryType;
        entry.LeakDescription = fields.Description;
        entry.LeakSize = memory ? fields.Size : 0;
        entry.LeakCount = memory ? fields.Count : 1;
        entry.Methods = rawTracing ? 4 : 2;
        FList->Add(entry);
        added = true;
    }
    if (added && memory) {
        // Counted once per leak, not per entry: three entries of a leak with Size 64 and Count 2
        // add 64 and 2.
        FTotalSize += fields.Size;
        FTotalCount += fields.Count;
        // Zero means not yet set. The raw first address is kept, even if that frame was left out
        // of the list; it cannot be 0 here, as a stack starting with 0 adds nothing.
        if (FReportAddress == 0) FReportAddress = stack[0];
    }
    return added;
}

bool TLeakCollector::HasLeakAt(std::uintptr_t block, std::uintptr_t address) const {
    // Only error lines are compared, so a deeper frame shared with another leak does not count as
    // a repeat.
    for (const auto& entry : FList->Entries())
        if (entry->ErrorLine && entry->LeakBlock == block && entry->Location.Address == address) return true;
    return false;
}

void ApplyLeakReportOptions(TEmberModuleOptions& options) {
    for (const char16_t* name : {u"loSaveAssemblerAndCPUSections", u"loSaveModulesAndProcessesSections",
                                 u"sndSendScreenshot", u"edoAttachScreenshotChecked", u"edoShowAttachScreenshotOption",
                                 u"edoRestartChecked", u"TerminateBtnChecked"})
        options.SetBool(name, false);
    options.SetInt(u"TerminateBtnOperation", tbNone);
    options.SetCustomizedText(mtDialog_CallStackCaption, options.GetCustomizedText(mtDialog_LeaksCaption));
    options.SetCustomizedText(mtDialog_CallStackHeader, options.GetCustomizedText(mtDialog_LeaksHeader));
    // 6 joins the values 2 and 4 that Add stores in Methods; the bits already allowed are kept, so
    // 1 becomes 7.
    options.SetUnsigned(u"csoAllowedRenderMethods", options.GetUnsigned(u"csoAllowedRenderMethods") | 6u);
}

// ---- memory errors ----

std::u16string_view MemoryBlockTypeName(TBlockType type) noexcept {
    // The order must follow the values of TBlockType, which index this table directly.
    static constexpr std::u16string_view kNames[] = {u"DATA", u"OBJECT", u"STRING", u"ARRAY"};
    const auto index = static_cast<std::size_t>(type);
    return index < std::size(kNames) ? kNames[index] : std::u16string_view(u"?");
}

std::u16string MemoryBlockText(std::u16string_view className, std::u16string_view description, bool hasDescription,
                               std::uintptr_t address, TBlockType type, std::int64_t size) {
    std::u16string what(className.empty() ? std::u16string_view(u"?") : className);
    // The flag decides, not the text: an empty description with the flag set still gives " ()".
    if (hasDescription) what += u" (" + std::u16string(description) + u")";
    return Format(u"$%s %s [%s] %d bytes", PointerToHex(address), MemoryBlockTypeName(type), what, size);
}

const TMemoryErrorKind& MemoryErrorKind(std::uint8_t kind) noexcept {
    // The row number is the kind, with the general error in row 0 as the fallback. The table is
    // static, so the returned reference stays valid.
    static const TMemoryErrorKind kKinds[] = {
        {&EHeapException::StaticClassInfo, u"Exception in memory manager", true},
        {&EBufferOverflowError::StaticClassInfo, u"Application has corrupted the memory", false},
        {&EDoubleFreeError::StaticClassInfo, u"Application made attempt to free the same memory block twice", true},
        {&EInvalidPointer::StaticClassInfo, u"Application made attempt to free invalid or unknown memory block",
         true},
        {&EMemoryManagerHangError::StaticClassInfo, u"Memory manager hang", true},
        {&EUseAfterFreeError::StaticClassInfo, u"Application made attempt to call method of already deleted object",
         true},
        {&EOutOfMemory::StaticClassInfo, u"Out of memory", true},
    };
    return kind >= 1 && kind <= 6 ? kKinds[kind] : kKinds[0];
}

std::unique_ptr<Exception> MakeMemoryError(std::uint8_t kind, std::u16string_view translatedText,
                                           std::u16string_view blockText) {
    std::u16string message = Format(u"%s: %s", translatedText, blockText);
    switch (kind) {
        case 1: return std::make_unique<EBufferOverflowError>(std::move(message));
        case 2: return std::make_unique<EDoubleFreeError>(std::move(message));
        case 3: return std::make_unique<EInvalidPointer>(std::move(message));
        case 4: return std::make_unique<EMemoryManagerHangError>(std::move(message));
        case 5: return std::make_unique<EUseAfterFreeError>(std::move(message));
        case 6: return std::make_unique<EOutOfMemory>(std::move(message));
        default: return std::make_unique<EHeapException>(std::move(message));
    }
}

bool MemoryErrorHandled(std::int32_t sendResult) noexcept {
    // The cancel code has its top bit set and is negative as a signed value, so the success test
    // alone would reject it; other negative results give false.
    return static_cast<std::uint32_t>(sendResult) == 0x800704C7u || sendResult >= 0;
}

}  // namespace tolvane::errorreport
