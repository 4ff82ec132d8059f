// The text of a call stack (unit ECallStack): the "|"-column table of the
// report (version 7 with ten columns, version 6 with six), one location line
// per frame (simple and compact), the thread headers and leak lines between
// sections, the rows of the detailed dialog's list view, and the text of a
// whole call stack for callers that need a string. A stack list owns one
// formatter and tells it of every change; the formatter caches its lines.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ECallStack.h"
#include "EClassesBase.h"

namespace tolvane::errorreport {

class TEmberModuleOptions;

class TEmberBaseStackFormatter : public TBaseFormatter {
    TOLVANE_CLASS(TEmberBaseStackFormatter, TBaseFormatter)

public:
    // The captions of the options of the module that holds the library
    // (OptionsSource; nil: the default texts), no header, masks 0x7FFFFFFE
    // and 0x80000000.
    TEmberBaseStackFormatter();
    // Nil: default captions and masks; another stack formatter: its
    // captions and masks; an options object: its customised texts and its
    // two method masks; others: the base's rule.
    void Assign(const TObject* source) override;
    // A new formatter of this object's class (not linked, not assigned).
    virtual std::unique_ptr<TEmberBaseStackFormatter> NewOfSameClass() const = 0;

    TEmberBaseStackList* CallStack() const noexcept { return FCallStack; }
    void SetCallStack(TEmberBaseStackList* list) noexcept { FCallStack = list; }
    const std::u16string& CaptionHeader() const noexcept { return FCaptionHeader; }
    void SetCaptionHeader(std::u16string_view value) {
        FCaptionHeader = value;
        Changed();
    }
    std::uint32_t AllowedMethods() const noexcept { return FAllowedMethods; }
    void SetAllowedMethods(std::uint32_t value) {
        FAllowedMethods = value;
        Changed();
    }
    std::uint32_t DisabledMethods() const noexcept { return FDisabledMethods; }
    void SetDisabledMethods(std::uint32_t value) {
        FDisabledMethods = value;
        Changed();
    }

    // The section line of Entry: its leak line, else its thread header
    // (Full: the report's several lines; else one line without breaks).
    void FormatSectionHeader(std::int32_t number, std::u16string& text, std::uintptr_t session, bool full,
                             const TEmberDebugInfo& entry);

    // The options a new formatter takes its captions from.
    using TOptionsSource = TEmberModuleOptions* (*)();
    static inline TOptionsSource OptionsSource = nullptr;

    // The captions besides the header (plain fields).
    std::u16string CaptionMethods, CaptionDebugLevel, CaptionStackAddress, CaptionAddress, CaptionModule,
        CaptionOffset, CaptionUnit, CaptionClass, CaptionProcedure, CaptionLine, CaptionExceptionThread,
        CaptionRunningThread, CaptionCallingThread, CaptionThreadID, CaptionThreadPriority, CaptionThreadClass,
        CaptionMainThread, CaptionParentID, CaptionThreadName, CaptionDeadLockDetected, CaptionWaitChain,
        CaptionCustomComment, CaptionLeakData, CaptionLeakCaption, CaptionLeakType, CaptionLeakSize,
        CaptionLeakCount;

protected:
    // No wait chains during the final leak check or when the list declines them.
    bool CaptureWaitChain() const;
    bool SharesMasks(std::uint32_t methods) const noexcept {
        return (methods & FAllowedMethods) != 0 && (methods & FDisabledMethods) == 0;
    }

    TEmberBaseStackList* FCallStack = nullptr;
    std::u16string FCaptionHeader;
    std::uint32_t FAllowedMethods = 0x7FFFFFFE;
    std::uint32_t FDisabledMethods = 0x80000000u;
};

// The report's table.
class TEmberStackFormatter : public TEmberBaseStackFormatter {
    TOLVANE_CLASS(TEmberStackFormatter, TEmberBaseStackFormatter)

public:
    TEmberStackFormatter() = default;
    std::unique_ptr<TEmberBaseStackFormatter> NewOfSameClass() const override {
        return std::make_unique<TEmberStackFormatter>();
    }
    void Calculate() override;
    void GetItemText(std::int32_t index, std::u16string& text) override;
    void SetText(std::u16string_view value) override;  // "Unsuppported"
    TStringListLowLevel& GetAsStrings() override;
    // A frame of a procedure or source line found by a wanted method.
    virtual bool IsShown(std::int32_t index) const;

    // 7: ten columns; 6: six columns; others fail the calculation.
    std::int32_t TargetVersion() const noexcept { return FTargetVersion; }
    void SetTargetVersion(std::int32_t value) {
        FTargetVersion = value;
        Changed();
    }
    // Digits of the Stack and Address columns (16 in 64-bit processes).
    std::int32_t PointerDigits() const noexcept { return FPointerDigits; }
    void SetPointerDigits(std::int32_t value) {
        FPointerDigits = value;
        Changed();
    }
    std::int32_t LineLen() const noexcept { return FLineLen; }

protected:
    std::u16string Row(const std::u16string* cells) const;
    std::u16string Wrapped(std::u16string_view text) const;

    std::int32_t FMaxMethods = 0, FMaxDetails = 0, FMaxStackAddress = 0, FMaxAddress = 0, FMaxModule = 0,
                 FMaxOffset = 0, FMaxUnit = 0, FMaxClass = 0, FMaxProc = 0, FMaxLine = 0, FLineLen = 0;
    std::int32_t FTargetVersion = 7;
    std::int32_t FPointerDigits = static_cast<std::int32_t>(sizeof(void*) * 2);
};

// One location line per frame of the first thread.
class TSimpleStackFormatter : public TEmberBaseStackFormatter {
    TOLVANE_CLASS(TSimpleStackFormatter, TEmberBaseStackFormatter)

public:
    std::unique_ptr<TEmberBaseStackFormatter> NewOfSameClass() const override {
        return std::make_unique<TSimpleStackFormatter>();
    }
    void GetItemText(std::int32_t index, std::u16string& text) override;
    void SetText(std::u16string_view value) override;  // "Unsuppported"
    TStringListLowLevel& GetAsStrings() override;
};

// Line numbers and address only.
class TCompactStackFormatter : public TSimpleStackFormatter {
    TOLVANE_CLASS(TCompactStackFormatter, TSimpleStackFormatter)

public:
    std::unique_ptr<TEmberBaseStackFormatter> NewOfSameClass() const override {
        return std::make_unique<TCompactStackFormatter>();
    }
    void GetItemText(std::int32_t index, std::u16string& text) override;
};

// The lines of List (a new empty list of the default class when nil) with
// Header as caption header when not empty and Formatter as formatter when
// given; the list's own formatter and header are restored afterwards.
void CallStackToStrings(TEmberBaseStackList* list, TStringsLowLevel* strings, std::u16string_view header = {},
                        const TEmberBaseStackFormatter* formatter = nullptr);
std::u16string CallStackToStr(TEmberBaseStackList* list, std::u16string_view header = {},
                              const TEmberBaseStackFormatter* formatter = nullptr);

// One row of the detailed dialog's call-stack view: six cells (address,
// module, unit, class, procedure, line), the image index (-1 for caption and
// empty rows), flags (bit 0 running thread, bit 1 error line), whether it is
// a caption row and its text.
using TCallStackRowProc = std::function<void(const std::array<std::u16string, 6>& cells, std::int32_t image,
                                             std::uint32_t flags, bool captionRow, std::u16string_view caption)>;
// ShowDLLs adds procedure entries and ShowBPLs unit entries to the source lines.
void CallStackToListView(TEmberBaseStackList& list, bool showDLLs, bool showBPLs, const TCallStackRowProc& row);
void CallStackToListView(TEmberBaseStackList& list, TEmberModuleOptions& options, const TCallStackRowProc& row);

}  // namespace tolvane::errorreport
