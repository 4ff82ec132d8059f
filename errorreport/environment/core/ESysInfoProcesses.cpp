/*
 * Keeps the process entries of a report and renders them as a text table of eight columns. The
 * list owns both the entries and a formatter that is created on first use and points back to the
 * list. Changes to entries or captions are reported through Changed, because the formatter caches
 * its column widths and finished lines. To build the table, Calculate measures captions and cells,
 * then Row pads them to those widths. GetProcessesListText puts a caller's header on the table for
 * the length of one call.
 */
#include "ESysInfoProcesses.h"

#include <algorithm>

#include "EClassesOptions.h"
#include "EInfoFormat.h"
#include "EStrConsts.h"
#include "ETools.h"
#include "Exception.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

// The directory of an image path, cleaned as module paths are, with its
// trailing "\" (empty without one).
std::u16string PathOf(std::u16string_view name) { return ExtractFilePath(NormalizeModulePathText(name)); }

std::int32_t Len(std::u16string_view s) { return static_cast<std::int32_t>(s.size()); }

// The column order is repeated in Cells, in the width and caption arrays of Calculate, in Row and
// in GetAsStrings. A new column has to go into all of them at the same position, and the border
// count in Calculate grows with it.
constexpr std::size_t kColumns = 8;

void Cells(const TEmberProcessInfo& p, std::u16string (&c)[kColumns]) {
    c[0] = Format(u"%u", p.ProcessID);
    c[1] = ExtractFileName(p.Name);
    c[2] = p.Description;
    c[3] = p.Version;
    c[4] = Format(u"%u", p.Memory);
    c[5] = PriorityClassToStr(p.Priority);
    c[6] = IntToStrOrUnknown(p.Threads);
    c[7] = PathOf(p.Name);
}

}  // namespace

// ---- TProcessesFormatter ----

TProcessesFormatter::TProcessesFormatter(TEmberProcessesList* list) : FProcessesList(list) {
    // Without a source, or when it returns null, Assign receives null and takes the default
    // captions.
    const TEmberModuleOptions* options =
        TEmberProcessesList::OptionsSource ? TEmberProcessesList::OptionsSource() : nullptr;
    Assign(options);
    // Assign has just set a header text; a new formatter starts without one, so a header appears
    // only when somebody sets it later.
    CaptionHeader.clear();
}

void TProcessesFormatter::Assign(const TObject* source) {
    if (!source) {
        CaptionHeader = DefaultMessageText(mtDialog_ProcessesHeader);
        CaptionID = DefaultMessageText(mtProcesses_ID);
        CaptionName = DefaultMessageText(mtProcesses_Name);
        CaptionDescription = DefaultMessageText(mtProcesses_Description);
        CaptionVersion = DefaultMessageText(mtProcesses_Version);
        CaptionMemory = DefaultMessageText(mtProcesses_Memory);
        CaptionPriority = DefaultMessageText(mtProcesses_Priority);
        CaptionThreads = DefaultMessageText(mtProcesses_Threads);
        CaptionPath = DefaultMessageText(mtProcesses_Path);
    } else if (const auto* other = dynamic_cast<const TProcessesFormatter*>(source)) {
        if (other != this) {
            CaptionHeader = other->CaptionHeader;
            CaptionID = other->CaptionID;
            CaptionName = other->CaptionName;
            CaptionDescription = other->CaptionDescription;
            CaptionVersion = other->CaptionVersion;
            CaptionMemory = other->CaptionMemory;
            CaptionPriority = other->CaptionPriority;
            CaptionThreads = other->CaptionThreads;
            CaptionPath = other->CaptionPath;
        }
    } else if (const auto* options = dynamic_cast<const TEmberModuleOptions*>(source)) {
        auto& o = const_cast<TEmberModuleOptions&>(*options);
        CaptionHeader = o.GetCustomizedExpandedText(mtDialog_ProcessesHeader);
        CaptionID = o.GetCustomizedExpandedText(mtProcesses_ID);
        CaptionName = o.GetCustomizedExpandedText(mtProcesses_Name);
        CaptionDescription = o.GetCustomizedExpandedText(mtProcesses_Description);
        CaptionVersion = o.GetCustomizedExpandedText(mtProcesses_Version);
        CaptionMemory = o.GetCustomizedExpandedText(mtProcesses_Memory);
        CaptionPriority = o.GetCustomizedExpandedText(mtProcesses_Priority);
        CaptionThreads = o.GetCustomizedExpandedText(mtProcesses_Threads);
        CaptionPath = o.GetCustomizedExpandedText(mtProcesses_Path);
    } else {
        TBaseFormatter::Assign(source);  // other formatters: nothing; others raise
    }
    Changed();
}

void TProcessesFormatter::SetText(std::u16string_view) { AssertionFailure(u"ESysInfo", __LINE__, u"Not implemented"); }

// ---- TEmberProcessesFormatter ----

void TEmberProcessesFormatter::Calculate() {
    // The widths are kept until FCalculated is reset, so a caption or entry changed without a call
    // to Changed would be laid out with old widths.
    if (FCalculated) return;
    std::int32_t* widths[kColumns] = {&FMaxID,      &FMaxName,     &FMaxDescription, &FMaxVersion,
                                      &FMaxMemory,  &FMaxPriority, &FMaxThreads,     &FMaxPath};
    const std::u16string* captions[kColumns] = {&CaptionID,     &CaptionName,     &CaptionDescription,
                                                &CaptionVersion, &CaptionMemory,   &CaptionPriority,
                                                &CaptionThreads, &CaptionPath};
    for (std::size_t i = 0; i < kColumns; ++i) *widths[i] = Len(*captions[i]);
    if (FProcessesList) {
        std::u16string cells[kColumns];
        for (std::int32_t r = 0; r < FProcessesList->Count(); ++r) {
            Cells(*FProcessesList->Item(r), cells);
            for (std::size_t i = 0; i < kColumns; ++i) *widths[i] = std::max(*widths[i], Len(cells[i]));
        }
    }
    // Eight columns have nine "|" borders: cell widths adding up to 60 give a line of 69
    // characters.
    FLineLen = 9;
    for (std::int32_t* w : widths) FLineLen += *w;
    FCalculated = true;
}

// Takes an array of kColumns strings and relies on Calculate having set the widths beforehand.
std::u16string TEmberProcessesFormatter::Row(const std::u16string* cells) const {
    const std::int32_t widths[kColumns] = {FMaxID,     FMaxName,     FMaxDescription, FMaxVersion,
                                           FMaxMemory, FMaxPriority, FMaxThreads,     FMaxPath};
    std::u16string line = u"|";
    for (std::size_t i = 0; i < kColumns; ++i) {
        line += SafeStrForLog(PadRight(cells[i], widths[i]));
        line += u'|';
    }
    return line;
}

// Needs a linked list, as it is used without a null check; an index out of range raises EListError
// from Item.
void TEmberProcessesFormatter::GetItemText(std::int32_t index, std::u16string& text) {
    Calculate();
    std::u16string cells[kColumns];
    Cells(*FProcessesList->Item(index), cells);
    text = Row(cells);
}

// Returns the cached lines while FModified is false. With a header and 2 processes there are 7
// lines: header, dashes, captions, dashes, 2 rows, dashes. An empty list gives the header and one
// dashed line, or no lines at all when the header is empty too.
TStringListLowLevel& TEmberProcessesFormatter::GetAsStrings() {
    if (!FStr) {
        FStr = std::make_unique<TStringListLowLevel>();
        FModified = true;
    }
    if (FModified) {
        Calculate();
        const std::int32_t count = FProcessesList ? FProcessesList->Count() : 0;
        FStr->BeginUpdate();
        FStr->Clear();
        FStr->SetCapacity(count);
        const std::u16string separator(static_cast<std::size_t>(FLineLen), u'-');
        if (!CaptionHeader.empty()) FStr->Add(CaptionHeader);
        if (count > 0) {
            const std::u16string captions[kColumns] = {CaptionID,     CaptionName,     CaptionDescription,
                                                       CaptionVersion, CaptionMemory,   CaptionPriority,
                                                       CaptionThreads, CaptionPath};
            FStr->Add(separator);
            FStr->Add(Row(captions));
            FStr->Add(separator);
        }
        std::u16string line;
        for (std::int32_t i = 0; i < count; ++i) {
            GetItemText(i, line);
            FStr->Add(line);
        }
        if (count > 0 || !CaptionHeader.empty()) FStr->Add(separator);
        FStr->EndUpdate();
        FModified = false;
    }
    return *FStr;
}

// ---- TEmberProcessesList ----

TEmberProcessesList::TEmberProcessesList() { Changed(); }

TEmberProcessesList::~TEmberProcessesList() { Clear(); }

// The entries are allocated singly, so a returned pointer survives additions, insertions and
// sorting; it dies when its entry is deleted or the list is cleared.
PEmberProcessInfo TEmberProcessesList::Item(std::int32_t index) const {
    if (index < 0 || index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", index));
    return FProcesses[static_cast<std::size_t>(index)].get();
}

std::int32_t TEmberProcessesList::Add(const TEmberProcessInfo& process) {
    FProcesses.push_back(std::make_unique<TEmberProcessInfo>(process));
    Changed();
    return Count() - 1;
}

void TEmberProcessesList::Insert(std::int32_t index, const TEmberProcessInfo& process) {
    // An index equal to Count is allowed here and appends, unlike in Item and Delete.
    if (index < 0 || index > Count()) throw EListError(Format(u"List index out of bounds (%d)", index));
    FProcesses.insert(FProcesses.begin() + index, std::make_unique<TEmberProcessInfo>(process));
    Changed();
}

void TEmberProcessesList::Delete(std::int32_t index) {
    Item(index);  // the bounds check
    FProcesses.erase(FProcesses.begin() + index);
    Changed();
}

void TEmberProcessesList::Clear() {
    // Goes through Delete, so Changed runs once per entry and not at all for an empty list.
    for (std::int32_t n = Count(); n > 0; --n) Delete(0);
}

void TEmberProcessesList::Sort() {
    // Being stable, the sort keeps entries with equal process ids in their previous order.
    std::stable_sort(FProcesses.begin(), FProcesses.end(), [](const auto& a, const auto& b) {
        return a->ProcessID < b->ProcessID;
    });
    Changed();
}

void TEmberProcessesList::Assign(const TObject* source) {
    if (source && dynamic_cast<const TEmberModuleOptions*>(source)) {
        Formatter().Assign(source);
        return;
    }
    // Has to come before Clear, which would otherwise destroy the very entries to be copied.
    if (source == this) return;
    Clear();
    if (const auto* other = dynamic_cast<const TEmberProcessesList*>(source)) {
        FProcesses.reserve(other->FProcesses.size());
        // Copies the entries themselves, so the two lists share none; the captions of this list's
        // formatter stay as they are.
        for (const auto& p : other->FProcesses) FProcesses.push_back(std::make_unique<TEmberProcessInfo>(*p));
        Changed();
        return;
    }
    TInterfacedPersistent::Assign(source);
}

void TEmberProcessesList::Changed() {
    if (FFormatter) FFormatter->Changed();
}

TProcessesFormatter& TEmberProcessesList::Formatter() {
    // The captions are read from OptionsSource at this moment, so a source set later does not
    // alter an existing formatter.
    if (!FFormatter) FFormatter = CreateObject<TEmberProcessesFormatter>(this);
    return *FFormatter;
}

// Value stays the caller's: only its captions are copied, and null is ignored. A class outside the
// TEmberProcessesFormatter family raises before anything has changed.
void TEmberProcessesList::SetFormatter(TProcessesFormatter* value) {
    if (!value) return;
    if (FFormatter && &FFormatter->ClassInfo() == &value->ClassInfo()) {
        FFormatter->Assign(value);
        return;
    }
    TOwned<TProcessesFormatter> made;
    if (value->ClassInfo().InheritsFrom(TEmberProcessesFormatter::StaticClassInfo))
        made = CreateObject<TEmberProcessesFormatter>(this);
    else
        throw EConvertError(u"Cannot assign a formatter of another family");
    // The captions are copied before the swap, so an exception here leaves the old formatter in
    // place.
    made->Assign(value);
    FFormatter = std::move(made);
}

std::u16string TEmberProcessesList::ToString() { return Formatter().Text(); }

void GetProcessesListText(TEmberProcessesList* list, std::u16string_view header, std::u16string& text) {
    if (list) {
        TProcessesFormatter& formatter = list->Formatter();
        const std::u16string saved = formatter.CaptionHeader;
        // Restores the header in its destructor, so the list gets its own header back even when
        // building the text raises. It refers to saved, which is declared earlier and therefore
        // outlives it.
        struct TRestore {
            TProcessesFormatter& f;
            const std::u16string& h;
            ~TRestore() {
                f.CaptionHeader = h;
                f.Changed();
            }
        } restore{formatter, saved};
        // An empty header means no override: the table then shows the header that the formatter
        // already has.
        if (!header.empty()) {
            formatter.CaptionHeader = header;
            formatter.Changed();
        }
        text = list->ToString();
        return;
    }
    // A temporary list supplies the formatter with its usual captions; it is released on return,
    // so nothing needs restoring.
    auto empty = CreateObject<TEmberProcessesList>();
    if (!header.empty()) {
        empty->Formatter().CaptionHeader = header;
        empty->Formatter().Changed();
    }
    text = empty->ToString();
}

}  // namespace tolvane::errorreport
