// The library's string list for 8-bit text (unit EClasses): an abstract list
// of byte strings with attached objects (line text, delimited and comma
// text, name=value lookup, update counting, loading and saving bytes) and
// the array-backed list with sorting, duplicates rule and change events.
// The dialogs' RTF output holds and colours its lines in it. Errors are
// EStringListError with the runtime's German texts, raised at the address
// of the list's caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ELowLevelClasses.h"
#include "ETypes.h"
#include "Exception.h"
#include "Streams.h"
#include "TObject.h"

namespace tolvane::errorreport {

TOLVANE_EXCEPTION(EStringListError, Exception);

class TAnsiStrings : public TObject {
    TOLVANE_CLASS(TAnsiStrings, TObject)

public:
    TAnsiStrings() = default;
    TAnsiStrings(const TAnsiStrings&) = delete;
    TAnsiStrings& operator=(const TAnsiStrings&) = delete;

    virtual std::string Get(std::int32_t index) const;  // abstract
    virtual std::int32_t GetCapacity() const;
    virtual std::int32_t GetCount() const;  // abstract
    virtual TObject* GetObject(std::int32_t index) const;
    virtual std::string GetTextStr();
    virtual void Put(std::int32_t index, std::string_view s);
    virtual void PutObject(std::int32_t index, TObject* object);
    virtual void SetCapacity(std::int32_t value);
    virtual void SetTextStr(std::string_view value);
    virtual void SetUpdateState(bool updating);
    virtual int CompareStrings(std::string_view s1, std::string_view s2) const;
    virtual std::int32_t Add(std::string_view s);
    virtual std::int32_t AddObject(std::string_view s, TObject* object);
    virtual void AddStrings(const TAnsiStrings& strings);
    virtual void Clear();                       // abstract
    virtual void Delete(std::int32_t index);    // abstract
    virtual void Exchange(std::int32_t index1, std::int32_t index2);
    // A new zero-terminated copy of Text.
    virtual std::unique_ptr<char[]> GetText();
    virtual std::int32_t IndexOf(std::string_view s) const;
    virtual std::int32_t IndexOfName(std::string_view name);
    virtual std::int32_t IndexOfObject(const TObject* object) const;
    virtual void Insert(std::int32_t index, std::string_view s);  // abstract
    virtual void InsertObject(std::int32_t index, std::string_view s, TObject* object);
    // File names are UTF-8; EFOpenError when the file cannot be opened.
    virtual void LoadFromFile(const std::string& fileName);
    // Every byte from the stream's position to its end, as Text.
    virtual void LoadFromStream(TStream& stream);
    virtual void Move(std::int32_t curIndex, std::int32_t newIndex);
    virtual void SaveToFile(const std::string& fileName);
    virtual void SaveToStream(TStream& stream);
    virtual void SetText(const char* text);

    void Append(std::string_view s) { Add(s); }
    void Assign(const TAnsiStrings& source);
    void BeginUpdate();
    void EndUpdate();
    // Same count and every string byte for byte equal.
    bool Equals(const TAnsiStrings& strings) const;

    std::int32_t Count() const { return GetCount(); }
    std::int32_t Capacity() const { return GetCapacity(); }
    std::string Text() { return GetTextStr(); }
    void SetTextValue(std::string_view value) { SetTextStr(value); }
    std::string CommaText();
    void SetCommaText(std::string_view value);
    std::string DelimitedText();
    void SetDelimitedText(std::string_view value);

    // Separators take their defaults ("," '"' "=" CR LF, not strict) when
    // first read without having been set.
    char Delimiter();
    void SetDelimiter(char value);
    char QuoteChar();
    void SetQuoteChar(char value);
    char NameValueSeparator();
    void SetNameValueSeparator(char value);
    std::string LineBreak();
    void SetLineBreak(std::string_view value);
    bool StrictDelimiter();
    void SetStrictDelimiter(bool value);

    TStringsDefined Defined() const noexcept { return FDefined; }
    std::int32_t UpdateCount() const noexcept { return FUpdateCount; }

protected:
    // Raises EStringListError with Message at Address (the list's caller).
    [[noreturn]] static void Error(std::u16string message, const void* address);
    [[noreturn]] static void IndexError(std::int32_t index, const void* address);

private:
    template <class F>
    void InsideUpdate(F&& work);

    TStringsDefined FDefined = 0;
    char FDelimiter = 0;
    std::string FLineBreak;
    char FQuoteChar = 0;
    char FNameValueSeparator = 0;
    bool FStrictDelimiter = false;
    std::int32_t FUpdateCount = 0;
};

struct TAnsiStringItem {
    std::string FString;
    TObject* FObject = nullptr;
};

class TAnsiStringList;
using TAnsiStringListSortCompare = int (*)(TAnsiStringList& list, std::int32_t index1, std::int32_t index2);

// The array-backed list. It does not own the attached objects.
class TAnsiStringList : public TAnsiStrings {
    TOLVANE_CLASS(TAnsiStringList, TAnsiStrings)

public:
    TAnsiStringList() = default;

    std::string Get(std::int32_t index) const override;
    std::int32_t GetCapacity() const override { return FCapacity; }
    std::int32_t GetCount() const override { return FCount; }
    TObject* GetObject(std::int32_t index) const override;
    void Put(std::int32_t index, std::string_view s) override;
    void PutObject(std::int32_t index, TObject* object) override;
    void SetCapacity(std::int32_t value) override;
    void SetUpdateState(bool updating) override;
    int CompareStrings(std::string_view s1, std::string_view s2) const override;
    std::int32_t Add(std::string_view s) override;
    std::int32_t AddObject(std::string_view s, TObject* object) override;
    void Clear() override;
    void Delete(std::int32_t index) override;
    void Exchange(std::int32_t index1, std::int32_t index2) override;
    std::int32_t IndexOf(std::string_view s) const override;
    void Insert(std::int32_t index, std::string_view s) override;
    void InsertObject(std::int32_t index, std::string_view s, TObject* object) override;

    virtual void Changed();
    virtual void Changing();
    virtual void InsertItem(std::int32_t index, std::string_view s, TObject* object);
    // Binary search of a sorted list: True when found; Index is the match
    // (the first one unless duplicates are accepted) or where S would go.
    virtual bool Find(std::string_view s, std::int32_t& index) const;
    virtual void Sort();
    virtual void CustomSort(TAnsiStringListSortCompare compare);

    bool Sorted() const noexcept { return FSorted; }
    void SetSorted(bool value);
    bool CaseSensitive() const noexcept { return FCaseSensitive; }
    void SetCaseSensitive(bool value);
    TDuplicates Duplicates() const noexcept { return FDuplicates; }
    void SetDuplicates(TDuplicates value) noexcept { FDuplicates = value; }
    TNotifyEvent OnChange;
    TNotifyEvent OnChanging;

private:
    void AddAt(std::int32_t index, std::string_view s, TObject* object, const void* caller);
    void QuickSort(std::int32_t l, std::int32_t r, TAnsiStringListSortCompare compare);

    std::vector<TAnsiStringItem> FList;
    std::int32_t FCount = 0;
    std::int32_t FCapacity = 0;
    bool FSorted = false;
    TDuplicates FDuplicates = dupIgnore;
    bool FCaseSensitive = false;
};

}  // namespace tolvane::errorreport
