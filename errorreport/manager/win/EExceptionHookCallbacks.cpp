#include "EExceptionHookCallbacks.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "ECompatibilityWin.h"
#include "EExceptionHook.h"
#include "ELowLevelFrameRules.h"
#include "ELowLevelModules.h"
#include "ELowLevelOSFrame.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"
#if defined(__i386__)
#include "EStackTracingWalk.h"
#else
#include "ELowLevelUnwind.h"
#include "EStackTracingUnwind.h"
#endif

#if defined(__i386__)
// A 32-bit record's handler may remove its arguments or leave them (the
// system's dispatcher takes both): the call puts the stack pointer back.
extern "C" EXCEPTION_DISPOSITION __cdecl TolvaneCallGuardOriginal(PEXCEPTION_ROUTINE original,
                                                                  EXCEPTION_RECORD* record, void* frame,
                                                                  CONTEXT* context, void* dispatcher);
asm(R"(
    .text
    .def    _TolvaneCallGuardOriginal; .scl 3; .type 32; .endef
_TolvaneCallGuardOriginal:
    pushl   %ebp
    movl    %esp, %ebp
    pushl   24(%ebp)
    pushl   20(%ebp)
    pushl   16(%ebp)
    pushl   12(%ebp)
    call    *8(%ebp)
    movl    %ebp, %esp
    popl    %ebp
    ret
)");
#elif !defined(__x86_64__)
#error "the guard frames are read for x86 and x86-64"
#endif

namespace tolvane::errorreport {

namespace {

// ---- the system's switches ----

// GetProcessUserModeExceptionPolicy's flag for the filter around user-mode
// callbacks, and SetUserObjectInformationW's index of the timer-callback
// exception suppression (neither is in every SDK's headers).
constexpr DWORD kProcessCallbackFilterEnabled = 0x1;
constexpr int kTimerProcExceptionSuppression = 7;

using TGetPolicy = BOOL(WINAPI*)(LPDWORD flags);
using TSetPolicy = BOOL(WINAPI*)(DWORD flags);
using TSetObjectInformation = BOOL(WINAPI*)(HANDLE object, int index, PVOID info, DWORD length);

constinit std::atomic<TGetPolicy> gGetPolicy{nullptr};
constinit std::atomic<TSetPolicy> gSetPolicy{nullptr};
constinit std::atomic<TSetObjectInformation> gSetObjectInformation{nullptr};
constinit std::atomic<bool> gFiltersBound{false};
constinit std::atomic<bool> gCallbackFilterOff{false};
constinit std::atomic<bool> gTimerSuppressionOff{false};

template <class T>
T Export(const wchar_t* module, const char* name) noexcept {
    const HMODULE handle = LoaderModuleHandle(module);
    return handle ? reinterpret_cast<T>(reinterpret_cast<void*>(LoaderProcAddress(handle, name))) : nullptr;
}

// ---- the guards ----

// Guard records read from a thread's chain, and frames walked up from a fault.
constexpr std::size_t kMaxChain = 32;
constexpr int kMaxFrames = 64;

struct TStackRange {
    std::uintptr_t Low = 0;   // the committed end (the stack grows down to it)
    std::uintptr_t High = 0;  // the stack's base, above its first frame
};

TStackRange OwnStack() noexcept {
    const void* limit = nullptr;
    const void* base = nullptr;
    CurrentStackBounds(limit, base);
    return {reinterpret_cast<std::uintptr_t>(limit), reinterpret_cast<std::uintptr_t>(base)};
}

// Whether code belongs to the system: a module in the Windows folder. The
// answers for a few modules are kept for one look at a stack.
class TSystemCode {
public:
    TSystemCode() noexcept {
        const UINT n = GetSystemWindowsDirectoryW(folder_, MAX_PATH);
        length_ = n > 0 && n < MAX_PATH ? n : 0;
        if (length_ > 0 && folder_[length_ - 1] == L'\\') --length_;
    }

    bool Holds(const void* address) noexcept {
        const HMODULE module = address ? FindModuleOfAddress(address) : nullptr;
        if (module == nullptr || length_ == 0) return false;
        for (std::size_t i = 0; i < known_; ++i)
            if (modules_[i].Module == module) return modules_[i].System;
        // From the process's module list, without the loader lock: the fault
        // may have come inside a lock of the facility, which comes after it.
        // Read in place: the system's process-query routine asks the system
        // for every field of every entry on the way (under Wine a server
        // round trip that stops the process each time).
        const std::u16string name = ProcessModuleFileName(module);
        const auto* text = reinterpret_cast<const wchar_t*>(name.c_str());
        const bool system = name.size() > length_ && name[length_] == u'\\' &&
                            CompareStringOrdinal(text, static_cast<int>(length_), folder_,
                                                 static_cast<int>(length_), TRUE) == CSTR_EQUAL;
        if (known_ < modules_.size()) modules_[known_++] = {module, system};
        return system;
    }

private:
    struct TKnown {
        HMODULE Module;
        bool System;
    };
    wchar_t folder_[MAX_PATH] = {};
    std::size_t length_ = 0;
    std::array<TKnown, 8> modules_{};
    std::size_t known_ = 0;
};

// An exception an armed guard waits for: its record, where the system's
// search hands it to every handler, and what the record held at arming.
struct TArmedException {
    const EXCEPTION_RECORD* Record = nullptr;
    DWORD Code = 0;
    const void* Address = nullptr;

    bool Is(const EXCEPTION_RECORD& record) const noexcept {
        return Record == &record && Code == record.ExceptionCode && Address == record.ExceptionAddress;
    }
};

// A guard record whose handler was replaced, the handler it had, and the
// exceptions it waits for: one, or a few when a handler on the way raises
// and reports one of its own during the search for the first. Only the
// thread that owns the record (it lies on that thread's stack) uses the
// entry, except to free it once that thread has ended; fixed room, since
// arming happens at the first chance of a fault, where nothing should
// allocate.
struct TArmedGuard {
    std::atomic<DWORD> Thread{0};  // 0: free
    EXCEPTION_REGISTRATION_RECORD* Record = nullptr;
    PEXCEPTION_ROUTINE Original = nullptr;
    std::array<TArmedException, 4> Armed{};
};
constexpr std::size_t kArmedGuards = 64;
constinit std::array<TArmedGuard, kArmedGuards> gArmed{};
// Entries in use: while there are none, an exception has nothing to disarm.
constinit std::atomic<int> gArmedCount{0};
// The owner of an entry that is being freed for a thread that has ended.
constexpr DWORD kFreeing = ~DWORD{0};

TArmedGuard* OwnEntry(const void* record, DWORD thread) noexcept {
    for (TArmedGuard& entry : gArmed)
        if (entry.Thread.load(std::memory_order_relaxed) == thread && entry.Record == record) return &entry;
    return nullptr;
}

void ReleaseEntry(TArmedGuard& entry) noexcept {
    entry.Record = nullptr;
    entry.Original = nullptr;
    entry.Armed = {};
    entry.Thread.store(0);
    gArmedCount.fetch_sub(1);
}

// Frees the entries of threads that have ended: their records went with
// their stacks. A thread whose ID is in use again keeps its entries until
// it arms a guard and they are not in its chain.
void ReleaseEndedThreads(DWORD self) noexcept {
    const DWORD error = GetLastError();
    for (TArmedGuard& entry : gArmed) {
        DWORD thread = entry.Thread.load();
        if (thread == 0 || thread == kFreeing || thread == self) continue;
        const TOwnedHandle handle(OpenThread(SYNCHRONIZE, FALSE, thread));
        if (handle.Valid() && WaitForSingleObject(handle.Get(), 0) != WAIT_OBJECT_0) continue;
        if (entry.Thread.compare_exchange_strong(thread, kFreeing)) ReleaseEntry(entry);
    }
    SetLastError(error);
}

TArmedGuard* ClaimEntry(DWORD thread) noexcept {
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (TArmedGuard& entry : gArmed) {
            DWORD expected = 0;
            if (entry.Thread.compare_exchange_strong(expected, thread)) {
                gArmedCount.fetch_add(1);
                return &entry;
            }
        }
        if (attempt == 0) ReleaseEndedThreads(thread);
    }
    return nullptr;
}

EXCEPTION_DISPOSITION CallOriginal(PEXCEPTION_ROUTINE original, EXCEPTION_RECORD* record, void* frame,
                                   CONTEXT* context, void* dispatcher) noexcept {
#if defined(__i386__)
    return TolvaneCallGuardOriginal(original, record, frame, context, dispatcher);
#else
    return original(record, frame, context, dispatcher);
#endif
}

// The handler of an armed guard record.
EXCEPTION_DISPOSITION
#if defined(__i386__)
    __cdecl
#endif
    CallbackGuardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatcher) {
    TArmedGuard* entry = OwnEntry(frame, GetCurrentThreadId());
    if (entry == nullptr) return ExceptionContinueSearch;  // never: no record is changed without its entry
    const bool searching = (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) == 0;
    if (searching)
        for (TArmedException& armed : entry->Armed)
            if (armed.Is(*record)) {
                // Nothing between the fault and the system's guard handled it.
                armed = {};
                return HandleAsUnhandled(record, context);
            }
    return CallOriginal(entry->Original, record, frame, context, dispatcher);
}

PEXCEPTION_ROUTINE GuardHandler() noexcept {
    return reinterpret_cast<PEXCEPTION_ROUTINE>(reinterpret_cast<void*>(&CallbackGuardHandler));
}

// The calling thread's guard records, innermost first. Whole when the chain
// was read to its end; a chain that leaves the stack, goes down it or is
// longer than the room is not.
struct TChain {
    std::array<EXCEPTION_REGISTRATION_RECORD*, kMaxChain> Records{};
    std::array<TGuardFrame, kMaxChain> Frames{};
    std::size_t Count = 0;
    bool Whole = false;
};

void ReadChain(TSystemCode& system, const TStackRange& stack, TChain& chain) noexcept {
    const DWORD thread = GetCurrentThreadId();
    std::uintptr_t previous = 0;
    for (EXCEPTION_REGISTRATION_RECORD* record = CurrentExceptionList();; record = record->Next) {
        const auto at = reinterpret_cast<std::uintptr_t>(record);
        if (record == nullptr || at == ~std::uintptr_t{0}) {
            chain.Whole = true;
            return;
        }
        if (at < stack.Low || at + sizeof *record > stack.High || at <= previous || at % alignof(void*) != 0 ||
            chain.Count == kMaxChain)
            return;
        PEXCEPTION_ROUTINE handler = record->Handler;
        if (handler == GuardHandler())
            if (const TArmedGuard* entry = OwnEntry(record, thread)) handler = entry->Original;
        chain.Records[chain.Count] = record;
        chain.Frames[chain.Count] = {at, system.Holds(reinterpret_cast<const void*>(handler))};
        ++chain.Count;
        previous = at;
    }
}

// The process's memory with code told by the system's own answer: a library
// that the module list does not know yet (one loading, whose entry point
// faults, or one the system loaded for a hook) has code too, and the first
// chance of a fault opens no cached map of the address space.
class TDirectCodeReader final : public TMemoryReader {
public:
    TDirectCodeReader() noexcept : TMemoryReader(int(sizeof(void*))) {}
    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        return process_.Read(address, out, size);
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override {
        return process_.IsReadable(address, size);
    }
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override {
        const auto* p = reinterpret_cast<const void*>(address);
        return !IsBadAddress(p) && QueryAccessibleSize(p, size, ExecutableMask()) >= size;
    }

private:
    TProcessMemoryReader process_;
};

// The stack address of the innermost frame, from the fault on, whose code is
// not the system's; 0 when none stands below Limit.
std::uintptr_t ForeignCode(const CONTEXT& fault, const TChain& chain, TSystemCode& system, const TStackRange& stack,
                           std::uintptr_t limit) noexcept {
#if defined(__x86_64__)
    (void)chain;
    if (fault.Rsp < stack.Low || fault.Rsp >= stack.High || fault.Rsp >= limit) return 0;
    if (!system.Holds(reinterpret_cast<const void*>(fault.Rip))) return fault.Rsp;
    // The walk of every other stack, from the fault to the first return into
    // code that is not the system's; the stack pointer there is that frame's.
    struct TSearch {
        TSystemCode& System;
        std::uintptr_t Found = 0;
    } search{system};
    const auto collect = [](std::uintptr_t slot, std::uintptr_t address, void* data, bool) {
        auto& s = *static_cast<TSearch*>(data);
        if (s.System.Holds(reinterpret_cast<const void*>(address))) return true;
        s.Found = slot + sizeof(DWORD64);
        return false;
    };
    const TDirectCodeReader memory;
    const TProcessUnwindTables tables(true);
    WalkContextStack(memory, tables, UnwindRegistersOf(fault), std::min(limit, stack.High), collect, &search);
    return search.Found < limit ? search.Found : 0;
#else
    // GCC code registers no guard records: the stack is walked from the
    // fault to the first return into code that is not the system's. Code of
    // other compilers that registers records is found by them where the
    // walk finds nothing.
    if (!system.Holds(reinterpret_cast<const void*>(fault.Eip))) return fault.Esp < limit ? fault.Esp : 0;
    struct TSearch {
        TSystemCode& System;
        std::uintptr_t Found = 0;
    } search{system};
    const auto collect = [](std::uintptr_t slot, std::uintptr_t address, void* data, bool) {
        auto& s = *static_cast<TSearch*>(data);
        if (s.System.Holds(reinterpret_cast<const void*>(address))) return true;
        s.Found = slot;
        return false;
    };
    const TDirectCodeReader memory;
    const TMappedProcessSpace space;
    const TLoadedFrameRules32 rules(memory, space);
    WalkStack32(memory, &space, {fault.Eip, fault.Esp, fault.Ebp}, std::min(limit, stack.High), collect, &search,
                &rules);
    if (search.Found != 0) return search.Found;
    const std::uintptr_t found =
        ForeignCodeOfChain(std::span(chain.Frames.data(), chain.Count), false, fault.Esp);
    return found < limit ? found : 0;
#endif
}

// Marks the chain's records that end a fault at Context; answers how many.
std::size_t MarkGuards(const CONTEXT& context, TChain& chain, std::array<bool, kMaxChain>& guards) noexcept {
    TSystemCode system;
    const TStackRange stack = OwnStack();
    ReadChain(system, stack, chain);
    if (!chain.Whole || chain.Count < 2) return 0;
    // Nothing needs to be known above the outermost record that may be a guard.
    const std::uintptr_t limit = chain.Frames[chain.Count - 2].Address;
    const std::uintptr_t foreign = ForeignCode(context, chain, system, stack, limit);
    const std::span frames(chain.Frames.data(), chain.Count);
    std::size_t count = 0;
    for (std::size_t i = 0; i < chain.Count; ++i)
        if ((guards[i] = IsCallbackGuard(frames, i, foreign))) ++count;
    return count;
}

}  // namespace

void BindSystemCallbackFilters() noexcept {
    if (gFiltersBound.load(std::memory_order_acquire)) return;
    const DWORD error = GetLastError();
    gGetPolicy.store(Export<TGetPolicy>(L"kernel32.dll", "GetProcessUserModeExceptionPolicy"));
    gSetPolicy.store(Export<TSetPolicy>(L"kernel32.dll", "SetProcessUserModeExceptionPolicy"));
    gSetObjectInformation.store(Export<TSetObjectInformation>(L"user32.dll", "SetUserObjectInformationW"));
    gFiltersBound.store(true, std::memory_order_release);
    SetLastError(error);
}

void SetSystemCallbackFilters(bool report) noexcept {
    BindSystemCallbackFilters();
    const DWORD error = GetLastError();
    const TGetPolicy getPolicy = gGetPolicy.load();
    const TSetPolicy setPolicy = gSetPolicy.load();
    DWORD flags = 0;
    if (getPolicy != nullptr && setPolicy != nullptr && getPolicy(&flags)) {
        if (report && (flags & kProcessCallbackFilterEnabled) != 0) {
            if (setPolicy(flags & ~kProcessCallbackFilterEnabled)) gCallbackFilterOff.store(true);
        } else if (!report && gCallbackFilterOff.exchange(false)) {
            setPolicy(flags | kProcessCallbackFilterEnabled);
        }
    }
    if (const TSetObjectInformation set = gSetObjectInformation.load()) {
        BOOL suppress = report ? FALSE : TRUE;
        if (report) {
            if (set(GetCurrentProcess(), kTimerProcExceptionSuppression, &suppress, sizeof suppress))
                gTimerSuppressionOff.store(true);
        } else if (gTimerSuppressionOff.exchange(false)) {
            set(GetCurrentProcess(), kTimerProcExceptionSuppression, &suppress, sizeof suppress);
        }
    }
    SetLastError(error);
}

void ArmCallbackGuards(const EXCEPTION_RECORD& record, const CONTEXT& context) noexcept {
    TChain chain;
    std::array<bool, kMaxChain> guards{};
    const std::size_t count = MarkGuards(context, chain, guards);
    const DWORD thread = GetCurrentThreadId();
    // Entries of records that have left the chain are dropped; their memory
    // is no longer theirs and is not touched.
    if (gArmedCount.load() != 0)
        for (TArmedGuard& entry : gArmed) {
            if (entry.Thread.load(std::memory_order_relaxed) != thread) continue;
            bool live = false;
            for (std::size_t i = 0; i < chain.Count && !live; ++i) live = chain.Records[i] == entry.Record;
            if (!live && chain.Whole) ReleaseEntry(entry);
        }
    if (count == 0) return;
    for (std::size_t i = 0; i < chain.Count; ++i) {
        if (!guards[i]) continue;
        EXCEPTION_REGISTRATION_RECORD* guard = chain.Records[i];
        TArmedGuard* entry = OwnEntry(guard, thread);
        if (entry == nullptr) {
            if (guard->Handler == GuardHandler()) continue;  // never: a changed record has its entry
            entry = ClaimEntry(thread);
            if (entry == nullptr) return;  // no room: the guard keeps its own handler
        }
        // A record of a thread that ended may have left its entry to a new
        // record at the same place under the same thread ID.
        if (guard->Handler != GuardHandler()) {
            entry->Record = guard;
            entry->Original = guard->Handler;
            guard->Handler = GuardHandler();
        }
        // With no room left, the innermost of the exceptions in flight gives
        // its place to this one, which lies deeper still.
        auto slot = std::find_if(entry->Armed.begin(), entry->Armed.end(),
                                 [](const TArmedException& armed) { return armed.Record == nullptr; });
        if (slot == entry->Armed.end())
            slot = std::min_element(entry->Armed.begin(), entry->Armed.end(),
                                    [](const TArmedException& a, const TArmedException& b) {
                                        return std::less<>()(a.Record, b.Record);
                                    });
        *slot = {&record, record.ExceptionCode, record.ExceptionAddress};
    }
}

void DisarmCallbackGuards(const EXCEPTION_RECORD& record) noexcept {
    if (gArmedCount.load(std::memory_order_relaxed) == 0) return;
    const DWORD thread = GetCurrentThreadId();
    const auto at = reinterpret_cast<std::uintptr_t>(&record);
    for (TArmedGuard& entry : gArmed)
        if (entry.Thread.load(std::memory_order_relaxed) == thread)
            for (TArmedException& armed : entry.Armed)
                if (reinterpret_cast<std::uintptr_t>(armed.Record) <= at) armed = {};
}

std::size_t FindCallbackGuards(const CONTEXT& context, EXCEPTION_REGISTRATION_RECORD** guards,
                               std::size_t count) noexcept {
    TChain chain;
    std::array<bool, kMaxChain> marks{};
    const std::size_t found = MarkGuards(context, chain, marks);
    std::size_t written = 0;
    for (std::size_t i = 0; i < chain.Count && written < count; ++i)
        if (marks[i]) guards[written++] = chain.Records[i];
    return found;
}

}  // namespace tolvane::errorreport
