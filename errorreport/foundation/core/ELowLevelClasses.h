// The facility's own pointer list and string lists (unit ELowLevelClasses).
// The lowest units (the leak filters, the hooking engine, the thread
// registry) start before the runtime's containers and exception classes and
// stop after them, so these lists raise nothing: a misuse ends the process
// with run-time error 201 (index, count or capacity out of range) or 207 (a
// forbidden duplicate or a positional change of a sorted list); an abstract
// method of TStringsLowLevel is run-time error 210. Their memory comes from
// the memory-manager table. An instance is used by one thread at a time or
// under its owner's lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "ETypes.h"
#include "TObject.h"
#include "UnicodeString.h"

namespace tolvane::errorreport {

// The largest count and capacity of a list: 2^27 - 1 items.
inline constexpr std::int32_t MaxListSize = 134217727;

enum TListNotification : std::uint8_t { lnAdded = 0, lnExtracted = 1, lnDeleted = 2 };
enum TDirection : std::uint8_t { FromBeginning, FromEnd };
enum TListAssignOp : std::uint8_t { laCopy, laAnd, laOr, laXor, laSrcUnique, laDestUnique };

// Negative, 0 or positive.
using TListSortCompare = int (*)(void* item1, void* item2);

// A growable array of untyped pointers. It never owns its items. A
// descendant gets Notify for every non-nil item added or removed (a plain
// TListLowLevel never pays for the call). The destructor clears the list
// without notifying: a descendant that wants to hear of its items' removal
// calls Clear in its own destructor.
class TListLowLevel : public TObject {
    TOLVANE_CLASS(TListLowLevel, TObject)

public:
    TListLowLevel() = default;
    TListLowLevel(const TListLowLevel&) = delete;
    TListLowLevel& operator=(const TListLowLevel&) = delete;
    ~TListLowLevel() override;

    std::int32_t Add(void* item);
    virtual void Clear();
    virtual void Delete(std::int32_t index);
    void Exchange(std::int32_t index1, std::int32_t index2);
    TListLowLevel* Expand();
    void* First() const;
    void* Last() const;
    void* Get(std::int32_t index) const;
    void Put(std::int32_t index, void* item);
    std::int32_t IndexOf(void* item) const;
    std::int32_t IndexOfItem(void* item, TDirection direction) const;
    void Insert(std::int32_t index, void* item);
    void Move(std::int32_t curIndex, std::int32_t newIndex);
    std::int32_t Remove(void* item) { return RemoveItem(item, FromBeginning); }
    std::int32_t RemoveItem(void* item, TDirection direction);
    void* Extract(void* item) { return ExtractItem(item, FromBeginning); }
    void* ExtractItem(void* item, TDirection direction);
    void Pack();
    void Sort(TListSortCompare compare);
    // Set operations with the items of a source list (pointer equality).
    // With ListB the list first becomes a copy of ListA and ListB is the
    // source. A source that is this list itself is taken as it was before
    // the operation (a copy of itself changes nothing).
    void Assign(const TListLowLevel& listA, TListAssignOp op = laCopy, const TListLowLevel* listB = nullptr);

    std::int32_t Count() const noexcept { return FCount; }
    void SetCount(std::int32_t value);
    std::int32_t Capacity() const noexcept { return FCapacity; }
    void SetCapacity(std::int32_t value);
    void** List() const noexcept { return FList; }

protected:
    // Capacity + 4 up to a capacity of 8, + 16 up to 64, then + 25 %.
    virtual void Grow();
    virtual void Notify(void* ptr, TListNotification action);

private:
    bool Notifies() const;
    void QuickSort(std::int32_t l, std::int32_t r, TListSortCompare compare);
    void Apply(const TListLowLevel& source, TListAssignOp op);

    void** FList = nullptr;
    std::int32_t FCount = 0;
    std::int32_t FCapacity = 0;
};

// Which separator settings of a string list have been set.
enum TStringsDefinedItem : std::uint8_t {
    sdDelimiter = 1,
    sdQuoteChar = 2,
    sdNameValueSeparator = 4,
    sdLineBreak = 8,
    sdStrictDelimiter = 16
};
using TStringsDefined = std::uint8_t;

// An abstract list of strings with attached objects: the three text forms
// (line text, delimited text, comma text), the separators with their lazy
// defaults (comma, double quote, equals sign, CR LF, not strict), name=value
// lookup and the update counter. A separator that was never set takes its
// default when first read; Assign copies the settings as they are stored.
class TStringsLowLevel : public TObject {
    TOLVANE_CLASS(TStringsLowLevel, TObject)

public:
    TStringsLowLevel() = default;
    TStringsLowLevel(const TStringsLowLevel&) = delete;
    TStringsLowLevel& operator=(const TStringsLowLevel&) = delete;

    virtual UnicodeString Get(std::int32_t index) const;  // abstract
    virtual std::int32_t GetCapacity() const;
    virtual std::int32_t GetCount() const;  // abstract
    virtual TObject* GetObject(std::int32_t index) const;
    virtual UnicodeString GetTextStr();
    virtual void Put(std::int32_t index, std::u16string_view s);
    virtual void PutObject(std::int32_t index, TObject* object);
    virtual void SetCapacity(std::int32_t value);
    virtual void SetTextStr(std::u16string_view value);
    virtual void SetUpdateState(bool updating);
    virtual int CompareStrings(std::u16string_view s1, std::u16string_view s2) const;
    virtual std::int32_t Add(std::u16string_view s);
    virtual std::int32_t AddObject(std::u16string_view s, TObject* object);
    virtual void AddStrings(const TStringsLowLevel& strings);
    virtual void Clear();                       // abstract
    virtual void Delete(std::int32_t index);    // abstract
    virtual void Exchange(std::int32_t index1, std::int32_t index2);
    // A new zero-terminated copy of Text (PCharNew); the caller frees it with PCharFree.
    virtual char16_t* GetText();
    virtual std::int32_t IndexOf(std::u16string_view s) const;
    virtual std::int32_t IndexOfName(std::u16string_view name);
    virtual std::int32_t IndexOfObject(const TObject* object) const;
    virtual void Insert(std::int32_t index, std::u16string_view s);  // abstract
    virtual void InsertObject(std::int32_t index, std::u16string_view s, TObject* object);
    virtual void Move(std::int32_t curIndex, std::int32_t newIndex);
    virtual void SetText(const char16_t* text);

    void Append(std::u16string_view s) { Add(s); }
    // Takes the other list's strings, objects and stored separator settings.
    // Assigning a list to itself changes nothing.
    void Assign(const TStringsLowLevel& source);
    void BeginUpdate();
    void EndUpdate();
    // Same count and the same strings by ordinal comparison.
    bool Equals(const TStringsLowLevel& strings) const;

    std::int32_t Count() const { return GetCount(); }
    std::int32_t Capacity() const { return GetCapacity(); }
    UnicodeString Text() { return GetTextStr(); }
    void SetTextValue(std::u16string_view value) { SetTextStr(value); }
    UnicodeString CommaText();
    void SetCommaText(std::u16string_view value);
    UnicodeString DelimitedText();
    void SetDelimitedText(std::u16string_view value);

    char16_t Delimiter();
    void SetDelimiter(char16_t value);
    char16_t QuoteChar();
    void SetQuoteChar(char16_t value);
    char16_t NameValueSeparator();
    void SetNameValueSeparator(char16_t value);
    UnicodeString LineBreak();
    void SetLineBreak(std::u16string_view value);
    bool StrictDelimiter();
    void SetStrictDelimiter(bool value);

    TStringsDefined Defined() const noexcept { return FDefined; }
    std::int32_t UpdateCount() const noexcept { return FUpdateCount; }

private:
    template <class F>
    void InsideUpdate(F&& work);
    template <class T, class V>
    void SetSeparator(TStringsDefinedItem flag, T& field, const V& value);
    template <class T, class V>
    const T& Separator(TStringsDefinedItem flag, T& field, const V& byDefault);

    TStringsDefined FDefined = 0;
    char16_t FDelimiter = 0;
    UnicodeString FLineBreak;
    char16_t FQuoteChar = 0;
    char16_t FNameValueSeparator = 0;
    bool FStrictDelimiter = false;
    std::int32_t FUpdateCount = 0;
};

// One item of a string list: two pointers (8 bytes in the 32-bit build).
struct TStringItem {
    UnicodeString FString;
    TObject* FObject;
};
static_assert(sizeof(TStringItem) == (sizeof(void*) == 4 ? 8 : 16));

// Compares the items at two indexes of List: negative, 0 or positive.
class TStringListLowLevel;
using TStringListSortCompare = int (*)(TStringListLowLevel& list, std::int32_t index1, std::int32_t index2);

// The concrete string list: optionally sorted (by CompareStrings), with a
// duplicates rule, case sensitivity, change events and, with OwnsObjects,
// ownership of the objects (an object held by several items is freed once,
// when the last item that holds it goes).
class TStringListLowLevel : public TStringsLowLevel {
    TOLVANE_CLASS(TStringListLowLevel, TStringsLowLevel)

public:
    TStringListLowLevel() = default;
    explicit TStringListLowLevel(bool ownsObjects) : FOwnsObject(ownsObjects) {}
    ~TStringListLowLevel() override;

    UnicodeString Get(std::int32_t index) const override;
    std::int32_t GetCapacity() const override { return FCapacity; }
    std::int32_t GetCount() const override { return FCount; }
    TObject* GetObject(std::int32_t index) const override;
    void Put(std::int32_t index, std::u16string_view s) override;
    void PutObject(std::int32_t index, TObject* object) override;
    void SetCapacity(std::int32_t value) override;
    void SetUpdateState(bool updating) override;
    int CompareStrings(std::u16string_view s1, std::u16string_view s2) const override;
    std::int32_t Add(std::u16string_view s) override;
    std::int32_t AddObject(std::u16string_view s, TObject* object) override;
    void Clear() override;
    void Delete(std::int32_t index) override;
    void Exchange(std::int32_t index1, std::int32_t index2) override;
    std::int32_t IndexOf(std::u16string_view s) const override;
    void Insert(std::int32_t index, std::u16string_view s) override;
    void InsertObject(std::int32_t index, std::u16string_view s, TObject* object) override;

    virtual void Changed();
    virtual void Changing();
    virtual void InsertItem(std::int32_t index, std::u16string_view s, TObject* object);
    // Binary search (the list must be sorted): True when found; Index is the
    // first equal string's position or where S would go.
    virtual bool Find(std::u16string_view s, std::int32_t& index) const;
    virtual void Sort();
    virtual void CustomSort(TStringListSortCompare compare);

    bool Sorted() const noexcept { return FSorted; }
    void SetSorted(bool value);
    bool CaseSensitive() const noexcept { return FCaseSensitive; }
    void SetCaseSensitive(bool value);
    TDuplicates Duplicates() const noexcept { return FDuplicates; }
    void SetDuplicates(TDuplicates value) noexcept { FDuplicates = value; }
    bool OwnsObjects() const noexcept { return FOwnsObject; }
    void SetOwnsObjects(bool value) noexcept { FOwnsObject = value; }
    TNotifyEvent OnChange;
    TNotifyEvent OnChanging;

private:
    void Grow();
    void QuickSort(std::int32_t l, std::int32_t r, TStringListSortCompare compare);
    void ExchangeItems(std::int32_t index1, std::int32_t index2) noexcept;
    // Frees the object of item Index unless an item from From on (other than
    // Index) holds it too.
    void FreeOwnedObject(std::int32_t index, std::int32_t from);
    void ReleaseAll();

    TStringItem* FList = nullptr;
    std::int32_t FCount = 0;
    std::int32_t FCapacity = 0;
    bool FSorted = false;
    TDuplicates FDuplicates = dupIgnore;
    bool FCaseSensitive = false;
    bool FOwnsObject = false;
};

}  // namespace tolvane::errorreport
