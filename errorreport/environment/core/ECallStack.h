// The call stack of a thread (unit ECallStack): an ordered list of entries,
// index 0 the innermost location, built from a thread's stack by one or
// more tracing methods, merged by stack address and cleaned by the method's
// passes; the filters that cut the facility's own frames; and the text
// through an owned formatter (ECallStackFormat.h). Everything here is pure
// data over the services of TCallStackServices, which the Win32 binding
// (win/ECallStackWin) fills at start-up and tests fill with synthetic
// stacks: the location filler of the debug-information registry, the module
// lookup, the call-site decoder, the tracer table, the thread registry and
// the wait-chain text. The exception-information object, the hooks, hang
// detection and the report sections create and read these lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ECallStackEntry.h"
#include "ECallStackNames.h"
#include "EClassesBase.h"
#include "EStackTracingTracers.h"

namespace tolvane::errorreport {

class TEmberBaseStackFormatter;

// What the thread registry knows of one thread for a thread header.
struct TCallStackThreadInfo {
    bool Registered = false;
    std::uint32_t ParentID = 0;
    std::int32_t Priority = 0;
    std::u16string ClassName;  // class of its thread object
    std::u16string Name;       // its name
    std::u16string IDStr;      // "MAIN", else the name with " (" description ")"
    std::uintptr_t CallerAddress = 0;  // where it was created (0: unknown)
};

// The platform under the call-stack code. Every member may be nil: the list
// then does without (no names, no modules, no tracers, no wait chains).
struct TCallStackServices {
    // The debug-information registry: fills Entry's location for Address
    // (and the thread fields it knows); False when nothing was found.
    bool (*FillDebugInfo)(TEmberDebugInfo& entry, std::uintptr_t address, std::uint32_t threadID, bool running,
                          bool errorLine) = nullptr;
    // The location of a code address; False when unresolved.
    bool (*FindLocationInfo)(std::uintptr_t address, TELLocationInfo& location) = nullptr;
    // Completes a location (file names, detail level) from what it holds.
    void (*CompleteLocationInfo)(TELLocationInfo& location) = nullptr;
    // The module that holds Address: Module, ModuleName, ModuleType; False when none.
    bool (*FindModule)(std::uintptr_t address, TELLocationInfo& location) = nullptr;
    // The start of the CALL ending at a return address (the address itself when none).
    std::uintptr_t (*CallInstructionStart)(std::uintptr_t returnAddress) = nullptr;
    // The destination of the CALL at an address (0: not a direct or memory call).
    std::uintptr_t (*CallTarget)(std::uintptr_t callInstruction) = nullptr;
    // The no-fault readability test of the stack.
    bool (*IsReadable)(std::uintptr_t address, std::size_t size) = nullptr;
    // The tracer table: True when tracer N is installed; runs it over
    // [Start, End) into Collector.
    bool (*TracerInstalled)(int n) = nullptr;
    void (*RunTracer)(int n, void* context, std::uintptr_t start, std::uintptr_t end, void* data,
                      TTraceCollector collector) = nullptr;
    // The frames of a stack from a CPU context up to Top, innermost first:
    // each frame's return slot and return address with IsFrame True; where
    // the frames cannot be followed, the slots a scan from the last good
    // frame upwards takes for return addresses, with IsFrame False. 64-bit
    // code follows its unwind tables, 32-bit code the chain of saved frame
    // pointers (the caller of a routine without a frame first). Nil: the
    // tracers walk the stack from a frame.
    void (*UnwindStack)(const void* context, std::uintptr_t top, void* data, TTraceCollector collector) = nullptr;
    // The calling thread's memory-map cache, switched on around a build.
    std::uintptr_t (*BeginThreadMemoryMap)() = nullptr;
    void (*EndThreadMemoryMap)(std::uintptr_t state) = nullptr;
    // The calling thread: its id, its stack base, and the frame of the
    // routine that called the list's constructor or Build (0 when unknown).
    std::uint32_t (*CurrentThreadId)() = nullptr;
    std::uintptr_t (*CurrentStackTop)() = nullptr;
    std::uintptr_t (*CallerFrame)() = nullptr;
    // The memory filter's stack position of the calling thread (0: none).
    std::uintptr_t (*MemoryFilterStackPosition)() = nullptr;
    // The thread registry, read under its lock; False for an unknown thread.
    bool (*ThreadInfo)(std::uint32_t threadID, TCallStackThreadInfo& info) = nullptr;
    // Wait-chain text of a thread (Session 0: a session of its own).
    std::uintptr_t (*OpenWaitChainSession)() = nullptr;
    void (*CloseWaitChainSession)(std::uintptr_t session) = nullptr;
    void (*WaitChainText)(std::uintptr_t session, std::uint32_t threadID, std::u16string& text, bool& cycle) = nullptr;
    // The routines the code at Address was inlined into, innermost first,
    // each at the line of its call (the location itself names the innermost
    // inlined routine); False when none.
    bool (*InlineCallers)(std::uintptr_t address, std::vector<TELLocationInfo>& callers) = nullptr;
    // The one-line text of a location: with module name, byte offsets, line
    // numbers, address and relative address, or (Compact) line numbers and
    // address only.
    std::u16string (*LocationText)(const TELLocationInfo& location, bool compact) = nullptr;
    // The handle of kernel32, where every thread starts.
    std::uintptr_t Kernel32Module = 0;
};
// Set once at start-up (the Win32 binding) or by a test.
inline TCallStackServices CallStackServices;

// The unit's values.
inline std::uint32_t DefaultStackTracingMethods = 32;  // method 5 only
inline std::int32_t MaxStackEntries = 2048;
inline std::int32_t MaxStackScanBytes = 512000;
// Set while the final memory-leak check runs: no wait chains are gathered.
inline std::atomic<bool> CallStackLeakCheckActive{false};

// "#n", or the method's own name.
std::u16string StackTracingMethodName(int n);

enum TCleanDirection : std::uint8_t { cdUp, cdDown };

// How a call stack names our runtime's synchronisation with the main thread
// (runtime/win/Classes): its unit is the source file, everything before the
// last dot of the name is the class, so the frames are Classes / tolvane /
// "CheckSynchronize" and Classes / tolvane.TThread / "Synchronize".
inline constexpr std::u16string_view kRuntimeSyncUnit = u"Classes";
inline constexpr std::u16string_view kRuntimeNamespace = u"tolvane";
inline constexpr std::u16string_view kRuntimeThreadClass = u"tolvane.TThread";

// A stack-frame record of the frame-pointer chain.
struct TStackFrame {
    std::uintptr_t CallersEBP = 0;
    std::uintptr_t CallerAdr = 0;
};

using TStackEntries = std::vector<std::unique_ptr<TEmberDebugInfo>>;

// The arguments of a build, kept from construction.
struct TStackBuildArgs {
    std::uintptr_t FirstAddr = 0;
    std::uintptr_t StackFrame = 0;
    std::uintptr_t TopOfStack = 0;
    std::int32_t StartLevel = -1;
    std::int32_t LevelsNumber = -1;
    TEmberDebugDetails DebugDetails = 0x1F;
    std::uint32_t ThreadID = 0;
    bool RunningThread = false;
    bool GetDebugInfo = true;
    bool ShowBeginCalls = false;
    std::uint32_t AllowedMethods = 0x80000000u;
    // FirstAddr is a context's own instruction pointer (a fault's, a
    // stopped thread's): its entry heads the list even when it is 0 (a call
    // through a null pointer).
    bool KeepFirstAddr = false;
};

// What the tracers reported for a stack, recorded while its thread was
// suspended and replayed afterwards: the storage is reserved before the
// thread stops, so recording neither allocates nor takes a lock (the
// stopped thread may hold the heap's or the facility's).
struct TRawTraceFrame {
    std::uintptr_t Slot = 0;
    std::uintptr_t Return = 0;
    bool Frame = false;
};
class TRecordedTraces {
public:
    explicit TRecordedTraces(std::size_t capacity) { Frames.reserve(capacity); }
    // Runs every method of Methods that a build would run over [Start, Top)
    // into the reserved storage; frames beyond it are dropped.
    void Record(std::uint32_t methods, void* context, std::uintptr_t start, std::uintptr_t top) noexcept;
    // The unwinding walk from Context over the stack up to Top into the
    // same storage (only where the platform unwinds stacks).
    void RecordUnwound(const void* context, std::uintptr_t top) noexcept;
    bool Unwound() const noexcept { return (FRecorded & 1u) != 0; }
    // Feeds method N's frames to Collector as its tracer did; False when N
    // was not recorded. N 0 is the unwinding walk.
    bool Replay(int n, void* data, TTraceCollector collector) const;
    bool Truncated() const noexcept { return FTruncated; }

private:
    static bool Collect(std::uintptr_t slot, std::uintptr_t address, void* data, bool isFrame);
    std::vector<TRawTraceFrame> Frames;
    std::uint32_t FFirst[32] = {}, FCount[32] = {};
    std::uint32_t FRecorded = 0;
    bool FTruncated = false;
};

// The range a build walks: the start frame rounded down to 4, the top (the
// calling thread's stack base when 0) limited to MaxStackScanBytes above
// it; False when nothing is to be walked there.
bool StackBuildRange(std::uintptr_t stackFrame, std::uintptr_t topOfStack, std::uintptr_t& start, std::uintptr_t& top);
// Whether a build runs method N (its class, or an installed tracer).
bool StackMethodAvailable(int n);

class TEmberBaseStackList : public TInterfacedPersistent {
    TOLVANE_CLASS(TEmberBaseStackList, TInterfacedPersistent)

public:
    // The plain construction: nothing built; the method is the lowest of
    // DefaultStackTracingMethods.
    TEmberBaseStackList();
    ~TEmberBaseStackList() override;

    // The full construction's second part (before AfterConstruction, which
    // builds): Allowed 1 or 0x80000000 means DefaultStackTracingMethods; a
    // nil frame is the caller's; the thread's class and name are read.
    void Setup(const TStackBuildArgs& args);
    // Builds from the kept arguments when a frame is set, else puts the
    // first address alone.
    void AfterConstruction() override;

    // ---- entries ----
    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FList.size()); }
    std::int32_t Add(const TEmberDebugInfo& source);
    std::int32_t Add(std::unique_ptr<TEmberDebugInfo> source);
    void Insert(std::int32_t index, const TEmberDebugInfo& source);
    void Delete(std::int32_t index);
    void Clear();
    PEmberDebugInfo GetItem(std::int32_t index) const;
    void GetItemCopy(std::int32_t index, TEmberDebugInfo& out) const;
    void SetItem(std::int32_t index, const TEmberDebugInfo& value);
    PEmberDebugInfo operator[](std::int32_t index) const { return GetItem(index); }
    // Copies of Source's entries, running unless CallingThread, no error line.
    void AddCallStack(const TEmberBaseStackList* source, bool callingThread);
    // An options object goes to the formatter; a stack list is copied; other
    // sources raise the assignment error.
    void Assign(const TObject* source) override;
    virtual void Changed();
    bool Modified() const noexcept { return FModified; }

    // ---- the entry maker of every tracing method ----
    virtual void AddAddress(TStackEntries& list, std::uintptr_t firstAddr, std::uintptr_t stackAddr,
                            std::uintptr_t returnAddr, bool exact, std::uint32_t threadID, bool running,
                            bool getDebugInfo, TEmberDebugDetails details);
    // Fills the object's own list from the stack; overridden per method.
    virtual void Trace(const TStackBuildArgs& args, std::uintptr_t start, std::uintptr_t top, void* context) = 0;

    // ---- building ----
    // Methods 0x80000000 or 1: the list's own methods. With Replay the
    // tracers' frames come from that recording instead of the stack.
    void Build(const TStackBuildArgs& args, void* context = nullptr, const TRecordedTraces* replay = nullptr);
    // The methods Methods stands for (0x80000000 and 1: the list's own).
    std::uint32_t EffectiveMethods(std::uint32_t methods) const noexcept {
        return (methods == 0x80000000u || methods == 1) ? FAllowedMethods : methods;
    }
    // Merges T's entries into this list from index Base by stack address.
    void Merge(const TEmberBaseStackList& t, std::int32_t base);

    // ---- filters ----
    std::uintptr_t FilterOutByCaller(std::uintptr_t caller, TCleanDirection direction, std::uintptr_t stackPoint);
    void FilterOutByStack(std::uintptr_t stack);
    std::uintptr_t FilterOutByName(std::u16string_view unitName, std::u16string_view className,
                                   std::u16string_view procName, TCleanDirection direction, std::uintptr_t stackPoint,
                                   bool keepEntry);
    std::uintptr_t FilterOutByName(std::u16string_view name, TCleanDirection direction, std::uintptr_t stackPoint,
                                   bool keepEntry);

    // ---- formatter ----
    TEmberBaseStackFormatter& Formatter();
    // Assigns into the formatter when it is of Value's class, else replaces
    // it by a new one of Value's class; Value stays the caller's.
    void SetFormatter(const TEmberBaseStackFormatter& value);
    std::u16string ToString();

    // ---- fields ----
    std::uintptr_t Stack() const noexcept { return FStackFrame; }
    std::int32_t TracerNo() const noexcept { return FTracerNo; }
    void SetTracerNo(std::int32_t n) noexcept { FTracerNo = n; }
    std::uint32_t AllowedMethods() const noexcept { return FAllowedMethods; }
    void SetAllowedMethods(std::uint32_t m) noexcept { FAllowedMethods = m; }
    std::uint32_t ThreadID() const noexcept { return FThreadID; }
    bool CaptureWCTInfo = true;
    // The wait-chain session of the formatters (opened on first use).
    std::uintptr_t WaitChainSession();
    bool HasWaitChainSession() const noexcept { return FWCH != 0; }
    void CloseWaitChain();
    const TStackEntries& Entries() const noexcept { return FList; }

protected:
    // The frames of the unwinding walk (from Context, or replayed) as
    // entries; False when neither is there.
    bool AddUnwoundFrames(const TStackBuildArgs& args, const void* context, std::uintptr_t top, std::uint32_t methods);
    // Runs tracer N, or replays its recording.
    void RunTracer(int n, void* context, std::uintptr_t start, std::uintptr_t top, void* data,
                   TTraceCollector collector) const;
    // The entry's location through the registry (only the location part).
    void ResolveLocation(TEmberDebugInfo& entry) const;
    // After each frame of code inlined into other routines, those routines,
    // each a row of its own at the frame's address (as addr2line -i lists
    // them).
    void AddInlineCallers();

    std::unique_ptr<TEmberBaseStackFormatter> FFormatter;
    std::uintptr_t FFirstAddr = 0;
    std::uintptr_t FStackFrame = 0;
    std::uintptr_t FTopOfStack = 0;
    std::int32_t FStartLevel = -1;
    std::int32_t FLevelsNumber = -1;
    TEmberDebugDetails FDebugDetails = 0x1F;
    std::uint32_t FThreadID = 0;
    std::u16string FThreadClass, FThreadName;
    std::uintptr_t FWCH = 0;
    std::uint32_t FAllowedMethods = 0;
    bool FRunningThread = false, FGetDebugInfo = false, FShowBeginCalls = false, FKeepFirstAddr = false;
    bool FModified = true;
    TStackEntries FList;
    std::int32_t FTracerNo = 0;
    const TRecordedTraces* FReplay = nullptr;
    bool FUnwound = false;  // the last build walked the stack by unwinding
};

// Method 3: every slot scanned, repeats and begin lines dropped.
class TEmberStackListV6 : public TEmberBaseStackList {
    TOLVANE_CLASS(TEmberStackListV6, TEmberBaseStackList)

public:
    TEmberStackListV6() { FTracerNo = 3; }
    void Trace(const TStackBuildArgs& args, std::uintptr_t start, std::uintptr_t top, void* context) override;
};

// Method 5: frames and scanned slots, cycles removed, calls checked against
// their callers' targets.
class TEmberStackListV7 : public TEmberBaseStackList {
    TOLVANE_CLASS(TEmberStackListV7, TEmberBaseStackList)

public:
    TEmberStackListV7() { FTracerNo = 5; }
    void Trace(const TStackBuildArgs& args, std::uintptr_t start, std::uintptr_t top, void* context) override;
};

// Any other installed tracer, its pairs taken as they come.
class TGenericStackList : public TEmberBaseStackList {
    TOLVANE_CLASS(TGenericStackList, TEmberBaseStackList)

public:
    explicit TGenericStackList(std::int32_t tracerNo = 0) {
        if (tracerNo != 0) FTracerNo = tracerNo;
    }
    std::int32_t Tracer() const noexcept { return FTracerNo; }
    void Trace(const TStackBuildArgs& args, std::uintptr_t start, std::uintptr_t top, void* context) override;
};

// The method whose bit marks the frames an unwinding walk found exactly
// (its "Stack Frames" method); frames a scan found carry only the list's
// other methods.
inline constexpr int kUnwoundFramesMethod = 6;

// The class that made lists: 8 gives V6, 32 or 64 V7, any other mask the generic list.
enum class TStackListKind : std::uint8_t { V6, V7, Generic };
inline TStackListKind DefaultStackListClass = TStackListKind::V7;
TStackListKind StackListKindForMethods(std::uint32_t methods) noexcept;

struct TStackListFree {
    void operator()(TEmberBaseStackList* p) const { TInterfacedPersistent::Free(p); }
};
using TOwnedStackList = std::unique_ptr<TEmberBaseStackList, TStackListFree>;

// A plain (unbuilt) list of the default class.
TOwnedStackList NewDefaultStackList();
// A list of the default class, set up from Args and built.
TOwnedStackList CreateCallStack(const TStackBuildArgs& args);
// The list of method N: its class, else a generic list when tracer N is
// installed, else nil; N outside 0..31 is a range error.
TOwnedStackList CreateStackList(std::int32_t n);

// One working item of the version-7 method.
struct TStackItem {
    std::uintptr_t Address = 0;  // the call instruction's start
    std::uintptr_t Return = 0;   // the return address found on the stack
    std::uintptr_t Stack = 0;
    std::uintptr_t Target = 0;
    TELLocationInfo Location;
    TELLocationInfo TargetLocation;
    bool Protect = false;
    bool Deleted = false;
};

// The version-7 passes on collected items, exposed for tests: the cycles
// removal, the protect rules and the consistency by segments.
void RemoveStackCycles(std::vector<TStackItem>& items);
void ProtectStackItems(std::vector<TStackItem>& items, std::uintptr_t firstAddr, std::uintptr_t memoryFilterPosition);
void CheckStackConsistency(std::vector<TStackItem>& items);

}  // namespace tolvane::errorreport
