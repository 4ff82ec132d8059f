/*
 * Builds the call stack of a thread as a list of entries and cuts it down to the rows worth
 * showing. A list gets its arguments from Setup, and AfterConstruction then runs Build. Build
 * takes the frames of an unwinding walk if it can, and otherwise lets one temporary list per
 * tracing method run its Trace and merges the results by stack slot. Passes over the merged rows
 * then resolve names, drop noise, add inline callers and apply the level limits. Contact with the
 * system goes through the hooks in CallStackServices, which are tested for null before use, and
 * recorded traces can be replayed in place of live ones.
 */
#include "ECallStack.h"

#include <algorithm>

#include "ECallStackFormat.h"
#include "EClassesOptions.h"
#include "ESysInfoTexts.h"
#include "ETools.h"
#include "Exception.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

const TCallStackServices& S() { return CallStackServices; }

std::uint32_t CurrentThread() { return S().CurrentThreadId ? S().CurrentThreadId() : 0; }

// Without the hook the return address comes back unchanged. CollectV7 reads that as "no call ends
// here" and skips the address, so version-7 tracing finds nothing in that case.
std::uintptr_t CallStart(std::uintptr_t r) { return S().CallInstructionStart ? S().CallInstructionStart(r) : r; }

// With no hook nothing counts as readable, so StackBuildRange refuses the range and Build does no
// walk.
bool Readable(std::uintptr_t address, std::size_t size) {
    return S().IsReadable ? S().IsReadable(address, size) : false;
}

// The detail level a location's contents give, for sources that leave it.
TEmberDebugDetail DetailOf(const TELLocationInfo& l) {
    // Tested from the most to the least specific: a location with a line number is ddSourceCode
    // even if its procedure name is empty.
    if (l.LineNumber > 0) return ddSourceCode;
    if (!l.ProcedureName.empty()) return ddProcedure;
    if (!l.UnitName.empty()) return ddUnit;
    if (l.Module != 0) return ddModule;
    return ddNone;
}

void Complete(TELLocationInfo& l) {
    if (S().CompleteLocationInfo)
        S().CompleteLocationInfo(l);
    else
        l.DebugDetail = DetailOf(l);
}

// Module and line are not compared, and two locations without any names are equal. A caller for
// whom that matters has to test for a name first, as Build does with the head's ProcedureName.
bool SameNames(const TELLocationInfo& a, const TELLocationInfo& b) {
    return a.UnitName == b.UnitName && a.ClassName == b.ClassName && a.ProcedureName == b.ProcedureName;
}

// An entry with thread 0 matches any thread. Without the CurrentThreadId hook the current id is 0,
// and then only such entries match.
bool OfThread(const TEmberDebugInfo& e, std::uint32_t current) { return e.ThreadID == 0 || e.ThreadID == current; }

// The rows that stand for entry 0: the entry and the rows of its inline
// chain, which share its frame (its stack slot, return and address).
std::int32_t HeadRows(const TStackEntries& list) {
    if (list.empty()) return 0;
    std::size_t n = 1;
    const TEmberDebugInfo& head = *list[0];
    // Inline rows are copies of their frame's row, so these three values tie them to it. With rows
    // H, H' (inlined, same frame) and A the result is 2.
    while (n < list.size() && list[n]->StackAddr == head.StackAddr && list[n]->ReturnAddr == head.ReturnAddr &&
           list[n]->Location.Address == head.Location.Address)
        ++n;
    return static_cast<std::int32_t>(n);
}

// A cut from the top: the entries after the head's rows up to and including
// Last go, and the head itself (with its inline chain) when it was found on
// the stack.
void CutUpTo(TStackEntries& list, std::int32_t last) {
    const std::int32_t head = HeadRows(list);
    // Example: in H, H', A, B, C with H' in H's inline chain and last = 3, A and B go here. If H
    // has a stack slot, the next line removes H and H' as well and C is left. A head with slot 0,
    // such as the exception address, stays.
    if (last >= head) list.erase(list.begin() + head, list.begin() + last + 1);
    if (!list.empty() && list[0]->StackAddr != 0) list.erase(list.begin(), list.begin() + HeadRows(list));
}

// The thread's class and name from the registry.
void LookUpThread(std::uint32_t id, std::u16string& cls, std::u16string& name) {
    TCallStackThreadInfo info;
    // Thread 0, a missing hook and an unknown thread end alike with both strings cleared. Build
    // reuses its strings from entry to entry, and without the clearing a thread could show the
    // name of the one before.
    if (id != 0 && S().ThreadInfo && S().ThreadInfo(id, info)) {
        cls = info.ClassName;
        name = info.Name;
    } else {
        cls.clear();
        name.clear();
    }
}

// No is the bit position of the method in the method masks. Numbers without a row, such as 4, are
// shown as "#4" by StackTracingMethodName.
struct TMethodName {
    int No;
    const char16_t* Name;
};
constexpr TMethodName kMethodNames[] = {
    {1, u"Leaks Stack Frames"}, {2, u"Leaks RAW"},        {3, u"EmberLog RAW v6"},
    {5, u"EmberLog RAW v7"},    {6, u"EmberLog Stack Frames v7"}, {7, u"JCL RAW"},
    {8, u"JCL Stack Frames"},   {10, u"Windows DbgHelp.dll"},     {12, u"MadExcept RAW"},
};

// Collects (slot, return address) pairs into a growing array.
struct TPairCollector {
    std::vector<TTraceEntry> Pairs;
    static bool Collect(std::uintptr_t slot, std::uintptr_t address, void* data, bool) {
        auto* self = static_cast<TPairCollector*>(data);
        if (self->Pairs.size() == self->Pairs.capacity()) self->Pairs.reserve(std::max<std::size_t>(64, self->Pairs.size() * 2));
        self->Pairs.push_back({slot, address});
        return true;
    }
};


}  // namespace

std::u16string StackTracingMethodName(int n) {
    for (const TMethodName& m : kMethodNames)
        if (m.No == n) return m.Name;
    return Format(u"#%d", n);
}

// ---- recorded traces ----

bool TRecordedTraces::Collect(std::uintptr_t slot, std::uintptr_t address, void* data, bool isFrame) {
    auto* self = static_cast<TRecordedTraces*>(data);
    // The capacity reserved beforehand is the hard limit. When it is used up, the trace is marked
    // as truncated and false asks the tracer to stop; growing the vector here would allocate in
    // the middle of a recording.
    if (self->Frames.size() == self->Frames.capacity()) {
        self->FTruncated = true;
        return false;
    }
    self->Frames.push_back({slot, address, isFrame});  // within the reserved capacity: no allocation
    return true;
}

void TRecordedTraces::Record(std::uint32_t methods, void* context, std::uintptr_t start, std::uintptr_t top) noexcept {
    if (!S().RunTracer) return;
    for (int n = 1; n <= 31; ++n) {
        if (!(methods & (1u << n)) || !StackMethodAvailable(n)) continue;
        // The methods share the one Frames array, and each owns the slice that starts at FFirst[n]
        // and is FCount[n] long. The recorded bit is set even for an empty slice, so Replay can
        // tell "ran and found nothing" from "never ran".
        FFirst[n] = static_cast<std::uint32_t>(Frames.size());
        S().RunTracer(n, context, start, top, this, &Collect);
        FCount[n] = static_cast<std::uint32_t>(Frames.size()) - FFirst[n];
        FRecorded |= 1u << n;
    }
}

void TRecordedTraces::RecordUnwound(const void* context, std::uintptr_t top) noexcept {
    if (!S().UnwindStack || !context) return;
    // The unwinding walk is kept under number 0, which is free because the loops over the methods
    // start at 1.
    FFirst[0] = static_cast<std::uint32_t>(Frames.size());
    S().UnwindStack(context, top, this, &Collect);
    FCount[0] = static_cast<std::uint32_t>(Frames.size()) - FFirst[0];
    FRecorded |= 1u;
}

bool TRecordedTraces::Replay(int n, void* data, TTraceCollector collector) const {
    // False means only that method n was not recorded. A collector that stops early still gives
    // true. The range test also keeps the shift and the array indexes valid.
    if (n < 0 || n > 31 || !(FRecorded & (1u << n))) return false;
    for (std::uint32_t i = 0; i < FCount[n]; ++i) {
        const TRawTraceFrame& f = Frames[FFirst[n] + i];
        if (!collector(f.Slot, f.Return, data, f.Frame)) break;
    }
    return true;
}

bool StackMethodAvailable(int n) {
    // Methods 3 and 5 need no installed tracer to count as available, which matches
    // CreateStackList: it has list classes of their own for them and asks the hook only about
    // other numbers.
    return n == 3 || n == 5 || (n > 0 && n < 32 && S().TracerInstalled && S().TracerInstalled(n));
}

bool StackBuildRange(std::uintptr_t stackFrame, std::uintptr_t topOfStack, std::uintptr_t& start,
                     std::uintptr_t& top) {
    // Slots are aligned down to four bytes, so 0x1003 becomes 0x1000. A start of 0 is replaced by
    // the caller's frame and a top of 0 by the current stack's top.
    start = stackFrame & ~static_cast<std::uintptr_t>(3);
    if (start == 0 && S().CallerFrame) start = S().CallerFrame() & ~static_cast<std::uintptr_t>(3);
    top = topOfStack;
    if (top == 0 && S().CurrentStackTop) top = S().CurrentStackTop();
    // Caps the scan at MaxStackScanBytes. The test of start < top comes first because the unsigned
    // difference would wrap to a huge number if top lay below start.
    if (start < top && top - start > static_cast<std::uintptr_t>(MaxStackScanBytes)) top = start + MaxStackScanBytes;
    return top >= start && start != 0 && Readable(start, 8);
}

void TEmberBaseStackList::RunTracer(int n, void* context, std::uintptr_t start, std::uintptr_t top, void* data,
                                    TTraceCollector collector) const {
    // In a replay the context and the range are ignored. A method that was not recorded delivers
    // nothing and is not walked live instead, because the live stack may no longer be the recorded
    // one.
    if (FReplay) {
        FReplay->Replay(n, data, collector);
        return;
    }
    if (S().RunTracer) S().RunTracer(n, context, start, top, data, collector);
}

// ---- construction ----

TEmberBaseStackList::TEmberBaseStackList() {
    // A list made without Setup works with the default mask and takes the lowest method in it as
    // its tracer number. AddAddress marks entries found on the stack with that number.
    FAllowedMethods = DefaultStackTracingMethods;
    for (int n = 1; n <= 31; ++n)
        if (DefaultStackTracingMethods & (1u << n)) {
            FTracerNo = n;
            break;
        }
}

TEmberBaseStackList::~TEmberBaseStackList() { CloseWaitChain(); }

void TEmberBaseStackList::Setup(const TStackBuildArgs& args) {
    // These two mask values stand for the default methods. Other masks, 0 among them, are stored
    // as they are given.
    FAllowedMethods = (args.AllowedMethods == 0x80000000u || args.AllowedMethods == 1) ? DefaultStackTracingMethods
                                                                                     : args.AllowedMethods;
    FStackFrame = args.StackFrame;
    if (FStackFrame == 0 && S().CallerFrame) FStackFrame = S().CallerFrame();
    FFirstAddr = args.FirstAddr;
    FTopOfStack = args.TopOfStack;
    FStartLevel = args.StartLevel;
    FLevelsNumber = args.LevelsNumber;
    FDebugDetails = args.DebugDetails;
    FThreadID = args.ThreadID;
    FRunningThread = args.RunningThread;
    FGetDebugInfo = args.GetDebugInfo;
    FShowBeginCalls = args.ShowBeginCalls;
    FKeepFirstAddr = args.KeepFirstAddr;
    // The names are looked up once here for the list's own thread. Build copies them to the
    // entries of that thread and asks the registry only about other threads.
    LookUpThread(FThreadID, FThreadClass, FThreadName);
}

void TEmberBaseStackList::AfterConstruction() {
    TInterfacedPersistent::AfterConstruction();
    // With a stack frame the full Build runs. Without one, only the first address can be shown, as
    // a single exact row with no walk. A list that has neither stays empty.
    if (FStackFrame != 0) {
        // The initialiser is positional, so its order has to follow the fields of TStackBuildArgs.
        // Swapping two values of like type would compile and build a wrong stack.
        TStackBuildArgs args{FFirstAddr,   FStackFrame,   FTopOfStack,    FStartLevel,
                             FLevelsNumber, FDebugDetails, FThreadID,      FRunningThread,
                             FGetDebugInfo, FShowBeginCalls, FAllowedMethods, FKeepFirstAddr};
        Build(args);
    } else if (FFirstAddr != 0 || FKeepFirstAddr) {
        AddAddress(FList, FFirstAddr, 0, FFirstAddr, true, FThreadID, FRunningThread, false, FDebugDetails);
        if (FGetDebugInfo && !FList.empty()) {
            TEmberDebugInfo& e = *FList[0];
            ResolveLocation(e);
            e.ThreadClass = FThreadClass;
            e.ThreadName = FThreadName;
        }
        Changed();
    }
}

void TEmberBaseStackList::ResolveLocation(TEmberDebugInfo& entry) const {
    if (!S().FillDebugInfo) return;
    // The hook writes to a scratch entry, so a failed lookup leaves the real one untouched. On
    // success only the location is taken over, with the entry's own address put back; its slot,
    // return address and method marks stay.
    TEmberDebugInfo filled;
    if (S().FillDebugInfo(filled, entry.Location.Address, entry.ThreadID, entry.RunningThread, entry.ErrorLine)) {
        filled.Location.Address = entry.Location.Address;
        entry.Location = std::move(filled.Location);
    }
}

// ---- entries ----

std::int32_t TEmberBaseStackList::Add(const TEmberDebugInfo& source) {
    return Add(std::make_unique<TEmberDebugInfo>(source));
}

std::int32_t TEmberBaseStackList::Add(std::unique_ptr<TEmberDebugInfo> source) {
    // The list becomes the owner of the entry. The result is the index of the new last row.
    FList.push_back(std::move(source));
    Changed();
    return Count() - 1;
}

void TEmberBaseStackList::Insert(std::int32_t index, const TEmberDebugInfo& source) {
    // An index equal to Count is allowed and appends; GetItem, by contrast, rejects it.
    if (index < 0 || index > Count()) throw EListError(Format(u"List index out of bounds (%d)", index));
    FList.insert(FList.begin() + index, std::make_unique<TEmberDebugInfo>(source));
    Changed();
}

void TEmberBaseStackList::Delete(std::int32_t index) {
    // Called for its range check alone: a bad index throws EListError before anything is erased.
    GetItem(index);
    FList.erase(FList.begin() + index);
    Changed();
}

void TEmberBaseStackList::Clear() {
    FList.clear();
    // The wait chain session goes with the entries. WaitChainSession opens a new one when it is
    // next asked for.
    CloseWaitChain();
    Changed();
}

// The list keeps ownership of the entry. The pointer outlives inserts and moves of other rows,
// since only the owning pointers are shifted, but not the removal of its own row.
PEmberDebugInfo TEmberBaseStackList::GetItem(std::int32_t index) const {
    if (index < 0 || index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", index));
    return FList[static_cast<std::size_t>(index)].get();
}

void TEmberBaseStackList::GetItemCopy(std::int32_t index, TEmberDebugInfo& out) const {
    PEmberDebugInfo item = GetItem(index);
    if (item != &out) out = *item;
}

void TEmberBaseStackList::SetItem(std::int32_t index, const TEmberDebugInfo& value) {
    PEmberDebugInfo item = GetItem(index);
    if (item != &value) *item = value;
    Changed();
}

void TEmberBaseStackList::AddCallStack(const TEmberBaseStackList* source, bool callingThread) {
    if (!source) return;
    for (const auto& e : source->FList) {
        // The rows are deep copies, so the source can be freed afterwards. ErrorLine is cleared in
        // the copies, which leaves the mark of the exception's row to the rows that this list had
        // already.
        auto copy = std::make_unique<TEmberDebugInfo>(*e);
        copy->RunningThread = !callingThread;
        copy->ErrorLine = false;
        FList.push_back(std::move(copy));
    }
    Changed();
}

void TEmberBaseStackList::Assign(const TObject* source) {
    // The kind of source decides: module options go to the formatter, another stack list gives
    // copies of its entries, and anything else, null included, empties the list and goes to the
    // inherited Assign.
    if (source && source->ClassInfo().InheritsFrom("TEmberModuleOptions")) {
        Formatter().Assign(source);
    } else if (const auto* other = dynamic_cast<const TEmberBaseStackList*>(source)) {
        if (other != this) {
            // The copies are complete before they replace the old entries, so an exception while
            // copying leaves the list as it was. Only entries are taken over, not the thread, the
            // method masks or the wait chain session.
            TStackEntries copies;
            copies.reserve(other->FList.size());
            for (const auto& e : other->FList) copies.push_back(std::make_unique<TEmberDebugInfo>(*e));
            FList = std::move(copies);
        }
    } else {
        FList.clear();
        TInterfacedPersistent::Assign(source);
    }
    Changed();
}

void TEmberBaseStackList::Changed() {
    FModified = true;
    // Tells a formatter only if one exists. Calling Formatter() here would create one at the first
    // change of a list that may never be turned into text.
    if (FFormatter) FFormatter->Changed();
}

std::uintptr_t TEmberBaseStackList::WaitChainSession() {
    // Opened at first use and kept until CloseWaitChain. A session of 0 means none, so an open
    // that failed is tried again at the next call.
    if (FWCH == 0 && S().OpenWaitChainSession) FWCH = S().OpenWaitChainSession();
    return FWCH;
}

void TEmberBaseStackList::CloseWaitChain() {
    if (FWCH != 0 && S().CloseWaitChainSession) S().CloseWaitChainSession(FWCH);
    FWCH = 0;
}

// ---- formatter ----

TEmberBaseStackFormatter& TEmberBaseStackList::Formatter() {
    if (!FFormatter) {
        FFormatter = std::make_unique<TEmberStackFormatter>();
        FFormatter->SetCallStack(this);
    }
    return *FFormatter;
}

void TEmberBaseStackList::SetFormatter(const TEmberBaseStackFormatter& value) {
    // A formatter of the same class is updated in place, so references to it stay valid. For
    // another class a new object is made, tied to this list first and then given the settings.
    if (FFormatter && &FFormatter->ClassInfo() == &value.ClassInfo()) {
        FFormatter->Assign(&value);
        return;
    }
    FFormatter = value.NewOfSameClass();
    FFormatter->SetCallStack(this);
    FFormatter->Assign(&value);
}

std::u16string TEmberBaseStackList::ToString() { return Formatter().Text(); }

// ---- the entry maker ----

void TEmberBaseStackList::AddAddress(TStackEntries& list, std::uintptr_t firstAddr, std::uintptr_t stackAddr,
                                     std::uintptr_t returnAddr, bool exact, std::uint32_t threadID, bool running,
                                     bool getDebugInfo, TEmberDebugDetails) {
    // An exact address is shown as it is. A return address points behind its call, often at the
    // next source line, so it is moved back to the start of the call to name the line that made
    // it.
    const std::uintptr_t address = exact ? returnAddr : CallStart(returnAddr);
    // Meeting the first address discards what was collected so far, because those rows lie nearer
    // to the top of the stack than the error. After A and B, a return address equal to firstAddr
    // leaves a list that starts with that entry.
    if (firstAddr != 0 && (firstAddr == returnAddr || firstAddr == address)) list.clear();
    if (!list.empty()) {
        const TEmberDebugInfo& last = *list.back();
        // Only the row directly before is compared. The same address in another slot, as in a
        // recursion, is a new entry.
        if (last.StackAddr == stackAddr && last.Location.Address == address && last.ReturnAddr == returnAddr) return;
    }
    auto e = std::make_unique<TEmberDebugInfo>();
    bool filled = false;
    if (getDebugInfo && S().FillDebugInfo) filled = S().FillDebugInfo(*e, address, threadID, running, exact);
    if (!filled) {
        // A failed hook may have written part of the location, so it is reset before the module
        // lookup that serves as the fallback.
        e->Location = TELLocationInfo{};
        if (S().FindModule && S().FindModule(address, e->Location))
            e->Location.DebugDetail = ddModule;
        else
            e->Location.DebugDetail = ddNone;
        Complete(e->Location);
    }
    // Set after the lookup so that these values hold whatever the hook wrote into the entry.
    e->RunningThread = running;
    e->ErrorLine = exact;
    e->LeakType = ltNone;
    e->ThreadID = threadID;
    e->Location.Address = address;
    // An entry without a slot was not found by any one method, so the bits of methods 1 to 30 are
    // set. An entry from the stack gets only the bit of this list's tracer.
    e->Methods = stackAddr != 0 ? (1u << FTracerNo) : 0x7FFFFFFEu;
    e->ReturnAddr = returnAddr;
    e->StackAddr = stackAddr;
    list.push_back(std::move(e));
}

// ---- building ----

void TEmberBaseStackList::Build(const TStackBuildArgs& args, void* context, const TRecordedTraces* replay) {
    // Ties the end of the memory map to the scope, so it also runs when a later step throws. Being
    // declared first, it ends after the other locals of Build are gone.
    struct TMapScope {
        std::uintptr_t State = 0;
        TMapScope() {
            if (S().BeginThreadMemoryMap) State = S().BeginThreadMemoryMap();
        }
        ~TMapScope() {
            if (S().EndThreadMemoryMap) S().EndThreadMemoryMap(State);
        }
    } mapScope;

    std::uintptr_t start = 0, top = 0;
    // A refused range does not end the build: the first address is still added and the passes
    // below run on what there is.
    const bool walk = StackBuildRange(args.StackFrame, args.TopOfStack, start, top);
    if (args.FirstAddr != 0 || args.KeepFirstAddr)
        AddAddress(FList, args.FirstAddr, 0, args.FirstAddr, true, args.ThreadID, args.RunningThread,
                   args.GetDebugInfo, args.DebugDetails);

    const std::uint32_t methods = EffectiveMethods(args.AllowedMethods);
    bool anyMethod = false;
    // Availability is tested here because an unwinding walk is shown only if at least one allowed
    // method could have run.
    for (int n = 1; n <= 31 && !anyMethod; ++n) anyMethod = (methods & (1u << n)) && StackMethodAvailable(n);
    // Stacks walked from a context go frame by frame, whatever the
    // methods: they only mark what was found.
    const TRecordedTraces* const ownReplay = FReplay;
    FReplay = replay;
    FUnwound = walk && anyMethod && AddUnwoundFrames(args, context, top, methods);
    FReplay = ownReplay;
    if (walk && !FUnwound) {
        // Rows before base, normally the first address, were there before any tracer ran. Merge
        // starts behind them, which keeps that row at the top.
        const std::int32_t base = Count();
        for (int n = 1; n <= 31; ++n) {
            if (!(methods & (1u << n))) continue;
            TOwnedStackList t = CreateStackList(n);
            // A method that is not installed gives a null list and is left out without an error.
            if (!t) continue;
            t->FReplay = replay;
            t->Trace(args, start, top, context);
            Merge(*t, base);
        }
    }

    // a. names of what the tracers left unresolved, and thread names
    if (args.GetDebugInfo) {
        std::uint32_t lastID = 0;
        std::u16string lastClass, lastName;
        bool haveLast = false;
        for (auto& e : FList) {
            if (e->Location.DebugDetail == ddNone || e->Location.DebugDetail == ddModule) ResolveLocation(*e);
            if (e->ThreadID == 0) continue;
            if (e->ThreadID == FThreadID) {
                e->ThreadClass = FThreadClass;
                e->ThreadName = FThreadName;
                continue;
            }
            // Neighbouring entries mostly belong to one thread, so the last answer is kept and the
            // registry is asked again only when the id changes.
            if (!haveLast || e->ThreadID != lastID) {
                LookUpThread(e->ThreadID, lastClass, lastName);
                lastID = e->ThreadID;
                haveLast = true;
            }
            e->ThreadClass = lastClass;
            e->ThreadName = lastName;
        }
    }
    // b. frames of the exception's own procedure found above it (an
    // unwinding walk starts at the exception's own frame: what it finds
    // with the same names is a real caller, a recursion or a module named
    // only by its exports)
    if (args.GetDebugInfo && args.FirstAddr != 0 && !FUnwound && !FList.empty() &&
        !FList[0]->Location.ProcedureName.empty()) {
        // The search runs from the bottom, so the match farthest from the top decides. With the
        // exception row in Foo and then Raise, Handler, Foo, Main, i is 3, rows 1 to 3 go, and the
        // exception row is followed by Main. FStackFrame moves to the slot of the removed Foo.
        for (std::int32_t i = Count() - 1; i >= 1; --i) {
            if (SameNames(FList[i]->Location, FList[0]->Location)) {
                FStackFrame = FList[i]->StackAddr;
                FList.erase(FList.begin() + 1, FList.begin() + i + 1);
                break;
            }
        }
    }
    // c. begin lines
    if (args.GetDebugInfo && !args.ShowBeginCalls) {
        std::int32_t k = 1;
        while (k < Count()) {
            const TELLocationInfo& r = FList[k]->Location;
            const TELLocationInfo& s = FList[k - 1]->Location;
            if (r.LineNumber != 0 && s.LineNumber != 0 && SameNames(r, s)) {
                if (r.ProcOffsetLine == 0) {
                    if (s.ProcOffsetLine == 0 || s.LineNumber - s.ProcOffsetLine == r.LineNumber) {
                        FList.erase(FList.begin() + k);
                        continue;
                    }
                } else if (r.LineNumber - r.ProcOffsetLine == s.LineNumber) {
                    FList.erase(FList.begin() + (k - 1));
                    continue;
                }
            }
            ++k;
        }
    }
    // Inline chains, each routine a row of its own.
    if (args.GetDebugInfo) AddInlineCallers();
    // d. the thread's start in kernel32 and the creator's call site
    if (args.GetDebugInfo) {
        for (std::int32_t i = Count() - 1; i >= 1; --i) {
            const TELLocationInfo& l = FList[i]->Location;
            if (S().Kernel32Module != 0 && l.Module == S().Kernel32Module && l.ProcedureName == u"BaseThreadInitThunk") {
                // What lies beyond is stale, except the frames an unwinding
                // walk found: the system's own start of the thread.
                std::int32_t end = i + 1;
                // Only an unbroken run of rows marked by the unwinding walk is spared. The first
                // row without that mark ends it, and the rest is cut off.
                if (FUnwound)
                    while (end < Count() && (FList[end]->Methods & (1u << kUnwoundFramesMethod))) ++end;
                FList.erase(FList.begin() + end, FList.end());
                break;
            }
        }
        TCallStackThreadInfo info;
        if (args.ThreadID != 0 && S().ThreadInfo && S().ThreadInfo(args.ThreadID, info) && info.CallerAddress != 0) {
            // AddAddress may append nothing, when the row repeats the last one, or may clear the
            // list. The size and the return address show whether the last row is the creator's, so
            // that ErrorLine is not taken from some other row.
            const std::size_t before = FList.size();
            AddAddress(FList, args.FirstAddr, 0, info.CallerAddress, true, args.ThreadID, args.RunningThread,
                       args.GetDebugInfo, args.DebugDetails);
            if (FList.size() > before || (!FList.empty() && FList.back()->ReturnAddr == info.CallerAddress))
                FList.back()->ErrorLine = false;
        }
    }
    // e. levels and detail levels
    {
        // k is the place in the result, j counts the rows looked at, dropped ones included, and c
        // counts kept rows without the top method bit. With StartLevel 2 and LevelsNumber 3, the
        // first two rows go by j, the next three fill places 0 to 2, and the rest fail on k.
        std::int32_t k = 0, j = 0, c = 0;
        while (k < Count()) {
            if (c > MaxStackEntries) {
                FList.erase(FList.begin() + k, FList.end());
                break;
            }
            const TEmberDebugInfo& e = *FList[k];
            // DebugDetails is a set with one bit per detail level, and the level of the row is the
            // bit number to test in it.
            const unsigned detail = e.Location.DebugDetail & 7u;
            bool keep;
            if (!(args.DebugDetails & (1u << detail)))
                keep = false;
            else if (args.StartLevel == -1)
                keep = true;
            else
                keep = !(j < args.StartLevel || k >= args.LevelsNumber);
            ++j;
            if (!keep) {
                FList.erase(FList.begin() + k);
                continue;
            }
            if (!(e.Methods & 0x80000000u)) ++c;
            ++k;
        }
    }
    Changed();
}

// Build calls this after the passes for repeated procedures and begin lines, which therefore see
// one row per frame, and before the level count, so that inline rows count as levels.
void TEmberBaseStackList::AddInlineCallers() {
    if (!S().InlineCallers) return;
    std::vector<TELLocationInfo> callers;
    for (std::size_t i = 0; i < FList.size(); ++i) {
        const TEmberDebugInfo& e = *FList[i];
        if (e.LeakType != ltNone || (e.Location.DebugDetail != ddProcedure && e.Location.DebugDetail != ddSourceCode))
            continue;
        if (!S().InlineCallers(e.Location.Address, callers)) continue;
        std::size_t at = i + 1;
        for (TELLocationInfo& caller : callers) {
            // The copy keeps slot, return address, address and method marks. HeadRows relies on
            // this to find the rows of one frame.
            auto row = std::make_unique<TEmberDebugInfo>(*FList[i]);
            row->Location = std::move(caller);
            row->Location.Address = FList[i]->Location.Address;
            row->ErrorLine = false;
            FList.insert(FList.begin() + static_cast<std::ptrdiff_t>(at++), std::move(row));
        }
        // Steps over the rows just inserted; they share the address of the frame and would be
        // expanded again. With i = 2 and two callers, rows 3 and 4 are new, i becomes 4 and the
        // loop goes on at 5.
        i = at - 1;
    }
}

bool TEmberBaseStackList::AddUnwoundFrames(const TStackBuildArgs& args, const void* context, std::uintptr_t top,
                                           std::uint32_t methods) {
    struct TFrames {
        std::vector<TRawTraceFrame> List;
        static bool Collect(std::uintptr_t slot, std::uintptr_t address, void* data, bool isFrame) {
            static_cast<TFrames*>(data)->List.push_back({slot, address, isFrame});
            return true;
        }
    } walked;
    // A replay without an unwound trace gives false even when a context is at hand. Build then
    // falls back to the methods, which replay their own recordings, and live and recorded frames
    // do not mix.
    if (FReplay && FReplay->Unwound())
        FReplay->Replay(0, &walked, &TFrames::Collect);
    else if (!FReplay && context && S().UnwindStack)
        S().UnwindStack(context, top, &walked, &TFrames::Collect);
    else
        return false;
    // Frames proven by the walk carry the unwinding mark, and guesses from scanning carry the
    // remaining allowed methods. Build later uses the mark to decide which rows below the thread's
    // start may stay.
    const std::uint32_t own = methods & 0x7FFFFFFEu;
    const std::uint32_t exact = own | (1u << kUnwoundFramesMethod);
    const std::uint32_t scanned = own & ~(1u << kUnwoundFramesMethod);
    for (const TRawTraceFrame& f : walked.List) {
        // A scan's guess needs a method that scans to be shown.
        if (!f.Frame && scanned == 0) continue;
        const std::size_t before = FList.size();
        // Has to be read before AddAddress, since that call may clear the list and the marked row
        // with it.
        const bool errorLine = std::any_of(FList.begin(), FList.end(), [](const auto& e) { return e->ErrorLine; });
        AddAddress(FList, args.FirstAddr, f.Slot, f.Return, false, args.ThreadID, args.RunningThread,
                   args.GetDebugInfo, args.DebugDetails);
        // AddAddress has marked the row with this list's tracer number, which says nothing about
        // an unwound frame. The mark is replaced only if the last row is new or has the slot of
        // this frame.
        if (FList.size() > before || (!FList.empty() && FList.back()->StackAddr == f.Slot))
            FList.back()->Methods = f.Frame ? exact : scanned;
        // The frame whose return address is the first address (a raise's
        // own call into the system) took the place of the exception's row:
        // it is that row now, and its thread the exception's.
        if (errorLine && FList.size() == 1 && FList.front()->StackAddr == f.Slot) FList.front()->ErrorLine = true;
    }
    return true;
}

void TEmberBaseStackList::Merge(const TEmberBaseStackList& t, std::int32_t base) {
    // A merge of two sequences in rising order of stack slots: j moves through this list and k
    // through t. Slots 0x100, 0x120 here and 0x100, 0x110 in t give 0x100 marked by both methods,
    // then 0x110, then 0x120.
    const TStackEntries& T = t.FList;
    const std::int32_t tCount = static_cast<std::int32_t>(T.size());
    if (tCount == 0) return;
    // An entry found off the stack that this list already holds before
    // Base (the first address, which every list puts at its top) is not
    // taken twice.
    const std::int32_t kept = std::min(std::max(base, 0), Count());
    auto known = [&](const TEmberDebugInfo& e) {
        if (e.StackAddr != 0) return false;
        for (std::int32_t i = 0; i < kept; ++i)
            if (FList[i]->StackAddr == 0 && FList[i]->ReturnAddr == e.ReturnAddr) return true;
        return false;
    };
    auto appendRest = [&](std::int32_t from) {
        for (std::int32_t i = from; i < tCount; ++i) {
            // A return address of 0 ends the source list, here as in the main loop below.
            if (T[i]->ReturnAddr == 0) break;
            if (known(*T[i])) continue;
            FList.push_back(std::make_unique<TEmberDebugInfo>(*T[i]));
        }
    };
    auto insertAt = [&](std::int32_t at, const TEmberDebugInfo& e) {
        FList.insert(FList.begin() + at, std::make_unique<TEmberDebugInfo>(e));
    };
    std::int32_t j = std::max(base, 0);
    // Nothing lies behind base yet, as for the first method that finds something, so t is copied
    // over without comparing.
    if (j >= Count()) {
        appendRest(0);
        Changed();
        return;
    }
    const std::uint32_t mask = 1u << (t.FTracerNo & 31);
    std::int32_t k = 0;
    while (k < tCount) {
        TEmberDebugInfo e = *T[k];
        if (e.ReturnAddr == 0) break;
        if (known(e)) {
            ++k;
            continue;
        }
        if (e.StackAddr == 0) {
            // An entry without a slot cannot be ordered by slot, so it is matched by return
            // address within at most ten steps. If none matches, it is inserted where the search
            // stopped. j is not set back, so later entries are compared only from there on.
            for (int steps = 0; steps < 10 && j < Count(); ++steps) {
                const std::uintptr_t r = FList[j]->ReturnAddr;
                if (r == 0 || r == e.ReturnAddr) break;
                ++j;
            }
            if (j >= Count()) {
                appendRest(k);
                break;
            }
            if (FList[j]->ReturnAddr != e.ReturnAddr) {
                insertAt(j, e);
                ++j;
                ++k;
                if (j >= Count()) {
                    appendRest(k);
                    break;
                }
                continue;
            }
            // The same return address: e takes the entry's stack slot and is
            // taken as found there.
            e.StackAddr = FList[j]->StackAddr;
        }
        TEmberDebugInfo& cur = *FList[j];
        // The same slot is the same frame, whichever method found it, so the row only gains this
        // method's mark. A row that had no slot takes over the one found here.
        if (cur.StackAddr == e.StackAddr || (cur.StackAddr == 0 && cur.ReturnAddr == e.ReturnAddr)) {
            cur.Methods |= mask;
            cur.StackAddr = e.StackAddr;
            ++j;
            ++k;
            if (j >= Count()) {
                appendRest(k);
                break;
            }
        } else if (cur.StackAddr > e.StackAddr) {
            insertAt(j, e);
            ++j;
            ++k;
        } else {
            ++j;
            while (j < Count() && FList[j]->StackAddr < e.StackAddr) ++j;
            if (j >= Count()) {
                appendRest(k);
                break;
            }
        }
    }
    Changed();
}

// ---- filters ----

std::uintptr_t TEmberBaseStackList::FilterOutByCaller(std::uintptr_t caller, TCleanDirection direction,
                                                      std::uintptr_t stackPoint) {
    // Row 0 is never taken as the match, so a list of one row has nothing to filter.
    if (Count() < 2) return stackPoint;
    const std::uint32_t current = CurrentThread();
    std::int32_t match = -1;
    for (std::int32_t i = 1; i < Count(); ++i) {
        const TEmberDebugInfo& e = *FList[i];
        // The caller is compared with the start of the call, as AddAddress stores it, not with the
        // return address.
        if (e.StackAddr != 0 && OfThread(e, current) && e.Location.Address == caller) {
            match = i;
            break;
        }
    }
    if (match < 0) return stackPoint;
    // Read before the cut, which can destroy the matching entry. The result never falls below the
    // stackPoint passed in, so a chain of filters only moves it toward the bottom of the stack.
    const std::uintptr_t result = std::max(stackPoint, FList[match]->StackAddr);
    if (direction == cdUp) {
        CutUpTo(FList, match);
    } else if (OfThread(*FList[0], current)) {
        FList.erase(FList.begin() + match, FList.end());
    }
    Changed();
    return result;
}

void TEmberBaseStackList::FilterOutByStack(std::uintptr_t stack) {
    if (stack == 0) return;
    const std::uint32_t current = CurrentThread();
    for (std::int32_t i = Count() - 1; i >= 0; --i) {
        // Runs from the bottom to the first slot at or below the given one. With a head of slot 0
        // and slots 0x100, 0x140, 0x180, a stack of 0x150 stops at 0x140; that row and 0x100 go,
        // and the head and 0x180 stay. A row without a slot ends the search.
        const TEmberDebugInfo& e = *FList[i];
        if (e.StackAddr == 0) return;
        if (OfThread(e, current) && e.StackAddr <= stack) {
            CutUpTo(FList, i);
            Changed();
            return;
        }
    }
}

std::uintptr_t TEmberBaseStackList::FilterOutByName(std::u16string_view unitName, std::u16string_view className,
                                                    std::u16string_view procName, TCleanDirection direction,
                                                    std::uintptr_t stackPoint, bool keepEntry) {
    const std::uint32_t current = CurrentThread();
    std::int32_t match = -1;
    for (std::int32_t i = 0; i < Count(); ++i) {
        const TEmberDebugInfo& e = *FList[i];
        const TELLocationInfo& l = e.Location;
        // An empty unit name matches any unit, but then the entry has to lie on the stack and
        // belong to this thread. With the unit matched exactly, rows without a slot and rows of
        // other threads qualify too.
        const bool a = unitName.empty() && e.StackAddr != 0 && OfThread(e, current) && l.ClassName == className &&
                       l.ProcedureName == procName;
        const bool b = l.UnitName == unitName && l.ClassName == className && l.ProcedureName == procName;
        if (a || b) {
            match = i;
            break;
        }
    }
    if (match < 0) return stackPoint;
    const std::uintptr_t result = std::max(stackPoint, FList[match]->StackAddr);
    if (direction == cdDown) {
        if (OfThread(*FList[0], current)) {
            // keepEntry moves the border by one row. For a match at 3, cutting down starts at 4
            // instead of 3, and cutting up ends at 2 instead of 3.
            const std::int32_t from = keepEntry ? match + 1 : match;
            if (from < Count()) FList.erase(FList.begin() + from, FList.end());
        }
    } else {
        CutUpTo(FList, keepEntry ? match - 1 : match);  // deleted down to the head's rows
    }
    Changed();
    return result;
}

std::uintptr_t TEmberBaseStackList::FilterOutByName(std::u16string_view name, TCleanDirection direction,
                                                    std::uintptr_t stackPoint, bool keepEntry) {
    (void)keepEntry;  // the split form never keeps the matching entry
    // Only the first dot splits, so "A.B.C" gives the unit "A" and the rest "B.C", which
    // ParseClassName divides into class and procedure. Without a dot the unit starts out empty.
    const std::size_t dot = name.find(u'.');
    std::u16string unit, rest;
    if (dot == std::u16string_view::npos) {
        rest = TrimmedText(name);
    } else {
        unit = TrimmedText(name.substr(0, dot));
        rest = TrimmedText(name.substr(dot + 1));
    }
    std::u16string cls;
    const std::u16string proc = ParseClassName(unit, rest, cls);
    return FilterOutByName(unit, cls, proc, direction, stackPoint, false);
}

// ---- the classes of the methods ----

TStackListKind StackListKindForMethods(std::uint32_t methods) noexcept {
    // The masks are single bits: 8 is method 3, 32 is method 5 and 64 is method 6. A mask that
    // combines methods gets the generic class.
    if (methods == 8) return TStackListKind::V6;
    if (methods == 32 || methods == 64) return TStackListKind::V7;
    return TStackListKind::Generic;
}

namespace {

TOwnedStackList NewOfKind(TStackListKind kind) {
    switch (kind) {
        case TStackListKind::V6: return TOwnedStackList(new TEmberStackListV6);
        case TStackListKind::V7: return TOwnedStackList(new TEmberStackListV7);
        case TStackListKind::Generic: break;
    }
    return TOwnedStackList(new TGenericStackList);
}

}  // namespace

TOwnedStackList NewDefaultStackList() {
    TOwnedStackList list = NewOfKind(DefaultStackListClass);
    list->AfterConstruction();
    return list;
}

TOwnedStackList CreateCallStack(const TStackBuildArgs& args) {
    TOwnedStackList list = NewOfKind(DefaultStackListClass);
    // Setup has to come first, because AfterConstruction builds the stack at once from the fields
    // that Setup stores.
    list->Setup(args);
    list->AfterConstruction();
    return list;
}

TOwnedStackList CreateStackList(std::int32_t n) {
    // A number outside 0 to 31 is an error of the caller and throws, while a valid method that is
    // not installed gives null, which Build skips.
    if (n < 0 || n > 31) throw ERangeError();
    TOwnedStackList list;
    if (n == 3)
        list.reset(new TEmberStackListV6);
    else if (n == 5)
        list.reset(new TEmberStackListV7);
    else if (S().TracerInstalled && S().TracerInstalled(n))
        list.reset(new TGenericStackList(n));
    else
        return nullptr;
    list->AfterConstruction();
    list->SetTracerNo(n);
    list->SetAllowedMethods(1u << n);
    return list;
}

// ---- generic and version-6 tracing ----

void TGenericStackList::Trace(const TStackBuildArgs& args, std::uintptr_t start, std::uintptr_t top, void* context) {
    TPairCollector pairs;
    pairs.Pairs.reserve(64);
    RunTracer(FTracerNo, context, start, top, &pairs, &TPairCollector::Collect);
    const std::int32_t first = std::max(args.StartLevel, 0);
    // The bounds are 64-bit so that a start plus a very large LevelsNumber cannot overflow. With
    // no pairs last is -1 and the loop does not run; a negative LevelsNumber leaves the end open.
    std::int64_t last = static_cast<std::int64_t>(pairs.Pairs.size()) - 1;
    if (args.LevelsNumber >= 0) last = std::min<std::int64_t>(last, std::int64_t(first) + args.LevelsNumber);
    for (std::int64_t i = first; i <= last; ++i)
        AddAddress(FList, args.FirstAddr, pairs.Pairs[i].StackPointer, pairs.Pairs[i].ReturnAddress, false,
                   args.ThreadID, args.RunningThread, args.GetDebugInfo, args.DebugDetails);
    Changed();
}

namespace {

bool Named(const TEmberDebugInfo& e) {
    return e.Location.DebugDetail == ddProcedure || e.Location.DebugDetail == ddSourceCode;
}

}  // namespace

void TEmberStackListV6::Trace(const TStackBuildArgs& args, std::uintptr_t start, std::uintptr_t top, void* context) {
    TPairCollector pairs;
    pairs.Pairs.reserve(64);
    RunTracer(FTracerNo, context, start, top, &pairs, &TPairCollector::Collect);
    // The entries are collected aside because the passes below need to see neighbours in both
    // directions. They mark a row for removal with ddNone, and the final loop moves only the other
    // rows into the list.
    TStackEntries temp;
    for (const TTraceEntry& p : pairs.Pairs)
        AddAddress(temp, args.FirstAddr, p.StackPointer, p.ReturnAddress, false, args.ThreadID, args.RunningThread,
                   args.GetDebugInfo, args.DebugDetails);
    const std::int32_t n = static_cast<std::int32_t>(temp.size());
    // Repeats: the same address again among the next two named entries of its module.
    for (std::int32_t i = n - 2; i >= Count() && i >= 0; --i) {
        TEmberDebugInfo& e = *temp[i];
        if (!Named(e)) continue;
        int seen = 0;
        for (std::int32_t m = i + 1; m < n && seen < 2; ++m) {
            const TEmberDebugInfo& later = *temp[m];
            if (!Named(later) || later.Location.Module != e.Location.Module) continue;
            ++seen;
            if (later.Location.Address == e.Location.Address) {
                e.Location.DebugDetail = ddNone;
                break;
            }
        }
    }
    // Begin lines: the frames between a procedure's first line and its caller's line.
    for (std::int32_t k = n - 1; k >= 1; --k) {
        const TEmberDebugInfo& en = *temp[k];
        if (en.Location.DebugDetail != ddSourceCode || en.Location.ProcOffsetLine != 0) continue;
        auto passes = [&](const TEmberDebugInfo& em) {
            return (!SameNames(em.Location, en.Location) || em.Location.ProcOffsetLine == 0) &&
                   em.ThreadID == en.ThreadID && em.RunningThread == en.RunningThread;
        };
        // Climbs from a begin line to the row that stopped it, such as the same procedure at a
        // later line. For P at offset 5, X, Y, P at offset 0, the climb stops at the first P, and
        // X and Y are marked for removal. If even row 0 passes, nothing is marked.
        std::int32_t m = k - 1;
        while (m > 0 && passes(*temp[m])) --m;
        if (!passes(*temp[m]))
            for (std::int32_t d = m + 1; d < k; ++d) temp[d]->Location.DebugDetail = ddNone;
    }
    for (auto& e : temp)
        if (e->Location.DebugDetail != ddNone) {
            FList.push_back(std::move(e));
            Changed();
        }
}

// ---- version-7 tracing ----

namespace {

struct TTraceV7 {
    std::vector<TStackItem> Trace;
    // The number of items in use. Trace is sized ahead of it and is cut to Count once the tracer
    // is done.
    std::int32_t Count = 0;
};

// The location of Address as the version-7 passes compare calls with their
// callers: code inlined into a routine counts as that routine's, named as
// the outermost routine of its inline chain.
bool FindCallLocation(std::uintptr_t address, TELLocationInfo& location) {
    if (!S().FindLocationInfo || !S().FindLocationInfo(address, location)) return false;
    std::vector<TELLocationInfo> callers;
    if (S().InlineCallers && S().InlineCallers(address, callers) && !callers.empty()) {
        // The last caller in the chain is the outermost routine. Its location replaces the inlined
        // one but keeps the address that was asked for, so item and location still agree.
        location = std::move(callers.back());
        location.Address = address;
    }
    return true;
}

bool CollectV7(std::uintptr_t slot, std::uintptr_t returnAddress, void* data, bool isFrame) {
    auto* trace = static_cast<TTraceV7*>(data);
    const std::uintptr_t address = CallStart(returnAddress);
    // No call ends at this value, so it is no return address but some other number on the stack.
    // The true returned here and below tells the tracer to go on; it does not mean the item was
    // taken.
    if (address == returnAddress) return true;
    TELLocationInfo location;
    if (!FindCallLocation(address, location) || location.ProcedureName.empty()) return true;
    if (trace->Count == static_cast<std::int32_t>(trace->Trace.size()))
        trace->Trace.resize(trace->Trace.empty() ? 64 : trace->Trace.size() * 2);
    TStackItem& item = trace->Trace[trace->Count++];
    item.Address = address;
    item.Return = returnAddress;
    item.Stack = slot;
    // A target of 0 means that the destination of the call is not known. ProcessSegment then
    // accepts the item without proof.
    item.Target = S().CallTarget ? S().CallTarget(address) : 0;
    item.Location = std::move(location);
    item.TargetLocation = TELLocationInfo{};
    if (item.Target != 0) FindCallLocation(item.Target, item.TargetLocation);
    // Real frames start out protected, so the consistency check cannot delete them. Values found
    // by scanning have to be proven by their call targets.
    item.Protect = isFrame;
    item.Deleted = false;
    return true;
}

bool UnitAndProc(const TELLocationInfo& a, const TELLocationInfo& b) {
    return a.UnitName == b.UnitName && a.ProcedureName == b.ProcedureName;
}

// Only the letters A to Z are changed, which is enough for the two fixed words it is compared
// with.
std::u16string Lower(std::u16string_view s) {
    std::u16string r(s);
    for (char16_t& c : r)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return r;
}

// Frames that link a call to its caller although no target proves it: the
// runtime's frames of an object freed during exception handling and of the
// synchronisation with the main thread, named as the runtime names them.
bool ProtectsPair(const TELLocationInfo& lower, const TELLocationInfo& upper) {
    if (upper.ProcedureName == u"_HandleAutoException" && lower.ProcedureName == u"Free") return true;
    // Our runtime's (unit Classes, class tolvane.TThread) among them.
    return (upper.ProcedureName == u"CheckSynchronize" || upper.ProcedureName == u"Synchronize") &&
           (upper.UnitName == kRuntimeSyncUnit || upper.UnitName == u"System.Classes");
}

// The unit runner's frames at the bottom of a stack: the runtime's, and
// ours (tolvane::TUnitRunner, whose steps start and stop every unit).
bool IsUnitRunner(const TELLocationInfo& l) {
    if (l.UnitName == u"System" && (l.ProcedureName == u"InitUnits" || l.ProcedureName == u"FinalizeUnits"))
        return true;
    return l.ClassName == u"tolvane.TUnitRunner" &&
           (l.ProcedureName == u"StartAll" || l.ProcedureName == u"TryStartAll" || l.ProcedureName == u"StopAll");
}

}  // namespace

// Finds a block of calls that repeats directly and deletes the copy nearer to the bottom. For A,
// B, A, B with a = 3, the same B is at i = 1 with n = 1 item between; the item under each B is A,
// so items 3 and 2 go and A, B is left. A plain recursion A, A is the case n = 0.
void RemoveStackCycles(std::vector<TStackItem>& items) {
    const std::int32_t count = static_cast<std::int32_t>(items.size());
    // The N live items just below index From (fewer when the bottom is reached).
    auto below = [&](std::int32_t from, std::int32_t n, std::vector<std::int32_t>& out) {
        out.clear();
        for (std::int32_t x = from - 1; x >= 0 && static_cast<std::int32_t>(out.size()) < n; --x)
            if (!items[x].Deleted) out.push_back(x);
    };
    std::vector<std::int32_t> underA, underI;
    bool deleted = true;
    while (deleted) {
        deleted = false;
        for (std::int32_t a = count - 1; a >= 1; --a) {
            if (items[a].Deleted) continue;
            std::int32_t n = 0, i = a - 1;
            bool found = false;
            for (; i >= 0; --i) {
                // Fewer than n items are left under i, so the block cannot fit there, and going
                // farther down only makes it worse.
                if (i < n) break;
                if (items[i].Deleted) continue;
                if (items[i].Address == items[a].Address) {
                    found = true;
                    break;
                }
                ++n;
            }
            if (!found) continue;
            below(a, n, underA);
            below(i, n, underI);
            if (static_cast<std::int32_t>(underI.size()) < n) continue;
            bool same = true;
            for (std::int32_t x = 0; x < n && same; ++x) same = items[underA[x]].Address == items[underI[x]].Address;
            if (!same) continue;
            // Protection is taken away too, because CheckStackConsistency starts a segment at a
            // protected item without asking whether it was deleted.
            items[a].Protect = false;
            items[a].Deleted = true;
            for (std::int32_t x : underA) {
                items[x].Protect = false;
                items[x].Deleted = true;
            }
            // A removal can bring two other blocks together, so the whole pass is repeated until
            // one deletes nothing. Each repeat has removed at least one item, so the loop ends.
            deleted = true;
        }
    }
}

void ProtectStackItems(std::vector<TStackItem>& items, std::uintptr_t firstAddr, std::uintptr_t memoryFilterPosition) {
    const std::int32_t count = static_cast<std::int32_t>(items.size());
    if (count == 0) return;
    if (firstAddr != 0) {
        std::int32_t best = -1;
        std::uintptr_t bestDistance = 0;
        for (std::int32_t i = 0; i < count; ++i) {
            const std::uintptr_t t = items[i].Target;
            if (t == 0 || t >= firstAddr) continue;
            // Looks for the call whose target lies closest below the first address, the best
            // candidate for having entered the routine that contains it. For a first address of
            // 0x1850 and targets 0x1000, 0x1800 and 0x2000, 0x1800 wins with a distance of 0x50.
            if (best < 0 || firstAddr - t < bestDistance) {
                best = i;
                bestDistance = firstAddr - t;
            }
        }
        if (best > 0) items[best].Protect = true;
        if (best > 1) items[best - 1].Protect = true;
    }
    // Item i - 1 was called later than item i, so it is the lower, called side of the pair.
    for (std::int32_t i = 1; i < count; ++i)
        if (ProtectsPair(items[i - 1].Location, items[i].Location)) items[i - 1].Protect = items[i].Protect = true;
    bool runnerProtected = false;
    // Covers the six items before the last one; with 20 items these are 18 down to 13. An
    // initialization or finalization part ends the search, while a unit runner frame is protected
    // once and the search goes on.
    for (std::int32_t j = count - 2; j >= 0 && j >= count - 1 - 6; --j) {
        const TELLocationInfo& l = items[j].Location;
        const std::u16string proc = Lower(l.ProcedureName);
        if (l.UnitName == l.ProcedureName || proc == u"initialization" || proc == u"finalization") {
            items[j].Protect = true;
            break;
        }
        if (!runnerProtected && IsUnitRunner(l)) {
            items[j].Protect = true;
            runnerProtected = true;
        }
    }
    if (memoryFilterPosition != 0) {
        // From the bottom, the first item whose slot is not beyond the filter's position is kept
        // together with its neighbour toward the top.
        for (std::int32_t i = count - 1; i >= 0; --i)
            if (items[i].Stack <= memoryFilterPosition) {
                items[i].Protect = true;
                if (i > 0) items[i - 1].Protect = true;
                break;
            }
    }
}

namespace {

void ProcessSegment(std::vector<TStackItem>& items, std::int32_t lo, std::int32_t hi) {
    // Checks the segment from both ends. From lo upward, expected is the routine that the next
    // item should call. If it is P, an item whose known target is Q is deleted unless protected;
    // an item that calls P is accepted, and its own routine is expected next.
    TELLocationInfo expected = items[lo].Location;
    while (hi > lo) {
        ++lo;
        TStackItem& it = items[lo];
        if (!it.Deleted) {
            if (it.Target != 0) {
                if (UnitAndProc(it.TargetLocation, expected))
                    expected = it.Location;
                else if (!it.Protect)
                    it.Deleted = true;
            } else {
                expected = it.Location;
            }
        }
        const TStackItem& top = items[hi];
        if (!top.Deleted && top.Target != 0) {
            // From hi downward the search is for the routine that hi calls. The items passed over
            // did not take part in that call and are deleted unless protected, and hi jumps to the
            // match, so the segment shrinks in each round.
            std::int32_t j = hi - 1;
            bool matched = false;
            for (; j >= lo - 1 && j >= 0; --j) {
                TStackItem& cand = items[j];
                if (!cand.Deleted && UnitAndProc(cand.Location, top.TargetLocation)) {
                    matched = true;
                    break;
                }
                if (!cand.Protect) cand.Deleted = true;
            }
            if (matched)
                hi = j;
            else
                return;
        } else {
            --hi;
        }
    }
}

}  // namespace

void CheckStackConsistency(std::vector<TStackItem>& items) {
    std::int32_t hi = static_cast<std::int32_t>(items.size()) - 1;
    if (hi < 0) return;
    // Protected items are fixed points that split the stack, and neighbouring segments share them.
    // With items 0 to 9 and protection on 3 and 7, the segments are 7 to 9, 3 to 7 and 0 to 3.
    for (std::int32_t p = hi - 1; p >= 0; --p) {
        if (!items[p].Protect) continue;
        ProcessSegment(items, p, hi);
        hi = p;
    }
    if (hi > 0) ProcessSegment(items, 0, hi);
}

void TEmberStackListV7::Trace(const TStackBuildArgs& args, std::uintptr_t start, std::uintptr_t top, void* context) {
    TTraceV7 trace;
    trace.Trace.resize(64);
    RunTracer(FTracerNo, context, start, top, &trace, &CollectV7);
    // Cuts off the unused tail, since the passes below take the size of the vector as the number
    // of items.
    trace.Trace.resize(static_cast<std::size_t>(trace.Count));
    std::vector<TStackItem>& items = trace.Trace;

    // The order matters. Cycles go first so that protection is given to what remains, protection
    // has to be set before the consistency check reads it, and the second cycle pass catches
    // repeats that became adjacent when the check deleted the items between them.
    RemoveStackCycles(items);
    ProtectStackItems(items, args.FirstAddr, S().MemoryFilterStackPosition ? S().MemoryFilterStackPosition() : 0);
    CheckStackConsistency(items);
    RemoveStackCycles(items);

    const std::int64_t first = std::max(args.StartLevel, 0);
    const std::int64_t last =
        args.LevelsNumber < 0 ? static_cast<std::int64_t>(items.size()) - 1 : std::int64_t(args.LevelsNumber) + first;
    std::int64_t counter = 0;
    if (args.FirstAddr != 0) {
        AddAddress(FList, args.FirstAddr, 0, args.FirstAddr, true, args.ThreadID, args.RunningThread,
                   args.GetDebugInfo, args.DebugDetails);
        // The first address takes level 0, so the items from the stack are counted from 1. Merge
        // later leaves this row out when the target list already holds it.
        counter = 1;
    }
    for (const TStackItem& item : items) {
        if (item.Deleted) continue;
        if (counter > last) break;
        // The return address, as every method gives it: its call's start is
        // the item's address. (The start itself would be decoded once more,
        // and when another call ends right there, as two calls in a row do,
        // the entry would name that earlier call's line.)
        if (counter >= first)
            AddAddress(FList, args.FirstAddr, item.Stack, item.Return, false, args.ThreadID, args.RunningThread,
                       args.GetDebugInfo, args.DebugDetails);
        ++counter;
    }
    Changed();
}

}  // namespace tolvane::errorreport
