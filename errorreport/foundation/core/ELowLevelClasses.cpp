/*
 * Implements a list of untyped pointers and a family of string lists, both over raw blocks that
 * ReallocMem resizes. The pointer list reports additions and removals through the virtual Notify,
 * but only for derived classes. The string base class builds its operations from a few primitives
 * that a descendant supplies, and brackets compound changes with BeginUpdate and EndUpdate.
 * TStringListLowLevel is such a descendant: it stores each string with an object, can keep itself
 * sorted for binary search and can own the objects. Its OnChanging and OnChange events fire once
 * around the outermost update. Bad indexes and forbidden calls end in RunError.
 */
#include "ELowLevelClasses.h"

#include <cstring>
#include <new>
#include <string>
#include <typeinfo>

#include "EPChars.h"
#include "MemoryManager.h"
#include "RunError.h"

namespace tolvane::errorreport {

namespace {

// Count itself is out of range here; the insert methods, which accept it as the place behind the
// last item, test the index themselves.
void CheckIndex(std::int32_t index, std::int32_t count) {
    if (index < 0 || index >= count) RunError(reRangeError);
}

// Starting empty, the capacity runs 0, 4, 8, 12, 28, 44, 60, 76, 95: small fixed steps first, then
// a quarter, so long lists are copied less often.
std::int32_t GrowDelta(std::int32_t capacity) { return capacity > 64 ? capacity / 4 : (capacity > 8 ? 16 : 4); }

// The text up to its first #0 (texts of the original end there).
std::u16string_view UpToZero(std::u16string_view text) { return text.substr(0, text.find(u'\0')); }

// Zero is not a blank, so a scan over blanks stops at the end of the string.
bool IsBlank(char16_t c) { return c >= 1 && c <= 32; }

}  // namespace

// ---- TListLowLevel ----

TListLowLevel::~TListLowLevel() {
    // SetCapacity refuses a value below FCount, so the count is dropped first. The items go
    // unreported: inside this destructor the object is no longer of its derived class, so a
    // descendant that needs lnDeleted has to call Clear in its own destructor.
    FCount = 0;
    SetCapacity(0);
}

// Compares the actual class, so a plain list skips the virtual call, while a derived class gets it
// whether or not it overrides Notify.
bool TListLowLevel::Notifies() const { return typeid(*this) != typeid(TListLowLevel); }

void TListLowLevel::Grow() { SetCapacity(FCapacity + GrowDelta(FCapacity)); }

void TListLowLevel::Notify(void*, TListNotification) {}

std::int32_t TListLowLevel::Add(void* item) {
    const std::int32_t index = FCount;
    if (index == FCapacity) Grow();
    FList[index] = item;
    ++FCount;
    // Runs when the item is already stored and counted, so Notify sees the finished list. Null
    // items are not reported.
    if (item && Notifies()) Notify(item, lnAdded);
    return index;
}

void TListLowLevel::Clear() {
    try {
        // From the end, so no item has to be moved; each non-null one is reported by Delete.
        for (std::int32_t i = FCount - 1; i >= 0; --i) Delete(i);
    } catch (...) {
        // When a Notify raises, its item is already out of the list. SetCount still reports the
        // remaining ones before the block is given back and the exception goes on.
        SetCount(0);
        SetCapacity(0);
        throw;
    }
    SetCount(0);
    SetCapacity(0);
}

void TListLowLevel::Delete(std::int32_t index) {
    CheckIndex(index, FCount);
    void* item = FList[index];
    --FCount;
    // With 5 items and index 1, FCount is already 4, so the 3 items behind the gap move down. The
    // capacity stays.
    std::memmove(FList + index, FList + index + 1, static_cast<std::size_t>(FCount - index) * sizeof(void*));
    if (item && Notifies()) Notify(item, lnDeleted);
}

void TListLowLevel::Exchange(std::int32_t index1, std::int32_t index2) {
    CheckIndex(index1, FCount);
    CheckIndex(index2, FCount);
    std::swap(FList[index1], FList[index2]);
}

TListLowLevel* TListLowLevel::Expand() {
    if (FCount == FCapacity) Grow();
    return this;
}

void* TListLowLevel::First() const { return Get(0); }

void* TListLowLevel::Last() const {
    if (FCount == 0) RunError(reRangeError);
    return FList[FCount - 1];
}

void* TListLowLevel::Get(std::int32_t index) const {
    CheckIndex(index, FCount);
    return FList[index];
}

void TListLowLevel::Put(std::int32_t index, void* item) {
    CheckIndex(index, FCount);
    void* old = FList[index];
    // Storing the same pointer again must not report it as deleted and added.
    if (old == item) return;
    // The new item is in place before either notification, so a handler for the old one no longer
    // finds it here.
    FList[index] = item;
    if (Notifies()) {
        if (old) Notify(old, lnDeleted);
        if (item) Notify(item, lnAdded);
    }
}

std::int32_t TListLowLevel::IndexOf(void* item) const {
    for (std::int32_t i = 0; i < FCount; ++i)
        if (FList[i] == item) return i;
    return -1;
}

std::int32_t TListLowLevel::IndexOfItem(void* item, TDirection direction) const {
    if (direction == FromBeginning) return IndexOf(item);
    for (std::int32_t i = FCount - 1; i >= 0; --i)
        if (FList[i] == item) return i;
    return -1;
}

void TListLowLevel::Insert(std::int32_t index, void* item) {
    if (index < 0 || index > FCount) RunError(reRangeError);
    if (FCount == FCapacity) Grow();
    std::memmove(FList + index + 1, FList + index, static_cast<std::size_t>(FCount - index) * sizeof(void*));
    FList[index] = item;
    ++FCount;
    if (item && Notifies()) Notify(item, lnAdded);
}

// NewIndex counts in the list without the moved item: Move(0, 2) turns [a, b, c] into [b, c, a].
void TListLowLevel::Move(std::int32_t curIndex, std::int32_t newIndex) {
    if (curIndex == newIndex) return;
    CheckIndex(newIndex, FCount);
    void* item = Get(curIndex);
    // An empty slot is deleted and inserted without a notification, so moving an item reports
    // nothing. The insertion finds room because the deletion has just freed a slot.
    FList[curIndex] = nullptr;
    Delete(curIndex);
    Insert(newIndex, nullptr);
    FList[newIndex] = item;
}

std::int32_t TListLowLevel::RemoveItem(void* item, TDirection direction) {
    const std::int32_t index = IndexOfItem(item, direction);
    if (index >= 0) Delete(index);
    return index;
}

void* TListLowLevel::ExtractItem(void* item, TDirection direction) {
    const std::int32_t index = IndexOfItem(item, direction);
    if (index < 0) return nullptr;
    // Emptying the slot keeps Delete silent, so the item is reported once, as lnExtracted and not
    // as lnDeleted.
    FList[index] = nullptr;
    Delete(index);
    if (Notifies()) Notify(item, lnExtracted);
    return item;
}

// Keeps the order of the remaining items. Only nulls go, so there is nothing to report, and the
// capacity stays.
void TListLowLevel::Pack() {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < FCount; ++i)
        if (FList[i]) FList[kept++] = FList[i];
    FCount = kept;
}

void TListLowLevel::QuickSort(std::int32_t l, std::int32_t r, TListSortCompare compare) {
    do {
        std::int32_t i = l, j = r;
        // The pivot is kept by value, so exchanges in the range cannot change it. The inner scans
        // have no bounds check and rely on Compare being a consistent order that gives 0 for an
        // item against itself.
        void* const pivot = FList[(l + r) / 2];
        do {
            while (compare(FList[i], pivot) < 0) ++i;
            while (compare(FList[j], pivot) > 0) --j;
            if (i <= j) {
                if (i != j) std::swap(FList[i], FList[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        // The left part is sorted by recursion, the right one by the next round of the loop. Equal
        // items may change their order.
        if (l < j) QuickSort(l, j, compare);
        l = i;
    } while (l < r);
}

void TListLowLevel::Sort(TListSortCompare compare) {
    if (FList && FCount > 1) QuickSort(0, FCount - 1, compare);
}

// S must be a different list, since laCopy clears this one before reading S; Assign takes a
// snapshot to ensure it.
void TListLowLevel::Apply(const TListLowLevel& s, TListAssignOp op) {
    switch (op) {
    case laCopy:
        Clear();
        SetCapacity(s.FCapacity);
        for (std::int32_t i = 0; i < s.FCount; ++i) Add(s.FList[i]);
        break;
    case laAnd:
        // Backwards, because a deletion shifts only items that have been visited already.
        for (std::int32_t i = FCount - 1; i >= 0; --i)
            if (s.IndexOf(FList[i]) < 0) Delete(i);
        break;
    case laOr:
        for (std::int32_t i = 0; i < s.FCount; ++i)
            if (IndexOf(s.FList[i]) < 0) Add(s.FList[i]);
        break;
    case laXor: {
        TListLowLevel collected;
        collected.SetCapacity(s.FCount);
        // Collected before anything is deleted; afterwards the common items would look new. [1, 2]
        // with [2, 3] collects 3, loses 2 and ends as [1, 3]. The helper is a plain list and sends
        // no notifications.
        for (std::int32_t i = 0; i < s.FCount; ++i)
            if (IndexOf(s.FList[i]) < 0) collected.Add(s.FList[i]);
        for (std::int32_t i = FCount - 1; i >= 0; --i)
            if (s.IndexOf(FList[i]) >= 0) Delete(i);
        if (FCapacity < FCount + collected.FCount) SetCapacity(FCount + collected.FCount);
        for (std::int32_t i = 0; i < collected.FCount; ++i) Add(collected.FList[i]);
        break;
    }
    case laSrcUnique:
        for (std::int32_t i = FCount - 1; i >= 0; --i)
            if (s.IndexOf(FList[i]) >= 0) Delete(i);
        break;
    case laDestUnique: {
        TListLowLevel collected;
        // Collecting from the end reverses the order: [1] with [2, 3] becomes [3, 2].
        for (std::int32_t i = s.FCount - 1; i >= 0; --i)
            if (IndexOf(s.FList[i]) < 0) collected.Add(s.FList[i]);
        Apply(collected, laCopy);
        break;
    }
    }
}

void TListLowLevel::Assign(const TListLowLevel& listA, TListAssignOp op, const TListLowLevel* listB) {
    // With ListB the result is ListA op ListB; without it, this list's own content is the left
    // side and ListA the right.
    const TListLowLevel& source = listB ? *listB : listA;
    // This list as a source: operate on a copy of it as it is now.
    TListLowLevel snapshot;
    const TListLowLevel* s = &source;
    if (&source == this) {
        snapshot.SetCapacity(FCount);
        for (std::int32_t i = 0; i < FCount; ++i) snapshot.Add(FList[i]);
        s = &snapshot;
    }
    // Replaces this list's content, which is why a ListB that is this list had to be copied above.
    // A ListA that is this list is in place already.
    if (listB && &listA != this) Apply(listA, laCopy);
    if (op == laCopy && s == &snapshot && !listB) return;  // a copy of itself
    Apply(*s, op);
}

void TListLowLevel::SetCapacity(std::int32_t value) {
    // A capacity below the count would cut off items that are still in use.
    if (value < FCount || value > MaxListSize) RunError(reRangeError);
    if (value == FCapacity) return;
    void* block = FList;
    ReallocMem(block, static_cast<NativeInt>(value) * static_cast<NativeInt>(sizeof(void*)));
    FList = static_cast<void**>(block);
    FCapacity = value;
}

void TListLowLevel::SetCount(std::int32_t value) {
    if (value < 0 || value > MaxListSize) RunError(reRangeError);
    if (value == FCount) return;
    if (value > FCapacity) SetCapacity(value);
    if (value > FCount) {
        // The block's new slots hold arbitrary bytes until they are cleared here.
        for (std::int32_t i = FCount; i < value; ++i) FList[i] = nullptr;
    } else if (Notifies()) {
        for (std::int32_t i = FCount - 1; i >= value; --i) {
            // Lowered before each notification, so the handler sees a list that no longer contains
            // the reported item.
            --FCount;
            if (FList[i]) Notify(FList[i], lnDeleted);
        }
    }
    FCount = value;
}

// ---- TStringsLowLevel ----

// Runs Work between BeginUpdate and EndUpdate, which stay paired when it raises.
template <class F>
void TStringsLowLevel::InsideUpdate(F&& work) {
    BeginUpdate();
    try {
        work();
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

// A descendant has to override Get, GetCount, Clear, Delete and Insert. The other defaults below
// do nothing or answer plainly, so a list without objects or reserved capacity works without them.
UnicodeString TStringsLowLevel::Get(std::int32_t) const { AbstractError(); }
std::int32_t TStringsLowLevel::GetCapacity() const { return GetCount(); }
std::int32_t TStringsLowLevel::GetCount() const { AbstractError(); }
TObject* TStringsLowLevel::GetObject(std::int32_t) const { return nullptr; }
void TStringsLowLevel::Clear() { AbstractError(); }
void TStringsLowLevel::Delete(std::int32_t) { AbstractError(); }
void TStringsLowLevel::Insert(std::int32_t, std::u16string_view) { AbstractError(); }
void TStringsLowLevel::PutObject(std::int32_t, TObject*) {}
void TStringsLowLevel::SetCapacity(std::int32_t) {}
void TStringsLowLevel::SetUpdateState(bool) {}

void TStringsLowLevel::Put(std::int32_t index, std::u16string_view s) {
    TObject* object = GetObject(index);
    const UnicodeString kept(s);  // S may be a view of the item being deleted
    Delete(index);
    // The item is replaced by a new one at the same place, so its object has to be attached again.
    InsertObject(index, kept, object);
}

UnicodeString TStringsLowLevel::GetTextStr() {
    const std::int32_t count = GetCount();
    const UnicodeString lineBreak = LineBreak();
    // A first pass measures and a second one fills, so the text is allocated once. The last item
    // gets its line break too: "a" and "bc" with CR LF need 1 + 2 + 2 + 2 = 7 characters.
    std::size_t total = 0;
    for (std::int32_t i = 0; i < count; ++i) total += Get(i).size() + lineBreak.size();
    char16_t* out;
    UnicodeString text = UnicodeString::OfLength(total, out);
    const auto append = [&out](std::u16string_view piece) {
        std::char_traits<char16_t>::copy(out, piece.data(), piece.size());
        out += piece.size();
    };
    for (std::int32_t i = 0; i < count; ++i) {
        const UnicodeString line = Get(i);
        append(line);
        append(lineBreak);
    }
    return text;
}

void TStringsLowLevel::SetTextStr(std::u16string_view value) {
    const std::u16string_view text = UpToZero(value);
    const UnicodeString lineBreak = LineBreak();
    InsideUpdate([&] {
        Clear();
        std::size_t pos = 0;
        if (lineBreak.view() == u"\r\n") {
            // With the default break a CR, an LF or the pair ends a line. "a", CR LF, "b", LF, LF,
            // "c" gives "a", "b", "" and "c"; a break at the very end adds no empty item.
            while (pos < text.size()) {
                std::size_t end = pos;
                while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
                Add(text.substr(pos, end - pos));
                pos = end;
                if (pos < text.size() && text[pos] == u'\r') ++pos;
                if (pos < text.size() && text[pos] == u'\n') ++pos;
            }
        } else if (lineBreak.empty()) {
            // An empty line break cannot divide anything, so the whole text becomes one item.
            if (!text.empty()) Add(text);
        } else {
            // With another line break only that exact string divides; single CR or LF characters
            // stay inside the items.
            while (pos < text.size()) {
                std::size_t end = text.find(lineBreak.view(), pos);
                if (end == std::u16string_view::npos) end = text.size();
                Add(text.substr(pos, end - pos));
                pos = end == text.size() ? end : end + lineBreak.size();
            }
        }
    });
}

int TStringsLowLevel::CompareStrings(std::u16string_view s1, std::u16string_view s2) const {
    return CompareTextLocale(s1, s2);
}

std::int32_t TStringsLowLevel::Add(std::u16string_view s) {
    const std::int32_t index = GetCount();
    Insert(index, s);
    return index;
}

std::int32_t TStringsLowLevel::AddObject(std::u16string_view s, TObject* object) {
    const std::int32_t index = Add(s);
    PutObject(index, object);
    return index;
}

void TStringsLowLevel::AddStrings(const TStringsLowLevel& strings) {
    InsideUpdate([&] {
        // Read once before adding, so a list added to itself is doubled instead of growing without
        // end.
        const std::int32_t count = strings.GetCount();
        for (std::int32_t i = 0; i < count; ++i) AddObject(strings.Get(i), strings.GetObject(i));
    });
}

void TStringsLowLevel::Exchange(std::int32_t index1, std::int32_t index2) {
    InsideUpdate([&] {
        // Both strings and both objects are read before the first Put, which already overwrites
        // one of them.
        const UnicodeString s1 = Get(index1), s2 = Get(index2);
        TObject* const o1 = GetObject(index1);
        TObject* const o2 = GetObject(index2);
        Put(index1, s2);
        Put(index2, s1);
        PutObject(index1, o2);
        PutObject(index2, o1);
    });
}

char16_t* TStringsLowLevel::GetText() { return PCharNew(GetTextStr().c_str()); }

std::int32_t TStringsLowLevel::IndexOf(std::u16string_view s) const {
    const std::int32_t count = GetCount();
    for (std::int32_t i = 0; i < count; ++i)
        if (CompareStrings(Get(i), s) == 0) return i;
    return -1;
}

std::int32_t TStringsLowLevel::IndexOfName(std::u16string_view name) {
    // The separator's position counts from 1, with 0 for none: in "key=val" it is 4, so the first
    // 3 characters are compared. Items without a separator are passed over.
    const char16_t separator[2] = {NameValueSeparator(), 0};
    const std::int32_t count = GetCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const UnicodeString s = Get(i);
        const std::size_t p = PosOfString(std::u16string_view(separator, 1), s);
        if (p != 0 && CompareStrings(s.view().substr(0, p - 1), name) == 0) return i;
    }
    return -1;
}

std::int32_t TStringsLowLevel::IndexOfObject(const TObject* object) const {
    const std::int32_t count = GetCount();
    for (std::int32_t i = 0; i < count; ++i)
        if (GetObject(i) == object) return i;
    return -1;
}

void TStringsLowLevel::InsertObject(std::int32_t index, std::u16string_view s, TObject* object) {
    Insert(index, s);
    PutObject(index, object);
}

void TStringsLowLevel::Move(std::int32_t curIndex, std::int32_t newIndex) {
    if (curIndex == newIndex) return;
    InsideUpdate([&] {
        const UnicodeString s = Get(curIndex);
        TObject* const object = GetObject(curIndex);
        Delete(curIndex);
        InsertObject(newIndex, s, object);
    });
}

void TStringsLowLevel::SetText(const char16_t* text) { SetTextStr(text ? std::u16string_view(text) : u""); }

void TStringsLowLevel::Assign(const TStringsLowLevel& source) {
    // Without this test Clear would empty the source as well.
    if (&source == this) return;
    InsideUpdate([&] {
        Clear();
        // The flags are copied together with the values, so a separator the source never set still
        // takes its default here.
        FDefined = source.FDefined;
        FNameValueSeparator = source.FNameValueSeparator;
        FQuoteChar = source.FQuoteChar;
        FDelimiter = source.FDelimiter;
        FLineBreak = source.FLineBreak;
        FStrictDelimiter = source.FStrictDelimiter;
        AddStrings(source);
    });
}

void TStringsLowLevel::BeginUpdate() {
    // Called before the counter rises and, in EndUpdate, after it has fallen. TStringListLowLevel
    // fires its events only at a count of 0, so the other order would silence them.
    if (FUpdateCount == 0) SetUpdateState(true);
    ++FUpdateCount;
}

void TStringsLowLevel::EndUpdate() {
    --FUpdateCount;
    if (FUpdateCount == 0) SetUpdateState(false);
}

bool TStringsLowLevel::Equals(const TStringsLowLevel& strings) const {
    const std::int32_t count = GetCount();
    if (count != strings.GetCount()) return false;
    for (std::int32_t i = 0; i < count; ++i)
        if (Get(i).view() != strings.Get(i).view()) return false;
    return true;
}

UnicodeString TStringsLowLevel::DelimitedText() {
    const std::int32_t count = GetCount();
    const char16_t quote = QuoteChar(), delimiter = Delimiter();
    // A single empty item is written as two quotes, because an empty text stands for a list
    // without items.
    if (count == 1 && Get(0).empty()) return UnicodeString(std::u16string(2, quote));
    TByteSet quoting;
    // The string's closing zero is in the set, so the scan below needs no length; stopping at any
    // other character means the item has to be quoted.
    quoting.Include(0);
    if (quote < 256) quoting.Include(static_cast<std::uint8_t>(quote));
    if (delimiter < 256) quoting.Include(static_cast<std::uint8_t>(delimiter));
    // Unless the delimiter is strict, blanks divide items on reading, so items containing them are
    // quoted: "a" and "b c" give a,"b c".
    if (!StrictDelimiter())
        for (std::uint8_t c = 1; c <= 32; ++c) quoting.Include(c);
    std::u16string text;
    for (std::int32_t i = 0; i < count; ++i) {
        UnicodeString s = Get(i);
        const char16_t* p = s.c_str();
        while (!IsCharInByteSet(*p, quoting)) ++p;
        if (*p != 0) s = QuoteString(s, quote);
        text += s.view();
        text += delimiter;
    }
    if (!text.empty()) text.pop_back();
    return UnicodeString(text);
}

void TStringsLowLevel::SetDelimitedText(std::u16string_view value) {
    // A copy, because Value may view an item that Clear is about to destroy; it also gives the
    // scan its closing zero.
    const UnicodeString text(UpToZero(value));
    const char16_t quote = QuoteChar(), delimiter = Delimiter();
    const bool strict = StrictDelimiter();
    InsideUpdate([&] {
        Clear();
        const char16_t* p = text.c_str();
        const auto skipBlanks = [&] {
            if (!strict)
                while (IsBlank(*p)) ++p;
        };
        skipBlanks();
        while (*p) {
            if (*p == quote) {
                // P is handed over to be moved past the quoted part; the loop relies on that to go
                // on.
                Add(ExtractQuotedString(p, quote));
            } else {
                // With the comma as delimiter, "a b,c" gives three items when not strict and the
                // two items "a b" and "c" when strict.
                const char16_t* start = p;
                while (*p && *p != delimiter && (strict || !IsBlank(*p))) ++p;
                Add(std::u16string_view(start, static_cast<std::size_t>(p - start)));
            }
            skipBlanks();
            if (*p != 0 && *p == delimiter) {
                // A delimiter at the very end announces one more, empty item: "a," gives "a" and
                // "". The loop would stop before adding it.
                if (p[1] == 0) Add(u"");
                ++p;
                skipBlanks();
            }
        }
    });
}

UnicodeString TStringsLowLevel::CommaText() {
    const TStringsDefined defined = FDefined;
    const char16_t delimiter = FDelimiter, quote = FQuoteChar;
    FDelimiter = u',';
    FQuoteChar = u'"';
    FDefined |= sdDelimiter | sdQuoteChar;
    // The destructor puts the caller's settings back after the text is built, also when building
    // it raises.
    struct TRestore {
        TStringsLowLevel& List;
        TStringsDefined Defined;
        char16_t Delimiter, Quote;
        ~TRestore() {
            List.FDefined = Defined;
            List.FDelimiter = Delimiter;
            List.FQuoteChar = Quote;
        }
    } restore{*this, defined, delimiter, quote};
    return DelimitedText();
}

void TStringsLowLevel::SetCommaText(std::u16string_view value) {
    // Unlike in CommaText, the comma and the quote remain the list's settings afterwards.
    SetDelimiter(u',');
    SetQuoteChar(u'"');
    SetDelimitedText(value);
}

// A separator's getter stores its default first when it was never set; a
// setter stores the value and marks it set (nothing when set to the same).
template <class T, class V>
void TStringsLowLevel::SetSeparator(TStringsDefinedItem flag, T& field, const V& value) {
    // The flag is tested as well: a field that happens to equal the value but was never set must
    // still be marked.
    if ((FDefined & flag) && field == value) return;
    field = T(value);
    FDefined |= flag;
}
template <class T, class V>
const T& TStringsLowLevel::Separator(TStringsDefinedItem flag, T& field, const V& byDefault) {
    if (!(FDefined & flag)) SetSeparator(flag, field, byDefault);
    return field;
}

// These getters are not const because the first call may store the default.
char16_t TStringsLowLevel::Delimiter() { return Separator(sdDelimiter, FDelimiter, u','); }
void TStringsLowLevel::SetDelimiter(char16_t value) { SetSeparator(sdDelimiter, FDelimiter, value); }
char16_t TStringsLowLevel::QuoteChar() { return Separator(sdQuoteChar, FQuoteChar, u'"'); }
void TStringsLowLevel::SetQuoteChar(char16_t value) { SetSeparator(sdQuoteChar, FQuoteChar, value); }
char16_t TStringsLowLevel::NameValueSeparator() { return Separator(sdNameValueSeparator, FNameValueSeparator, u'='); }
void TStringsLowLevel::SetNameValueSeparator(char16_t value) {
    SetSeparator(sdNameValueSeparator, FNameValueSeparator, value);
}
UnicodeString TStringsLowLevel::LineBreak() {
    return Separator(sdLineBreak, FLineBreak, std::u16string_view(u"\r\n"));
}
void TStringsLowLevel::SetLineBreak(std::u16string_view value) { SetSeparator(sdLineBreak, FLineBreak, value); }
bool TStringsLowLevel::StrictDelimiter() { return Separator(sdStrictDelimiter, FStrictDelimiter, false); }
void TStringsLowLevel::SetStrictDelimiter(bool value) { SetSeparator(sdStrictDelimiter, FStrictDelimiter, value); }

// ---- TStringListLowLevel ----

TStringListLowLevel::~TStringListLowLevel() {
    // Cleared first, so that no handler is called with a list that is being destroyed.
    OnChange = {};
    OnChanging = {};
    ReleaseAll();
}

void TStringListLowLevel::ReleaseAll() {
    if (FOwnsObject)
        for (std::int32_t i = 0; i < FCount; ++i) FreeOwnedObject(i, i + 1);
    // The block is raw memory, so the strings have to be destroyed by hand before it is given
    // back.
    for (std::int32_t i = 0; i < FCount; ++i) FList[i].~TStringItem();
    FCount = 0;
    SetCapacity(0);
}

// Deletes the item's object unless an item from From on shares it. Delete passes 0 to search the
// whole list; ReleaseAll needs only the items behind.
void TStringListLowLevel::FreeOwnedObject(std::int32_t index, std::int32_t from) {
    TObject* object = FList[index].FObject;
    if (!object) return;
    for (std::int32_t i = from; i < FCount; ++i)
        if (i != index && FList[i].FObject == object) return;  // another item still holds it
    // Emptied before the deletion, so the list never holds a pointer to a destroyed object.
    FList[index].FObject = nullptr;
    delete object;
}

UnicodeString TStringListLowLevel::Get(std::int32_t index) const {
    CheckIndex(index, FCount);
    return FList[index].FString;
}

TObject* TStringListLowLevel::GetObject(std::int32_t index) const {
    CheckIndex(index, FCount);
    return FList[index].FObject;
}

void TStringListLowLevel::Put(std::int32_t index, std::u16string_view s) {
    // A new text could break the order that Find depends on. PutObject has no such test, since
    // objects play no part in the order.
    if (FSorted) RunError(reInvalidOp);
    CheckIndex(index, FCount);
    Changing();
    FList[index].FString = UnicodeString(s);
    Changed();
}

void TStringListLowLevel::PutObject(std::int32_t index, TObject* object) {
    CheckIndex(index, FCount);
    Changing();
    FList[index].FObject = object;
    Changed();
}

void TStringListLowLevel::SetCapacity(std::int32_t value) {
    if (value < FCount || value > MaxListSize) RunError(reRangeError);
    if (value == FCapacity) return;
    // Items are moved bytewise: a string is one pointer and relocates freely.
    void* block = FList;
    ReallocMem(block, static_cast<NativeInt>(value) * static_cast<NativeInt>(sizeof(TStringItem)));
    FList = static_cast<TStringItem*>(block);
    FCapacity = value;
}

void TStringListLowLevel::Grow() { SetCapacity(FCapacity + GrowDelta(FCapacity)); }

void TStringListLowLevel::SetUpdateState(bool updating) {
    if (updating)
        Changing();
    else
        Changed();
}

int TStringListLowLevel::CompareStrings(std::u16string_view s1, std::u16string_view s2) const {
    // Also decides the order of a sorted list, so the setting and the order must change together;
    // see SetCaseSensitive.
    return FCaseSensitive ? CompareStrLocale(s1, s2) : CompareTextLocale(s1, s2);
}

std::int32_t TStringListLowLevel::Add(std::u16string_view s) { return AddObject(s, nullptr); }

std::int32_t TStringListLowLevel::AddObject(std::u16string_view s, TObject* object) {
    // An unsorted list appends. In a sorted one Find replaces the index with the place to insert
    // at or, for a duplicate, with the place of an equal item.
    std::int32_t index = FCount;
    if (FSorted && Find(s, index)) {
        // The existing item stays as it is, and the object passed in is not stored.
        if (FDuplicates == dupIgnore) return index;
        if (FDuplicates == dupError) RunError(reInvalidOp);
    }
    InsertItem(index, s, object);
    return index;
}

void TStringListLowLevel::Clear() {
    // An already empty list fires no events.
    if (FCount == 0) return;
    Changing();
    ReleaseAll();
    Changed();
}

void TStringListLowLevel::Delete(std::int32_t index) {
    CheckIndex(index, FCount);
    Changing();
    // Needs the item still counted and intact, so it comes before the string is destroyed and the
    // gap closed.
    if (FOwnsObject) FreeOwnedObject(index, 0);
    FList[index].~TStringItem();
    --FCount;
    std::memmove(static_cast<void*>(FList + index), FList + index + 1,
                 static_cast<std::size_t>(FCount - index) * sizeof(TStringItem));
    Changed();
}

void TStringListLowLevel::ExchangeItems(std::int32_t index1, std::int32_t index2) noexcept {
    // Swaps the raw bytes, so no string is copied or released and nothing can raise.
    alignas(TStringItem) unsigned char temp[sizeof(TStringItem)];
    std::memcpy(temp, static_cast<void*>(FList + index1), sizeof temp);
    std::memcpy(static_cast<void*>(FList + index1), FList + index2, sizeof temp);
    std::memcpy(static_cast<void*>(FList + index2), temp, sizeof temp);
}

void TStringListLowLevel::Exchange(std::int32_t index1, std::int32_t index2) {
    CheckIndex(index1, FCount);
    CheckIndex(index2, FCount);
    Changing();
    ExchangeItems(index1, index2);
    Changed();
}

std::int32_t TStringListLowLevel::IndexOf(std::u16string_view s) const {
    if (!FSorted) return TStringsLowLevel::IndexOf(s);
    std::int32_t index;
    return Find(s, index) ? index : -1;
}

void TStringListLowLevel::Insert(std::int32_t index, std::u16string_view s) { InsertObject(index, s, nullptr); }

void TStringListLowLevel::InsertObject(std::int32_t index, std::u16string_view s, TObject* object) {
    // A chosen position could break the order; sorted lists take new items through Add and
    // AddObject, which go straight to InsertItem.
    if (FSorted) RunError(reInvalidOp);
    if (index < 0 || index > FCount) RunError(reRangeError);
    InsertItem(index, s, object);
}

void TStringListLowLevel::Changed() {
    if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TStringListLowLevel::Changing() {
    if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TStringListLowLevel::InsertItem(std::int32_t index, std::u16string_view s, TObject* object) {
    Changing();
    UnicodeString text(s);  // before the move: S may view an item of this list
    if (FCount == FCapacity) Grow();
    std::memmove(static_cast<void*>(FList + index + 1), FList + index,
                 static_cast<std::size_t>(FCount - index) * sizeof(TStringItem));
    // Constructed, not assigned: after the move the slot still shows the bytes of the item that
    // went one place up, and an assignment would release its string.
    new (FList + index) TStringItem{std::move(text), object};
    ++FCount;
    Changed();
}

// Binary search that needs the list ordered by CompareStrings. Looking for "d" in [a, c, e] tests
// "c", then "e", and answers False with index 2, the place where "d" belongs.
bool TStringListLowLevel::Find(std::u16string_view s, std::int32_t& index) const {
    bool found = false;
    std::int32_t l = 0, h = FCount - 1;
    while (l <= h) {
        const std::int32_t i = (l + h) / 2;
        const int c = CompareStrings(FList[i].FString, s);
        if (c < 0) {
            l = i + 1;
        } else {
            h = i - 1;
            if (c == 0) {
                found = true;
                // Without accepted duplicates one hit is enough, and setting l ends the loop.
                // Otherwise the search goes on to the left and stops at the first of the equal
                // items.
                if (FDuplicates != dupAccept) l = i;
            }
        }
    }
    index = l;
    return found;
}

void TStringListLowLevel::Sort() {
    CustomSort([](TStringListLowLevel& list, std::int32_t a, std::int32_t b) {
        return list.CompareStrings(list.FList[a].FString, list.FList[b].FString);
    });
}

void TStringListLowLevel::QuickSort(std::int32_t l, std::int32_t r, TStringListSortCompare compare) {
    do {
        std::int32_t i = l, j = r, p = (l + r) / 2;
        do {
            while (compare(*this, i, p) < 0) ++i;
            while (compare(*this, j, p) > 0) --j;
            if (i <= j) {
                if (i != j) ExchangeItems(i, j);
                // Compare takes positions, so the pivot is known only by its index, which has to
                // follow when the exchange moves it.
                if (p == i)
                    p = j;
                else if (p == j)
                    p = i;
                ++i;
                --j;
            }
        } while (i <= j);
        if (l < j) QuickSort(l, j, compare);
        l = i;
    } while (l < r);
}

void TStringListLowLevel::CustomSort(TStringListSortCompare compare) {
    // A sorted list is left alone, since an order other than that of CompareStrings would mislead
    // Find.
    if (FSorted || FCount < 2) return;
    Changing();
    QuickSort(0, FCount - 1, compare);
    Changed();
}

void TStringListLowLevel::SetSorted(bool value) {
    if (FSorted == value) return;
    // Runs while FSorted is still False, as CustomSort does nothing on a sorted list. Switching
    // off keeps the present order.
    if (value) Sort();
    FSorted = value;
}

void TStringListLowLevel::SetCaseSensitive(bool value) {
    if (FCaseSensitive == value) return;
    FCaseSensitive = value;
    if (FSorted) {
        // Switching off and on again sorts by the new comparison; setting True alone would return
        // at once.
        SetSorted(false);
        SetSorted(true);
    }
}

}  // namespace tolvane::errorreport
