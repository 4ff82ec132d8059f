#include "EExceptionHookThrowSite.h"

#include <windows.h>
#include <psapi.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "EBase.h"
#include "ECompatibilityWin.h"
#include "EExceptionHook.h"
#include "EExceptionHookWin.h"
#include "ELowLevelLockOrder.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"
#include "ELowLevelUnwind.h"
#include "RaisedException.h"
#include "TlsSlot.h"

namespace tolvane::errorreport {

namespace {

const void* ObjectOfHeader(ULONG_PTR header) noexcept { return ObjectOfThrownHeader(header); }

bool ReadHeaderClass(ULONG_PTR header, std::uint64_t& exceptionClass) noexcept {
    static_assert(offsetof(_Unwind_Exception, exception_class) == 0);
    return ReadKnownReadableMemory(reinterpret_cast<const void*>(header), &exceptionClass, sizeof exceptionClass);
}

}  // namespace

#if defined(__x86_64__) || defined(__i386__)

namespace {

// The throw routines of each module that threw, kept for the life of the
// process in fixed room (they are looked up inside the raise, and the leak
// check at the end must not take them for leaks).
constexpr std::size_t kModules = 8;
constexpr std::size_t kRoutines = 64;
struct TModuleRoutines {
    std::uintptr_t Base = 0;
    DWORD TimeStamp = 0;  // of the image that was read: another one may load at the same base
    std::size_t Count = 0;
    std::array<std::uint32_t, kRoutines> Starts{};
};
// A leaf of the order of the facility's locks (ELowLevel.h).
TRankedMutex<TLockRank::Leaf> gRoutinesLock;
constinit std::array<TModuleRoutines, kModules> gRoutines{};
constinit std::size_t gNextModule = 0;

DWORD ImageTimeStamp(std::uintptr_t base) noexcept {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
    return nt->FileHeader.TimeDateStamp;
}

std::wstring ModuleFileName(std::uintptr_t base) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        // From the process's module list: a throw inside a lock of the
        // facility comes here, and that lock comes after the loader lock.
        const DWORD n =
            GetModuleFileNameExW(GetCurrentProcess(), reinterpret_cast<HMODULE>(base), name.data(), DWORD(name.size()));
        if (n == 0) return {};
        if (n < name.size()) return name.substr(0, n);
        name.resize(name.size() * 2);
    }
}

// The module's image file, mapped for reading while the scope lives.
class TMappedImage {
public:
    explicit TMappedImage(const std::wstring& fileName) noexcept
        : file_(CreateFileW(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)),
          mapping_(file_.Valid() ? CreateFileMappingW(file_.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr) : nullptr),
          view_(mapping_.Valid() ? MapViewOfFile(mapping_.Get(), FILE_MAP_READ, 0, 0, 0) : nullptr) {
        LARGE_INTEGER size{};
        if (view_ && GetFileSizeEx(file_.Get(), &size)) size_ = static_cast<std::size_t>(size.QuadPart);
    }
    ~TMappedImage() {
        if (view_) UnmapViewOfFile(view_);
    }
    TMappedImage(const TMappedImage&) = delete;
    TMappedImage& operator=(const TMappedImage&) = delete;
    std::span<const std::uint8_t> Bytes() const noexcept { return {static_cast<const std::uint8_t*>(view_), size_}; }

private:
    TOwnedHandle file_;
    TOwnedHandle mapping_;
    void* view_ = nullptr;
    std::size_t size_ = 0;
};

void ReadRoutines(TModuleRoutines& module) {
    const TMappedImage image(ModuleFileName(module.Base));
    const std::vector<std::uint32_t> starts = CppThrowRoutineStarts(image.Bytes());
    module.Count = std::min(starts.size(), kRoutines);
    std::copy_n(starts.begin(), module.Count, module.Starts.begin());
}

// Whether the routine that starts at Begin (relative to Base) is one of the
// C++ runtime's throw routines of that module. A module met for the first
// time is read without the routines' lock: its file name takes the loader
// lock, and a throw inside a DllMain holds that one and waits for this one.
bool IsThrowRoutine(std::uintptr_t base, std::uint32_t begin) noexcept {
    const DWORD stamp = ImageTimeStamp(base);
    const auto holds = [&](const TModuleRoutines& m) {
        return std::binary_search(m.Starts.data(), m.Starts.data() + m.Count, begin);
    };
    {
        const std::lock_guard lock(gRoutinesLock);
        for (const TModuleRoutines& m : gRoutines)
            if (m.Base == base && m.TimeStamp == stamp) return holds(m);
    }
    TModuleRoutines read{base, stamp, 0, {}};
    try {
        ReadRoutines(read);
    } catch (...) {
        read.Count = 0;
    }
    const std::lock_guard lock(gRoutinesLock);
    bool listed = false;
    for (const TModuleRoutines& m : gRoutines) listed = listed || (m.Base == base && m.TimeStamp == stamp);
    if (!listed) {
        gRoutines[gNextModule] = read;
        gNextModule = (gNextModule + 1) % kModules;
    }
    return holds(read);
}

}  // namespace

#endif

#if defined(__x86_64__)

namespace {

// The system's raise, the runtime's routines and the throwing code lie
// within a few frames of each other.
constexpr int kMaxFrames = 16;

// Set while the calling thread looks for a throw site: a throw on the way
// (a failed allocation) is not looked at again.
constinit TTlsSlot gLooking;

// The context of the code that called the throw routines, walking up from
// the raise's context: its instruction pointer is the return address of
// that call. False when the raise did not come through them or came from
// this module.
bool ThrowSite(const CONTEXT& raised, CONTEXT& site) noexcept {
    const void* limit = nullptr;
    const void* top = nullptr;
    CurrentStackBounds(limit, top);
    const auto low = reinterpret_cast<DWORD64>(limit);
    const auto high = reinterpret_cast<DWORD64>(top);
    const auto own = reinterpret_cast<DWORD64>(ThisModuleHandle());
    const TProcessUnwindTables tables(false);
    const TProcessMemoryReader memory;
    TUnwindRegisters context = UnwindRegistersOf(raised);
    bool inRoutines = false;
    for (int frame = 0; frame < kMaxFrames; ++frame) {
        // Above the raise's own frame each address is a return address:
        // looked up at its call, which may be a routine's last instruction.
        DWORD64 imageBase = 0;
        const PRUNTIME_FUNCTION function =
            RtlLookupFunctionEntry(frame == 0 ? context.Rip : context.Rip - 1, &imageBase, nullptr);
        const bool routine = function != nullptr && IsThrowRoutine(imageBase, function->BeginAddress);
        if (routine && !inRoutines && imageBase == own) return false;
        if (!routine && inRoutines) {
            site = raised;
            StoreUnwindRegisters(context, site);
            return true;
        }
        inRoutines = routine;
        // Out of this frame: a leaf routine's return address is on top.
        if (UnwindFrameStep(memory, tables, context, low, high) == TFrameStep::Impossible || context.Rip == 0)
            return false;
    }
    return false;
}

// The system's modules between a raise and its raiser, looked up once (see
// BindThrowSiteModules).
const std::array<DWORD64, 3>& SystemModules() noexcept {
    static const std::array<DWORD64, 3> modules{reinterpret_cast<DWORD64>(LoaderModuleHandle(L"ntdll.dll")),
                                                reinterpret_cast<DWORD64>(LoaderModuleHandle(L"kernelbase.dll")),
                                                reinterpret_cast<DWORD64>(LoaderModuleHandle(L"kernel32.dll"))};
    return modules;
}

// Whether the raise came from a C++ runtime's throw routines (of any
// module): the first frame above the system's raise lies in one of them.
// RaiseException called by other code has no unwinder behind it, and
// nothing would end the thread if the raise returned.
bool RaisedByThrowRoutines(const CONTEXT& raised) noexcept {
    const std::array<DWORD64, 3>& system = SystemModules();
    const void* limit = nullptr;
    const void* top = nullptr;
    CurrentStackBounds(limit, top);
    const auto low = reinterpret_cast<DWORD64>(limit);
    const auto high = reinterpret_cast<DWORD64>(top);
    const TProcessUnwindTables tables(false);
    const TProcessMemoryReader memory;
    TUnwindRegisters context = UnwindRegistersOf(raised);
    for (int frame = 0; frame < kMaxFrames; ++frame) {
        DWORD64 imageBase = 0;
        const PRUNTIME_FUNCTION function =
            RtlLookupFunctionEntry(frame == 0 ? context.Rip : context.Rip - 1, &imageBase, nullptr);
        if (function == nullptr) return false;
        if (std::find(system.begin(), system.end(), imageBase) == system.end())
            return IsThrowRoutine(imageBase, function->BeginAddress);
        if (UnwindFrameStep(memory, tables, context, low, high) == TFrameStep::Impossible || context.Rip == 0)
            return false;
    }
    return false;
}

}  // namespace

bool RecordOtherModulesThrow(EXCEPTION_RECORD& record, const CONTEXT& context) noexcept {
    if (record.ExceptionCode != kCppThrowCode) return true;
    if (record.NumberParameters != 1) return false;
    const ULONG_PTR header = record.ExceptionInformation[0];
    // This module's throws, recorded by its wrapper just before the raise.
    const void* object = ObjectOfHeader(header);
    if (IsWrappedThrow(object)) return true;
    std::uint64_t exceptionClass = 0;
    if (!ReadHeaderClass(header, exceptionClass)) return false;
    if (gLooking.Get() != nullptr) return true;
    gLooking.Set(&gLooking);
    const bool unwinder = RaisedByThrowRoutines(context);
    alignas(16) CONTEXT site;
    const bool found = unwinder && exceptionClass == kPrimaryExceptionClass && ThrowSite(context, site);
    gLooking.Set(nullptr);
    // The C runtime's handler around main lets a continuable raise of the
    // code go on, so that a throw nobody catches returns into its unwinder
    // and ends in terminate. A raise from other code would return to its
    // raiser; one that cannot go on reaches the unhandled path instead.
    // Its own module's handlers may still catch it.
    if (!unwinder) record.ExceptionFlags |= EXCEPTION_NONCONTINUABLE;
    if (!found) return true;
    RecordForeignThrow(object, reinterpret_cast<const void*>(site.Rip));
    // Its frames, while the unwinding has not reused them, for a report
    // the thread may make: from the call of the throw routines on.
    IExceptionHookTarget* target = ExceptionHookTarget();
    if (target == nullptr || IsPanicMode() || !IsHandlingActiveInCurrentThread()) return true;
    site.Rip -= 5;
    try {
        target->OtherModulesThrow(object, site);
    } catch (...) {
    }
    return true;
}

#elif defined(__i386__)

namespace {

// Whether the raise is a module's terminate handler handing on a throw of
// that module that found no handler (see ThrowWrapper.cpp): it raises from
// the throw site, its registers those right after the site's call of the
// module's throw wrapper, whose return address still lies just below the
// stack pointer (the wrapper's frame is in place while terminate runs),
// and the record's address is the site's. A raise made with RaiseException
// comes from the system's routine, after no call of a throw routine.
bool HandedOnByTerminate(const EXCEPTION_RECORD& record, const CONTEXT& context) noexcept {
    if ((record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0 ||
        record.ExceptionAddress != reinterpret_cast<void*>(context.Eip))
        return false;
    const void* limit = nullptr;
    const void* top = nullptr;
    CurrentStackBounds(limit, top);
    // Above this handler's own frames, on this thread's stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (context.Esp <= here || context.Esp > reinterpret_cast<std::uintptr_t>(top)) return false;
    DWORD pushed = 0;
    if (!ReadKnownReadableMemory(reinterpret_cast<const void*>(context.Esp - 4), &pushed, sizeof pushed) ||
        pushed != context.Eip)
        return false;
    // The call before the site: call rel32 into the site's own image.
    std::uint8_t call[5];
    if (!ReadKnownReadableMemory(reinterpret_cast<const void*>(context.Eip - 5), call, sizeof call) ||
        call[0] != 0xE8)
        return false;
    std::int32_t displacement = 0;
    std::memcpy(&displacement, call + 1, sizeof displacement);
    const std::uintptr_t target = context.Eip + static_cast<std::uintptr_t>(displacement);
    MEMORY_BASIC_INFORMATION site{};
    MEMORY_BASIC_INFORMATION called{};
    if (VirtualQuery(reinterpret_cast<const void*>(context.Eip), &site, sizeof site) != sizeof site ||
        VirtualQuery(reinterpret_cast<const void*>(target), &called, sizeof called) != sizeof called ||
        site.Type != MEM_IMAGE || site.AllocationBase == nullptr || called.AllocationBase != site.AllocationBase)
        return false;
    const auto base = reinterpret_cast<std::uintptr_t>(site.AllocationBase);
    return IsThrowRoutine(base, static_cast<std::uint32_t>(target - base));
}

}  // namespace

bool RecordOtherModulesThrow(EXCEPTION_RECORD& record, const CONTEXT& context) noexcept {
    if (record.ExceptionCode != kCppThrowCode) return true;
    // No unwinder raises the code in this build: a module's runtime that
    // found no handler for its throw hands it on from its terminate handler,
    // with the throw site's registers, and the process is ending. It takes
    // the unhandled path at once, as a forged raise does; only the first is
    // recorded as another module's throw. Neither returns to its raiser.
    const bool handedOn = HandedOnByTerminate(record, context);
    record.ExceptionFlags |= EXCEPTION_NONCONTINUABLE;
    if (record.NumberParameters != 1 || !handedOn) return false;
    const ULONG_PTR header = record.ExceptionInformation[0];
    const void* object = ObjectOfHeader(header);
    std::uint64_t exceptionClass = 0;
    if (!ReadHeaderClass(header, exceptionClass) || exceptionClass != kPrimaryExceptionClass ||
        IsWrappedThrow(object))
        return false;
    RecordForeignThrow(object, reinterpret_cast<const void*>(context.Eip));
    IExceptionHookTarget* target = ExceptionHookTarget();
    if (target == nullptr || IsPanicMode() || !IsHandlingActiveInCurrentThread()) return false;
    alignas(16) CONTEXT site = context;
    site.Eip -= 5;
    try {
        target->OtherModulesThrow(object, site);
    } catch (...) {
    }
    return false;
}

#else

bool RecordOtherModulesThrow(EXCEPTION_RECORD&, const CONTEXT&) noexcept { return true; }

#endif

void BindThrowSiteModules() noexcept {
#if defined(__x86_64__)
    SystemModules();
#endif
}

TCppRaise ReadCppRaise(const EXCEPTION_RECORD& record, const CONTEXT* context) noexcept {
    TCppRaise raise;
    if (record.ExceptionCode != kCppThrowCode || record.NumberParameters != 1) return raise;
    const ULONG_PTR header = record.ExceptionInformation[0];
    std::uint64_t exceptionClass = 0;
    if (!ReadHeaderClass(header, exceptionClass)) return raise;
    raise.Kind = exceptionClass == kPrimaryExceptionClass || exceptionClass == kDependentExceptionClass
                     ? TCppRaise::Cpp
                     : TCppRaise::Unknown;
    const void* object = ObjectOfHeader(header);
    const void* address = nullptr;
    if (exceptionClass != kPrimaryExceptionClass || !IsForeignThrow(object, &address)) {
#if defined(__x86_64__)
        // The runtime ends an uncaught throw once its raise returns; a
        // header alone does not make a raise the runtime's.
        if (raise.Kind == TCppRaise::Cpp && !IsWrappedThrow(object) &&
            (context == nullptr || !RaisedByThrowRoutines(*context)))
            raise.Kind = TCppRaise::Unknown;
#else
        // Only a module's terminate handler raises the code here, for a
        // throw's own header: another module's was recorded at its first
        // chance, this module's is the runtime's to end.
        (void)context;
        if (raise.Kind == TCppRaise::Cpp && (exceptionClass != kPrimaryExceptionClass || !IsWrappedThrow(object)))
            raise.Kind = TCppRaise::Unknown;
#endif
        return raise;
    }
    const std::type_info* type = nullptr;
    const ULONG_PTR typeSlot = TypeSlotOfThrownHeader(header);
    if (!ReadKnownReadableMemory(reinterpret_cast<const void*>(typeSlot), &type, sizeof type)) return raise;
    raise.Kind = TCppRaise::OtherModule;
    raise.Object = object;
    raise.Type = type;
    raise.Address = address;
    return raise;
}

}  // namespace tolvane::errorreport
