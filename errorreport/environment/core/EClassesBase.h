// The base classes of the exception-reporting library (unit EClasses): the
// reference-counted persistent base with its debug name and life-time
// checks, the same checks on an interfaced object, the library's error
// classes, the base of every report-section formatter, a module's function
// list and the 8-bit string operations of the ANSI string lists. The option
// store, the filters and the options object derive from these; the unit's
// steps ("EClasses.Init"/"EClasses.Done") keep the list of live checked objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "EBase.h"
#include "ELowLevelClasses.h"
#include "Exception.h"
#include "TObject.h"
#include "UnitTable.h"

namespace tolvane {

// A heap failure and an invalid pointer: the runtime's two memory errors.
TOLVANE_EXCEPTION(EHeapException, Exception);
TOLVANE_EXCEPTION(EInvalidPointer, EHeapException);

}  // namespace tolvane

namespace tolvane::errorreport {

// The library's error classes: a message text only.
TOLVANE_EXCEPTION(EMemoryLeak, EHeapException);
TOLVANE_EXCEPTION(EMemoryCorruptionError, EHeapException);
TOLVANE_EXCEPTION(EBufferOverflowError, EMemoryCorruptionError);
TOLVANE_EXCEPTION(EUseAfterFreeError, EMemoryCorruptionError);
TOLVANE_EXCEPTION(EDoubleFreeError, EInvalidPointer);
TOLVANE_EXCEPTION(EMemoryManagerHangError, EHeapException);
TOLVANE_EXCEPTION(EResourceLeak, EEmberLogGeneralError);
TOLVANE_EXCEPTION(EOptionsError, EEmberLogGeneralError);
TOLVANE_EXCEPTION(ELoadOptionsError, EOptionsError);
TOLVANE_EXCEPTION(EInvalidVersion, ELoadOptionsError);
TOLVANE_EXCEPTION(EFrozenApplication, EEmberLogGeneralError);
TOLVANE_EXCEPTION(ECheckedInterfacedObjectError, EEmberLogGeneralError);
TOLVANE_EXCEPTION(ECheckedInterfacedObjectDeleteError, ECheckedInterfacedObjectError);
TOLVANE_EXCEPTION(ECheckedInterfacedObjectDoubleFreeError, ECheckedInterfacedObjectError);
TOLVANE_EXCEPTION(ECheckedInterfacedObjectUseDeletedError, ECheckedInterfacedObjectError);

// The runtime's refusal of an assignment between two classes:
// EConvertError "Cannot assign a <source class> to a <destination class>"
// ("nil" for a missing source).
[[noreturn]] void RaiseAssignError(const TObject* source, const TObject& dest);

// A COM interface identifier.
struct TGUID {
    std::uint32_t D1;
    std::uint16_t D2, D3;
    std::uint8_t D4[8];
    friend bool operator==(const TGUID&, const TGUID&) = default;
};
inline constexpr TGUID IID_IInterface{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr std::int32_t kE_NOINTERFACE = static_cast<std::int32_t>(0x80004002);

// The reference-counted interface of the library's objects.
class IInterface {
public:
    virtual std::int32_t QueryInterface(const TGUID& iid, void** obj) = 0;
    virtual std::int32_t _AddRef() = 0;
    virtual std::int32_t _Release() = 0;

protected:
    ~IInterface() = default;
};

// A short 8-bit debug name: a length byte and at most 99 bytes of the ANSI form.
struct TDebugName {
    static constexpr std::size_t kMaxLength = 99;
    std::uint8_t Length = 0;
    char Chars[kMaxLength] = {};
    std::string_view View() const noexcept { return {Chars, Length}; }
};
static_assert(sizeof(TDebugName) == 100);

// The checks both checked classes share: the count (1 while the object is
// made, 0 when live, -1 once destroyed) and the debug name. The three checks
// raise before anything is torn down, so a refused free leaves the object alive.
class TCheckedLifeTime {
public:
    void SetName(std::u16string_view text) noexcept;
    // "[$<address>] <class name>", the address in 8 or 16 upper-case digits.
    void SetDefaultName(const void* object, std::string_view className) noexcept;
    const TDebugName& Name() const noexcept { return FName; }
    std::int32_t RefCount() const noexcept;
    std::int32_t RawCount() const noexcept { return FRefCount.load(); }
    void AfterConstruction() noexcept { FRefCount.fetch_sub(1); }
    void BeforeDestruction();
    std::int32_t AddRef();
    std::int32_t Release() noexcept { return FRefCount.fetch_sub(1) - 1; }

private:
    std::atomic<std::int32_t> FRefCount{1};
    TDebugName FName;
};

// The library's persistent base with a reference count and a debug name.
// Objects are made by CreateObject (which ends the construction count) and
// freed by Free (which runs the checks first) or by their last _Release.
class TInterfacedPersistent : public TObject, public IInterface {
    TOLVANE_CLASS(TInterfacedPersistent, TObject)

public:
    TInterfacedPersistent() = default;
    TInterfacedPersistent(const TInterfacedPersistent&) = delete;
    TInterfacedPersistent& operator=(const TInterfacedPersistent&) = delete;

    // Copies from Source: the base tries Source's AssignTo, then raises the
    // assignment error.
    virtual void Assign(const TObject* source);
    const TDebugName& DebugName() const noexcept { return FLife.Name(); }
    void SetName(std::u16string_view text) noexcept {
        FLife.SetName(text);
        FNamed = true;
    }
    std::int32_t RefCount() const noexcept { return FLife.RefCount(); }

    std::int32_t QueryInterface(const TGUID& iid, void** obj) override;
    std::int32_t _AddRef() override { return FLife.AddRef(); }
    std::int32_t _Release() override;

    // The construction end (count to 0, default debug name unless the class
    // named itself) and the destruction start (the checks, then -1).
    virtual void AfterConstruction();
    virtual void BeforeDestruction();
    // Checks and destroys; nil does nothing.
    static void Free(TInterfacedPersistent* object);

protected:
    // Copies this object into Dest: the base raises the assignment error.
    virtual void AssignTo(TObject& dest) const;
    virtual void DefineProperties() {}
    friend void CallAssignTo(const TInterfacedPersistent& source, TObject& dest);

private:
    TCheckedLifeTime FLife;
    bool FNamed = false;
};

// Source.AssignTo(Dest) for classes that dispatch to another's AssignTo.
void CallAssignTo(const TInterfacedPersistent& source, TObject& dest);

struct TPersistentFree {
    void operator()(TInterfacedPersistent* p) const { TInterfacedPersistent::Free(p); }
};
template <class T>
using TOwned = std::unique_ptr<T, TPersistentFree>;

// Makes a T and ends its construction.
template <class T, class... A>
TOwned<T> CreateObject(A&&... args) {
    TOwned<T> object(new T(std::forward<A>(args)...));
    object->AfterConstruction();
    return object;
}

// The same checks on an interfaced object (the exception manager's base).
class TCheckedInterfacedObject : public TObject, public IInterface {
    TOLVANE_CLASS(TCheckedInterfacedObject, TObject)

public:
    TCheckedInterfacedObject() = default;
    TCheckedInterfacedObject(const TCheckedInterfacedObject&) = delete;
    TCheckedInterfacedObject& operator=(const TCheckedInterfacedObject&) = delete;
    const TDebugName& DebugName() const noexcept { return FLife.Name(); }
    std::int32_t RefCount() const noexcept { return FLife.RefCount(); }
    std::int32_t QueryInterface(const TGUID& iid, void** obj) override;
    std::int32_t _AddRef() override { return FLife.AddRef(); }
    std::int32_t _Release() override;
    virtual void AfterConstruction();
    virtual void BeforeDestruction() { FLife.BeforeDestruction(); }
    static void Free(TCheckedInterfacedObject* object);

private:
    TCheckedLifeTime FLife;
};

// The unit's steps: the critical section and the list of live checked
// objects (nothing registers there yet; AddLiveCheckedObject is the door).
// The stop step fails with "Unable to remove these objects:" and the names
// when the list is not empty.
void EClassesStart();
void EClassesStop();
void AddLiveCheckedObject(const TDebugName& name);
void RemoveLiveCheckedObject(const TDebugName& name);
// The unit's entry for a deliverable's unit table (after the foundation's units).
inline constexpr TUnitEntry kEClassesUnit{"EClasses", &EClassesStart, &EClassesStop, u"EClasses.Init",
                                          u"EClasses.Done"};

// The base of every report-section formatter: turns items into lines of
// text and caches them until Changed.
class TBaseFormatter : public TInterfacedPersistent {
    TOLVANE_CLASS(TBaseFormatter, TInterfacedPersistent)

public:
    // Nil, a formatter or an options object: nothing copied here; others
    // raise the assignment error. Always ends with Changed.
    void Assign(const TObject* source) override;
    virtual void Changed();
    virtual void Calculate() { FCalculated = true; }
    virtual void GetItemText(std::int32_t index, std::u16string& text) = 0;
    virtual void SetText(std::u16string_view value) = 0;
    // The cached lines, rebuilt first when missing or stale.
    virtual TStringListLowLevel& GetAsStrings() = 0;
    // The lines, each ended by CR LF.
    std::u16string Text();
    bool Modified() const noexcept { return FModified; }
    bool Calculated() const noexcept { return FCalculated; }

protected:
    // The subclasses' rebuild: when missing or stale, Calculate, then the
    // header lines, one line per item, the footer lines.
    TStringListLowLevel& RebuildLines(std::u16string_view header, std::int32_t itemCount, std::u16string_view footer);

    std::unique_ptr<TStringListLowLevel> FStr;
    bool FModified = false;
    bool FCalculated = false;
};

// One function of a module.
struct TEmberFunctionInfo {
    std::u16string Name;
    std::uintptr_t Addr = 0;
    std::uint32_t Size = 0;
};

// The functions of one module; the list owns its records.
class TEmberFunctionsList : public TListLowLevel {
    TOLVANE_CLASS(TEmberFunctionsList, TListLowLevel)

public:
    ~TEmberFunctionsList() override { Clear(); }
    void Add(TEmberFunctionInfo info);
    void Delete(std::int32_t index) override;
    void Clear() override;
    TEmberFunctionInfo* GetItem(std::int32_t index) const { return static_cast<TEmberFunctionInfo*>(Get(index)); }
};

// 8-bit string operations.
std::size_t AnsiPosA(std::string_view subStr, std::string_view s);
std::string AnsiQuotedStrA(std::string_view s, char quote);
int CompareStrA(std::string_view s1, std::string_view s2) noexcept;
int AnsiTextCompare(std::string_view s1, std::string_view s2);
int AnsiStrCompare(std::string_view s1, std::string_view s2);

}  // namespace tolvane::errorreport
