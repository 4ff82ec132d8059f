// Exception filters (unit EClasses): rules that tell the exception manager
// how to treat particular exceptions (leave them to the runtime, swallow
// them, change the message, dialog or terminate button, mark them expected),
// their text form in the options store, and the filters an exception class
// declares for itself through its class descriptor. The options object owns
// one list; the manager asks it for the first matching filter.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "EClassesBase.h"
#include "ETypes.h"

namespace tolvane::errorreport {

class TEmberModuleOptions;
class TNameValueStorage;

enum TFilterExceptionType : std::uint8_t { fetAll, fetHandled, fetUnhandled };
enum TFilterHandlerType : std::uint8_t { fhtNone, fhtRTL, fhtEmberLog };
enum TFilterActionType : std::uint8_t { fatNone, fatTerminate, fatRestart, fatUnchanged };
enum TEmberDebugDetail : std::uint8_t { ddNone, ddModule, ddUnit, ddProcedure, ddSourceCode };
using TEmberDebugDetails = std::uint8_t;  // bit n = element n

struct TEmberExceptionFilter {
    bool Active = true;
    std::u16string ExceptionClassName;
    TFilterExceptionType ExceptionType = fetAll;
    std::u16string SourceModule;
    std::u16string SourceUnit;
    std::u16string SourceClass;
    std::u16string SourceProcedure;
    std::u16string Properties;
    std::u16string ExceptionMessage;
    std::u16string DialogType;
    TFilterHandlerType HandlerType = fhtEmberLog;
    TFilterActionType ActionType = fatUnchanged;
    std::int32_t ExpectedContext = 0;
    std::u16string ExpectedURL;
    std::uint32_t ExpectedBugID = 0;
    friend bool operator==(const TEmberExceptionFilter&, const TEmberExceptionFilter&) = default;
};

// A resolved code location (filled by the debug-information sources).
struct TELLocationInfo {
    std::uintptr_t Address = 0;
    std::uintptr_t Offset = 0;
    std::uintptr_t Module = 0;
    std::u16string ModuleName;
    TModuleType ModuleType = mtUnknown;
    std::u16string UnitName;
    std::u16string ClassName;
    std::u16string ProcedureName;
    std::int32_t OffsetFromProcName = 0;
    std::int32_t ProcOffsetLine = -1;
    std::int32_t LineNumber = 0;
    std::int32_t OffsetFromLineNumber = 0;
    std::u16string SourceName;
    const void* DebugInfo = nullptr;
    std::u16string BinaryFileName;
    TEmberDebugDetail DebugDetail = ddNone;
};

// Resolves a code address; False when it cannot.
using TGetLocationProc = bool (*)(std::uintptr_t address, TELLocationInfo& location);

// The raw data of one exception. The exception object is a runtime object
// when ExceptionNative is set (its class descriptor answers for it).
struct TExceptionData {
    std::uintptr_t ExceptionModule = 0;
    std::u16string ExceptionModuleName;
    std::uintptr_t ExceptionAddress = 0;
    std::uint32_t ExceptionThreadID = 0;
    const void* ExceptionRecord = nullptr;
    const void* ExceptionContext = nullptr;
    std::uintptr_t StackTop = 0;
    std::uintptr_t StackPoint = 0;
    const void* ExceptionObject = nullptr;
    const void* ExceptionReaderClass = nullptr;
    std::u16string ExceptionType;
    std::u16string ExceptionMessage;
    const void* ExceptionMark = nullptr;
    bool ExceptionHandled = false;
    bool ExceptionNative = false;
};

// The readers of exception objects answer here once they exist: whether the
// data's object descends from a class of that name, and whether it is a
// native object whose published properties can be read. Nil: the name-only
// rules below.
using TReaderIsChildClassProc = bool (*)(const TExceptionData& data, std::u16string_view className);
using TReaderNativeProc = bool (*)(const TExceptionData& data);
inline constinit TReaderIsChildClassProc ReaderIsChildClassHook = nullptr;
inline constinit TReaderNativeProc ReaderNativeHook = nullptr;

// With a reader class and an object, the reader decides; a native runtime
// object, its class descriptor chain (names ignoring case); otherwise the
// data's class name equals ClassName ignoring case.
bool ExceptionDataIsChildClass(const TExceptionData& data, std::u16string_view className);

// The five attributes a class may declare.
struct TEmberLogAttribute {
    enum TKind : std::uint8_t { Handler, Message, Action, Dialog, Expected } Kind;
    std::uint8_t Ordinal = 0;       // Handler, Action
    std::u16string_view Text;       // Message, Dialog, the URL of Expected
    std::int32_t Context = 0;       // Expected
    std::uint32_t BugID = 0;        // Expected
};

// What an exception class tells the filters about itself: the attributes
// declared on the class itself (not inherited) in declaration order, and
// its published properties by name as text.
struct TExceptionClassDescriptor {
    std::u16string_view ClassName;
    std::span<const TEmberLogAttribute> Attributes;
    bool (*GetProperty)(const void* object, std::u16string_view name, std::u16string& value) = nullptr;
};
void RegisterExceptionClassDescriptor(const TExceptionClassDescriptor* descriptor);
void UnregisterExceptionClassDescriptor(const TExceptionClassDescriptor* descriptor);
const TExceptionClassDescriptor* FindExceptionClassDescriptor(std::u16string_view className);

// True for a key of the filters' text forms, current or older.
bool IsFilterKey(std::u16string_view key) noexcept;

class TEmberExceptionsFilters : public TInterfacedPersistent {
    TOLVANE_CLASS(TEmberExceptionsFilters, TInterfacedPersistent)

public:
    explicit TEmberExceptionsFilters(TEmberModuleOptions* owner) : FOwner(owner) {}

    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FList.size()); }
    void GetItem(std::int32_t index, TEmberExceptionFilter& filter) const;
    const TEmberExceptionFilter& Item(std::int32_t index) const;
    // Inserts a copy unless an equal filter is listed; the index of the
    // inserted or the equal filter.
    std::int32_t Insert(std::int32_t index, const TEmberExceptionFilter& filter);
    std::int32_t Add(const TEmberExceptionFilter& filter) { return Insert(Count(), filter); }
    void Delete(std::int32_t index);
    void Clear() noexcept { FList.clear(); }

    void AddExpectedException(std::u16string_view className);
    void AddIgnoredException(std::u16string_view className);
    void AddFullyIgnoredException(std::u16string_view className);

    // The first active matching filter, else an attribute filter made for
    // the object's class; -1 for none.
    std::int32_t FindException(const TExceptionData& data, TGetLocationProc getLocation);
    std::int32_t FindException(std::u16string_view className, bool handled, std::uintptr_t address,
                               const void* object, TGetLocationProc getLocation);
    static bool FilterMatches(const TExceptionData& data, const TEmberExceptionFilter& filter,
                              TGetLocationProc getLocation);

    // Filters, a string list or a store (current form, else the older forms).
    void Assign(const TObject* source) override;
    TEmberModuleOptions* Owner() const noexcept { return FOwner; }

protected:
    // A string list (escaped) or a store (raw): old filter keys removed,
    // 15 keys per filter, "FiltersCount" last.
    void AssignTo(TObject& dest) const override;

private:
    std::int32_t Find(const TEmberExceptionFilter& filter) const noexcept;
    void AddClassFilter(std::u16string_view className, TFilterHandlerType handler, std::int32_t context);

    std::vector<TEmberExceptionFilter> FList;
    TEmberModuleOptions* FOwner;
};

}  // namespace tolvane::errorreport
