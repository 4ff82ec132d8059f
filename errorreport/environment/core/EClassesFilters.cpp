/*
 * Turns exception filters into keyed text and back, and finds the filter that applies to an
 * exception. Assign wraps a store or a string list in a TKeyReader, and ReadFilters picks the
 * current or the older key form; AssignTo writes the current form and clears out the older keys.
 * FindException returns the first active filter that matches, and failing that can build one from
 * the attributes of a registered class descriptor and add it to the list. The descriptor registry
 * is process-wide and guarded by its own mutex; the filter lists take no lock here.
 */
#include "EClassesFilters.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "EClassesNameValues.h"
#include "EConfig.h"
#include "ETools.h"
#include "Format.h"
#include "NumberText.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Folds a to z alone by subtracting 32, so letters outside ASCII must be identical to count as the
// same text.
char16_t FoldAscii(char16_t c) noexcept { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool SameTextAscii(std::u16string_view a, std::u16string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

bool IsHexDigit(char16_t c) noexcept {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

std::u16string StripExtension(std::u16string_view name) {
    const auto dot = name.find_last_of(u'.');
    const auto slash = name.find_last_of(u"\\/:");
    // A dot before the last separator belongs to a folder: "a.b\c" comes back whole, while
    // "src\Main.pas" gives "src\Main".
    if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash))
        return std::u16string(name);
    return std::u16string(name.substr(0, dot));
}

std::u16string TrimWhite(std::u16string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] <= u' ') ++b;
    while (e > b && s[e - 1] <= u' ') --e;
    return std::u16string(s.substr(b, e - b));
}

// The keys of one text form, read from a store (raw values) or a string
// list (escaped values).
class TKeyReader {
public:
    virtual ~TKeyReader() = default;
    virtual bool Get(std::u16string_view key, std::u16string& value) const = 0;
    virtual void Names(std::vector<std::u16string>& out) const = 0;
};

class TStoreReader final : public TKeyReader {
public:
    explicit TStoreReader(const TNameValueStorage& store) : FStore(store) {}
    bool Get(std::u16string_view key, std::u16string& value) const override {
        const std::int32_t i = FStore.IndexOfName(key);
        if (i < 0) return false;
        value = FStore.GetValue(i);
        return true;
    }
    void Names(std::vector<std::u16string>& out) const override {
        for (const auto& pair : FStore.Data().Items()) out.push_back(pair.Name);
    }

private:
    const TNameValueStorage& FStore;
};

class TListReader final : public TKeyReader {
public:
    explicit TListReader(TStringsLowLevel& list) : FList(list) {}
    bool Get(std::u16string_view key, std::u16string& value) const override {
        const std::int32_t i = FList.IndexOfName(key);
        if (i < 0) return false;
        const UnicodeString line = FList.Get(i);
        const std::u16string_view view = line;
        // Skips the key and its equals sign: for key T0 the line "T0=abc" is read from position 3.
        // The min keeps substr from throwing when the line is shorter than that.
        value = UnescapeConfigValue(view.substr(std::min(view.size(), key.size() + 1)));
        return true;
    }
    void Names(std::vector<std::u16string>& out) const override {
        for (std::int32_t i = 0; i < FList.Count(); ++i) {
            const UnicodeString line = FList.Get(i);
            const std::u16string_view view = line;
            const auto eq = view.find(u'=');
            if (eq != std::u16string_view::npos) out.emplace_back(view.substr(0, eq));
        }
    }

private:
    TStringsLowLevel& FList;
};

// Integer reads of the text forms: the default for absent or malformed text.
std::int32_t ReadInt(const TKeyReader& r, std::u16string_view key, std::int32_t byDefault) {
    std::u16string v;
    if (!r.Get(key, v)) return byDefault;
    return StrToIntDef(v, byDefault);
}

// An ordinal that must fit its enumeration; anything else reads the default.
std::uint8_t ReadOrdinal(const TKeyReader& r, std::u16string_view key, std::uint8_t byDefault, std::uint8_t maxValue) {
    const std::int32_t v = ReadInt(r, key, byDefault);
    // The range test comes before the narrowing, since 256 cast to 8 bits would pass for ordinal
    // 0.
    return (v < 0 || v > maxValue) ? byDefault : static_cast<std::uint8_t>(v);
}

std::u16string ReadText(const TKeyReader& r, std::u16string_view key) {
    std::u16string v;
    r.Get(key, v);
    return v;
}

// The bug identifier as the unsigned 32-bit number it was written as; a
// negative number is a range error.
std::uint32_t ReadBugID(const TKeyReader& r, std::u16string_view key) {
    std::u16string v;
    if (!r.Get(key, v)) return 0;
    std::int64_t n;
    if (!TryStrToInt64(v, n)) return 0;
    if (n < 0) throw ERangeError();
    // 4294967295 is the largest number kept; one more reads as 0, as absent or malformed text
    // does.
    if (n > 0xFFFFFFFFll) return 0;
    return static_cast<std::uint32_t>(n);
}

// The indexes of the keys Prefix<decimal>[_...] present, ascending.
std::vector<std::int64_t> PresentIndexes(const std::vector<std::u16string>& names,
                                         std::span<const std::u16string_view> prefixes, bool needUnderscore) {
    std::vector<std::int64_t> indexes;
    for (const auto& name : names) {
        for (auto prefix : prefixes) {
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
            std::size_t i = prefix.size();
            std::int64_t n = 0;
            std::size_t digits = 0;
            // Ten digits at most keep n far below the 64-bit limit. An eleventh digit stays
            // unread, and the ending test below then rejects the name.
            while (i < name.size() && name[i] >= u'0' && name[i] <= u'9' && digits < 10) {
                n = n * 10 + (name[i] - u'0');
                ++i;
                ++digits;
            }
            if (digits == 0) continue;
            // With needUnderscore "Filters_12_Type" gives 12 and "Filters_12" gives nothing;
            // without it "T3" gives 3 and "T3x" nothing.
            if (needUnderscore ? (i >= name.size() || name[i] != u'_') : (i != name.size())) continue;
            indexes.push_back(n);
        }
    }
    // One filter has several keys with the same index, so the list is reduced to one entry for
    // each; ReadIndexes relies on the rising order.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

// Reads filters 0 to Count - 1 up to the highest index present. A filter
// without any key of its own reads all defaults, and equal filters are
// added once: so only the indexes present are read, and one filter of
// defaults where the first gap lies, whatever the count claims.
template <class ReadOne>
void ReadIndexes(TEmberExceptionsFilters& filters, const std::vector<std::int64_t>& present, std::int64_t count,
                 ReadOne&& readOne) {
    std::int64_t next = 0;
    for (std::int64_t index : present) {
        if (index >= count) break;
        // With indexes 0 and 3 and a count of 5, this reads 0, then 1 for the gap, then 3. Index 4
        // is not read, since no present index follows it.
        if (index > next) filters.Add(readOne(static_cast<std::int32_t>(next)));
        filters.Add(readOne(static_cast<std::int32_t>(index)));
        next = index + 1;
    }
}

std::u16string OldDialogName(std::int32_t code) {
    // Only the low seven bits choose: 130 is 128 + 2 and gives the same dialog as 2.
    switch (code & 0x7F) {
        case 1: return u" ";
        case 2: return u"TMessageBoxDialog";
        case 3: return u"TMSClassicDialog";
        case 4: return u"TEmberLogDialog";
        default: return {};
    }
}

// The NM key holds the number of lines, and each line has its own key with filter and line index
// in hexadecimal: for filter 10 and k = 2 that is M0A02. Without a positive number the message is
// empty, or comes from the single key M plus the decimal index when the caller allows that.
std::u16string OldMessage(const TKeyReader& r, std::int32_t i, bool fallBackToM) {
    const std::int32_t lines = ReadInt(r, u"NM" + Format(u"%d", i), 0);
    if (lines <= 0) return fallBackToM ? ReadText(r, u"M" + Format(u"%d", i)) : std::u16string();
    std::u16string text;
    // Two hexadecimal digits per number: at most 256 lines exist.
    const std::int32_t count = std::min(lines, 256);
    for (std::int32_t k = 0; k < count; ++k) {
        if (k) text += u"\r\n";
        text += ReadText(r, Format(u"M%.2X%.2X", i & 0xFF, k));
    }
    return text;
}

// Each key may be missing by itself; the defaults here give an active filter for all exceptions,
// with context -1 and empty texts.
TEmberExceptionFilter ReadCurrentFilter(const TKeyReader& r, std::int32_t i) {
    const std::u16string k = u"Filters_" + Format(u"%d", i) + u"_";
    TEmberExceptionFilter f;
    f.Active = ReadInt(r, k + u"Active", 1) != 0;
    f.ExceptionClassName = ReadText(r, k + u"Type");
    f.ExceptionMessage = ReadText(r, k + u"Message");
    f.ExceptionType = static_cast<TFilterExceptionType>(ReadOrdinal(r, k + u"Handled", fetAll, fetUnhandled));
    f.DialogType = ReadText(r, k + u"Dialog");
    f.HandlerType = static_cast<TFilterHandlerType>(ReadOrdinal(r, k + u"Handler", fhtEmberLog, fhtEmberLog));
    f.ActionType = static_cast<TFilterActionType>(ReadOrdinal(r, k + u"Action", fatUnchanged, fatUnchanged));
    f.SourceModule = ReadText(r, k + u"Module");
    f.SourceUnit = ReadText(r, k + u"Unit");
    f.SourceClass = ReadText(r, k + u"Class");
    f.SourceProcedure = ReadText(r, k + u"Routine");
    f.ExpectedContext = ReadInt(r, k + u"Context", -1);
    f.ExpectedURL = ReadText(r, k + u"URL");
    f.ExpectedBugID = ReadBugID(r, k + u"BugID");
    f.Properties = TrimWhite(ReadText(r, k + u"Properties"));
    return f;
}

TEmberExceptionFilter ReadOlderFilter(const TKeyReader& r, std::int32_t i) {
    const std::u16string n = Format(u"%d", i);
    TEmberExceptionFilter f;
    std::u16string act;
    f.ExceptionClassName = ReadText(r, u"T" + n);
    // An Act key tells the two older forms apart. Its text is fetched only to learn that the key
    // exists; the next line reads it again as a number.
    if (r.Get(u"Act" + n, act)) {
        f.Active = ReadInt(r, u"Act" + n, 1) != 0;
        f.ExceptionMessage = OldMessage(r, i, false);
        f.ExceptionType = static_cast<TFilterExceptionType>(ReadOrdinal(r, u"Z" + n, fetUnhandled, fetUnhandled));
        f.DialogType = OldDialogName(ReadInt(r, u"D" + n, 4));
        f.HandlerType = static_cast<TFilterHandlerType>(ReadOrdinal(r, u"H" + n, fhtEmberLog, fhtEmberLog));
        f.ActionType = static_cast<TFilterActionType>(ReadOrdinal(r, u"A" + n, fatNone, fatUnchanged));
    } else {
        f.ExceptionMessage = OldMessage(r, i, true);
        f.Active = true;
        f.ExceptionType = fetUnhandled;
        // The dialog follows from the message in this form: a filter with a message gets the
        // message box, one without gets an empty name.
        f.DialogType = f.ExceptionMessage.empty() ? u"" : u"TMessageBoxDialog";
        f.HandlerType = fhtNone;
        f.ActionType = fatNone;
    }
    f.ExpectedContext = 0;
    return f;
}

void ReadFilters(TEmberExceptionsFilters& filters, const TKeyReader& r) {
    std::vector<std::u16string> names;
    r.Names(names);
    std::int32_t count;
    std::u16string countText;
    // A FiltersCount of 0 is a valid answer and ends the reading with no filters. A missing,
    // malformed or negative one falls through to the older keys.
    if (r.Get(u"FiltersCount", countText) && TryStrToInt(countText, count) && count >= 0) {
        static constexpr std::u16string_view kPrefix[] = {u"Filters_"};
        ReadIndexes(filters, PresentIndexes(names, kPrefix, true), count,
                    [&r](std::int32_t i) { return ReadCurrentFilter(r, i); });
        return;
    }
    count = ReadInt(r, u"Count", 0);
    // M is not among these prefixes: M0102 is the line with k = 2 of filter 1, yet read as a
    // decimal index it would give 102.
    static constexpr std::u16string_view kOldPrefixes[] = {u"Act", u"T", u"NM", u"Z", u"D", u"H", u"A"};
    ReadIndexes(filters, PresentIndexes(names, kOldPrefixes, false), count,
                [&r](std::int32_t i) { return ReadOlderFilter(r, i); });
}

// The 15 keys of filter Index with their text values, in the key table's order.
void FilterPairs(const TEmberExceptionFilter& f, std::int32_t index,
                 std::vector<std::pair<std::u16string, std::u16string>>& out) {
    const std::u16string k = u"Filters_" + Format(u"%d", index) + u"_";
    out.emplace_back(k + u"Active", f.Active ? u"1" : u"0");
    out.emplace_back(k + u"Type", f.ExceptionClassName);
    out.emplace_back(k + u"Message", f.ExceptionMessage);
    // The enumerations are stored as their ordinals, so changing the order of their values changes
    // what saved options mean.
    out.emplace_back(k + u"Handled", Format(u"%d", static_cast<int>(f.ExceptionType)));
    out.emplace_back(k + u"Dialog", f.DialogType);
    out.emplace_back(k + u"Handler", Format(u"%d", static_cast<int>(f.HandlerType)));
    out.emplace_back(k + u"Action", Format(u"%d", static_cast<int>(f.ActionType)));
    out.emplace_back(k + u"Module", f.SourceModule);
    out.emplace_back(k + u"Unit", f.SourceUnit);
    out.emplace_back(k + u"Class", f.SourceClass);
    out.emplace_back(k + u"Routine", f.SourceProcedure);
    out.emplace_back(k + u"Context", Format(u"%d", f.ExpectedContext));
    out.emplace_back(k + u"URL", f.ExpectedURL);
    // Written unsigned, as ReadBugID wants it: 4294967295 printed as a signed number would be -1
    // and raise a range error on reading.
    out.emplace_back(k + u"BugID", Format(u"%u", f.ExpectedBugID));
    out.emplace_back(k + u"Properties", TrimWhite(f.Properties));
}

// Holds bare pointers, so a descriptor must stay alive until it is unregistered and callers have
// finished with the pointer FindExceptionClassDescriptor gave them; the lock is released before
// that pointer is used.
struct TDescriptorRegistry {
    std::mutex Lock;
    std::vector<const TExceptionClassDescriptor*> Items;
};
TDescriptorRegistry& Descriptors() {
    // Made on first use, so a registration from another unit's static initialisation finds it
    // ready.
    static TDescriptorRegistry registry;
    return registry;
}

}  // namespace

// AssignTo deletes each key accepted here, so the shape is a rule for whoever shares the store: a
// prefix followed by nothing but hexadecimal digits counts as a filter key. M0A02 is taken and
// Type is not, since y is no such digit, but Add would be taken as A plus dd. FiltersCount is
// taken as well.
bool IsFilterKey(std::u16string_view key) noexcept {
    const auto eq = key.find(u'=');
    if (eq != std::u16string_view::npos) key = key.substr(0, eq);
    if (key.size() >= 7 && SameTextAscii(key.substr(0, 7), u"Filters")) return true;
    static constexpr std::u16string_view kPrefixes[] = {u"Act", u"NM", u"T", u"M", u"Z", u"D", u"H", u"A"};
    for (auto prefix : kPrefixes) {
        if (key.size() < prefix.size() || !SameTextAscii(key.substr(0, prefix.size()), prefix)) continue;
        if (std::all_of(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end(), IsHexDigit)) return true;
    }
    return false;
}

void RegisterExceptionClassDescriptor(const TExceptionClassDescriptor* descriptor) {
    auto& r = Descriptors();
    std::lock_guard guard(r.Lock);
    r.Items.push_back(descriptor);
}

void UnregisterExceptionClassDescriptor(const TExceptionClassDescriptor* descriptor) {
    auto& r = Descriptors();
    std::lock_guard guard(r.Lock);
    r.Items.erase(std::remove(r.Items.begin(), r.Items.end(), descriptor), r.Items.end());
}

const TExceptionClassDescriptor* FindExceptionClassDescriptor(std::u16string_view className) {
    auto& r = Descriptors();
    std::lock_guard guard(r.Lock);
    // Exact case and exact class: a descriptor for a parent class is not found for its child. With
    // two of the same name the earlier registration wins.
    for (auto* d : r.Items)
        if (d->ClassName == className) return d;
    return nullptr;
}

// Tries three sources in turn. An object with a reader class is answered by the hook, a native
// object by walking its class and parents, so an EInvalidPointer also matches EHeapException.
// Failing both, only the recorded name is compared and parents play no part.
bool ExceptionDataIsChildClass(const TExceptionData& data, std::u16string_view className) {
    if (data.ExceptionReaderClass && data.ExceptionObject && ReaderIsChildClassHook)
        return ReaderIsChildClassHook(data, className);
    if (data.ExceptionNative && data.ExceptionObject) {
        // The untyped pointer must have been stored as a TObject pointer; the address of another
        // base would make this cast wrong.
        for (const TClassInfo* c = &static_cast<const TObject*>(data.ExceptionObject)->ClassInfo(); c; c = c->Parent)
            if (SameTextAscii(Utf8ToUtf16(c->Name), className)) return true;
        return false;
    }
    return SameTextAscii(data.ExceptionType, className);
}

// ---- TEmberExceptionsFilters ----

void TEmberExceptionsFilters::GetItem(std::int32_t index, TEmberExceptionFilter& filter) const { filter = Item(index); }

const TEmberExceptionFilter& TEmberExceptionsFilters::Item(std::int32_t index) const {
    if (index < 0 || index >= Count()) throw EListError(u"List index out of bounds (" + Format(u"%d", index) + u")");
    return FList[static_cast<std::size_t>(index)];
}

std::int32_t TEmberExceptionsFilters::Find(const TEmberExceptionFilter& filter) const noexcept {
    for (std::size_t i = 0; i < FList.size(); ++i)
        if (FList[i] == filter) return static_cast<std::int32_t>(i);
    return -1;
}

std::int32_t TEmberExceptionsFilters::Insert(std::int32_t index, const TEmberExceptionFilter& filter) {
    const std::int32_t equal = Find(filter);
    // An equal filter is not added twice: its index is returned, which may differ from the one
    // asked for, and the bounds of the asked index are then not checked. An index equal to Count
    // appends.
    if (equal >= 0) return equal;
    if (index < 0 || index > Count()) throw EListError(u"List index out of bounds (" + Format(u"%d", index) + u")");
    FList.insert(FList.begin() + index, filter);
    return index;
}

void TEmberExceptionsFilters::Delete(std::int32_t index) {
    // Called for its bounds check alone, which throws before the erase.
    Item(index);
    FList.erase(FList.begin() + index);
}

void TEmberExceptionsFilters::AddClassFilter(std::u16string_view className, TFilterHandlerType handler,
                                             std::int32_t context) {
    TEmberExceptionFilter f;
    f.Active = true;
    f.ExceptionClassName = className;
    f.ExceptionType = fetAll;
    f.DialogType = u" ";
    f.ActionType = fatUnchanged;
    f.HandlerType = handler;
    f.ExpectedContext = context;
    Add(f);
}

void TEmberExceptionsFilters::AddExpectedException(std::u16string_view className) {
    AddClassFilter(className, fhtEmberLog, -1);
}
void TEmberExceptionsFilters::AddIgnoredException(std::u16string_view className) { AddClassFilter(className, fhtRTL, 0); }
void TEmberExceptionsFilters::AddFullyIgnoredException(std::u16string_view className) {
    AddClassFilter(className, fhtNone, 0);
}

// Runs the tests in stages and looks up the location only for a filter that names a source. Active
// is not looked at; FindException tests it before calling. ExceptionMessage takes no part in the
// match either.
bool TEmberExceptionsFilters::FilterMatches(const TExceptionData& data, const TEmberExceptionFilter& filter,
                                            TGetLocationProc getLocation) {
    bool match = filter.ExceptionType == fetAll || (filter.ExceptionType == fetHandled && data.ExceptionHandled) ||
                 (filter.ExceptionType == fetUnhandled && !data.ExceptionHandled);
    match = match && ExceptionDataIsChildClass(data, filter.ExceptionClassName);
    if (match && (!filter.SourceModule.empty() || !filter.SourceUnit.empty() || !filter.SourceClass.empty() ||
                  !filter.SourceProcedure.empty())) {
        TELLocationInfo location;
        // A failed lookup may have filled part of the location, so it is reset; the source fields
        // of the filter then compare against empty text.
        if (!getLocation || !getLocation(data.ExceptionAddress, location)) location = TELLocationInfo{};
        if (!filter.SourceModule.empty())
            match = match && SameTextAscii(ExtractFileName(filter.SourceModule), ExtractFileName(location.ModuleName));
        if (!filter.SourceUnit.empty())
            match = match && SameTextAscii(StripExtension(filter.SourceUnit), StripExtension(location.UnitName));
        if (!filter.SourceClass.empty()) match = match && SameTextAscii(filter.SourceClass, location.ClassName);
        if (!filter.SourceProcedure.empty())
            match = match && SameTextAscii(filter.SourceProcedure, location.ProcedureName);
    }
    if (match && !filter.Properties.empty()) {
        bool checkedNative = false;
        const TExceptionClassDescriptor* descriptor = FindExceptionClassDescriptor(data.ExceptionType);
        std::u16string_view rest = filter.Properties;
        while (match && !rest.empty()) {
            const auto end = rest.find_first_of(u"\r\n");
            const std::u16string_view line = rest.substr(0, end);
            // Splits at CR and at LF singly, so a CR LF pair yields an empty line between, which
            // the test below skips.
            rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
            const auto eq = line.find(u'=');
            const std::u16string_view name = line.substr(0, eq);
            if (line.empty() || name.empty()) continue;
            // Asked once, and only when a line names a property: a text of blank lines alone puts
            // no demand on the object.
            if (!checkedNative) {
                checkedNative = true;
                if (!data.ExceptionNative &&
                    !(data.ExceptionObject && ReaderNativeHook && ReaderNativeHook(data))) {
                    match = false;
                    break;
                }
            }
            // The value has its own layer of escapes, apart from the one TListReader removes from
            // the whole Properties text. A line without an equals sign wants an empty value.
            const std::u16string wanted =
                UnescapeConfigValue(eq == std::u16string_view::npos ? std::u16string_view() : line.substr(eq + 1));
            std::u16string actual;
            // A property that cannot be read counts as a mismatch, not as a test to pass over.
            if (!descriptor || !descriptor->GetProperty || !data.ExceptionObject ||
                !descriptor->GetProperty(data.ExceptionObject, name, actual)) {
                match = false;
                break;
            }
            // Variant comparison: numbers compare as numbers, texts exactly.
            std::int64_t a, b;
            if (TryStrToInt64(actual, a) && TryStrToInt64(wanted, b))
                match = a == b;
            else
                match = actual == wanted;
        }
    }
    return match;
}

std::int32_t TEmberExceptionsFilters::FindException(const TExceptionData& data, TGetLocationProc getLocation) {
    for (std::int32_t i = 0; i < Count(); ++i)
        if (FList[static_cast<std::size_t>(i)].Active && FilterMatches(data, FList[static_cast<std::size_t>(i)], getLocation))
            return i;
    if (!data.ExceptionObject) return -1;
    if (data.ExceptionReaderClass && !(ReaderNativeHook && ReaderNativeHook(data))) return -1;
    const TExceptionClassDescriptor* descriptor = FindExceptionClassDescriptor(data.ExceptionType);
    if (!descriptor || descriptor->Attributes.empty()) return -1;
    TEmberExceptionFilter f;
    f.Active = true;
    f.ExceptionClassName = data.ExceptionType;
    f.ExceptionType = fetAll;
    f.HandlerType = fhtEmberLog;
    f.DialogType = u" ";
    f.ActionType = fatUnchanged;
    // Attributes are applied in their order over the defaults above, so of two of one kind the
    // later stays.
    for (const auto& a : descriptor->Attributes) {
        switch (a.Kind) {
            case TEmberLogAttribute::Handler: f.HandlerType = static_cast<TFilterHandlerType>(a.Ordinal); break;
            case TEmberLogAttribute::Message: f.ExceptionMessage = a.Text; break;
            case TEmberLogAttribute::Action: f.ActionType = static_cast<TFilterActionType>(a.Ordinal); break;
            case TEmberLogAttribute::Dialog: f.DialogType = a.Text; break;
            case TEmberLogAttribute::Expected:
                f.ExpectedContext = a.Context;
                f.ExpectedURL = a.Text;
                f.ExpectedBugID = a.BugID;
                break;
        }
    }
    // The index of the added filter, or of the equal one already listed.
    return Add(f);
}

std::int32_t TEmberExceptionsFilters::FindException(std::u16string_view className, bool handled,
                                                    std::uintptr_t address, const void* object,
                                                    TGetLocationProc getLocation) {
    TExceptionData data;
    data.ExceptionAddress = address;
    data.ExceptionType = className;
    data.ExceptionHandled = handled;
    data.ExceptionObject = object;
    // The object is taken as native, so it must point to a TObject or be nil; with nil only the
    // name is compared and no descriptor is consulted.
    data.ExceptionNative = true;
    return FindException(data, getLocation);
}

void TEmberExceptionsFilters::Assign(const TObject* source) {
    if (auto* filters = dynamic_cast<const TEmberExceptionsFilters*>(source)) {
        // Must come before Clear, which would empty the source as well.
        if (filters == this) return;
        Clear();
        for (const auto& f : filters->FList) Add(f);
    } else if (auto* store = dynamic_cast<const TNameValueStorage*>(source)) {
        Clear();
        ReadFilters(*this, TStoreReader(*store));
    } else if (auto* list = dynamic_cast<const TStringsLowLevel*>(source)) {
        Clear();
        ReadFilters(*this, TListReader(const_cast<TStringsLowLevel&>(*list)));
    } else {
        TInterfacedPersistent::Assign(source);
    }
}

void TEmberExceptionsFilters::AssignTo(TObject& dest) const {
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    for (std::int32_t i = 0; i < Count(); ++i) FilterPairs(FList[static_cast<std::size_t>(i)], i, pairs);
    const std::u16string count = Format(u"%d", Count());
    if (auto* store = dynamic_cast<TNameValueStorage*>(&dest)) {
        // The counts go to 0 first and the real one is written last, so a write that breaks off
        // reads back as no filters. Count matters too: the loop below deletes FiltersCount, since
        // IsFilterKey accepts it, and ReadFilters would then turn to Count.
        store->SetValueAndNotify(u"FiltersCount", u"0");
        if (store->IndexOfName(u"Count") >= 0) store->SetValueAndNotify(u"Count", u"0");
        // Runs backwards because a deletion moves the later entries down.
        for (std::int32_t i = store->Count() - 1; i >= 0; --i) {
            // Covers a deletion that takes out more than one entry: indexes that no longer exist
            // are skipped.
            if (i >= store->Count()) continue;
            if (IsFilterKey(store->GetName(i))) store->Delete(i);
        }
        for (const auto& [key, value] : pairs) store->SetValueAndNotify(key, value);
        store->SetValueAndNotify(u"FiltersCount", count);
    } else if (auto* list = dynamic_cast<TStringsLowLevel*>(&dest)) {
        auto set = [list](std::u16string_view key, std::u16string_view value) {
            // Escaped here because TListReader unescapes; the store branch writes raw values, as
            // TStoreReader returns them unchanged.
            const std::u16string line = std::u16string(key) + u"=" + EscapeConfigValue(value);
            const std::int32_t i = list->IndexOfName(key);
            if (i >= 0)
                list->Put(i, line);
            else
                list->Add(line);
        };
        set(u"FiltersCount", u"0");
        if (list->IndexOfName(u"Count") >= 0) set(u"Count", u"0");
        for (std::int32_t i = list->Count() - 1; i >= 0; --i) {
            const UnicodeString line = list->Get(i);
            const std::u16string_view view = line;
            const auto eq = view.find(u'=');
            if (eq != std::u16string_view::npos && IsFilterKey(view.substr(0, eq))) list->Delete(i);
        }
        for (const auto& [key, value] : pairs) set(key, value);
        set(u"FiltersCount", count);
    } else {
        TInterfacedPersistent::AssignTo(dest);
    }
}

}  // namespace tolvane::errorreport
