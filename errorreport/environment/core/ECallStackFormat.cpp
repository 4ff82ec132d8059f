/*
 * Turns the entries of a stack list into report text and list-view rows, skipping entries whose
 * location detail or tracing-method bits do not qualify. Assign fills the captions and the two
 * method masks, which feed the section headers and the filters. The table formatter measures its
 * shown rows in Calculate before GetAsStrings pads them to those widths, and it keeps the built
 * lines until FModified is set again. The simple and compact formatters share one loop and differ
 * in GetItemText. The free functions at the end work through the list's own formatter, and
 * CallStackToStrings changes its settings for the length of one call.
 */
#include "ECallStackFormat.h"

#include <algorithm>

#include "EClassesOptions.h"
#include "EInfoFormat.h"
#include "EStrConsts.h"
#include "ETools.h"
#include "Exception.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

// Gives the signed type of the width fields, because std::max in Calculate needs both arguments to
// have the same type.
std::int32_t Len(std::u16string_view s) { return static_cast<std::int32_t>(s.size()); }

// Scans left to right and continues behind each hit, so inserted text is not searched again. From
// must not be empty: an empty pattern matches at every position and the loop would never advance.
std::u16string Replaced(std::u16string_view s, std::u16string_view from, std::u16string_view to) {
    std::u16string r;
    std::size_t at = 0;
    for (;;) {
        const std::size_t hit = s.find(from, at);
        if (hit == std::u16string_view::npos) break;
        r.append(s.substr(at, hit - at));
        r.append(to);
        at = hit + from.size();
    }
    r.append(s.substr(at));
    return r;
}

// Section headers separate their fields with "; ", so a semicolon inside a caption or a thread
// name would read as the start of another field.
std::u16string NoSemicolons(std::u16string_view s) { return Replaced(s, u";", u"."); }

// Only two widths exist: 16 or more digits select the 16-digit form and anything less the 8-digit
// form, so a setting of 12 still formats with 8.
std::u16string Hex(std::uint64_t value, std::int32_t digits) {
    return Format(digits >= 16 ? u"%.16x" : u"%.8x", value);
}

std::u16string LineText(const TELLocationInfo& l) {
    if (l.LineNumber == 0) return {};
    return Format(u"%d[%d]", l.LineNumber, l.ProcOffsetLine);
}

// A row of the table: a named frame; the exception's own address whatever
// it lies in; and a frame an unwinding walk found exactly in a module that
// names none of its code (it shows its module and offset).
bool Named(const TEmberDebugInfo& e) {
    // The error line passes even with ddNone. For other entries below procedure level, the bit
    // numbered kUnwoundFramesMethod must be set in Methods and the detail must not be ddNone.
    const TEmberDebugDetail detail = e.Location.DebugDetail;
    if (detail == ddProcedure || detail == ddSourceCode || e.ErrorLine) return true;
    return (e.Methods & (1u << kUnwoundFramesMethod)) != 0 && detail != ddNone;
}

// Pairs a caption field with its message, so that one loop can load or copy the captions whatever
// their source.
struct TCaptionSlot {
    std::u16string TEmberBaseStackFormatter::* Field;
    TMessageType Message;
};
// All three sources in Assign walk this table. A caption field added to the class needs a row
// here, or it is neither loaded nor copied. The header text is not in the table because Assign
// handles it separately.
constexpr TCaptionSlot kCaptions[] = {
    {&TEmberBaseStackFormatter::CaptionMethods, mtCallStack_Methods},
    {&TEmberBaseStackFormatter::CaptionDebugLevel, mtCallStack_DebugDetails},
    {&TEmberBaseStackFormatter::CaptionStackAddress, mtCallStack_StackAddress},
    {&TEmberBaseStackFormatter::CaptionAddress, mtCallStack_Address},
    {&TEmberBaseStackFormatter::CaptionModule, mtCallStack_Name},
    {&TEmberBaseStackFormatter::CaptionOffset, mtCallStack_Offset},
    {&TEmberBaseStackFormatter::CaptionUnit, mtCallStack_Unit},
    {&TEmberBaseStackFormatter::CaptionClass, mtCallStack_Class},
    {&TEmberBaseStackFormatter::CaptionProcedure, mtCallStack_Procedure},
    {&TEmberBaseStackFormatter::CaptionLine, mtCallStack_Line},
    {&TEmberBaseStackFormatter::CaptionExceptionThread, mtCallStack_ExceptionThread},
    {&TEmberBaseStackFormatter::CaptionRunningThread, mtCallStack_RunningThread},
    {&TEmberBaseStackFormatter::CaptionCallingThread, mtCallStack_CallingThread},
    {&TEmberBaseStackFormatter::CaptionThreadID, mtCallStack_ThreadID},
    {&TEmberBaseStackFormatter::CaptionThreadPriority, mtCallStack_ThreadPriority},
    {&TEmberBaseStackFormatter::CaptionThreadClass, mtCallStack_ThreadClass},
    {&TEmberBaseStackFormatter::CaptionMainThread, mtCallStack_MainThread},
    {&TEmberBaseStackFormatter::CaptionParentID, mtCallStack_ParentID},
    {&TEmberBaseStackFormatter::CaptionThreadName, mtCallStack_ThreadName},
    {&TEmberBaseStackFormatter::CaptionDeadLockDetected, mtCallStack_DeadLock},
    {&TEmberBaseStackFormatter::CaptionWaitChain, mtCallStack_WaitChain},
    {&TEmberBaseStackFormatter::CaptionCustomComment, mtCallStack_CustomComment},
    {&TEmberBaseStackFormatter::CaptionLeakData, mtCallStack_LeakData},
    {&TEmberBaseStackFormatter::CaptionLeakCaption, mtCallStack_LeakTitle},
    {&TEmberBaseStackFormatter::CaptionLeakType, mtCallStack_LeakType},
    {&TEmberBaseStackFormatter::CaptionLeakSize, mtCallStack_LeakSize},
    {&TEmberBaseStackFormatter::CaptionLeakCount, mtCallStack_LeakCount},
};

}  // namespace

// ---- TEmberBaseStackFormatter ----

TEmberBaseStackFormatter::TEmberBaseStackFormatter() {
    // The qualified call names this class's Assign, the one a constructor would reach in any case
    // since the derived part does not exist yet. Without an options source, nil selects the
    // default texts.
    TEmberBaseStackFormatter::Assign(OptionsSource ? OptionsSource() : nullptr);
    // Assign has also set the header and possibly the masks from the options. These lines undo
    // that, so a new formatter keeps only the captions from there.
    FCaptionHeader.clear();
    // Bits 1 to 30 are allowed and bit 31 is disabled. Bit 0 is in neither mask, so an entry with
    // Methods = 1 fails SharesMasks; the table's IsShown lets it in by a test of its own.
    FAllowedMethods = 0x7FFFFFFE;
    FDisabledMethods = 0x80000000u;
}

void TEmberBaseStackFormatter::Assign(const TObject* source) {
    if (!source) {
        FCaptionHeader = DefaultMessageText(mtDialog_CallStackHeader);
        for (const TCaptionSlot& c : kCaptions) this->*c.Field = DefaultMessageText(c.Message);
        FAllowedMethods = 0x7FFFFFFE;
        FDisabledMethods = 0x80000000u;
    } else if (const auto* other = dynamic_cast<const TEmberBaseStackFormatter*>(source)) {
        // Assigning a formatter to itself copies nothing but still reaches Changed() below.
        if (other != this) {
            FCaptionHeader = other->FCaptionHeader;
            for (const TCaptionSlot& c : kCaptions) this->*c.Field = other->*c.Field;
            FAllowedMethods = other->FAllowedMethods;
            FDisabledMethods = other->FDisabledMethods;
        }
    } else if (const auto* options = dynamic_cast<const TEmberModuleOptions*>(source)) {
        auto& o = const_cast<TEmberModuleOptions&>(*options);
        FCaptionHeader = o.GetCustomizedExpandedText(mtDialog_CallStackHeader);
        for (const TCaptionSlot& c : kCaptions) this->*c.Field = o.GetCustomizedExpandedText(c.Message);
        // Here the masks come from the options and replace the fixed defaults, unlike in the
        // constructor, which sets the defaults again afterwards.
        FAllowedMethods = o.GetUnsigned(u"csoAllowedRenderMethods");
        FDisabledMethods = o.GetUnsigned(u"csoDisabledRenderMethods");
    } else {
        // An object of another kind is left to the base class. None of the fields here were
        // touched, so the Changed() call below is skipped.
        TBaseFormatter::Assign(source);
        return;
    }
    Changed();
}

bool TEmberBaseStackFormatter::CaptureWaitChain() const {
    return !CallStackLeakCheckActive && FCallStack && FCallStack->CaptureWCTInfo;
}

// Leak entries take the first branch and need no thread data. For other entries the text is put
// together from the thread service, the entry's own fields and, when captured, the wait chain.
void TEmberBaseStackFormatter::FormatSectionHeader(std::int32_t number, std::u16string& text, std::uintptr_t session,
                                                   bool full, const TEmberDebugInfo& entry) {
    if (entry.LeakType != ltNone) {
        std::u16string data = entry.LeakDescription;
        // The description is compared with the unexpanded pattern, placeholder included. Only that
        // exact text is replaced by the caption; other descriptions are kept as they are.
        if (data == u"Data at $%x") data = CaptionLeakData;
        const std::u16string plus = full ? u"+" : u"";
        // A memory leak shows size and count, a resource leak only the count. With number 2, size
        // 64 and count 3, the memory line starts with "+", the leak caption and " #2:", and ends
        // with the size as 64 and the count as 3.
        if (entry.LeakType == ltMemoryLeak)
            text = Format(u"%s%s #%d: %s=%s; %s=%d; %s=%d", plus, CaptionLeakCaption, number, CaptionLeakType, data,
                          CaptionLeakSize, static_cast<std::int64_t>(entry.LeakSize), CaptionLeakCount,
                          static_cast<std::int64_t>(entry.LeakCount));
        else
            text = Format(u"%s%s #%d: %s=%s; %s=%d", plus, CaptionLeakCaption, number, CaptionLeakType, data,
                          CaptionLeakCount, static_cast<std::int64_t>(entry.LeakCount));
        return;
    }
    TCallStackThreadInfo info;
    const TCallStackServices& s = CallStackServices;
    // The service is asked only for a nonzero thread ID. If it is absent or reports failure, info
    // is reset so that nothing half filled gets into the header, and the class and name below fall
    // back to the entry's own.
    if (!(entry.ThreadID != 0 && s.ThreadInfo && s.ThreadInfo(entry.ThreadID, info))) info = TCallStackThreadInfo{};

    std::u16string caption;
    if (!entry.RunningThread)
        caption = CaptionCallingThread;
    else if (entry.ErrorLine)
        caption = CaptionExceptionThread;
    else
        caption = CaptionRunningThread;
    // The star needs all three conditions: the full form, a running thread and the error line. The
    // short form therefore never carries it.
    const std::u16string mark = (full && entry.RunningThread && entry.ErrorLine) ? u"*" : u"";

    std::u16string w;
    if (CaptureWaitChain()) {
        std::u16string chain;
        bool cycle = false;
        if (s.WaitChainText) s.WaitChainText(session, entry.ThreadID, chain, cycle);
        const std::u16string deadlock = cycle ? u"1" : u"0";
        // In the full form the wait chain is a line of its own, so it ends with a break and stands
        // before the comment line. In the short form it follows the thread name and so begins with
        // "; ". Without the WaitChainText service the flag is "0" and the chain is empty.
        w = Format(full ? u"%s=%s; %s=%s\r\n" : u"; %s=%s; %s=%s", CaptionDeadLockDetected, deadlock,
                   CaptionWaitChain, chain);
    }
    // The thread service takes precedence; the class and name stored in the entry are used when it
    // returned empty strings.
    const std::u16string cls = NoSemicolons(info.ClassName.empty() ? entry.ThreadClass : info.ClassName);
    const std::u16string name = NoSemicolons(info.IDStr.empty() ? entry.ThreadName : info.IDStr);
    const std::int64_t id = entry.ThreadID;
    if (full) {
        // Makes three lines, or four with a wait chain: IDs and priority, class and name, then the
        // chain, then the comment. w goes in unfiltered because it brings its own separators.
        text = Format(u"%s%s: %s=%d; %s=%d; %s=%d\r\n%s=%s; %s=%s\r\n%s%s=%s", NoSemicolons(mark),
                      NoSemicolons(caption), NoSemicolons(CaptionThreadID), id, NoSemicolons(CaptionParentID),
                      static_cast<std::int64_t>(info.ParentID), NoSemicolons(CaptionThreadPriority), info.Priority,
                      NoSemicolons(CaptionThreadClass), cls, NoSemicolons(CaptionThreadName), name, w,
                      NoSemicolons(CaptionCustomComment), NoSemicolons(entry.CustomMsg));
    } else {
        text = Format(u"%s%s: %s=%d; %s=%s; %s=%s%s", NoSemicolons(mark), NoSemicolons(caption),
                      NoSemicolons(CaptionThreadID), id, NoSemicolons(CaptionThreadClass), cls,
                      NoSemicolons(CaptionThreadName), name, w);
        // Breaks can still come in through names or the chain. Turning them into "; " keeps the
        // caption on one line for the list view.
        text = Replaced(text, u"\r\n", u"; ");
    }
}

// ---- TEmberStackFormatter ----

bool TEmberStackFormatter::IsShown(std::int32_t index) const {
    if (!FCallStack) return false;
    // Bit 0 of Methods admits a named frame whatever the two masks say; any other bit has to pass
    // SharesMasks.
    const TEmberDebugInfo& e = *FCallStack->GetItem(index);
    // The exception's own row heads its thread whatever found it.
    return e.ErrorLine || (Named(e) && ((e.Methods & 1u) != 0 || SharesMasks(e.Methods)));
}

// A column is as wide as its caption or its widest shown cell, and the hexadecimal columns also
// have fixed minimums. It must run before Row or Wrapped, which pad to these widths.
void TEmberStackFormatter::Calculate() {
    if (FCalculated) return;
    const std::int32_t pointerMin = std::max(8, FPointerDigits);
    FMaxMethods = std::max(8, Len(CaptionMethods));
    FMaxDetails = std::max(2, Len(CaptionDebugLevel));
    FMaxStackAddress = std::max(pointerMin, Len(CaptionStackAddress));
    FMaxAddress = std::max(pointerMin, Len(CaptionAddress));
    FMaxModule = Len(CaptionModule);
    FMaxOffset = std::max(8, Len(CaptionOffset));
    FMaxUnit = Len(CaptionUnit);
    FMaxClass = Len(CaptionClass);
    FMaxProc = Len(CaptionProcedure);
    FMaxLine = Len(CaptionLine);
    if (FCallStack)
        for (std::int32_t i = 0; i < FCallStack->Count(); ++i) {
            // This is the same test GetAsStrings uses, so a hidden row cannot widen a column.
            if (!IsShown(i)) continue;
            const TELLocationInfo& l = FCallStack->GetItem(i)->Location;
            FMaxModule = std::max(FMaxModule, Len(ExtractFileName(l.ModuleName)));
            FMaxUnit = std::max(FMaxUnit, Len(l.UnitName));
            FMaxClass = std::max(FMaxClass, Len(l.ClassName));
            FMaxProc = std::max(FMaxProc, Len(l.ProcedureName));
            FMaxLine = std::max(FMaxLine, Len(LineText(l)));
        }
    // The constant counts the bars, one more than there are columns: 11 for ten columns, 7 for
    // six. With empty captions, no rows and 16 pointer digits, version 7 gives 8+2+16+16+8 = 50
    // for the cells and 61 for the line.
    if (FTargetVersion == 7)
        FLineLen = FMaxMethods + FMaxDetails + FMaxStackAddress + FMaxAddress + FMaxModule + FMaxOffset + FMaxUnit +
                   FMaxClass + FMaxProc + FMaxLine + 11;
    else if (FTargetVersion == 6)
        FLineLen = FMaxAddress + FMaxModule + FMaxUnit + FMaxClass + FMaxProc + FMaxLine + 7;
    else
        AssertionFailure(u"ECallStack", __LINE__);
    FCalculated = true;
}

// Cells must hold ten strings in the order of the widths, also for version 6, which picks its
// columns by index.
std::u16string TEmberStackFormatter::Row(const std::u16string* cells) const {
    const std::int32_t widths[10] = {FMaxMethods, FMaxDetails, FMaxStackAddress, FMaxAddress, FMaxModule,
                                     FMaxOffset,  FMaxUnit,    FMaxClass,        FMaxProc,    FMaxLine};
    // Version 6 starts at the address and leaves out index 5, so indexes 3, 4, 6, 7, 8 and 9
    // remain: the six columns counted in FLineLen.
    const std::size_t from = FTargetVersion == 6 ? 3 : 0;
    std::u16string line = u"|";
    for (std::size_t i = from; i < 10; ++i) {
        if (FTargetVersion == 6 && i == 5) continue;  // no Offset column
        line += SafeStrForLog(PadRight(cells[i], widths[i]));
        line += u'|';
    }
    return line;
}

// Needs a linked list, a valid index and widths from Calculate. The offset cell is the distance
// from the module base: address 0x00401234 in a module at 0x00400000 gives 00001234.
void TEmberStackFormatter::GetItemText(std::int32_t index, std::u16string& text) {
    const TEmberDebugInfo& e = *FCallStack->GetItem(index);
    const TELLocationInfo& l = e.Location;
    const std::u16string cells[10] = {Format(u"%.8x", e.Methods),
                                      Format(u"%.2x", static_cast<std::uint32_t>(l.DebugDetail)),
                                      Hex(e.StackAddr, FPointerDigits),
                                      Hex(l.Address, FPointerDigits),
                                      ExtractFileName(l.ModuleName),
                                      Format(u"%.8x", static_cast<std::uint64_t>(l.Address - l.Module)),
                                      l.UnitName,
                                      l.ClassName,
                                      l.ProcedureName,
                                      LineText(l)};
    text = Row(cells);
}

void TEmberStackFormatter::SetText(std::u16string_view) { AssertionFailure(u"ECallStack", __LINE__, u"Unsuppported"); }

// Two characters of the line go to the outer bars, so the text is padded to FLineLen - 2 and lines
// up with the table rows.
std::u16string TEmberStackFormatter::Wrapped(std::u16string_view text) const {
    return u"|" + PadRight(text, FLineLen - 2) + u"|";
}

// The returned list belongs to the formatter and is refilled in place after a change, so callers
// that need the lines for longer must copy them.
TStringListLowLevel& TEmberStackFormatter::GetAsStrings() {
    if (!FStr) {
        FStr = std::make_unique<TStringListLowLevel>();
        FModified = true;
    }
    if (!FModified) return *FStr;
    // Has to come before the rules are built, because their length is FLineLen.
    Calculate();
    FStr->Clear();
    const std::u16string d(static_cast<std::size_t>(std::max(FLineLen, 0)), u'-');
    // The clamp matters because a negative length converted to size_t would ask for an enormous
    // string.
    const std::u16string d2(static_cast<std::size_t>(std::max(FLineLen - 2, 0)), u'-');
    // Gives each CRLF-separated part its own bars. A text ending in a break adds one blank row,
    // since the empty rest is written too.
    auto addWrapped = [&](std::u16string_view text) {
        std::size_t at = 0;
        for (;;) {
            const std::size_t brk = text.find(u"\r\n", at);
            FStr->Add(Wrapped(text.substr(at, brk == std::u16string_view::npos ? brk : brk - at)));
            if (brk == std::u16string_view::npos) break;
            at = brk + 2;
        }
    };
    if (!FCaptionHeader.empty()) FStr->Add(FCaptionHeader);
    std::uintptr_t session = 0;
    // One wait-chain session serves all headers of this run; during the leak check it stays 0.
    if (FCallStack && !CallStackLeakCheckActive) session = FCallStack->WaitChainSession();
    bool written = false;
    // These start values mean that leading rows with thread ID 0 that are neither running nor the
    // error line get no section header.
    std::uint32_t sectionThread = 0;
    bool sectionRunning = false;
    std::int32_t number = 0;
    const std::u16string captions[10] = {CaptionMethods, CaptionDebugLevel, CaptionStackAddress, CaptionAddress,
                                         CaptionModule,  CaptionOffset,     CaptionUnit,         CaptionClass,
                                         CaptionProcedure, CaptionLine};
    std::u16string text;
    for (std::int32_t i = 0; FCallStack && i < FCallStack->Count(); ++i) {
        if (!IsShown(i)) continue;
        const TEmberDebugInfo& e = *FCallStack->GetItem(i);
        // The column captions wait for the first shown row, so a stack without one prints no empty
        // table.
        if (!written) {
            FStr->Add(d);
            FStr->Add(Row(captions));
            FStr->Add(d);
        }
        // The error line opens a section even when its thread is the one already being listed.
        if (e.ThreadID != sectionThread || e.RunningThread != sectionRunning || e.ErrorLine) {
            if (written) {
                FStr->Add(Wrapped(d2));
                // The blank row sets off a running thread's section. The section of a calling
                // thread follows directly, so it reads as a continuation.
                if (e.RunningThread) FStr->Add(Wrapped(u""));
            }
            FormatSectionHeader(++number, text, session, true, e);
            addWrapped(text);
            FStr->Add(Wrapped(d2));
            sectionThread = e.ThreadID;
            sectionRunning = e.RunningThread;
        }
        GetItemText(i, text);
        FStr->Add(text);
        written = true;
    }
    // Closes the table. With a caption header but no shown rows, the result is the header and this
    // one rule; with neither, it is empty.
    if (written || !FCaptionHeader.empty()) FStr->Add(d);
    FModified = false;
    return *FStr;
}

// ---- simple and compact lines ----

void TSimpleStackFormatter::GetItemText(std::int32_t index, std::u16string& text) {
    const TCallStackServices& s = CallStackServices;
    const TELLocationInfo& l = FCallStack->GetItem(index)->Location;
    // The flag false asks for the long form of the location. Without the service only the address
    // is shown, in parentheses.
    text = s.LocationText ? s.LocationText(l, false) : Format(u"(%p)", reinterpret_cast<const void*>(l.Address));
}

// Differs from the simple form only in the flag passed to LocationText. The loop in
// TSimpleStackFormatter::GetAsStrings reaches it by virtual call.
void TCompactStackFormatter::GetItemText(std::int32_t index, std::u16string& text) {
    const TCallStackServices& s = CallStackServices;
    const TELLocationInfo& l = FCallStack->GetItem(index)->Location;
    text = s.LocationText ? s.LocationText(l, true) : Format(u"(%p)", reinterpret_cast<const void*>(l.Address));
}

void TSimpleStackFormatter::SetText(std::u16string_view) {
    AssertionFailure(u"ECallStack", __LINE__, u"Unsuppported");
}

// Uses the same caching as the table but writes no section headers and ends with the first known
// thread.
TStringListLowLevel& TSimpleStackFormatter::GetAsStrings() {
    if (!FStr) {
        FStr = std::make_unique<TStringListLowLevel>();
        FModified = true;
    }
    if (!FModified) return *FStr;
    FStr->Clear();
    if (!FCaptionHeader.empty()) FStr->Add(FCaptionHeader);
    const TEmberDebugInfo* previous = nullptr;
    bool threadSeen = false;
    std::u16string text;
    for (std::int32_t i = 0; FCallStack && i < FCallStack->Count(); ++i) {
        const TEmberDebugInfo& e = *FCallStack->GetItem(i);
        // Bit 0 has no special standing here, so with the default masks a frame with Methods = 1
        // appears in the table but not in this list.
        if (!e.ErrorLine && (!Named(e) || !SharesMasks(e.Methods))) continue;
        // Compares with the last listed entry, and only once a nonzero thread ID has been listed.
        // With equal running flags, IDs 0, 0, 7, 7, 9 give four lines and stop at 9.
        if (threadSeen && previous &&
            (e.ThreadID != previous->ThreadID || e.RunningThread != previous->RunningThread))
            break;
        GetItemText(i, text);
        FStr->Add(text);
        if (e.ThreadID != 0) threadSeen = true;
        previous = &e;
    }
    FModified = false;
    return *FStr;
}

// ---- whole call stacks ----

void CallStackToStrings(TEmberBaseStackList* list, TStringsLowLevel* strings, std::u16string_view header,
                        const TEmberBaseStackFormatter* formatter) {
    if (!strings) return;
    // Owns the substitute list until the function returns; for a list passed in, it stays empty.
    TOwnedStackList made;
    if (!list) {
        made = NewDefaultStackList();
        list = made.get();
    }
    TEmberBaseStackFormatter& current = list->Formatter();
    // The old header and settings have to be copied before SetFormatter and SetCaptionHeader
    // overwrite them.
    const std::u16string savedHeader = current.CaptionHeader();
    std::unique_ptr<TEmberBaseStackFormatter> saved = current.NewOfSameClass();
    saved->Assign(&current);
    if (formatter) list->SetFormatter(*formatter);
    // Set after the formatter, so a header given by the caller wins over the one the formatter
    // brings. Formatter() is fetched again because SetFormatter came in between.
    if (!header.empty()) list->Formatter().SetCaptionHeader(header);
    TStringListLowLevel& lines = list->Formatter().GetAsStrings();
    // The lines are copied out before the restore below, since they live in the formatter that is
    // about to change.
    for (std::int32_t i = 0; i < lines.Count(); ++i) strings->Add(lines.Get(i).view());
    if (formatter) list->SetFormatter(*saved);
    list->Formatter().SetCaptionHeader(savedHeader);
}

// The last line gets a break as well: lines A and B give "A\r\nB\r\n", and a result without lines
// gives an empty string.
std::u16string CallStackToStr(TEmberBaseStackList* list, std::u16string_view header,
                              const TEmberBaseStackFormatter* formatter) {
    TStringListLowLevel lines;
    CallStackToStrings(list, &lines, header, formatter);
    std::u16string text;
    for (std::int32_t i = 0; i < lines.Count(); ++i) {
        text += lines.Get(i).view();
        text += u"\r\n";
    }
    return text;
}

void CallStackToListView(TEmberBaseStackList& list, TEmberModuleOptions& options, const TCallStackRowProc& row) {
    CallStackToListView(list, options.GetBool(u"csoShowDLLs"), options.GetBool(u"csoShowBPLs"), row);
}

// Filters by its own mask of detail levels and by the formatter's method masks, then sends rows to
// the callback in list order.
void CallStackToListView(TEmberBaseStackList& list, bool showDLLs, bool showBPLs, const TCallStackRowProc& row) {
    std::uintptr_t session = 0;
    if (!CallStackLeakCheckActive) session = list.WaitChainSession();
    // Bit n stands for detail level n. Source lines are always included, and the two switches add
    // one further level each.
    std::uint32_t mask = 1u << ddSourceCode;
    if (showDLLs) mask |= 1u << ddProcedure;
    if (showBPLs) mask |= 1u << ddUnit;
    TEmberBaseStackFormatter& formatter = list.Formatter();
    const std::uint32_t allowed = formatter.AllowedMethods(), disabled = formatter.DisabledMethods();
    bool first = true;
    std::uint32_t sectionThread = 0;
    bool sectionRunning = false;
    std::int32_t number = 0;
    std::u16string caption;
    const std::array<std::u16string, 6> empty{};
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        const TEmberDebugInfo& e = *list.GetItem(i);
        const TELLocationInfo& l = e.Location;
        // The exception's own address is listed whatever it lies in (a call
        // through a null pointer lies in none).
        if (!e.ErrorLine && !(mask & (1u << (l.DebugDetail & 31)))) continue;
        // Unit-level entries are wanted for other modules only; those lying in the program itself
        // are dropped even with showBPLs set.
        if (!e.ErrorLine && l.DebugDetail == ddUnit && l.ModuleType == mtProgram) continue;
        // The same rule as the protected SharesMasks, written out because a free function cannot
        // call it. Bit 0 gets no exception here.
        if (!e.ErrorLine && !((e.Methods & allowed) != 0 && (e.Methods & disabled) == 0)) continue;
        // The error line of a running thread gives 3, its other frames 1, and frames of a calling
        // thread 0.
        const std::uint32_t flags = (e.RunningThread ? 1u : 0u) | (e.ErrorLine ? 2u : 0u);
        if (e.ThreadID != sectionThread || e.RunningThread != sectionRunning || e.ErrorLine) {
            // An empty row separates a running thread's section from the rows above it, but never
            // heads the view.
            if (e.RunningThread && !first) row(empty, -1, 0, false, {});
            formatter.FormatSectionHeader(++number, caption, session, false, e);
            // The caption is passed as a view of a string that the next section overwrites, so a
            // callback that keeps it must copy it.
            row(empty, -1, flags, true, caption);
            sectionThread = e.ThreadID;
            sectionRunning = e.RunningThread;
            first = false;
        }
        std::array<std::u16string, 6> cells;
        cells[0] = PointerToHex(l.Address);
        // With ddNone the address was not placed in a module, so the cell stays blank.
        cells[1] = l.DebugDetail == ddNone ? std::u16string() : ExtractFileName(l.ModuleName);
        cells[2] = l.UnitName;
        cells[3] = l.ClassName;
        cells[4] = l.ProcedureName;
        if (l.LineNumber != 0) cells[5] = Format(u"%d[%d]", l.LineNumber, l.ProcOffsetLine);
        // The order decides: a source line gets 3 even inside a package, then the program gets 2,
        // a package 1 and any other module 0.
        std::int32_t image = 0;
        if (l.DebugDetail == ddSourceCode)
            image = 3;
        else if (l.ModuleType == mtProgram)
            image = 2;
        else if (l.ModuleType == mtPackage)
            image = 1;
        row(cells, image, flags, false, {});
    }
}

}  // namespace tolvane::errorreport
