/*
 * Keeps lists of byte strings with attached objects and converts them to and from line text and
 * delimited text. TAnsiStrings builds its operations on a few virtual methods such as Get,
 * GetCount, Insert and Delete, which TAnsiStringList supplies from an array. Bulk changes run
 * inside a counted update, so the list reports them with one pair of change events. A sorted list
 * is searched by halves, so its order must match CompareStrings; sorting, adding and the setters
 * work together to keep it so.
 */
#include "EClassesAnsiStrings.h"

#include <cstring>

#include "EClassesBase.h"
#include "RunError.h"

namespace tolvane::errorreport {

namespace {

constexpr std::u16string_view kDuplicateString = u"In der Stringliste sind Duplikate nicht erlaubt";
constexpr std::u16string_view kSortedListError = u"Operation für sortierte Listen nicht zulässig";

// The text up to its first zero byte (texts of the original end there).
std::string_view UpToZero(std::string_view text) { return text.substr(0, text.find('\0')); }

// A zero byte is not blank, so loops that skip blanks stop at the end of a C string. Bytes from
// 128 up are not blank either, whether char is signed or not.
bool IsBlank(char c) { return c >= 1 && c <= 32; }

// Gives the return address of the function it is written in. It therefore has to stand in the
// public method itself; inside a helper it would name a place in the list instead of the list's
// caller.
#define TOLVANE_CALLER __builtin_extract_return_addr(__builtin_return_address(0))

}  // namespace

// ---- TAnsiStrings ----

void TAnsiStrings::Error(std::u16string message, const void* address) {
    EStringListError e(std::move(message));
    e.RaiseAt(address);
    throw e;
}

void TAnsiStrings::IndexError(std::int32_t index, const void* address) {
    // The number holds only digits and perhaps a minus sign, so widening it char by char is
    // enough.
    const std::string n = std::to_string(index);
    Error(u"Listenindex überschreitet das Maximum (" + std::u16string(n.begin(), n.end()) + u")", address);
}

template <class F>
void TAnsiStrings::InsideUpdate(F&& work) {
    BeginUpdate();
    try {
        work();
    } catch (...) {
        // Without this a failure in the work would leave FUpdateCount raised, and the change
        // events would stay silent from then on.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

std::string TAnsiStrings::Get(std::int32_t) const { AbstractError(); }
std::int32_t TAnsiStrings::GetCapacity() const { return GetCount(); }
std::int32_t TAnsiStrings::GetCount() const { AbstractError(); }
// By default there are no objects: reading gives null and PutObject ignores its value, so a
// descendant without objects can still use AddObject, Exchange and Move.
TObject* TAnsiStrings::GetObject(std::int32_t) const { return nullptr; }
void TAnsiStrings::Clear() { AbstractError(); }
void TAnsiStrings::Delete(std::int32_t) { AbstractError(); }
void TAnsiStrings::Insert(std::int32_t, std::string_view) { AbstractError(); }
void TAnsiStrings::PutObject(std::int32_t, TObject*) {}
void TAnsiStrings::SetCapacity(std::int32_t) {}
void TAnsiStrings::SetUpdateState(bool) {}

void TAnsiStrings::Put(std::int32_t index, std::string_view s) {
    // The object is fetched before Delete, which removes it together with the string, and is
    // attached again on insertion.
    TObject* object = GetObject(index);
    const std::string kept(s);  // S may view the item being deleted
    Delete(index);
    InsertObject(index, kept, object);
}

std::string TAnsiStrings::GetTextStr() {
    const std::string lineBreak = LineBreak();
    std::string text;
    const std::int32_t count = GetCount();
    for (std::int32_t i = 0; i < count; ++i) {
        text += Get(i);
        // The last line gets a break too: "a" and "b" give "a\r\nb\r\n". This way a list with one
        // empty string gives "\r\n" and differs from an empty list, which gives no text.
        text += lineBreak;
    }
    return text;
}

void TAnsiStrings::SetTextStr(std::string_view value) {
    const std::string_view text = UpToZero(value);
    const std::string lineBreak = LineBreak();
    InsideUpdate([&] {
        Clear();
        std::size_t pos = 0;
        // With the default break, a lone CR, a lone LF and the pair CR LF each end a line:
        // "a\nb\r\n\r\nc" gives "a", "b", "" and "c". A break at the very end adds no empty line
        // after it.
        if (lineBreak == "\r\n") {
            while (pos < text.size()) {
                std::size_t end = pos;
                while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
                Add(text.substr(pos, end - pos));
                pos = end;
                // The order matters: CR before LF is taken as one break, while LF before CR counts
                // as two.
                if (pos < text.size() && text[pos] == '\r') ++pos;
                if (pos < text.size() && text[pos] == '\n') ++pos;
            }
        } else if (lineBreak.empty()) {
            // With no line break to look for, the whole text is one item.
            if (!text.empty()) Add(text);
        } else {
            while (pos < text.size()) {
                std::size_t end = text.find(lineBreak, pos);
                // The last part may lack its break. With the break "|", both "a|b" and "a|b|" give
                // "a" and "b".
                if (end == std::string_view::npos) end = text.size();
                Add(text.substr(pos, end - pos));
                pos = end == text.size() ? end : end + lineBreak.size();
            }
        }
    });
}

int TAnsiStrings::CompareStrings(std::string_view s1, std::string_view s2) const { return AnsiTextCompare(s1, s2); }

std::int32_t TAnsiStrings::Add(std::string_view s) {
    const std::int32_t index = GetCount();
    Insert(index, s);
    return index;
}

std::int32_t TAnsiStrings::AddObject(std::string_view s, TObject* object) {
    const std::int32_t index = Add(s);
    PutObject(index, object);
    return index;
}

void TAnsiStrings::AddStrings(const TAnsiStrings& strings) {
    InsideUpdate([&] {
        // The count is taken once, so the loop also ends when a list is added to itself.
        const std::int32_t count = strings.GetCount();
        for (std::int32_t i = 0; i < count; ++i) AddObject(strings.Get(i), strings.GetObject(i));
    });
}

void TAnsiStrings::Exchange(std::int32_t index1, std::int32_t index2) {
    InsideUpdate([&] {
        // Both strings and both objects are read before the first Put, which may delete and insert
        // the item again.
        const std::string s1 = Get(index1), s2 = Get(index2);
        TObject* const o1 = GetObject(index1);
        TObject* const o2 = GetObject(index2);
        Put(index1, s2);
        Put(index2, s1);
        PutObject(index1, o2);
        PutObject(index2, o1);
    });
}

std::unique_ptr<char[]> TAnsiStrings::GetText() {
    const std::string text = GetTextStr();
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

std::int32_t TAnsiStrings::IndexOf(std::string_view s) const {
    const std::int32_t count = GetCount();
    for (std::int32_t i = 0; i < count; ++i)
        if (CompareStrings(Get(i), s) == 0) return i;
    return -1;
}

// Only the part before the first separator is compared, so "a=b=c" is found by "a". Items without
// a separator are passed over. The method is not const because reading the separator may set its
// default.
std::int32_t TAnsiStrings::IndexOfName(std::string_view name) {
    const char separator = NameValueSeparator();
    const std::int32_t count = GetCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string s = Get(i);
        const std::size_t p = s.find(separator);
        if (p != std::string::npos && CompareStrings(std::string_view(s).substr(0, p), name) == 0) return i;
    }
    return -1;
}

std::int32_t TAnsiStrings::IndexOfObject(const TObject* object) const {
    const std::int32_t count = GetCount();
    for (std::int32_t i = 0; i < count; ++i)
        if (GetObject(i) == object) return i;
    return -1;
}

void TAnsiStrings::InsertObject(std::int32_t index, std::string_view s, TObject* object) {
    Insert(index, s);
    PutObject(index, object);
}

void TAnsiStrings::LoadFromFile(const std::string& fileName) {
    TFileStream stream(fileName, fmOpenRead);
    LoadFromStream(stream);
}

void TAnsiStrings::LoadFromStream(TStream& stream) {
    std::string bytes;
    char buffer[65536];
    // Read may return less than a full block; only a result of 0 or below ends the loop.
    // SetTextStr then drops what follows the first zero byte.
    for (std::int64_t n; (n = stream.Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, std::size_t(n));
    SetTextStr(bytes);
}

void TAnsiStrings::Move(std::int32_t curIndex, std::int32_t newIndex) {
    if (curIndex == newIndex) return;
    InsideUpdate([&] {
        const std::string s = Get(curIndex);
        TObject* const object = GetObject(curIndex);
        Delete(curIndex);
        // NewIndex counts in the list without the moved item, so it is also the item's final
        // place: Move(0, 2) turns a, b, c, d into b, c, a, d.
        InsertObject(newIndex, s, object);
    });
}

void TAnsiStrings::SaveToFile(const std::string& fileName) {
    TFileStream stream(fileName, fmCreate);
    SaveToStream(stream);
}

void TAnsiStrings::SaveToStream(TStream& stream) {
    const std::string text = GetTextStr();
    stream.WriteBuffer(text.data(), std::int64_t(text.size()));
}

// A null pointer stands for the empty text and so clears the list.
void TAnsiStrings::SetText(const char* text) { SetTextStr(text ? std::string_view(text) : std::string_view()); }

void TAnsiStrings::Assign(const TAnsiStrings& source) {
    // Clear would otherwise empty the source before it is copied.
    if (&source == this) return;
    InsideUpdate([&] {
        Clear();
        // The flags are copied with the raw fields, so a separator not yet set in the source stays
        // unset here and takes its default later. Sorting, duplicates rule and case setting are
        // not copied.
        FDefined = source.FDefined;
        FNameValueSeparator = source.FNameValueSeparator;
        FQuoteChar = source.FQuoteChar;
        FDelimiter = source.FDelimiter;
        FLineBreak = source.FLineBreak;
        FStrictDelimiter = source.FStrictDelimiter;
        AddStrings(source);
    });
}

void TAnsiStrings::BeginUpdate() {
    // SetUpdateState comes before the increment because the list fires its events only while the
    // count is 0. EndUpdate mirrors this by decrementing first. Nested updates thus give one event
    // pair, from the outermost level.
    if (FUpdateCount == 0) SetUpdateState(true);
    ++FUpdateCount;
}

void TAnsiStrings::EndUpdate() {
    --FUpdateCount;
    if (FUpdateCount == 0) SetUpdateState(false);
}

// Attached objects are not compared, and case counts here even when CompareStrings ignores it.
bool TAnsiStrings::Equals(const TAnsiStrings& strings) const {
    const std::int32_t count = GetCount();
    if (count != strings.GetCount()) return false;
    for (std::int32_t i = 0; i < count; ++i)
        if (Get(i) != strings.Get(i)) return false;
    return true;
}

std::string TAnsiStrings::DelimitedText() {
    const std::int32_t count = GetCount();
    const char quote = QuoteChar(), delimiter = Delimiter();
    const bool strict = StrictDelimiter();
    // A single empty item is written as two quotes, because an empty text would be read back as an
    // empty list.
    if (count == 1 && Get(0).empty()) return std::string(2, quote);
    std::string text;
    for (std::int32_t i = 0; i < count; ++i) {
        std::string s = Get(i);
        bool quoted = false;
        // An item is quoted when reading it back bare would split or change it. The items a b and
        // c"d become "a b","c""d"; in strict mode the blank alone needs no quotes and the first
        // stays a b.
        for (char c : s) quoted = quoted || c == '\0' || c == quote || c == delimiter || (!strict && IsBlank(c));
        if (quoted) {
            std::string q(1, quote);
            for (char c : s) {
                q += c;
                if (c == quote) q += c;
            }
            q += quote;
            s = std::move(q);
        }
        if (i > 0) text += delimiter;
        text += s;
    }
    return text;
}

void TAnsiStrings::SetDelimitedText(std::string_view value) {
    // The copy supplies the closing zero on which the loops below depend; with it, p[1] can be
    // read whenever *p is not zero.
    const std::string text(UpToZero(value));
    const char quote = QuoteChar(), delimiter = Delimiter();
    const bool strict = StrictDelimiter();
    InsideUpdate([&] {
        Clear();
        const char* p = text.c_str();
        // Blanks separate items unless the list is strict, where they belong to the item. "a b"
        // gives two items, or one in strict mode.
        const auto skipBlanks = [&] {
            if (!strict)
                while (IsBlank(*p)) ++p;
        };
        skipBlanks();
        while (*p) {
            if (*p == quote && quote != '\0') {
                // A quoted item: a doubled quote stands for one; it ends at
                // the closing quote (or at the end of the text).
                std::string item;
                ++p;
                while (*p) {
                    if (*p == quote) {
                        if (p[1] == quote) {
                            item += quote;
                            p += 2;
                            continue;
                        }
                        ++p;
                        break;
                    }
                    item += *p++;
                }
                Add(item);
            } else {
                // The item may be empty: in "a,,b" the second comma is met at once and adds "".
                const char* start = p;
                while (*p && *p != delimiter && (strict || !IsBlank(*p))) ++p;
                Add(std::string_view(start, std::size_t(p - start)));
            }
            skipBlanks();
            if (*p != 0 && *p == delimiter) {
                // A delimiter at the very end stands for one more empty item, which the loop would
                // not reach: "a," gives "a" and "".
                if (p[1] == 0) Add("");
                ++p;
                skipBlanks();
            }
        }
    });
}

std::string TAnsiStrings::CommaText() {
    const TStringsDefined defined = FDefined;
    const char delimiter = FDelimiter, quote = FQuoteChar;
    FDelimiter = ',';
    FQuoteChar = '"';
    FDefined |= sdDelimiter | sdQuoteChar;
    // The destructor puts the caller's separators back after DelimitedText has built its result,
    // and also when it throws. Restoring the flags makes a separator that was unset before count
    // as unset again.
    struct TRestore {
        TAnsiStrings& List;
        TStringsDefined Defined;
        char Delimiter, Quote;
        ~TRestore() {
            List.FDefined = Defined;
            List.FDelimiter = Delimiter;
            List.FQuoteChar = Quote;
        }
    } restore{*this, defined, delimiter, quote};
    return DelimitedText();
}

// Unlike CommaText, this leaves the comma and the double quote set on the list afterwards.
void TAnsiStrings::SetCommaText(std::string_view value) {
    SetDelimiter(',');
    SetQuoteChar('"');
    SetDelimitedText(value);
}

// The getters of the separators are not const: a first read stores the default and sets its flag
// in FDefined. The flag, not the value, tells whether a separator is set, so a zero char can be
// chosen too.
char TAnsiStrings::Delimiter() {
    if (!(FDefined & sdDelimiter)) SetDelimiter(',');
    return FDelimiter;
}
void TAnsiStrings::SetDelimiter(char value) {
    FDelimiter = value;
    FDefined |= sdDelimiter;
}
char TAnsiStrings::QuoteChar() {
    if (!(FDefined & sdQuoteChar)) SetQuoteChar('"');
    return FQuoteChar;
}
void TAnsiStrings::SetQuoteChar(char value) {
    FQuoteChar = value;
    FDefined |= sdQuoteChar;
}
char TAnsiStrings::NameValueSeparator() {
    if (!(FDefined & sdNameValueSeparator)) SetNameValueSeparator('=');
    return FNameValueSeparator;
}
void TAnsiStrings::SetNameValueSeparator(char value) {
    FNameValueSeparator = value;
    FDefined |= sdNameValueSeparator;
}
std::string TAnsiStrings::LineBreak() {
    if (!(FDefined & sdLineBreak)) SetLineBreak("\r\n");
    return FLineBreak;
}
void TAnsiStrings::SetLineBreak(std::string_view value) {
    FLineBreak = value;
    FDefined |= sdLineBreak;
}
bool TAnsiStrings::StrictDelimiter() {
    if (!(FDefined & sdStrictDelimiter)) SetStrictDelimiter(false);
    return FStrictDelimiter;
}
void TAnsiStrings::SetStrictDelimiter(bool value) {
    FStrictDelimiter = value;
    FDefined |= sdStrictDelimiter;
}

// ---- TAnsiStringList ----

std::string TAnsiStringList::Get(std::int32_t index) const {
    // The check is against FCount, not the array's size: FList holds FCapacity slots, and those
    // from FCount on are spare.
    if (index < 0 || index >= FCount) IndexError(index, TOLVANE_CALLER);
    return FList[std::size_t(index)].FString;
}

TObject* TAnsiStringList::GetObject(std::int32_t index) const {
    if (index < 0 || index >= FCount) IndexError(index, TOLVANE_CALLER);
    return FList[std::size_t(index)].FObject;
}

void TAnsiStringList::Put(std::int32_t index, std::string_view s) {
    // A new string could break the order that Find depends on. PutObject has no such test, as
    // objects play no part in the order.
    if (FSorted) Error(std::u16string(kSortedListError), TOLVANE_CALLER);
    if (index < 0 || index >= FCount) IndexError(index, TOLVANE_CALLER);
    // Copied before Changing, so that S is no longer needed when the event handler runs.
    std::string kept(s);
    Changing();
    FList[std::size_t(index)].FString = std::move(kept);
    Changed();
}

void TAnsiStringList::PutObject(std::int32_t index, TObject* object) {
    if (index < 0 || index >= FCount) IndexError(index, TOLVANE_CALLER);
    Changing();
    FList[std::size_t(index)].FObject = object;
    Changed();
}

void TAnsiStringList::SetCapacity(std::int32_t value) {
    // A capacity below the count is refused rather than cutting items off. Resizing keeps
    // FList.size() equal to FCapacity, which InsertItem needs for its spare slot.
    if (value < FCount || value > MaxListSize) IndexError(value, TOLVANE_CALLER);
    FList.resize(std::size_t(value));
    FCapacity = value;
}

void TAnsiStringList::SetUpdateState(bool updating) {
    if (updating)
        Changing();
    else
        Changed();
}

int TAnsiStringList::CompareStrings(std::string_view s1, std::string_view s2) const {
    return FCaseSensitive ? AnsiStrCompare(s1, s2) : AnsiTextCompare(s1, s2);
}

// Here Add calls AddObject, while in the base AddObject calls Add. The two must be overridden
// together, or they would call each other without end.
std::int32_t TAnsiStringList::Add(std::string_view s) { return AddObject(s, nullptr); }

std::int32_t TAnsiStringList::AddObject(std::string_view s, TObject* object) {
    std::int32_t index = FCount;
    // An unsorted list keeps index at FCount and appends without looking for duplicates. In a
    // sorted one Find sets index to the match or to the place for S.
    if (FSorted && Find(s, index)) {
        // The item already there keeps its own object; the one passed in is not attached.
        if (FDuplicates == dupIgnore) return index;
        if (FDuplicates == dupError) Error(std::u16string(kDuplicateString), TOLVANE_CALLER);
    }
    InsertItem(index, s, object);
    return index;
}

void TAnsiStringList::Clear() {
    if (FCount == 0) return;
    Changing();
    FList.clear();
    FList.shrink_to_fit();
    FCount = 0;
    FCapacity = 0;
    Changed();
}

void TAnsiStringList::Delete(std::int32_t index) {
    if (index < 0 || index >= FCount) IndexError(index, TOLVANE_CALLER);
    Changing();
    FList.erase(FList.begin() + index);
    // A blank slot replaces the erased one at the end, so the array still has FCapacity slots.
    FList.emplace_back();
    --FCount;
    Changed();
}

void TAnsiStringList::Exchange(std::int32_t index1, std::int32_t index2) {
    if (index1 < 0 || index1 >= FCount) IndexError(index1, TOLVANE_CALLER);
    if (index2 < 0 || index2 >= FCount) IndexError(index2, TOLVANE_CALLER);
    Changing();
    std::swap(FList[std::size_t(index1)], FList[std::size_t(index2)]);
    Changed();
}

std::int32_t TAnsiStringList::IndexOf(std::string_view s) const {
    if (!FSorted) return TAnsiStrings::IndexOf(s);
    std::int32_t index = -1;
    return Find(s, index) ? index : -1;
}

// The caller's address is taken here and handed on, because inside AddAt it would point back into
// this method.
void TAnsiStringList::Insert(std::int32_t index, std::string_view s) { AddAt(index, s, nullptr, TOLVANE_CALLER); }

void TAnsiStringList::InsertObject(std::int32_t index, std::string_view s, TObject* object) {
    AddAt(index, s, object, TOLVANE_CALLER);
}

void TAnsiStringList::AddAt(std::int32_t index, std::string_view s, TObject* object, const void* caller) {
    if (FSorted) Error(std::u16string(kSortedListError), caller);
    // Index may equal FCount, which appends.
    if (index < 0 || index > FCount) IndexError(index, caller);
    InsertItem(index, s, object);
}

void TAnsiStringList::Changed() {
    if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TAnsiStringList::Changing() {
    if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TAnsiStringList::InsertItem(std::int32_t index, std::string_view s, TObject* object) {
    std::string text(s);  // before the move: S may view an item of this list
    Changing();
    if (FCount == FCapacity) {
        // The capacity grows 0, 4, 8, 12, 28, 44, 60, 76, 95 and then by a quarter each time.
        const std::int32_t delta = FCapacity > 64 ? FCapacity / 4 : (FCapacity > 8 ? 16 : 4);
        SetCapacity(FCapacity + delta);
    }
    // Runs from the end down, so that an item is moved on before its slot is overwritten. The
    // caller has already checked index.
    for (std::int32_t i = FCount; i > index; --i) FList[std::size_t(i)] = std::move(FList[std::size_t(i - 1)]);
    FList[std::size_t(index)] = TAnsiStringItem{std::move(text), object};
    ++FCount;
    Changed();
}

bool TAnsiStringList::Find(std::string_view s, std::int32_t& index) const {
    bool found = false;
    std::int32_t l = 0, h = FCount - 1;
    while (l <= h) {
        const std::int32_t i = (l + h) / 2;
        const int c = CompareStrings(FList[std::size_t(i)].FString, s);
        if (c < 0) {
            l = i + 1;
        } else {
            h = i - 1;
            if (c == 0) {
                found = true;
                // Outside dupAccept this ends the loop at the first match met, as h is already i -
                // 1. With dupAccept the search goes on to the left: for "b" in b, b, b the index
                // is 0, otherwise 1.
                if (FDuplicates != dupAccept) l = i;
            }
        }
    }
    // Without a match, l is the first item greater than S, or FCount when there is none: "b" in a,
    // c gives 1.
    index = l;
    return found;
}

void TAnsiStringList::Sort() {
    CustomSort([](TAnsiStringList& list, std::int32_t a, std::int32_t b) {
        return list.CompareStrings(list.FList[std::size_t(a)].FString, list.FList[std::size_t(b)].FString);
    });
}

void TAnsiStringList::QuickSort(std::int32_t l, std::int32_t r, TAnsiStringListSortCompare compare) {
    do {
        std::int32_t i = l, j = r, p = (l + r) / 2;
        do {
            while (compare(*this, i, p) < 0) ++i;
            while (compare(*this, j, p) > 0) --j;
            if (i <= j) {
                if (i != j) std::swap(FList[std::size_t(i)], FList[std::size_t(j)]);
                // The compare function takes positions, so p has to follow the pivot when a swap
                // moves it. With c, a, b the pivot a starts at 1; swapping 0 and 1 moves it to 0.
                if (p == i)
                    p = j;
                else if (p == j)
                    p = i;
                ++i;
                --j;
            }
        } while (i <= j);
        // Recursion handles the left part, and the outer loop goes on with the right part.
        if (l < j) QuickSort(l, j, compare);
        l = i;
    } while (l < r);
}

void TAnsiStringList::CustomSort(TAnsiStringListSortCompare compare) {
    // A sorted list is left alone, since another order would mislead Find.
    if (FSorted || FCount < 2) return;
    Changing();
    QuickSort(0, FCount - 1, compare);
    Changed();
}

void TAnsiStringList::SetSorted(bool value) {
    if (FSorted == value) return;
    // Sorting must come before the flag is set, because CustomSort returns at once on a sorted
    // list. Equal items already present are kept, whatever the duplicates rule.
    if (value) Sort();
    FSorted = value;
}

void TAnsiStringList::SetCaseSensitive(bool value) {
    if (FCaseSensitive == value) return;
    FCaseSensitive = value;
    if (FSorted) {
        // The changed comparison calls for a new order. The flag is cleared first, or SetSorted
        // would see no change and skip the sort.
        FSorted = false;
        SetSorted(true);
    }
}

}  // namespace tolvane::errorreport
